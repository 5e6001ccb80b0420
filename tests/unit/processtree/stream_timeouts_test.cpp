/*
 * Tests what happens when a stream's time-out runs out while some of its children are still
 * silent. The tests pass elapsed milliseconds to handle_Timeout by hand, so nothing here sleeps.
 * Expired streams release the sum of what has arrived, to the application's queue on the front-end
 * and to the parent on an internal node. The last test covers the conversion of a real wait into
 * the milliseconds counted down.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filters/filter_support.h"
#include "filters/timeout_table.h"
#include "packets/utils.h"
#include "processtree/stream_timeouts.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const uint16_t StreamId = 7;

int value_Of(const PacketPtr& packet)
{
    int value = 0;
    EXPECT_EQ(0, packet->unpack("%d", &value));
    return value;
}

// A stream over the children 3, 5 and 9 that sums what its time-out
// releases; 3 and 5 have sent 30 and 50, which wait for 9.
StreamPtr waiting_Stream(TestNetwork& net, uint16_t id = StreamId, uint32_t timeout_ms = 250)
{
    StreamPtr stream = net.make_Stream(id, nullptr, 0, FILTER_SUM, SYNC_TIME_OUT, FILTER_NULL);
    for (Rank child : {3, 5, 9})
        stream->add_Peer(child);
    // Set before the first packet, so that the data passed below already waits under this
    // time-out.
    stream->set_FilterParams(FILTER_UPSTREAM_SYNC,
                             std::make_shared<Packet>(id, PROT_SET_FILTERPARAMS_UPSTREAM_SYNC, "%ud", timeout_ms));
    EXPECT_EQ(0, pass_Data(net, from_Child(3, 30, id), true));
    EXPECT_EQ(0, pass_Data(net, from_Child(5, 50, id), true));
    return stream;
}

const char FrontEndTree[] = "[alpha:7000:0:1[beta:65535:3:0][beta:65535:5:0][beta:65535:9:0]]";

TEST(StreamTimeouts, OnTheFrontEndWhatTheTimeOutReleasesIsQueuedForTheApplication)
{
    TestNetwork net(FrontEnd, 0);
    net.set_Topology(FrontEndTree);
    StreamPtr stream = waiting_Stream(net);
    TimeoutTable& table = *net.get_TimeoutTable();
    // One millisecond short of 250 releases nothing; the single millisecond below completes it and
    // gives 30 + 50 = 80.
    handle_Timeout(net, table, 249);
    EXPECT_FALSE(stream->has_Data());

    std::string text = captured(TVL_DBG_FUNC, [&] { handle_Timeout(net, table, 1); });
    EXPECT_TRUE(contains(text, "Put packet in stream 7\n")) << text;
    int32_t tag = 0;
    PacketPtr sum;
    ASSERT_EQ(1, stream->recv(&tag, sum, false));
    EXPECT_EQ(80, value_Of(sum));
    // The two inputs were merged, so there is no second packet.
    EXPECT_EQ(0, stream->recv(&tag, sum, false));
}

TEST(StreamTimeouts, OnAnInternalNodeWhatTheTimeOutReleasesGoesToTheParent)
{
    TestNetwork net(Internal, 1, "gamma");
    PeerLink up(net, 0, true, true, "alpha");
    net.store_ParentPeer(up.peer);
    net.set_Topology("[alpha:7000:0:1[gamma:65535:1:1[beta:65535:3:0][beta:65535:5:0][beta:65535:9:0]]]");
    StreamPtr stream = waiting_Stream(net);
    handle_Timeout(net, *net.get_TimeoutTable(), 250);
    std::vector<PacketPtr> sent = up.read_Batch();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(StreamId, sent[0]->get_StreamId());
    EXPECT_EQ(80, value_Of(sent[0]));
    // On an internal node the sum goes up only; it must not be queued locally as well.
    EXPECT_FALSE(stream->has_Data());
}

TEST(StreamTimeouts, AStreamDeletedMeanwhileIsSkippedWithoutAWord)
{
    TestNetwork net(FrontEnd, 0);
    net.set_Topology(FrontEndTree);
    StreamPtr gone = waiting_Stream(net);
    StreamPtr later = waiting_Stream(net, 8, 300);
    // The network forgets the stream, but the test's shared pointer keeps the object alive for the
    // check below.
    net.remove_Stream(StreamId);
    TimeoutTable& table = *net.get_TimeoutTable();

    std::string text = captured(TVL_DBG_FUNC, [&] { handle_Timeout(net, table, 250); });
    EXPECT_EQ("", text);
    EXPECT_FALSE(gone->has_Data());
    // Registering succeeds only if the expired entry was removed, although its stream was no
    // longer found.
    EXPECT_TRUE(table.register_Timeout(StreamId, 10)) << "the entry went";
    // Stream 8 had 300 ms and has used 250, so these 50 end its wait.
    handle_Timeout(net, table, 50);
    EXPECT_TRUE(later->has_Data());
}

TEST(StreamTimeouts, EveryWaitThatEndsByTimeOutCountsDown)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // Whole milliseconds are rounded down (30900 microseconds give 30), but never below 1, and a
    // wait too long for 32 bits gives the largest value: 200 years are about 6.3 million million
    // milliseconds.
    struct Case {
        std::chrono::steady_clock::duration waited;
        uint32_t counted;
    } cases[] = {
        {microseconds(0), 1},    {microseconds(999), 1}, {milliseconds(1), 1},
        {microseconds(30900), 30}, {milliseconds(100), 100}, {std::chrono::hours(24 * 365 * 200), 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.counted, countdown_Milliseconds(c.waited)) << c.waited.count();

    TimeoutTable table;
    table.register_Timeout(3, 1);
    std::set<uint32_t> expired;
    // Counting 0 here would leave the entry at 1 ms, and it would not expire.
    table.notify_Elapsed(countdown_Milliseconds(microseconds(0)), expired);
    EXPECT_EQ(std::set<uint32_t>{3}, expired);
}

}  // namespace
