/*
 * Checks a table that keeps a time left, in milliseconds, for each stream id. Registering adds an
 * entry, a count-down takes the elapsed time from the entries and puts the ids that ran out into a
 * set, and the minimum is the smallest time left, capped at 100, which is also what an empty table
 * gives. Single count-downs run through a case table; the last test lets registration and
 * count-down race on two threads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "filters/timeout_table.h"

using namespace TVL;

namespace {

typedef std::set<uint32_t> Ids;

TEST(TimeoutTable, RegistrationsLowerTheMinimumBelowTheBoundOnly)
{
    TimeoutTable table;
    EXPECT_EQ(100u, table.get_Timeout());
    EXPECT_TRUE(table.register_Timeout(1, 250));
    EXPECT_EQ(100u, table.get_Timeout());
    // Both entries are accepted, but 250 lies above the cap and leaves the minimum at 100, while
    // 30 lies below it and shows.
    EXPECT_TRUE(table.register_Timeout(2, 30));
    EXPECT_EQ(30u, table.get_Timeout());
}

TEST(TimeoutTable, SecondRegistrationIsRefusedAndKeepsTheFirstTime)
{
    TimeoutTable table;
    EXPECT_TRUE(table.register_Timeout(4, 80));
    EXPECT_FALSE(table.register_Timeout(4, 10));
    EXPECT_EQ(80u, table.get_Timeout());
    Ids expired;
    // 79 of the 80 ms leave 1, so nothing expires until the next 1 ms. Had the refused 10 replaced
    // the 80, the id would already expire here.
    table.notify_Elapsed(79, expired);
    EXPECT_TRUE(expired.empty());
    table.notify_Elapsed(1, expired);
    EXPECT_EQ(Ids({4}), expired);
}

// Each case registers its entries in order on a new table and counts down
// once.
TEST(TimeoutTable, CountDowns)
{
    // In the second case 90 and 60 less 40 leave 50 and 20, so nothing expires and the minimum is
    // 20. In the fourth, times of 5, 5 and 6 all expire after 6: an entry shorter than the elapsed
    // time runs out instead of wrapping below zero.
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        uint32_t elapsed;
        Ids expired;
        uint32_t minimum;
        // What a second count-down of 1000 ms expires: the entries left.
        Ids left;
    } cases[] = {
        // The bound, not the 220 left.
        {{{1, 30}, {2, 250}}, 30, {1}, 100, {2}},
        {{{1, 90}, {2, 60}}, 40, {}, 20, {1, 2}},
        {{{5, 1}}, 1, {5}, 100, {}},
        {{{7, 5}, {3, 5}, {9, 6}}, 6, {3, 7, 9}, 100, {}},
        {{{2, 150}}, 0, {}, 100, {2}},
    };
    for (const Case& c : cases) {
        TimeoutTable table;
        for (const auto& entry : c.entries)
            ASSERT_TRUE(table.register_Timeout(entry.first, entry.second));
        Ids expired = {};
        table.notify_Elapsed(c.elapsed, expired);
        EXPECT_EQ(c.expired, expired) << c.elapsed;
        EXPECT_EQ(c.minimum, table.get_Timeout()) << c.elapsed;
        Ids rest;
        // 1000 is more than any time registered above, so this empties the table and shows what
        // the first count-down kept.
        table.notify_Elapsed(1000, rest);
        EXPECT_EQ(c.left, rest) << c.elapsed;
    }
}

TEST(TimeoutTable, CountDownAddsToTheSetItIsGiven)
{
    TimeoutTable table;
    table.register_Timeout(8, 10);
    // Stream 2 is not in the table. It must survive the call, so that one set can gather the
    // results of several count-downs.
    Ids expired = {2};
    table.notify_Elapsed(10, expired);
    EXPECT_EQ(Ids({2, 8}), expired);
}

TEST(TimeoutTable, ExpiredStreamRegistersAgain)
{
    TimeoutTable table;
    ASSERT_TRUE(table.register_Timeout(1, 250));
    Ids expired;
    table.notify_Elapsed(250, expired);
    ASSERT_EQ(Ids({1}), expired);
    EXPECT_TRUE(table.register_Timeout(1, 40));
    EXPECT_EQ(40u, table.get_Timeout());
}

TEST(TimeoutTable, UnregisteringTheSmallestRecomputesTheMinimum)
{
    TimeoutTable table;
    EXPECT_FALSE(table.unregister_Timeout(1));
    table.register_Timeout(1, 20);
    table.register_Timeout(2, 70);
    table.register_Timeout(3, 50);
    EXPECT_TRUE(table.unregister_Timeout(2));
    EXPECT_EQ(20u, table.get_Timeout());
    EXPECT_TRUE(table.unregister_Timeout(1));
    EXPECT_EQ(50u, table.get_Timeout());
    EXPECT_FALSE(table.unregister_Timeout(1));
    // Recomputing took no time from the others.
    Ids expired;
    table.notify_Elapsed(49, expired);
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(1u, table.get_Timeout());
    EXPECT_TRUE(table.unregister_Timeout(3));
    EXPECT_EQ(100u, table.get_Timeout());
}

// Filters register on connection threads while the event-detection thread
// counts down and reads the minimum without the lock.
TEST(TimeoutTable, RegistrationsAndCountDownsFromTwoThreads)
{
    TimeoutTable table;
    const uint32_t streams = 2000;
    std::thread registering([&] {
        for (uint32_t id = 0; id < streams; id++)
            table.register_Timeout(id, 1 + id % 200);
    });
    Ids expired;
    // Ends only when each id has expired, and so has been registered. The longest time is 200, for
    // example id 199, which is gone after four count-downs of 50.
    while (expired.size() < streams) {
        EXPECT_LE(table.get_Timeout(), TimeoutTable::MaxWait);
        table.notify_Elapsed(50, expired);
    }
    registering.join();
    EXPECT_EQ(streams, expired.size());
    EXPECT_EQ(100u, table.get_Timeout());
}

}  // namespace
