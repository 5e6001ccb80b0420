/*
 * Keeps growable arrays of untyped pointers and integer-keyed maps that remember insertion order.
 * A vector's slots at and beyond its count are null, which growing, removing, popping, clearing
 * and copying all maintain. A map holds its values in a tree and its keys in a separate list, and
 * insert, remove and clear change both together. Neither container owns what its pointers refer
 * to, so deleting one releases only its own storage.
 */
#include "lw_containers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lw_assert.h"

static const int32_t VectorInitialCapacity = 64;

static void Vector_reserve(LwVector* vector, int32_t capacity)
{
    // The old array may move or be released here, so pointers into items do not survive a growth.
    void** items = static_cast<void**>(realloc(vector->items, sizeof(void*) * static_cast<size_t>(capacity)));
    lw_assert(items != NULL);
    for (int32_t i = vector->capacity; i < capacity; i++)
        items[i] = nullptr;
    vector->items = items;
    vector->capacity = capacity;
}

LwVector* Vector_new_Capacity(int32_t capacity)
{
    lw_assert(capacity >= 1);
    LwVector* vector = static_cast<LwVector*>(calloc(1, sizeof(LwVector)));
    lw_assert(vector != NULL);
    Vector_reserve(vector, capacity);
    return vector;
}

LwVector* Vector_new()
{
    return Vector_new_Capacity(VectorInitialCapacity);
}

// Grows one slot early: with capacity 64, the push that finds 63 items doubles it to 128 before
// storing.
void Vector_push(LwVector* vector, void* item)
{
    // Also after a copy that filled the target exactly.
    if (vector->count + 1 >= vector->capacity)
        Vector_reserve(vector, 2 * vector->capacity);
    vector->items[vector->count++] = item;
}

// Takes out the first match only and closes the gap, so the remaining items keep their order; an
// absent item changes nothing.
LwVector* Vector_remove(LwVector* vector, void* item)
{
    int position = Vector_find(vector, item);
    if (position == 0)
        return vector;
    int32_t i = position - 1;
    memmove(&vector->items[i], &vector->items[i + 1], sizeof(void*) * static_cast<size_t>(vector->count - i - 1));
    vector->count--;
    vector->items[vector->count] = nullptr;
    return vector;
}

// Gives a position counted from 1, so that 0 can mean absent: the item in slot 0 is found as 1.
int Vector_find(const LwVector* vector, const void* item)
{
    for (int32_t i = 0; i < vector->count; i++)
        if (vector->items[i] == item)
            return i + 1;
    return 0;
}

void Vector_clear(LwVector* vector)
{
    for (int32_t i = 0; i < vector->capacity; i++)
        vector->items[i] = nullptr;
    vector->count = 0;
}

void Vector_copy(const LwVector* source, LwVector* target)
{
    if (target->capacity < source->count)
        Vector_reserve(target, source->count);
    memcpy(target->items, source->items, sizeof(void*) * static_cast<size_t>(source->count));
    for (int32_t i = source->count; i < target->count; i++)
        target->items[i] = nullptr;
    target->count = source->count;
}

void* Vector_pop(LwVector* vector)
{
    lw_assert(vector->count > 0);
    void* item = vector->items[--vector->count];
    vector->items[vector->count] = nullptr;
    return item;
}

void* Vector_back(const LwVector* vector)
{
    lw_assert(vector->count > 0);
    return vector->items[vector->count - 1];
}

void Vector_delete(LwVector* vector)
{
    if (vector == nullptr)
        return;
    free(vector->items);
    free(vector);
}

LwMap* Map_new()
{
    return new LwMap();
}

// A key already present keeps its first value, and the key list gets no second entry.
void Map_insert(LwMap* map, int32_t key, void* value)
{
    if (map->tree.emplace(key, value).second)
        map->keys.push_back(key);
}

void* Map_get(const LwMap* map, int32_t key)
{
    auto found = map->tree.find(key);
    return found == map->tree.end() ? nullptr : found->second;
}

LwMap* Map_remove(LwMap* map, int32_t key)
{
    if (map->tree.erase(key) != 0)
        map->keys.erase(std::find(map->keys.begin(), map->keys.end(), key));
    return map;
}

void Map_clear(LwMap* map)
{
    map->tree.clear();
    map->keys.clear();
}

void Map_delete(LwMap* map)
{
    delete map;
}

int32_t Map_size(const LwMap* map)
{
    return static_cast<int32_t>(map->keys.size());
}

// Keys are numbered from 0 in order of insertion; i must be below Map_size, as nothing checks it
// here.
int32_t Map_key(const LwMap* map, int32_t i)
{
    return map->keys[static_cast<size_t>(i)];
}
