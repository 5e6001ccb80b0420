/*
 * Checks the growable pointer vector and the integer-keyed map of the lightweight library: when
 * they grow, what order they keep and what they answer for absent entries. The stored pointers are
 * plain numbers in disguise that no test dereferences, so only their values and positions count.
 * Each test creates its own container and deletes it at the end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lw_containers.h"

namespace {

void* item(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

std::vector<intptr_t> items_Of(const LwVector* v)
{
    std::vector<intptr_t> out;
    // Stops at count, since slots from there up to capacity hold no entries.
    for (int32_t i = 0; i < v->count; i++)
        out.push_back(reinterpret_cast<intptr_t>(v->items[i]));
    return out;
}

std::vector<int32_t> keys_Of(const LwMap* map)
{
    std::vector<int32_t> out;
    for (int32_t i = 0; i < Map_size(map); i++)
        out.push_back(Map_key(map, i));
    return out;
}

TEST(LwVector, DoublesOnThePushThatWouldFillIt)
{
    LwVector* v = Vector_new();
    EXPECT_EQ(64, v->capacity);
    for (int i = 1; i <= 63; i++)
        Vector_push(v, item(i));
    EXPECT_EQ(64, v->capacity);
    // The 64th push would leave no free slot, so the array doubles first; count stays below
    // capacity.
    Vector_push(v, item(64));
    EXPECT_EQ(128, v->capacity);
    EXPECT_EQ(64, v->count);
    EXPECT_EQ(item(64), Vector_back(v));
    Vector_delete(v);
}

TEST(LwVector, SmallStartGrowsTheSameWay)
{
    LwVector* v = Vector_new_Capacity(2);
    // From capacity 2, the second push doubles to 4 and the fourth to 8, which still has room for
    // the fifth.
    for (int i = 1; i <= 5; i++)
        Vector_push(v, item(i));
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4, 5}), items_Of(v));
    EXPECT_EQ(8, v->capacity);
    Vector_delete(v);
}

TEST(LwVector, PushAfterCopyGrowsTheFullTarget)
{
    LwVector* source = Vector_new();
    for (int i = 1; i <= 100; i++)
        Vector_push(source, item(i));
    LwVector* target = Vector_new();
    // The 100 entries do not fit the 64 slots a new vector has, so the copy must give the target
    // more room, and the pushes after it must work from that new capacity.
    Vector_copy(source, target);
    EXPECT_EQ(100, target->count);
    Vector_push(target, item(101));
    Vector_push(target, item(102));
    EXPECT_GT(target->capacity, target->count);
    EXPECT_EQ(102, target->count);
    EXPECT_EQ(item(100), target->items[99]);
    EXPECT_EQ(item(102), Vector_pop(target));
    Vector_delete(source);
    Vector_delete(target);
}

TEST(LwVector, RemoveTakesTheFirstEqualEntryOnly)
{
    struct Case {
        std::vector<intptr_t> before;
        intptr_t removed;
        std::vector<intptr_t> after;
    };
    // An absent entry changes nothing, and of two equal entries only the first goes: {1, 2, 1}
    // without 1 is {2, 1}.
    const Case cases[] = {
        {{1, 2, 3}, 2, {1, 3}},
        {{1, 2, 3}, 9, {1, 2, 3}},
        {{1, 2, 1}, 1, {2, 1}},
    };
    for (const Case& c : cases) {
        LwVector* v = Vector_new();
        for (intptr_t n : c.before)
            Vector_push(v, item(n));
        EXPECT_EQ(v, Vector_remove(v, item(c.removed)));
        EXPECT_EQ(c.after, items_Of(v));
        Vector_delete(v);
    }
}

TEST(LwVector, FindClearAndPop)
{
    LwVector* v = Vector_new();
    Vector_push(v, item(7));
    Vector_push(v, item(8));
    // Positions count from 1, so the second entry gives 2 and 0 is left to mean not found.
    EXPECT_EQ(2, Vector_find(v, item(8)));
    EXPECT_EQ(0, Vector_find(v, item(9)));
    EXPECT_EQ(item(8), Vector_pop(v));
    EXPECT_EQ(1, v->count);
    Vector_clear(v);
    EXPECT_EQ(0, v->count);
    // Clearing empties the slots as well as the count; the array itself is still there to be read.
    EXPECT_EQ(nullptr, v->items[0]);
    Vector_delete(v);
}

TEST(LwMap, FirstValueOfAKeyStays)
{
    LwMap* map = Map_new();
    Map_insert(map, 5, item(1));
    // A second insert under the same key is ignored: neither the value nor the number of keys
    // changes.
    Map_insert(map, 5, item(2));
    EXPECT_EQ(item(1), Map_get(map, 5));
    EXPECT_EQ(std::vector<int32_t>{5}, keys_Of(map));
    Map_delete(map);
}

TEST(LwMap, RemovalKeepsTheOthersInInsertionOrder)
{
    LwMap* map = Map_new();
    for (int32_t key : {9, -3, 4, 7})
        Map_insert(map, key, item(key + 100));
    // Removal returns the map to go on with, so the result is assigned back. The remaining keys
    // close the gap without being sorted.
    map = Map_remove(map, 4);
    EXPECT_EQ((std::vector<int32_t>{9, -3, 7}), keys_Of(map));
    EXPECT_EQ(nullptr, Map_get(map, 4));
    EXPECT_EQ(item(107), Map_get(map, 7));
    map = Map_remove(map, 42);
    EXPECT_EQ(3, Map_size(map));
    Map_clear(map);
    EXPECT_EQ(0, Map_size(map));
    EXPECT_EQ(nullptr, Map_get(map, 9));
    Map_delete(map);
}

TEST(LwMap, HundredThousandRisingKeys)
{
    const int32_t count = 100000;
    LwMap* map = Map_new();
    for (int32_t key = 0; key < count; key++)
        Map_insert(map, key, item(key + 1));
    ASSERT_EQ(count, Map_size(map));
    for (int32_t key = 0; key < count; key++)
        ASSERT_EQ(item(key + 1), Map_get(map, key));
    EXPECT_EQ(count - 1, Map_key(map, count - 1));
    // With the first entry gone, the others move down by one, so index 0 now holds key 1.
    map = Map_remove(map, 0);
    EXPECT_EQ(1, Map_key(map, 0));
    Map_delete(map);
}

}  // namespace
