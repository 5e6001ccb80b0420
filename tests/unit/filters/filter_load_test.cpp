/*
 * Loads filter functions by name from the shared library at TEST_FILTER_PATH and checks how
 * filters made from them behave. The loading call binds a function to an id, and a Filter
 * constructed with that id afterwards runs it. Registrations outlast the test that makes them, so
 * the tests use separate ids from 200 to 205. The counting filter reports its view of a run as
 * four integers in one packet, which a helper unpacks for the assertions.
 */
#include <gtest/gtest.h>

#include <string>

#include "filter_support.h"
#include "packets/utils.h"

using namespace TVL;

namespace {

struct Counted {
    int inputs, run, param, level;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// The size is tested again so that an empty output is not indexed.
Counted counted(const Wave& output)
{
    // The filter itself reports -1 and -2 as parameter values, so -9 marks a field that was not
    // filled in.
    Counted c = {-9, -9, -9, -9};
    EXPECT_EQ(1u, output.size());
    if (output.size() == 1) {
        EXPECT_EQ(0, output[0]->unpack("%d %d %d %d", &c.inputs, &c.run, &c.param, &c.level));
    }
    return c;
}

TEST(FilterLoad, LoadedFilterRunsKeepsStateAndSeesTheLibrarysGlobals)
{
    const FilterId id = 200;
    ASSERT_EQ(0, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_count"));
    Filter filter(id);
    EXPECT_EQ("%d %d %d %d", filter.get_FormatString());
    // There is no state before the first run; the same call returns a packet once the filter has
    // run.
    EXPECT_EQ(Packet::NullPacket, filter.get_FilterState(5));

    Counted first = counted(run(filter, {packet("%d", 1), packet("%d", 2)}).output);
    EXPECT_EQ(2, first.inputs);
    EXPECT_EQ(1, first.run);
    EXPECT_EQ(-1, first.param);
    EXPECT_EQ(OutputLevel.load(), first.level);

    filter.set_FilterParams(packet("%d", 42));
    Counted second;
    // captured sets OutputLevel to 0 around the run and restores it afterwards. Getting 0 back
    // shows that the library reads the same variable as the test program, not a copy of its own.
    captured(0, [&] { second = counted(run(filter, {packet("%d", 3)}).output); });
    EXPECT_EQ(2, second.run);
    EXPECT_EQ(42, second.param);
    EXPECT_EQ(0, second.level);

    // Parameters that do not hold an integer are reported as -2, distinct from -1 for none set.
    // This is also the third run, which the state below must show.
    filter.set_FilterParams(packet("%s", "not a number"));
    EXPECT_EQ(-2, counted(run(filter, {packet("%d", 3)}).output).param);

    PacketPtr state = filter.get_FilterState(5);
    ASSERT_NE(Packet::NullPacket, state);
    EXPECT_EQ(5, state->get_StreamId());
    int runs = 0;
    ASSERT_EQ(0, state->unpack("%d", &runs));
    EXPECT_EQ(3, runs);
}

TEST(FilterLoad, FilterWithoutStateFunctionHasNoState)
{
    const FilterId id = 201;
    ASSERT_EQ(0, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_stateless"));
    Filter filter(id);
    EXPECT_EQ("%s", filter.get_FormatString());
    Wave wave = {packet("%s", "back")};
    Outputs out = run(filter, wave);
    EXPECT_TRUE(out.output.empty());
    // Waves compare by pointer, so this needs the same packet objects in the same order, not equal
    // copies.
    EXPECT_EQ(wave, out.reverse);
    EXPECT_EQ(Packet::NullPacket, filter.get_FilterState(3));
}

TEST(FilterLoad, FormatVariableWithoutTextGivesAnEmptyFormat)
{
    ASSERT_EQ(0, Filter::load_FilterFunc(202, TEST_FILTER_PATH, "test_filter_nullformat"));
    EXPECT_EQ("", Filter(202).get_FormatString());
}

TEST(FilterLoad, FailedLoadsSayWhyAndRegisterNothing)
{
    struct Case {
        const char* path;
        const char* name;
        const char* message;
    } cases[] = {
        {"/nonexistent/libfilter.so", "test_filter_count",
         "Zeplo::SharedObject::Load(\"/nonexistent/libfilter.so\"): /nonexistent/libfilter.so"},
        {TEST_FILTER_PATH, "test_filter_missing", "Zeplo::SharedObject::GetSymbol(\"test_filter_missing\"): "},
        {TEST_FILTER_PATH, "test_filter_unformatted",
         "Zeplo::SharedObject::GetSymbol(\"test_filter_unformatted_format_string\"): "},
    };
    // The cases share one id on purpose. If a failed load left an entry behind, the wave would no
    // longer pass through unchanged and the last load would be refused.
    const FilterId id = 203;
    for (const Case& c : cases) {
        std::string text = captured(1, [&] { EXPECT_EQ(-1, Filter::load_FilterFunc(id, c.path, c.name)); });
        EXPECT_TRUE(contains(text, c.message)) << text;
        Wave wave = {packet("%d", 1)};
        EXPECT_EQ(wave, run(id, wave).output) << c.name;
    }
    // The id is still free.
    EXPECT_EQ(0, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_count"));
}

TEST(FilterLoad, TakenIdIsRefusedAndKeepsItsFilter)
{
    const FilterId id = 204;
    ASSERT_EQ(0, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_count"));
    std::string text = captured(1, [&] {
        EXPECT_EQ(-1, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_stateless"));
        // Built-in ids stay theirs, also those whose filters are not registered yet.
        EXPECT_EQ(-1, Filter::load_FilterFunc(FILTER_NULL, TEST_FILTER_PATH, "test_filter_count"));
        EXPECT_EQ(-1, Filter::load_FilterFunc(SYNC_WAIT_FOR_ALL, TEST_FILTER_PATH, "test_filter_count"));
        EXPECT_EQ(-1, Filter::load_FilterFunc(FIRST_DYNAMIC_FILTER_ID - 1, TEST_FILTER_PATH,
                                              "test_filter_count"));
    });
    EXPECT_TRUE(contains(text, "Filter id 204 already registered\n")) << text;
    EXPECT_TRUE(contains(text, "Filter id 0 is kept for built-in filters\n")) << text;
    EXPECT_TRUE(contains(text, "Filter id 51 is kept for built-in filters\n")) << text;
    // The refused load named the stateless filter; a count of 1 shows that the first function is
    // still bound to the id.
    EXPECT_EQ(1, counted(run(id, {packet("%d", 1)}).output).inputs);
    Wave wave = {packet("%d", 1)};
    EXPECT_EQ(wave, run(FILTER_NULL, wave).output);
}

TEST(FilterLoad, FilterMadeBeforeItsIdWasLoadedStaysNull)
{
    const FilterId id = 205;
    // The function is looked up at construction. This filter therefore keeps passing packets on
    // after the load, while run(id, wave) below constructs a new one that counts, starting at run
    // 1.
    Filter early(id);
    ASSERT_EQ(0, Filter::load_FilterFunc(id, TEST_FILTER_PATH, "test_filter_count"));
    Wave wave = {packet("%d", 1)};
    EXPECT_EQ(wave, run(early, wave).output);
    EXPECT_EQ(Packet::NullPacket, early.get_FilterState(1));
    EXPECT_EQ(1, counted(run(id, wave).output).run);
}

}  // namespace
