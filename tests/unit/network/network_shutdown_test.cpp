#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;
using namespace std::chrono_literals;

namespace {

int receive(Network& net)
{
    int32_t tag = 0;
    PacketPtr packet;
    StreamPtr stream;
    return net.recv(&tag, packet, stream, true);
}

char delete_Flag(const PacketPtr& request)
{
    char flag = '?';
    EXPECT_EQ(0, request->unpack("%c", &flag));
    return flag;
}

}  // namespace

// A receiver blocked when shutdown comes is woken; what was queued before is
// still given, then every receive fails.
TEST(NetworkShutdown, WakesABlockedReceiverAndLeavesOnlyWhatWasQueued)
{
    TestNetwork net(BackEnd, 4);
    StreamPtr stream = net.make_Stream(3, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    auto blocked = std::async(std::launch::async, [&] { return receive(net); });
    ASSERT_EQ(std::future_status::timeout, blocked.wait_for(50ms));
    net.shutdown_LocalNode();
    ASSERT_EQ(std::future_status::ready, blocked.wait_for(20s));
    EXPECT_EQ(-1, blocked.get());

    stream->add_IncomingPacket(std::make_shared<Packet>(3, 101, ""));
    EXPECT_EQ(1, receive(net));
    EXPECT_EQ(-1, receive(net));
    EXPECT_TRUE(net.has_ShutDown());
}

// The delete request goes down once, with the flag the application chose;
// the later call sends nothing. The wait returns also after the signal.
TEST(NetworkShutdown, TheFrontEndSendsOneDeleteRequestWithItsFlag)
{
    for (bool terminate : {true, false}) {
        TestNetwork net(FrontEnd, 0);
        net.set_Topology("[alpha:1:0:1[beta:2:1:0]]");
        net.set_TerminateBackEndsOnShutdown(terminate);
        EXPECT_FALSE(net.has_ShutDown());
        net.shutdown_LocalNode();
        net.shutdown_LocalNode();
        std::vector<PacketPtr> requests = net.parent_double.delete_requests.wait_Received(1);
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(PROT_DEL_SUBTREE, requests[0]->get_Tag());
        EXPECT_EQ(terminate ? 't' : 'f', delete_Flag(requests[0]));
        EXPECT_EQ(0, net.wait_ShutDown());
        EXPECT_EQ("", net.get_TopologyString());
    }
}

TEST(NetworkShutdown, AFrontEndWithoutTopologySendsNothingAndStillSignals)
{
    TestNetwork net(FrontEnd, 0);
    net.shutdown_LocalNode();
    EXPECT_EQ(0, net.wait_ShutDown());
    EXPECT_TRUE(net.parent_double.delete_requests.wait_Received(0).empty());
}

// A second shutdown from another thread returns only once the first is done.
TEST(NetworkShutdown, ASecondCallWaitsForTheFirst)
{
    TestNetwork net(BackEnd, 4);
    PeerLink up(net, 1, true, true);
    auto second = std::async(std::launch::async, [&] {
        net.shutdown_LocalNode();
        return net.get_TopologyString();
    });
    net.shutdown_LocalNode();
    ASSERT_EQ(std::future_status::ready, second.wait_for(20s));
    EXPECT_EQ(1, net.child_double.acks_sent.load());
}

// From the application's thread a back-end acknowledges, and its parent
// connection's receiving thread has ended when shutdown returns: what the
// parent sends afterwards is never handled.
TEST(NetworkShutdown, ABackEndAcknowledgesThenStopsReceivingFromItsParent)
{
    TestNetwork net(BackEnd, 4);
    PeerLink up(net, 1, true, true);
    net.shutdown_LocalNode();
    std::vector<PacketPtr> acks = up.read_Batch();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(PROT_DEL_SUBTREE_ACK, acks[0]->get_Tag());
    EXPECT_EQ(1, net.child_double.acks_sent.load());
    EXPECT_TRUE(net.child_double.from_parent.wait_Received(0).empty());
}
