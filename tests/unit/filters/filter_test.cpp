/*
 * Checks the filter table and the Filter objects made from it with small filter functions defined
 * here. A Filter takes its function when it is constructed, and push_packets then hands that
 * function the waves, the parameters and a state pointer belonging to that one filter. The tests
 * cover ids without a function, refused registrations, runs from several threads at once and the
 * release of the state. Ids from 300 up are registered here and stay taken, so a new test needs an
 * unused one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filter_support.h"
#include "filters/filter_registry.h"
#include "packets/utils.h"

using namespace TVL;

namespace {

// Appends one "%d" packet holding the number of packets it got.
void count_Inputs(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    output.push_back(packet("%d", static_cast<int>(input.size())));
}

TEST(Filter, BuiltInTable)
{
    struct Case {
        FilterId id;
        const char* format;
    } cases[] = {
        {FILTER_NULL, ""},
        {FILTER_SUM, ""},
        {FILTER_AVG, ""},
        {FILTER_MAX, ""},
        {FILTER_MIN, ""},
        {FILTER_ARRAY_CONCAT, ""},
        {FILTER_INT_EQ_CLASS, "%aud %aud %aud"},
        {SYNC_DONT_WAIT, ""},
        {SYNC_WAIT_FOR_ALL, ""},
        {SYNC_TIME_OUT, ""},
    };
    for (const Case& c : cases) {
        Filter filter(c.id);
        EXPECT_EQ(c.id, filter.get_Id());
        // The expected side is a C string and the other a std::string, so the text is compared,
        // not the pointers.
        EXPECT_EQ(c.format, filter.get_FormatString()) << c.id;
        EXPECT_EQ(Packet::NullPacket, filter.get_FilterState(3)) << c.id;
    }
}

TEST(Filter, FiltersWithoutFunctionPassTheWaveOnInOrder)
{
    const Wave wave = {packet("%d", 1), packet("%s", "two"), packet("%d", 3)};
    // 77 has no entry.
    for (FilterId id : {FILTER_NULL, SYNC_DONT_WAIT, FilterId(77)}) {
        Filter filter(id);
        Wave input = wave;
        // The packet already in the output must be gone afterwards: a filter without a function
        // replaces the output with the input instead of appending to it.
        Wave output = {packet("%d", 9)};
        Wave reverse;
        std::string text = captured(3, [&] { filter.push_packets(input, output, reverse, no_Tree()); });
        EXPECT_EQ(wave, output) << id;
        EXPECT_TRUE(input.empty());
        EXPECT_TRUE(reverse.empty());
        EXPECT_TRUE(contains(text, "NULL FILTER: returning 3 packets\n")) << text;
    }
}

TEST(Filter, TakenIdIsNotRegisteredAgain)
{
    std::string text = captured(1, [] {
        // Of the packets 1 and 2, the sum filter makes 3 and count_Inputs would make 2, so the
        // value below tells which function the id runs.
        EXPECT_FALSE(Filter::register_Filter(FILTER_SUM, count_Inputs, nullptr, "%d"));
    });
    EXPECT_TRUE(contains(text, "Filter id 1 already registered\n")) << text;
    Wave sum = run(FILTER_SUM, {packet("%d", 1), packet("%d", 2)}).output;
    ASSERT_EQ(1u, sum.size());
    int n = 0;
    ASSERT_EQ(0, sum[0]->unpack("%d", &n));
    EXPECT_EQ(3, n);
}

TEST(Filter, LookupOfAnUnknownIdAddsNothing)
{
    const FilterId id = 300;
    // If this lookup had left an entry for id 300, the registration on the next line would be
    // refused.
    Filter early(id);
    ASSERT_TRUE(Filter::register_Filter(id, count_Inputs, nullptr, "%d"));
    Wave wave = {packet("%d", 5), packet("%d", 6)};
    // The filter made before the registration keeps passing its input on.
    EXPECT_EQ(wave, run(early, wave).output);
    Wave counted = run(id, wave).output;
    ASSERT_EQ(1u, counted.size());
    int n = 0;
    ASSERT_EQ(0, counted[0]->unpack("%d", &n));
    EXPECT_EQ(2, n);
}

// Counts runs in its state with a plain read and write and reads its
// parameters, so that runs or changes that overlap are races.
void count_Runs(Wave&, Wave& output, Wave&, void*& state, PacketPtr& params, const TopologyLocalInfo&)
{
    // The pointer value itself is the counter, starting from null as 0. Nothing is allocated, so
    // this state needs no release function.
    state = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(state) + 1);
    if (params != Packet::NullPacket)
        output.push_back(params);
}

PacketPtr runs_State(void*& state, int32_t stream_id)
{
    return std::make_shared<Packet>(static_cast<uint16_t>(stream_id), 0, "%d",
                                    static_cast<int>(reinterpret_cast<uintptr_t>(state)));
}

TEST(Filter, RunsParametersAndStateOfOneFilterDoNotOverlap)
{
    const FilterId id = 301;
    ASSERT_TRUE(Filter::register_Filter(id, count_Runs, runs_State, ""));
    Filter filter(id);
    // The pushers make 4 x 500 = 2000 runs. An increment lost to an overlapping run would leave
    // the final count below that.
    const int threads = 4, runs = 500;
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; t++)
        pushers.emplace_back([&] {
            for (int i = 0; i < runs; i++) {
                // The waves belong to the thread, so the filter is what the threads share.
                Wave input = {packet("%d", i)}, output, reverse;
                filter.push_packets(input, output, reverse, no_Tree());
            }
        });
    std::thread changer([&] {
        for (int i = 0; i < runs; i++) {
            // Replaces the parameters while count_Runs may be copying them into an output, and
            // then reads the state that the pushers are changing.
            filter.set_FilterParams(packet("%d", i));
            filter.get_FilterState(1);
        }
    });
    // The threads refer to the filter and to locals of this test, so they must be joined before
    // the count is read and before the scope ends.
    for (std::thread& t : pushers)
        t.join();
    changer.join();

    PacketPtr state = filter.get_FilterState(9);
    ASSERT_NE(Packet::NullPacket, state);
    EXPECT_EQ(9, state->get_StreamId());
    int count = 0;
    ASSERT_EQ(0, state->unpack("%d", &count));
    EXPECT_EQ(threads * runs, count);
}

std::atomic<int> released_states{0};

// Keeps the packets of every run.
void keep_Inputs(Wave& input, Wave&, Wave&, void*& state, PacketPtr&, const TopologyLocalInfo&)
{
    // The state pointer is null on a filter's first run. The Wave made here stays with that filter
    // until release_Kept deletes it.
    if (state == nullptr)
        state = new Wave;
    Wave& kept = *static_cast<Wave*>(state);
    kept.insert(kept.end(), input.begin(), input.end());
}

void release_Kept(void* state)
{
    released_states++;
    delete static_cast<Wave*>(state);
}

TEST(Filter, StateGoesWithTheFilterThroughItsRelease)
{
    // The entry goes straight into the registry because FilterInfo also takes a release function.
    // A filter that never ran has a null state, and the release function is not called for it.
    ASSERT_TRUE(FilterRegistry::get().add(303, Filter::FilterInfo(keep_Inputs, nullptr, "", release_Kept)));
    { Filter never_ran(303); }
    EXPECT_EQ(0, released_states.load());

    PacketPtr held = packet("%d", 1);
    std::weak_ptr<Packet> watched = held;
    {
        Filter filter(303);
        run(filter, {held, held});
        // Drops the test's own reference. The two copies in the filter's state are then what keeps
        // the packet alive, until the filter leaves its scope and the release deletes the Wave.
        held.reset();
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_EQ(1, released_states.load());
    EXPECT_TRUE(watched.expired());
}

}  // namespace
