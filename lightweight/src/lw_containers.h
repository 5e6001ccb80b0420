#ifndef TAVLO_LW_CONTAINERS_H
#define TAVLO_LW_CONTAINERS_H

#include <cstdint>
#include <map>
#include <vector>

// The two containers every record of the library rests on: a growable
// vector of pointer-sized entries and an int-keyed map that iterates in
// insertion order. Neither owns what it holds.

struct LwVector {
    void** items;
    int32_t count;
    int32_t capacity;
};

// Capacity 64.
LwVector* Vector_new();
// A smaller start, for lists a record holds by the million (capacity >= 1).
LwVector* Vector_new_Capacity(int32_t capacity);
// Grows first whenever the item would fill the vector, so a vector is never
// full.
void Vector_push(LwVector* vector, void* item);
// Removes the first entry equal to item (later entries move down); returns
// the vector.
LwVector* Vector_remove(LwVector* vector, void* item);
// Position + 1 of the first equal entry, 0 when absent.
int Vector_find(const LwVector* vector, const void* item);
void Vector_clear(LwVector* vector);
// The target takes the source's entries and count.
void Vector_copy(const LwVector* source, LwVector* target);
// The vector must not be empty.
void* Vector_pop(LwVector* vector);
void* Vector_back(const LwVector* vector);
// Releases the storage and the record, not the items.
void Vector_delete(LwVector* vector);

// Keys from the wire may come in any order (rising ones too): the tree is
// balanced, and nothing walks it recursively.
struct LwMap {
    std::map<int32_t, void*> tree;
    // In insertion order: the one order in which the library visits a map.
    std::vector<int32_t> keys;
};

LwMap* Map_new();
// A key already present keeps its old value.
void Map_insert(LwMap* map, int32_t key, void* value);
// The value, or null.
void* Map_get(const LwMap* map, int32_t key);
// Removes the key; the other keys keep their order. Returns the map to use
// from then on.
LwMap* Map_remove(LwMap* map, int32_t key);
void Map_clear(LwMap* map);
// Releases the map, not its values.
void Map_delete(LwMap* map);
int32_t Map_size(const LwMap* map);
// Key i of the key list, 0 <= i < Map_size.
int32_t Map_key(const LwMap* map, int32_t i);

#endif
