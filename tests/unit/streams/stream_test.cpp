/*
 * Checks how a Stream routes, filters, queues, counts and closes by running it against a
 * StreamHostDouble that records what was sent down, sent up, delivered and handed over as
 * parameters. A test gives the host a role, children and routes before it opens the stream,
 * because the peers are worked out at construction. Packets then enter through send, push_Packet
 * or add_IncomingPacket, and the results are read from the host's records, the output waves or
 * recv. The small filters registered here report through process-wide variables, so tests compare
 * against an earlier reading or clear them first.
 */
#include "tavlo/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_topology_host.h"
#include "filters/filter.h"
#include "stream_host_double.h"
#include "streams/perfdatastore.h"
#include "topology/networktopology.h"
#include "topology/topologylocalinfo.h"
#include "transport/message.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace std::chrono_literals;

namespace {

typedef std::vector<PacketPtr> Wave;
typedef StreamHostDouble::Role Role;

// Filters of this test, registered once per process.
const FilterId HOLD_THREE = 200;
const FilterId COUNT_RUNS = 201;
const FilterId TURN_BACK = 202;
// One per filter kind: 203 + kind.
const FilterId SEE_PARAMS = 203;
// The three kinds take 203, 204 and 205, so 206 is the next free id; a fourth kind would collide
// with it.
const FilterId WITH_STATE = 206;
const FilterId SEE_VIEW = 207;

// Grows over the whole process and is not reset; a test reads it first and checks the difference.
std::atomic<int> transformation_runs{0};
// Starts at a value that no test expects, so a match proves that see_View ran.
std::atomic<int> view_rank{-2};
std::mutex params_lock;
// Indexed by filter kind, with one entry added per run; params_lock guards it.
Wave params_seen[3];

void pass_On(Wave& input, Wave& output)
{
    // Appends instead of assigning, which hold_Three needs to gather packets over several runs.
    output.insert(output.end(), input.begin(), input.end());
}

// Holds packets until it has three, then lets the three go on.
void hold_Three(Wave& input, Wave& output, Wave&, void*& state, PacketPtr&, const TopologyLocalInfo&)
{
    // The state pointer is null on the first run and again after each release, so both cases begin
    // a new collection.
    if (state == nullptr)
        state = new Wave;
    Wave* held = static_cast<Wave*>(state);
    pass_On(input, *held);
    // Leaving output empty here is what keeps the transformation filter behind this one from
    // running.
    if (held->size() < 3)
        return;
    pass_On(*held, output);
    delete held;
    // Without this reset the next run would append to the deleted wave. After packets 1, 2 and 3
    // have gone on, packet 4 starts a new group.
    state = nullptr;
}

void count_Runs(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    transformation_runs++;
    pass_On(input, output);
}

// Leaves output empty and puts the packets in the reverse wave, so what was sent comes back toward
// the sender.
void turn_Back(Wave& input, Wave&, Wave& reverse_output, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    pass_On(input, reverse_output);
}

// The kind is a template argument because the filter signature has no place for it; each
// instantiation records into its own slot.
template <int Kind>
void see_Params(Wave& input, Wave& output, Wave&, void*&, PacketPtr& params, const TopologyLocalInfo&)
{
    {
        std::lock_guard<std::mutex> hold(params_lock);
        // Null packets are recorded too, so a test can tell a run without parameters from no run.
        params_seen[Kind].push_back(params);
    }
    pass_On(input, output);
}

void pass_All(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    pass_On(input, output);
}

// Ignores the state pointer, so a stream has a state packet even before its filter has run. The
// stream id is both the packet's stream and its content.
PacketPtr state_Packet(void*&, int32_t stream_id)
{
    return std::make_shared<Packet>(static_cast<uint16_t>(stream_id), 300, "%d", stream_id);
}

void see_View(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo& view)
{
    view_rank = view.get_Rank();
    pass_On(input, output);
}

// Evaluated during static initialization, before a test opens a stream. The chain stops at the
// first failed registration, leaving the later filters unknown; open_Stream checks the flag so
// that this shows up as a failure.
const bool test_filters_registered =
    Filter::register_Filter(HOLD_THREE, hold_Three, nullptr, "") &&
    Filter::register_Filter(COUNT_RUNS, count_Runs, nullptr, "") &&
    Filter::register_Filter(TURN_BACK, turn_Back, nullptr, "") &&
    Filter::register_Filter(SEE_PARAMS + FILTER_DOWNSTREAM_TRANS, see_Params<FILTER_DOWNSTREAM_TRANS>, nullptr, "") &&
    Filter::register_Filter(SEE_PARAMS + FILTER_UPSTREAM_TRANS, see_Params<FILTER_UPSTREAM_TRANS>, nullptr, "") &&
    Filter::register_Filter(SEE_PARAMS + FILTER_UPSTREAM_SYNC, see_Params<FILTER_UPSTREAM_SYNC>, nullptr, "") &&
    Filter::register_Filter(WITH_STATE, pass_All, state_Packet, "") &&
    Filter::register_Filter(SEE_VIEW, see_View, nullptr, "");

const uint32_t StreamId = 3;

// By default there is no transformation either way and no waiting for a full wave. The stream is
// built on a reference to the host, so callers declare the host first and it is destroyed last.
std::unique_ptr<Stream> open_Stream(StreamHostDouble& host, const std::vector<Rank>& backends,
                                    FilterId upstream = FILTER_NULL, FilterId sync = SYNC_DONT_WAIT,
                                    FilterId downstream = FILTER_NULL)
{
    EXPECT_TRUE(test_filters_registered);
    auto stream = std::make_unique<Stream>(host, StreamId, backends.data(),
                                           static_cast<uint32_t>(backends.size()), upstream, sync, downstream);
    host.add_Stream(*stream);
    return stream;
}

// The tag is also the packed value, so a packet can be recognized by its tag alone.
PacketPtr packet_Of(int tag, uint16_t stream_id = StreamId)
{
    return std::make_shared<Packet>(stream_id, tag, "%d", tag);
}

std::vector<int> tags_Of(const Wave& packets)
{
    std::vector<int> tags;
    for (const PacketPtr& p : packets)
        tags.push_back(p->get_Tag());
    return tags;
}

std::vector<uint64_t> unsigned_Series(Stream& stream, PerfData_Metric metric, PerfData_Context context)
{
    std::vector<uint64_t> values;
    // Reads the unsigned member of the value, which fits packet and byte counts; times are held in
    // the double member and need copy_DataSeries directly.
    for (perfdata_t v : stream.get_PerfData().copy_DataSeries(metric, context))
        values.push_back(v.u);
    return values;
}

// Children 1 and 2; back-ends 5 and 6 lie below child 1, 7 below child 2,
// and 9 below no child.
void add_TwoChildren(StreamHostDouble& host)
{
    host.add_Child(1);
    host.add_Child(2);
    host.route(5, 1);
    host.route(6, 1);
    host.route(7, 2);
}

// End points and peers differ in what they keep. With ranks 5, 6 and 9 on the front-end, all three
// become end points, while 5 and 6 collapse into peer 1 and 9 adds no peer. Without ranks the
// children are still peers, and a back-end takes neither.
TEST(Stream, ConstructionTakesEndPointsAndTheChildrenThatLeadToThem)
{
    struct Case {
        const char* name;
        Role role;
        // When false, a null pointer is passed, which separates "no list" from a list that happens
        // to be empty.
        bool ranks_given;
        std::vector<Rank> ranks;
        std::set<Rank> end_points;
        std::set<Rank> peers;
    } cases[] = {
        {"front-end, a rank without outlet", Role::FrontEnd, true, {5, 6, 9}, {5, 6, 9}, {1}},
        {"internal node, two children", Role::Internal, true, {7, 5}, {5, 7}, {1, 2}},
        {"front-end, no ranks", Role::FrontEnd, false, {}, {}, {1, 2}},
        {"back-end, ranks", Role::BackEnd, true, {5, 6}, {}, {}},
        {"back-end, no ranks", Role::BackEnd, false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(c.role);
        add_TwoChildren(host);
        Stream stream(host, StreamId, c.ranks_given ? c.ranks.data() : nullptr,
                      static_cast<uint32_t>(c.ranks.size()), FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL);
        EXPECT_EQ(c.end_points, stream.get_EndPoints()) << c.name;
        EXPECT_EQ(c.end_points.size(), stream.size()) << c.name;
        EXPECT_EQ(c.peers, stream.get_Peers()) << c.name;
        EXPECT_FALSE(stream.is_Closed()) << c.name;
    }
}

// Child 2 is attached but leads to neither end point, so it must get nothing.
TEST(Stream, FrontEndSendReachesOnlyTheChildrenThatLeadToTheEndPoints)
{
    StreamHostDouble host(Role::FrontEnd);
    for (Rank child : {1, 2, 3})
        host.add_Child(child);
    host.route(5, 1);
    host.route(6, 3);
    auto stream = open_Stream(host, {5, 6});

    ASSERT_EQ(0, stream->send(100, "%d %s", 7, "seven"));
    Wave down = host.get_SentDown();
    // The host records the packet once as sent down, although two children receive it.
    ASSERT_EQ(1u, down.size());
    EXPECT_EQ(StreamId, down[0]->get_StreamId());
    std::map<Rank, Wave> delivered = host.get_Delivered();
    // Checked before indexing, since operator[] would add an empty entry for a child that got
    // nothing.
    EXPECT_EQ(2u, delivered.size());
    EXPECT_EQ(down, delivered[1]);
    EXPECT_EQ(down, delivered[3]);
    EXPECT_TRUE(host.get_SentUp().empty());
    EXPECT_FALSE(stream->has_Data()) << "the downstream output is not queued here";
}

TEST(Stream, EachRoleSendsItsWay)
{
    struct Case {
        const char* name;
        Role role;
        // The internal node's case goes through send_internal and the other two through send; the
        // node's packet goes up, like a back-end's.
        bool internal_send;
        size_t down;
        size_t up;
    } cases[] = {
        {"front-end", Role::FrontEnd, false, 1, 0},
        {"back-end", Role::BackEnd, false, 0, 1},
        {"internal node", Role::Internal, true, 0, 1},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(c.role);
        add_TwoChildren(host);
        auto stream = open_Stream(host, {5});
        int result = c.internal_send ? stream->send_internal(101, "%d", 1) : stream->send(101, "%d", 1);
        EXPECT_EQ(0, result) << c.name;
        EXPECT_EQ(c.down, host.get_SentDown().size()) << c.name;
        EXPECT_EQ(c.up, host.get_SentUp().size()) << c.name;
        EXPECT_FALSE(stream->has_Data()) << c.name;
    }
}

// The front-end's send runs the downstream filter and the back-end's runs the upstream one. When
// that filter turns the packet back, send still returns 0, nothing leaves, and the packet lands in
// the stream's own receive queue.
TEST(Stream, ReverseOutputIsQueuedForTheSender)
{
    struct Case {
        const char* name;
        Role role;
        FilterId upstream;
        FilterId downstream;
    } cases[] = {
        {"front-end, downstream filter", Role::FrontEnd, FILTER_NULL, TURN_BACK},
        {"back-end, upstream filter", Role::BackEnd, TURN_BACK, FILTER_NULL},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(c.role);
        add_TwoChildren(host);
        auto stream = open_Stream(host, {5}, c.upstream, SYNC_DONT_WAIT, c.downstream);
        ASSERT_EQ(0, stream->send(102, "%d", 2)) << c.name;
        EXPECT_TRUE(host.get_SentDown().empty()) << c.name;
        EXPECT_TRUE(host.get_SentUp().empty()) << c.name;
        // Queuing the turned-back packet must signal the host exactly once.
        EXPECT_EQ(1, host.signals.load()) << c.name;
        int32_t tag = 0;
        PacketPtr packet;
        EXPECT_EQ(1, stream->recv(&tag, packet, false)) << c.name;
        EXPECT_EQ(102, tag) << c.name;
    }
}

TEST(Stream, NonBlockingReceiveOnAnEmptyQueueLeavesItsOutputs)
{
    StreamHostDouble host(Role::BackEnd);
    auto stream = open_Stream(host, {});
    // Tag 55 and the preset packet are markers: recv returns 0 and must leave both as they were.
    int32_t tag = 55;
    PacketPtr packet = packet_Of(56);
    PacketPtr before = packet;
    EXPECT_EQ(0, stream->recv(&tag, packet, false));
    EXPECT_EQ(55, tag);
    EXPECT_EQ(before, packet);
}

// Upward packets pass the synchronization filter first, and its output feeds the transformation.
// While that output is empty, the transformation must neither run nor record a metric.
TEST(Stream, SynchronizationFilterHoldingAWaveKeepsTheTransformationIdle)
{
    StreamHostDouble host(Role::BackEnd);
    auto stream = open_Stream(host, {}, COUNT_RUNS, HOLD_THREE);
    stream->get_PerfData().enable(METRIC_NUM_PACKETS, CTX_FILTER_IN);
    int runs = transformation_runs.load();

    for (int tag : {1, 2}) {
        Wave output;
        Wave reverse;
        // push_Packet hands the waves back instead of sending them, so the held state can be seen
        // directly.
        ASSERT_EQ(0, stream->push_Packet(packet_Of(tag), output, reverse, true));
        EXPECT_TRUE(output.empty());
        EXPECT_TRUE(reverse.empty());
    }
    EXPECT_EQ(runs, transformation_runs.load());
    EXPECT_TRUE(unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_FILTER_IN).empty());

    // The third packet arrives through send but meets the same filter state as the two pushed
    // ones, which completes the group of three.
    ASSERT_EQ(0, stream->send(3, "%d", 3));
    EXPECT_EQ(runs + 1, transformation_runs.load());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), tags_Of(host.get_SentUp()));
    // One run took all three packets, so the series holds a single 3 and no entries for the two
    // held waves.
    EXPECT_EQ(std::vector<uint64_t>{3}, unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_FILTER_IN));
}

TEST(Stream, NullPacketDownstreamReachesNoFilter)
{
    StreamHostDouble host(Role::Internal);
    add_TwoChildren(host);
    auto stream = open_Stream(host, {5}, FILTER_NULL, SYNC_DONT_WAIT, COUNT_RUNS);
    int runs = transformation_runs.load();
    Wave output;
    Wave reverse;
    // Being accepted with 0 and without a filter run differs from send, which refuses the null
    // packet with -1.
    EXPECT_EQ(0, stream->push_Packet(Packet::NullPacket, output, reverse, false));
    EXPECT_TRUE(output.empty());
    EXPECT_TRUE(reverse.empty());
    EXPECT_EQ(runs, transformation_runs.load());
}

// The same filter sits in both directions, so the direction is the sole difference between the two
// pushes.
TEST(Stream, FilterMetricsAreRecordedForUpwardRunsOnly)
{
    StreamHostDouble host(Role::Internal);
    add_TwoChildren(host);
    auto stream = open_Stream(host, {5}, TURN_BACK, SYNC_DONT_WAIT, TURN_BACK);
    PerfDataStore& perf = stream->get_PerfData();
    const PerfData_Metric out_metrics[] = {METRIC_NUM_PACKETS, METRIC_ELAPSED_TIME, METRIC_CPU_USER,
                                           METRIC_CPU_SYS};
    perf.enable(METRIC_NUM_PACKETS, CTX_FILTER_IN);
    for (PerfData_Metric metric : out_metrics)
        perf.enable(metric, CTX_FILTER_OUT);

    Wave output;
    Wave reverse;
    ASSERT_EQ(0, stream->push_Packet(packet_Of(1), output, reverse, false));
    // Shows that the downward filter did run, so the empty series below cannot be explained by an
    // idle filter.
    ASSERT_EQ(1u, reverse.size());
    EXPECT_TRUE(perf.copy_DataSeries(METRIC_NUM_PACKETS, CTX_FILTER_IN).empty());
    for (PerfData_Metric metric : out_metrics)
        EXPECT_TRUE(perf.copy_DataSeries(metric, CTX_FILTER_OUT).empty()) << metric;

    // turn_Back appends, so the packet from the downward run would otherwise remain in the wave.
    reverse.clear();
    ASSERT_EQ(0, stream->push_Packet(packet_Of(2), output, reverse, true));
    EXPECT_EQ(std::vector<uint64_t>{1}, unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_FILTER_IN));
    // The output holds 0 packets and the reverse output 1, which makes the recorded count 1.
    EXPECT_EQ(std::vector<uint64_t>{1}, unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_FILTER_OUT))
        << "output plus reverse output";
    for (PerfData_Metric metric : {METRIC_ELAPSED_TIME, METRIC_CPU_USER, METRIC_CPU_SYS}) {
        std::vector<perfdata_t> series = perf.copy_DataSeries(metric, CTX_FILTER_OUT);
        ASSERT_EQ(1u, series.size()) << metric;
        // Times may be too short to measure, so zero is accepted.
        EXPECT_GE(series[0].d, 0.0) << metric;
    }
    // Not switched on: nothing.
    EXPECT_TRUE(perf.copy_DataSeries(METRIC_ELAPSED_TIME, CTX_FILTER_IN).empty());
}

// The send and receive series hold one growing value: three sends give {3}, not {1, 1, 1}.
TEST(Stream, SendAndReceiveKeepRunningTotals)
{
    StreamHostDouble host(Role::FrontEnd);
    add_TwoChildren(host);
    auto stream = open_Stream(host, {5});
    PerfDataStore& perf = stream->get_PerfData();
    perf.enable(METRIC_NUM_PACKETS, CTX_SEND);
    perf.enable(METRIC_NUM_BYTES, CTX_SEND);
    perf.enable(METRIC_NUM_PACKETS, CTX_RECV);

    uint64_t bytes = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, stream->send(100, "%d %s", i, "some text"));
    // The expected byte total comes from the packets the host recorded, so it does not depend on
    // the encoding's size.
    for (const PacketPtr& p : host.get_SentDown())
        bytes += p->get_BufferLen();
    EXPECT_EQ(std::vector<uint64_t>{3}, unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_SEND));
    EXPECT_EQ(std::vector<uint64_t>{bytes}, unsigned_Series(*stream, METRIC_NUM_BYTES, CTX_SEND));

    stream->add_IncomingPacket(packet_Of(1));
    stream->add_IncomingPacket(packet_Of(2));
    int32_t tag;
    PacketPtr packet;
    ASSERT_EQ(1, stream->recv(&tag, packet, false));
    // A blocking receive returns at once here, because the second packet is already queued.
    ASSERT_EQ(1, stream->recv(&tag, packet, true));
    EXPECT_EQ(std::vector<uint64_t>{2}, unsigned_Series(*stream, METRIC_NUM_PACKETS, CTX_RECV));
    // This metric was not enabled for receiving, so the two receives leave no trace in it.
    EXPECT_TRUE(perf.copy_DataSeries(METRIC_NUM_BYTES, CTX_RECV).empty());
}

TEST(Stream, FlushGoesOnPastAFailedChild)
{
    StreamHostDouble host(Role::FrontEnd);
    // Child 1 has no sending thread, so its flush fails; child 2 writes
    // more than the connection holds, so its flush waits for the reader.
    host.add_Child(1);
    WiredPeer child(host, 2, false);
    host.add_Child(child.peer);
    host.route(5, 1);
    host.route(6, 2);
    auto stream = open_Stream(host, {5, 6});
    // 8 << 20 is 8,388,608 characters.
    std::string big(8u << 20, 'x');
    // The counter may already hold earlier traffic, so the difference from this reading is used.
    uint64_t before = get_TotalBytesSent();
    ASSERT_EQ(0, stream->send(100, "%s", big.c_str()));
    ASSERT_EQ(2u, host.get_Delivered().size());

    // The reader has to run beside the flush: with nobody reading, the flush of child 2 would keep
    // waiting.
    auto read = std::async(std::launch::async, [&] { return child.read_Batch(); });
    auto flushed = std::async(std::launch::async, [&] {
        int result = stream->flush();
        // Read in the flushing thread right after flush returns, so bytes written during a later
        // wait in the test are not counted.
        return std::make_pair(result, get_TotalBytesSent() - before);
    });
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    std::pair<int, uint64_t> result = flushed.get();
    // The -1 comes from child 1, while the byte count below shows that child 2 was still written.
    EXPECT_EQ(-1, result.first);
    EXPECT_GE(result.second, big.size()) << "returned before child 2 was written";
    ASSERT_EQ(std::future_status::ready, read.wait_for(20s));
    EXPECT_EQ(1u, read.get().size());
}

// Peers 1 and 2.
std::unique_ptr<Stream> two_Peer_Stream(StreamHostDouble& host)
{
    add_TwoChildren(host);
    // End point 5 leads through child 1 and 7 through child 2, which makes both children peers
    // unless the host is a back-end.
    return open_Stream(host, {5, 7});
}

// The result depends on which current peers have closed, not on how many closes came in. Closing 1
// twice, or 1 and the non-peer 9, gives two closes but leaves peer 2 open. Dropping open peer 2
// after 1 has closed completes the set, yet a stream with no peers left does not count as closed.
TEST(Stream, ClosedMeansEveryCurrentPeerHasClosed)
{
    struct Case {
        const char* name;
        Role role;
        std::vector<Rank> closes;
        std::vector<Rank> removes;
        bool closed;
    } cases[] = {
        {"no close", Role::FrontEnd, {}, {}, false},
        {"one of two", Role::FrontEnd, {1}, {}, false},
        {"both", Role::FrontEnd, {1, 2}, {}, true},
        {"the same close twice", Role::FrontEnd, {1, 1}, {}, false},
        {"closed peer dropped, live one open", Role::FrontEnd, {1}, {1}, false},
        {"close from a non-peer", Role::FrontEnd, {1, 9}, {}, false},
        {"open peer dropped, the other closed", Role::FrontEnd, {1}, {2}, true},
        {"every peer dropped", Role::FrontEnd, {1, 2}, {1, 2}, false},
        {"internal node, both", Role::Internal, {1, 2}, {}, true},
        {"back-end", Role::BackEnd, {1, 2}, {}, false},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(c.role);
        auto stream = two_Peer_Stream(host);
        // Closes come before removals, as the cases with a dropped peer rely on that order.
        for (Rank rank : c.closes)
            stream->close_Peer(rank);
        for (Rank rank : c.removes)
            stream->remove_Peer(rank);
        EXPECT_EQ(c.closed, stream->is_Closed()) << c.name;
    }
}

TEST(Stream, BlockedReceiveReturnsMinusOneOnceTheStreamCloses)
{
    struct Case {
        const char* name;
        std::vector<Rank> closes;
        std::vector<Rank> removes;
    } cases[] = {
        {"every peer closes", {1, 2}, {}},
        {"the open peer is dropped", {1}, {2}},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(Role::FrontEnd);
        auto stream = two_Peer_Stream(host);
        // The receive may start waiting before or after the peers close; both orders must end in
        // -1.
        auto received = std::async(std::launch::async, [&] {
            int32_t tag = 0;
            PacketPtr packet;
            return stream->recv(&tag, packet, true);
        });
        for (Rank rank : c.closes)
            stream->close_Peer(rank);
        // In the second case no close follows, so dropping the last open peer must itself end the
        // wait.
        for (Rank rank : c.removes)
            stream->remove_Peer(rank);
        ASSERT_EQ(std::future_status::ready, received.wait_for(20s)) << c.name;
        EXPECT_EQ(-1, received.get()) << c.name;
    }
}

TEST(Stream, BlockedReceiveTakesAPacketQueuedByAnotherThread)
{
    StreamHostDouble host(Role::BackEnd);
    auto stream = open_Stream(host, {});
    auto received = std::async(std::launch::async, [&] {
        int32_t tag = 0;
        PacketPtr packet;
        // The tag is passed on just when recv reports a packet, so a failed receive cannot look
        // like 104.
        return stream->recv(&tag, packet, true) == 1 ? tag : -1;
    });
    stream->add_IncomingPacket(packet_Of(104));
    ASSERT_EQ(std::future_status::ready, received.wait_for(20s));
    EXPECT_EQ(104, received.get());
}

// Sending a packet that carries another stream's id must send a copy under id 3 and leave the
// caller's packet with its own id 7.
TEST(Stream, PacketOfAnotherStreamGoesOutUnderThisStreamsId)
{
    StreamHostDouble host(Role::FrontEnd);
    WiredPeer child(host, 1, false);
    host.add_Child(child.peer);
    host.route(5, 1);
    auto stream = open_Stream(host, {5});
    int numbers[] = {4, 5, 6};
    // The array conversion takes two arguments, the pointer and the length 3, before the final 9.
    PacketPtr foreign = std::make_shared<Packet>(7, 105, "%s %ad %d", "text", numbers, 3, 9);

    ASSERT_EQ(0, stream->send(foreign));
    Wave wire = child.read_Batch();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(StreamId, wire[0]->get_StreamId());
    EXPECT_EQ(105, wire[0]->get_Tag());
    EXPECT_EQ(7, foreign->get_StreamId());

    // The copy that went out keeps its values when the original is gone.
    PacketPtr sent = host.get_SentDown().at(0);
    // Gives up the test's reference to the original, so a copy that still pointed into it would
    // fail to unpack the values below.
    foreign.reset();
    // Checks both the packet handed to the host and the one decoded from the connection.
    for (const PacketPtr& p : {sent, wire[0]}) {
        char* text = nullptr;
        int* array = nullptr;
        uint32_t count = 0;
        int value = 0;
        ASSERT_EQ(0, p->unpack("%s %ad %d", &text, &array, &count, &value));
        EXPECT_STREQ("text", text);
        ASSERT_EQ(3u, count);
        EXPECT_EQ((std::vector<int>{4, 5, 6}), std::vector<int>(array, array + count));
        EXPECT_EQ(9, value);
        // The string and the array were allocated by unpack and belong to the caller.
        free(text);
        free(array);
    }

    PacketPtr own = packet_Of(106);
    ASSERT_EQ(0, stream->send(own));
    // Compares pointers, so an equal copy would not pass.
    EXPECT_EQ(own, host.get_SentDown().at(1)) << "a packet of this stream goes as it is";
}

TEST(Stream, PacketWithAnErrorIsNotSent)
{
    StreamHostDouble host(Role::FrontEnd);
    add_TwoChildren(host);
    auto stream = open_Stream(host, {5});
    // Not a packet encoding.
    char* garbage = static_cast<char*>(malloc(3));
    garbage[0] = garbage[1] = garbage[2] = 1;
    PacketPtr broken = std::make_shared<Packet>(3, garbage, 0);
    // Establishes the precondition; otherwise the -1 below could have another cause.
    ASSERT_TRUE(broken->has_Error());
    EXPECT_EQ(-1, stream->send(broken));
    EXPECT_EQ(-1, stream->send(Packet::NullPacket));
    EXPECT_TRUE(host.get_SentDown().empty());
}

TEST(Stream, ParametersOfOneKindReachOnlyThatFilterAtItsNextRun)
{
    struct Case {
        FilterKind kind;
        int tag;
    } cases[] = {
        {FILTER_DOWNSTREAM_TRANS, PROT_SET_FILTERPARAMS_DOWNSTREAM},
        {FILTER_UPSTREAM_TRANS, PROT_SET_FILTERPARAMS_UPSTREAM_TRANS},
        {FILTER_UPSTREAM_SYNC, PROT_SET_FILTERPARAMS_UPSTREAM_SYNC},
    };
    for (const Case& c : cases) {
        StreamHostDouble host(Role::FrontEnd);
        add_TwoChildren(host);
        auto stream = open_Stream(host, {5}, SEE_PARAMS + FILTER_UPSTREAM_TRANS, SEE_PARAMS + FILTER_UPSTREAM_SYNC,
                                  SEE_PARAMS + FILTER_DOWNSTREAM_TRANS);
        // One packet up runs the synchronization and upstream filters, and one down runs the
        // downstream filter, so each of the three records exactly one entry per call. Clearing
        // first drops the entries of the previous round.
        auto push_Both_Ways = [&] {
            {
                std::lock_guard<std::mutex> hold(params_lock);
                for (Wave& seen : params_seen)
                    seen.clear();
            }
            for (bool upstream : {true, false}) {
                Wave output;
                Wave reverse;
                ASSERT_EQ(0, stream->push_Packet(packet_Of(1), output, reverse, upstream));
            }
        };
        // Runs the filters once without parameters, so the change is tested on filters already in
        // use.
        push_Both_Ways();
        ASSERT_EQ(0, stream->set_FilterParameters(c.kind, "%d", 40 + c.kind));
        std::vector<std::pair<int, PacketPtr>> handed = host.get_Params();
        ASSERT_EQ(1u, handed.size());
        EXPECT_EQ(c.kind, handed[0].first);
        EXPECT_EQ(c.tag, handed[0].second->get_Tag());
        EXPECT_EQ(StreamId, handed[0].second->get_StreamId());

        push_Both_Ways();
        // Taken after the pushes, because the lambda and the filters lock the same non-recursive
        // mutex and would deadlock if it were already held.
        std::lock_guard<std::mutex> hold(params_lock);
        for (int kind = 0; kind < 3; kind++) {
            ASSERT_EQ(1u, params_seen[kind].size()) << c.kind << " " << kind;
            // The filter must get the very packet the host was handed, while the other two still
            // see the null packet.
            if (kind == c.kind)
                EXPECT_EQ(handed[0].second, params_seen[kind][0]) << c.kind;
            else
                EXPECT_EQ(Packet::NullPacket, params_seen[kind][0]) << c.kind << " " << kind;
        }
    }
}

// Off the front-end the call reports 0 but hands the host no parameters.
TEST(Stream, ParametersSetOffTheFrontEndDoNothing)
{
    StreamHostDouble host(Role::BackEnd);
    auto stream = open_Stream(host, {}, SEE_PARAMS + FILTER_UPSTREAM_TRANS);
    EXPECT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d", 1));
    EXPECT_TRUE(host.get_Params().empty());
}

TEST(Stream, FilterStateGoesToTheParent)
{
    StreamHostDouble host(Role::BackEnd);
    WiredPeer parent(host, 0, true);
    host.set_Parent(parent.peer);

    auto without_state = open_Stream(host, {});
    EXPECT_EQ(Packet::NullPacket, without_state->get_FilterState());
    // Having no state is not an error, so the result is 0 just as after a real send.
    EXPECT_EQ(0, without_state->send_FilterStateToParent());
    EXPECT_EQ(0, host.parent_waits.load()) << "no state, nothing to send";

    auto stream = open_Stream(host, {}, WITH_STATE);
    // No packet has gone through this stream; state_Packet supplies the state by itself, with tag
    // 300.
    EXPECT_EQ(0, stream->send_FilterStateToParent());
    Wave wire = parent.read_Batch();
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(300, wire[0]->get_Tag());
    EXPECT_EQ(StreamId, wire[0]->get_StreamId());
}

// An entry is a filter id, a separator and a rank, ended by a semicolon. Spaces around the
// separator are optional and its text is not checked, as "5 x 3;" shows, but an entry without the
// separator or the semicolon is ignored. For "51 => 0; 52 => *;" rank 0 gets 51 and rank 4 falls
// to the star and gets 52.
TEST(Stream, FilterAssignmentGivesTheFirstIdForTheRankElseForAnyRank)
{
    struct Case {
        const char* text;
        Rank rank;
        // -1: no filter assigned, the caller's default applies.
        int expected;
    } cases[] = {
        {"51 => 0; 52 => *;", 0, 51},
        {"51 => 0; 52 => *;", 4, 52},
        {"51 => 3;", 4, -1},
        {"1 => 2; 4 => 2;", 2, 1},
        {"5=>3;", 3, 5},
        {"5 =>3;", 3, 5},
        {"5 => 3;", 3, 5},
        {"5 x 3;", 3, 5},
        {"5 => 3; end", 3, 5},
        {"5 => 3", 3, -1},
        {"5 3;", 3, -1},
        {"", 0, -1},
    };
    for (const Case& c : cases) {
        // A marker: when no entry applies, the call returns false and must leave the id at 4321.
        FilterId id = 4321;
        bool found = Stream::find_FilterAssignment(c.text, c.rank, id);
        EXPECT_EQ(c.expected >= 0, found) << c.text;
        EXPECT_EQ(c.expected >= 0 ? c.expected : 4321, id) << c.text;
    }
}

TEST(Stream, FiltersSeeTheLocalNode)
{
    // Rank 4 is used for the topology and the host double alike, so they describe the same local
    // node.
    FakeTopologyHost topology_host("alpha", 5000, 4);
    NetworkTopology topology(&topology_host, "alpha", 5000, 4, false);
    StreamHostDouble host(Role::Internal, 4);
    // Set before the stream is opened and used, so the filter run has a topology to take its view
    // from.
    host.set_Topology(&topology);
    auto stream = open_Stream(host, {}, SEE_VIEW);
    Wave output;
    Wave reverse;
    ASSERT_EQ(0, stream->push_Packet(packet_Of(1), output, reverse, true));
    EXPECT_EQ(4, view_rank.load());
}

}  // namespace
