/*
 * Drives the two synchronizing filters, the one that waits for all children and the one with a
 * time-out, through scripted and random sequences of events. Waves holds one stream with its
 * filter and stands in for the network: packets are pushed as if from a child, and time passes
 * when the time-out table is told so. The filter finds its stream through the host, and its peers
 * decide when a wave is complete. Packets carry ten times the child's rank plus a running number,
 * so a released wave shows who sent what and in which order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_topology_host.h"
#include "filter_support.h"
#include "filters/timeout_table.h"
#include "streams/stream_host_double.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "wire/protocol.h"

using namespace TVL;

namespace {

typedef std::vector<int> Values;

Values values_Of(const Wave& wave)
{
    Values values;
    for (const PacketPtr& p : wave) {
        int v = 0;
        EXPECT_EQ(0, p->unpack("%d", &v));
        values.push_back(v);
    }
    return values;
}

// One stream of an internal node with its synchronization filter, the
// topology view every filter run gets, and the host behind it that tells
// failures, finds the stream and keeps the time-out table.
class Waves {
public:
    Waves(FilterId sync, uint32_t stream_id, const std::set<Rank>& peers)
        : host("alpha", 5000, 1),
          topology(&host, "alpha", 5000, 1, false),
          view(&topology, nullptr),
          streams(StreamHostDouble::Internal, 1),
          stream(std::make_shared<Stream>(streams, stream_id, nullptr, 0, FILTER_NULL, sync, FILTER_NULL)),
          filter(sync),
          id(stream_id)
    {
        // A wave is complete once the peers of this stream have sent, so they must be in place
        // before the first push.
        for (Rank peer : peers)
            stream->add_Peer(peer);
        host.put_Stream(id, stream);
    }

    // The time-out reaches the filter as its parameters. The filter acts on a new value at its
    // next push, not here.
    void set_Timeout(uint32_t ms)
    {
        filter.set_FilterParams(std::make_shared<Packet>(id, PROT_SET_FILTERPARAMS_UPSTREAM_SYNC, "%ud", ms));
    }
    // Each child's packets carry 10 x rank, 10 x rank + 1, ...
    Wave send(Rank rank)
    {
        // A new entry in sent starts at 0, so rank 3 sends 30, 31 and so on. From the eleventh
        // packet of a child the values run into those of the next rank.
        int value = static_cast<int>(rank) * 10 + sent[rank]++;
        return push({from_Child(rank, value, id)});
    }
    // The table counts down; a stream whose time ran out gets the empty push.
    Wave elapse(uint32_t ms)
    {
        // Time moves only when a test calls this, so the results do not depend on a real clock.
        // Without an expiry nothing is pushed, and an empty wave is returned.
        std::set<uint32_t> expired;
        host.get_TimeoutTable()->notify_Elapsed(ms, expired);
        return expired.count(id) != 0 ? push({}) : Wave();
    }
    Wave push(Wave input)
    {
        Wave output, reverse;
        EXPECT_EQ(0, filter.push_packets(input, output, reverse, view));
        EXPECT_TRUE(reverse.empty());
        return output;
    }

    // Members are built in this order and destroyed in reverse. The topology takes the address of
    // host, the view that of topology, and the stream uses streams, so each must follow what it
    // needs. The stream gets the constructor's stream_id because id is not set until later.
    FakeTopologyHost host;
    NetworkTopology topology;
    TopologyLocalInfo view;
    StreamHostDouble streams;
    StreamPtr stream;
    Filter filter;
    const uint32_t id;
    std::map<Rank, int> sent;
};

// What a test does to the stream, and what the filter gives for it.
struct Step {
    enum Kind { SEND, LOCAL, CLOSE, FAIL, ELAPSE, TIMEOUT } kind;
    // A rank for SEND, CLOSE and FAIL, milliseconds for ELAPSE and TIMEOUT, and unused for LOCAL.
    uint32_t arg;
    Values released;
};

// Leaving out the released values claims that the step releases nothing, which is checked like any
// other result.
Step send(Rank rank, Values released = {}) { return {Step::SEND, rank, released}; }
// A packet of the process itself, carrying -1.
Step local(Values released) { return {Step::LOCAL, 0, released}; }
// A closed child stays among the stream's peers, unlike a failed one.
Step close(Rank rank) { return {Step::CLOSE, rank, {}}; }
// As the network drops a failed child: it leaves the peers too.
Step fail(Rank rank) { return {Step::FAIL, rank, {}}; }
Step elapse(uint32_t ms, Values released = {}) { return {Step::ELAPSE, ms, released}; }
Step timeout(uint32_t ms) { return {Step::TIMEOUT, ms, {}}; }

Wave take(Waves& waves, const Step& step)
{
    switch (step.kind) {
    case Step::SEND:
        return waves.send(step.arg);
    case Step::LOCAL:
        // Built directly and not from received bytes, so it has no child's rank, and the filter
        // lets it through at once.
        return waves.push({std::make_shared<Packet>(waves.id, 100, "%d", -1)});
    case Step::CLOSE:
        waves.stream->close_Peer(step.arg);
        return {};
    case Step::FAIL:
        // Both calls are needed: the mark tells the filter to drop the child's packets, and the
        // removal keeps later waves from waiting for it.
        waves.host.mark_Failed(step.arg);
        waves.stream->remove_Peer(step.arg);
        return {};
    case Step::ELAPSE:
        return waves.elapse(step.arg);
    case Step::TIMEOUT:
        waves.set_Timeout(step.arg);
        return {};
    }
    return {};
}

struct Case {
    const char* name;
    FilterId sync;
    uint32_t stream_id;
    std::set<Rank> peers;
    std::vector<Step> steps;
    std::set<Rank> peers_after;
};

// Compares after each step, so a wave that comes too early or too late fails at that step and not
// just in the total.
void run_Case(const Case& c)
{
    Waves waves(c.sync, c.stream_id, c.peers);
    for (size_t i = 0; i < c.steps.size(); i++)
        EXPECT_EQ(c.steps[i].released, values_Of(take(waves, c.steps[i]))) << c.name << ", step " << i;
    EXPECT_EQ(c.peers_after, waves.stream->get_Peers()) << c.name;
}

// For the pending time-out: 30 starts the 250 ms, and the wave completes after 100. The clock is
// not reset, so 31, sent then, is released after another 149 + 1 ms. With nothing held at that
// point, 51 starts a full 250 again. Stream 1 differs from stream 7 in one respect: a child that
// sends without being a peer becomes one.
const Case WaveCases[] = {
    {"second child completes the wave, lower rank first", SYNC_WAIT_FOR_ALL, 7, {3, 5},
     {send(3), send(5, {30, 50})}, {3, 5}},
    {"a child's second packet waits for the next wave", SYNC_WAIT_FOR_ALL, 7, {3, 5},
     {send(3), send(3), send(5, {30, 50}), send(5, {31, 51})}, {3, 5}},
    {"a local packet passes at once and leaves the held", SYNC_WAIT_FOR_ALL, 7, {3, 5},
     {send(3), local({-1}), send(5, {30, 50})}, {3, 5}},
    {"a closed child is not waited for", SYNC_WAIT_FOR_ALL, 7, {3, 5},
     {close(5), send(3, {30}), send(3, {31})}, {3, 5}},
    {"a child that closes while its packet is held stops the waves", SYNC_WAIT_FOR_ALL, 7, {3, 5},
     {send(5), close(5), send(3), send(3)}, {3, 5}},
    {"a failed child's held packet goes and the wave completes without it", SYNC_WAIT_FOR_ALL, 7, {3, 5, 9},
     {send(3), send(9), fail(3), send(5, {50, 90}), send(3), send(9), send(5, {51, 91})}, {5, 9}},
    {"a packet from a child that is not a peer comes along", SYNC_WAIT_FOR_ALL, 7, {3},
     {send(4), send(3, {30, 40})}, {3}},
    {"without a time-out every packet passes", SYNC_TIME_OUT, 7, {3, 5},
     {send(3, {30}), timeout(0), send(3, {31}), elapse(1000)}, {3, 5}},
    {"a local packet passes the time-out filter at once", SYNC_TIME_OUT, 7, {3, 5},
     {timeout(250), local({-1}), elapse(250), send(3), elapse(250, {30})}, {3, 5}},
    {"the time-out releases a partial wave, the next packet waits anew", SYNC_TIME_OUT, 7, {3, 5, 9},
     {timeout(250), send(3), send(5), send(5), elapse(249), elapse(1, {30, 50}), send(9), elapse(249),
      send(3, {31, 51, 90}), elapse(1)},
     {3, 5, 9}},
    {"a complete wave leaves its time-out pending for the next one", SYNC_TIME_OUT, 7, {3, 5},
     {timeout(250), send(3), elapse(100), send(5, {30, 50}), send(3), elapse(149), elapse(1, {31}), send(5),
      elapse(249), elapse(1, {51})},
     {3, 5}},
    {"closed children both ways under a time-out", SYNC_TIME_OUT, 7, {3, 5},
     {timeout(250), close(5), send(3, {30}), send(5), send(3), elapse(250, {31, 50})}, {3, 5}},
    {"a packet from a failed child is dropped", SYNC_TIME_OUT, 7, {3, 5},
     {timeout(250), fail(3), send(3), send(5, {50}), elapse(250)}, {5}},
    {"a new child joins the topology-update stream's waves", SYNC_TIME_OUT, 1, {3},
     {timeout(250), send(5), send(3, {30, 50}), send(5), elapse(250, {51})}, {3, 5}},
    {"other streams keep their peers", SYNC_TIME_OUT, 7, {3},
     {timeout(250), send(5), send(5), send(3, {30, 50}), elapse(250, {51})}, {3}},
};

TEST(SyncFilters, Waves)
{
    for (const Case& c : WaveCases)
        run_Case(c);
}

TEST(SyncFilters, DroppingTheTimeOutReleasesWhatIsHeldBeforeTheInput)
{
    // Setting the time-out to 0 releases nothing by itself. The next push gives 30, 31 and 50
    // ahead of its own 90, and from then on packets pass at once, so the last 250 ms find nothing
    // held.
    run_Case({"held packets first, by rank and age", SYNC_TIME_OUT, 7, {3, 5, 9},
              {timeout(250), send(5), send(3), send(3), timeout(0), send(9, {30, 31, 50, 90}), send(3, {32}),
               elapse(250)},
              {3, 5, 9}});
    // 30 is held when child 3 fails, so it is missing from the release while 50 comes out ahead of
    // the new 51.
    run_Case({"but not those of a child that failed", SYNC_TIME_OUT, 7, {3, 5, 9},
              {timeout(250), send(3), send(5), fail(3), timeout(0), send(5, {50, 51})},
              {5, 9}});
}

TEST(SyncFilters, TimeOutRegistersTheStreamOnceUntilItsRelease)
{
    Waves waves(SYNC_TIME_OUT, 7, {3, 5});
    waves.set_Timeout(40);
    TimeoutTable& table = *waves.host.get_TimeoutTable();
    waves.send(3);
    EXPECT_EQ(40u, table.get_Timeout());
    // The refusal shows that the filter has entered stream 7 in the table already.
    EXPECT_FALSE(table.register_Timeout(7, 90));
    waves.send(3);
    // Takes the entry away without the filter's knowledge. The next packet does not enter it
    // again, which is why registering it succeeds afterwards.
    EXPECT_TRUE(table.unregister_Timeout(7));
    // The filter holds its registration until a release.
    waves.send(3);
    EXPECT_TRUE(table.register_Timeout(7, 90));
}

// Whatever the children send, close or fail, a wave holds a packet of every
// peer that is still open, and no child twice.
TEST(SyncFilters, WaitForAllNeverReleasesAWaveWithoutEveryOpenChild)
{
    const std::vector<Rank> children = {2, 4, 6, 8};
    // The loop skips empty waves, so a filter that released nothing would pass its checks. This
    // total rules that out.
    size_t released = 0;
    // Fixed seeds give the same sequence on each run, and a failure names its seed so that it can
    // be repeated.
    for (unsigned int seed = 1; seed <= 20; seed++) {
        std::mt19937 random(seed);
        Waves waves(SYNC_WAIT_FOR_ALL, 7, std::set<Rank>(children.begin(), children.end()));
        for (int i = 0; i < 400; i++) {
            Rank child = children[random() % children.size()];
            // One step in a hundred closes a child and one fails it, on average. Later steps may
            // still pick such a child to send.
            unsigned int roll = random() % 100;
            if (roll == 0)
                waves.stream->close_Peer(child);
            else if (roll == 1)
                take(waves, fail(child));
            if (roll <= 1)
                continue;
            // Taken before the packet is sent, as this is the set the filter has to satisfy.
            // Closed peers are taken out because a wave need not wait for them.
            std::set<Rank> open = waves.stream->get_Peers();
            for (Rank closed : waves.stream->get_ClosedPeers())
                open.erase(closed);
            Wave wave = waves.send(child);
            std::set<Rank> in_wave;
            for (const PacketPtr& p : wave)
                EXPECT_TRUE(in_wave.insert(p->get_InletRank()).second) << "seed " << seed;
            if (wave.empty())
                continue;
            for (Rank peer : open)
                EXPECT_EQ(1u, in_wave.count(peer)) << "seed " << seed << ", step " << i;
            released += wave.size();
        }
    }
    // A child that closes while its packet is held stops a stream's waves.
    EXPECT_GT(released, 1000u);
}

TEST(SyncFilters, HeldPacketsGoWithTheFilter)
{
    for (FilterId sync : {SYNC_WAIT_FOR_ALL, SYNC_TIME_OUT}) {
        std::weak_ptr<Packet> held;
        {
            Waves waves(sync, 7, {3, 5});
            waves.set_Timeout(250);
            PacketPtr packet = from_Child(3, 30, 7);
            held = packet;
            // The empty result shows that the packet is held, since child 5 has not sent. Once the
            // scope ends, the local pointer and the filter are both gone, and a reference left
            // anywhere else would keep the packet alive.
            EXPECT_TRUE(waves.push({packet}).empty());
        }
        EXPECT_TRUE(held.expired()) << sync;
    }
}

TEST(SyncFilters, AStreamGoneMeanwhileDropsTheInput)
{
    for (FilterId sync : {SYNC_WAIT_FOR_ALL, SYNC_TIME_OUT}) {
        // Child 3 is the single peer, so its packet would complete a wave at once if the stream
        // were still there.
        Waves waves(sync, 7, {3});
        waves.set_Timeout(250);
        waves.host.put_Stream(7, nullptr);
        std::string text = captured(1, [&] { EXPECT_TRUE(waves.send(3).empty()); });
        EXPECT_TRUE(contains(text, "stream 7 is gone: dropping 1 packets\n")) << text;
    }
}

TEST(SyncFilters, WaitForAllIgnoresAnEmptyPush)
{
    Waves waves(SYNC_WAIT_FOR_ALL, 7, {3, 5});
    waves.send(3);
    // An empty push is how an expired time-out is announced. This filter has none, so it must keep
    // 30 back until child 5 sends.
    EXPECT_TRUE(waves.push({}).empty());
    EXPECT_EQ(Values({30, 50}), values_Of(waves.send(5)));
}

TEST(SyncFilters, ParametersThatHoldNoTimeOutMeanNone)
{
    Waves waves(SYNC_TIME_OUT, 7, {3, 5});
    // The text "250" is not taken as a number. The packet from child 3 therefore passes at once,
    // although child 5 has sent nothing.
    waves.filter.set_FilterParams(std::make_shared<Packet>(7, PROT_SET_FILTERPARAMS_UPSTREAM_SYNC, "%s", "250"));
    std::string text = captured(1, [&] { EXPECT_EQ(Values({30}), values_Of(waves.send(3))); });
    EXPECT_TRUE(contains(text, "Format string mismatch")) << text;
}

}  // namespace
