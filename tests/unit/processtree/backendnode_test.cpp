/*
 * Starts a back-end node against a parent played by the test and checks what the node sends once
 * it has the parent's topology. The node's start and the parent's answers run on two threads,
 * since each side waits for the other. What follows depends on the answer: a topology that already
 * holds the node leads straight to its subtree report, one without it makes the node announce
 * itself first, and a parent that hangs up leaves the node in error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processtree/backendnode.h"
#include "processtree/fake_parent.h"
#include "tavlo/packet.h"
#include "test_network.h"
#include "topology/update_packets.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const Rank OwnRank = 1;

// A back-end joining the test's parent, which answers with the topology
// given and then reads what the back-end sends.
struct JoiningBackEnd : testing::Test {
    JoiningBackEnd() : net(NoRole, OwnRank, "beta")
    {
        // The environment belongs to the whole process, so the destructor takes the variable out
        // again for later tests.
        setenv("TAVLO_STARTUP_TIMEOUT", "5", 1);
        // An earlier network's shutdown silenced the process's output.
        Network::set_DebugLevel(1);
    }
    ~JoiningBackEnd() override { unsetenv("TAVLO_STARTUP_TIMEOUT"); }

    // What the back-end sent after its first packet, up to count packets.
    std::vector<PacketPtr> join(const std::string& topology, size_t count)
    {
        auto made =
            std::make_unique<BackEndNode>(net, "beta", OwnRank, "127.0.0.1", parent.port, 0);
        // The network owns the node from the next line on; this plain pointer stays behind for the
        // tests.
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        std::vector<PacketPtr> sent;
        // start() waits for the topology, so the parent's side has to answer from a second thread.
        std::thread answering([&] {
            // Leaving here keeps sent empty, and the caller's size check then fails.
            if (!parent.accept_Child() || parent.read_Batch().size() != 1)
                return;
            parent.answer_Topology(topology);
            sent = parent.read_Packets(count);
        });
        node->start();
        // The other thread writes sent, so it may be read only after this join.
        answering.join();
        return sent;
    }
    std::string tree_Without() { return "[127.0.0.1:" + std::to_string(parent.port) + ":0:1]"; }
    std::string tree_With()
    {
        return "[127.0.0.1:" + std::to_string(parent.port) + ":0:1[beta:65535:1:0]]";
    }

    // Goes after the network, whose event detection would take the
    // parent's hanging up for its failure.
    FakeParent parent;
    TestNetwork net;
    BackEndNode* node = nullptr;
};

}  // namespace

TEST_F(JoiningBackEnd, AlreadyInTheTopologyOnlyReportsItsSubtree)
{
    std::vector<PacketPtr> sent = join(tree_With(), 1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, sent[0]->get_Tag());
    EXPECT_FALSE(node->has_Error());
    EXPECT_TRUE(net.is_LocalNodeBackEnd());
    EXPECT_EQ(tree_With(), net.get_TopologyString());
    EXPECT_EQ(nullptr, net.find_Stream(TOPOLOGY_UPDATE_STREAM));
}

TEST_F(JoiningBackEnd, NotInTheTopologyAnnouncesItselfOnStream1First)
{
    std::vector<PacketPtr> sent = join(tree_Without(), 2);
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(PROT_TOPOLOGY_UPDATE, sent[0]->get_Tag());
    EXPECT_EQ(TOPOLOGY_UPDATE_STREAM, sent[0]->get_StreamId());
    std::vector<UpdateRecord> records;
    ASSERT_TRUE(read_UpdatePacket(*sent[0], records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ((UpdateRecord{UPDATE_ADD_BACKEND, 0, OwnRank, "beta", UnknownPort}), records[0]);
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, sent[1]->get_Tag());
    EXPECT_NE(nullptr, net.find_Stream(TOPOLOGY_UPDATE_STREAM));
}

TEST_F(JoiningBackEnd, ParentThatHangsUpLeavesTheNodeFailed)
{
    auto made = std::make_unique<BackEndNode>(net, "beta", OwnRank, "127.0.0.1", parent.port, 0);
    node = made.get();
    net.adopt_LocalNode(std::move(made));
    std::thread answering([&] {
        if (parent.accept_Child() && parent.read_Batch().size() == 1)
            parent.hang_Up();
    });
    std::string printed = captured([&] { node->start(); });
    answering.join();
    EXPECT_TRUE(node->has_Error());
    EXPECT_NE(std::string::npos, printed.find("init_newChildDataConnection() failed")) << printed;
    // Without the parent's answer the topology still holds nothing but this node.
    EXPECT_EQ("[beta:65535:1:0]", net.get_TopologyString());
}
