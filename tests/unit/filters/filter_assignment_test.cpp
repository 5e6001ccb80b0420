/*
 * Checks the text form that assigns filters to ranks, written as pieces like "5 => 3;": a filter
 * id, an arrow, a rank or * for any rank, and a semicolon. The tests go from looking up one rank,
 * through the parsed map of ranks to ids, to choosing a stream's upstream, sync and downstream
 * filters with their defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "filter_support.h"
#include "filters/filter_assignment.h"
#include "packets/utils.h"

using namespace TVL;

namespace {

// An entry for the exact rank wins over *: with 51 for rank 0 and 52 for *, rank 0 gets 51 and
// rank 4 gets 52. Among several ids for one rank, the lookup gives the first. Ids must lie between
// 0 and 65535, so 65536 fails.
TEST(FilterAssignment, LookupTable)
{
    struct Case {
        const char* text;
        int32_t rank;
        // -1: the lookup fails.
        int expected;
        // Printed at level 1 when the string does not parse.
        const char* message;
    } cases[] = {
        {"51 => 0; 52 => *;", 0, 51, nullptr},
        {"51 => 0; 52 => *;", 4, 52, nullptr},
        {"51 => 3;", 4, -1, nullptr},
        {"1 => 2; 4 => 2;", 2, 1, nullptr},
        {"5=>3;", 3, 5, nullptr},
        {"5 =>3;", 3, 5, nullptr},
        {"5 => 3;", 3, 5, nullptr},
        {"  5\t=>\n3 ;", 3, 5, nullptr},
        {"5 x 3;", 3, 5, nullptr},
        {"5 => 3; end", 3, 5, nullptr},
        {"5 => *; 6 => 7", 7, -1, "missing semicolon - parse failed\n"},
        {"5 => 3", 3, -1, "missing semicolon - parse failed\n"},
        {"5 3;", 3, -1, "missing arrow - parse failed\n"},
        {"6 3; 5 => 3;", 3, -1, "missing arrow - parse failed\n"},
        // Without a later arrow the rest is not a piece.
        {"5 => 3; 6 3;", 3, 5, nullptr},
        {"x => 3;", 3, -1, "missing arrow - parse failed\n"},
        {";", 0, -1, "missing semicolon - parse failed\n"},
        // A rank that is no number is rank 0.
        {"9 => x;", 0, 9, nullptr},
        {"9 =>;", 0, 9, nullptr},
        {"65535 => 1;", 1, 65535, nullptr},
        {"65536 => 1;", 1, -1, "filter id 65536 out of range - parse failed\n"},
        {"-1 => 1;", 1, -1, "filter id -1 out of range - parse failed\n"},
        {"99999999999999999999 => 1;", 1, -1, "missing arrow - parse failed\n"},
        {"", 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 4321 is a marker that no row expects: a failed lookup has to leave id as it was.
        FilterId id = 4321;
        bool found = false;
        std::string text = captured(1, [&] { found = find_FilterAssignment(c.text, c.rank, id); });
        EXPECT_EQ(c.expected >= 0, found);
        EXPECT_EQ(c.expected >= 0 ? c.expected : 4321, id);
        if (c.message != nullptr)
            EXPECT_TRUE(contains(text, c.message)) << text;
        else
            EXPECT_EQ("", text);
    }
}

TEST(FilterAssignment, MapKeepsEveryIdOfARankInOrder)
{
    FilterAssignment parsed;
    ASSERT_EQ(0, parse_FilterAssignment("1 => 2; 4 => *; 3=>2; 5 =>*; 6 => 7; 8 => 2;", parsed));
    FilterAssignment expected = {{AnyRank, {4, 5}}, {2, {1, 3, 8}}, {7, {6}}};
    EXPECT_EQ(expected, parsed);
}

TEST(FilterAssignment, FailedParseLeavesNothing)
{
    for (const char* text : {"", "3 4; 1 => 2;", "1 => 2; 3 => 4"}) {
        // The map starts with an entry so that an empty result proves the parser cleared it. In
        // the last text the first piece is good, but the missing semicolon after 3 => 4 discards
        // that one too.
        FilterAssignment parsed = {{1, {1}}};
        EXPECT_EQ(-1, parse_FilterAssignment(text, parsed)) << text;
        EXPECT_TRUE(parsed.empty()) << text;
    }
}

TEST(FilterAssignment, StreamFiltersFallBackToTheDefaults)
{
    StreamFilterIds ids = {};
    std::string text = captured(3, [&] { ids = choose_StreamFilters("", "", "", 4); });
    EXPECT_EQ(FILTER_NULL, ids.upstream);
    EXPECT_EQ(SYNC_WAIT_FOR_ALL, ids.sync);
    EXPECT_EQ(FILTER_NULL, ids.downstream);
    for (const char* line : {"Stream::find_FilterAssignment(upstream) failed, using default\n",
                             "Stream::find_FilterAssignment(sync) failed, using default\n",
                             "Stream::find_FilterAssignment(downstream) failed, using default\n"})
        EXPECT_TRUE(contains(text, line)) << text;

    // The three choices are independent. For rank 4, upstream matches exactly and sync matches
    // through *, while downstream names only rank 5 and falls back to FILTER_NULL.
    text = captured(3, [&] { ids = choose_StreamFilters("1 => 4; 2 => *;", "50 => *;", "3 => 5;", 4); });
    EXPECT_EQ(1, ids.upstream);
    EXPECT_EQ(SYNC_DONT_WAIT, ids.sync);
    EXPECT_EQ(FILTER_NULL, ids.downstream);
    EXPECT_FALSE(contains(text, "(upstream) failed")) << text;
    EXPECT_TRUE(contains(text, "(downstream) failed")) << text;

    ids = choose_StreamFilters("1 => 4; 2 => *;", "52 => 0;", "3 => 5;", 0);
    EXPECT_EQ(2, ids.upstream);
    EXPECT_EQ(SYNC_TIME_OUT, ids.sync);
}

}  // namespace
