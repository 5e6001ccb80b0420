/*
 * Drives a remote-shell back-end node by hand and checks what it does with packets from its
 * parent. The fixture hands the node to a test network and opens a link that plays the parent.
 * Each test then passes packets straight to proc_PacketFromParent and looks at the return value,
 * at what reached the parent link or at the state of the network.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "processtree/rshbackendnode.h"
#include "tavlo/packet.h"
#include "test_network.h"
#include "topology/update_packets.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const Rank OwnRank = 4;

// A remote-shell back-end on the test network, dispatching by hand, under a
// parent the test plays.
struct RemoteShellBackEnd : testing::Test {
    RemoteShellBackEnd() : net(NoRole, OwnRank, "delta")
    {
        // An earlier network's shutdown silenced the process's output.
        Network::set_DebugLevel(1);
        auto made = std::make_unique<RSHBackEndNode>(net, "delta", OwnRank, "alpha", 5000, 0);
        // The raw pointer is taken before the move, which leaves made empty; the network owns the
        // node from then on.
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        net.set_BackEnd(node);
        net.set_Topology("[alpha:5000:0:1[delta:65535:4:0]]");
        parent = std::make_unique<PeerLink>(net, 0, true, true, "alpha");
    }
    PacketPtr port_Update() { return std::make_shared<Packet>(0, PROT_PORT_UPDATE, ""); }

    TestNetwork net;
    RSHBackEndNode* node;
    // Declared after net, so the link is destroyed before the network it refers to.
    std::unique_ptr<PeerLink> parent;
};

}  // namespace

TEST_F(RemoteShellBackEnd, PortUpdateIsAnsweredOnStream2WithItsUnknownPort)
{
    // The answer travels on this stream, so it has to exist before the update arrives; the next
    // test leaves it out and gets -1.
    net.make_Stream(PORT_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE, SYNC_WAIT_FOR_ALL,
                    FILTER_NULL);
    ASSERT_EQ(0, node->proc_PacketFromParent(port_Update()));
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_TOPOLOGY_UPDATE, up[0]->get_Tag());
    EXPECT_EQ(PORT_UPDATE_STREAM, up[0]->get_StreamId());
    std::vector<UpdateRecord> records;
    ASSERT_TRUE(read_UpdatePacket(*up[0], records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ((UpdateRecord{UPDATE_PORT, UnknownRank, OwnRank, "NULL", UnknownPort}), records[0]);
}

TEST_F(RemoteShellBackEnd, PortUpdateWithoutStream2FailsAndSendsNothing)
{
    std::string printed =
        captured([&] { EXPECT_EQ(-1, node->proc_PacketFromParent(port_Update())); });
    EXPECT_NE(std::string::npos, printed.find("stream 2 lookup failed")) << printed;
    EXPECT_NE(std::string::npos, printed.find("proc_PortUpdate() failed")) << printed;
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(RemoteShellBackEnd, OtherTagsGoToTheChildSide)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_EQ(0, node->proc_PacketFromParent(std::make_shared<Packet>(5, 25, "%d", 1)));
    EXPECT_TRUE(stream->has_Data());
    // Stream 0 carries control packets: this one queues nothing and shows only in the network's
    // recovery flag.
    EXPECT_EQ(0, node->proc_PacketFromParent(
                     std::make_shared<Packet>(0, PROT_DISABLE_FAILURE_RECOVERY, "%d", 0)));
    EXPECT_FALSE(net.recover_FromFailures());
}
