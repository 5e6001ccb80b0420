/*
 * Drives one internal node by hand: packets go straight into its proc_ methods, and the links or
 * socket around it show what it sent on. The DispatchingInternalNode fixture puts rank 1 between a
 * parent and two children, so a test can check both where a packet arrived and where it did not.
 * The two tests with a leaf or joining node build their own network instead, since they need a
 * tree that names the node's real port. A stream must exist before data for it is dispatched, and
 * topologies are replaced by an empty one before the network goes away.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processtree/internalnode.h"
#include "processtree/fake_parent.h"
#include "processtree/parent_support.h"
#include "processtree/rshinternalnode.h"
#include "tavlo/packet.h"
#include "test_network.h"
#include "topology/networktopology.h"
#include "topology/update_packets.h"
#include "transport/peer_host.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const Rank ParentRank = 0;
const Rank OwnRank = 1;
// The internal node 1 under the front-end 0, with the back-ends 2 and 3
// below it and 4 beside it.
const char* const Tree =
    "[alpha:5000:0:1[beta:6000:1:1[gamma:65535:2:0][delta:65535:3:0]][eps:65535:4:0]]";

// The packet as it arrives from that rank, which the receiver knows it by.
PacketPtr arrived_From(Rank inlet, const PacketPtr& sent)
{
    // The bytes are copied so the arriving packet does not point into the buffer of the sent one,
    // which may be a temporary that dies right after the call.
    char* bytes = static_cast<char*>(malloc(sent->get_BufferLen()));
    memcpy(bytes, sent->get_Buffer(), sent->get_BufferLen());
    return std::make_shared<Packet>(sent->get_BufferLen(), bytes, inlet);
}

// The remote-shell internal node on the test network, dispatching by hand,
// between a parent and two children the test plays.
struct DispatchingInternalNode : testing::Test {
    DispatchingInternalNode() : net(NoRole, OwnRank, "beta")
    {
        auto made = std::make_unique<RSHInternalNode>(net, "beta", OwnRank, "alpha", 5000,
                                                      ParentRank, -1, UnknownPort);
        // The raw pointer has to be taken before the move, which leaves made empty. From then on
        // the network holds the node and the tests only borrow it.
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        net.set_Internal(node, node);
        parent = std::make_unique<PeerLink>(net, ParentRank, true, true, "alpha");
        child2 = std::make_unique<PeerLink>(net, 2, false, false, "gamma");
        child3 = std::make_unique<PeerLink>(net, 3, false, false, "delta");
        net.set_Topology(Tree);
    }
    // A destructor body runs before the members are destroyed, so the tree is replaced while the
    // links and the network still exist.
    ~DispatchingInternalNode() override { net.replace_Topology(""); }
    PacketPtr from(Rank inlet, uint16_t stream, int32_t tag, const char* fmt, int value)
    {
        return arrived_From(inlet, std::make_shared<Packet>(stream, tag, fmt, value));
    }
    StreamPtr stream_OverBoth()
    {
        // Stream 7 sums upward and waits for both children, so one upward result needs a packet
        // from 2 and one from 3.
        Rank ranks[] = {2, 3};
        return net.make_Stream(7, ranks, 2, FILTER_SUM, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    }

    // The order of these members matters: the timeout is set up before the network is constructed,
    // and the links, declared last, are destroyed before the network they refer to.
    parenttest::ScopedEnv timeout{"TAVLO_STARTUP_TIMEOUT", "2"};
    TestNetwork net;
    RSHInternalNode* node;
    std::unique_ptr<PeerLink> parent, child2, child3;
};

int value_Of(const PacketPtr& packet)
{
    int value = 0;
    EXPECT_EQ(0, packet->unpack("%d", &value));
    return value;
}

}  // namespace

TEST_F(DispatchingInternalNode, DataFromTheParentGoesDownToTheStreamsChildren)
{
    stream_OverBoth();
    // The sum filter does not touch data going down: each child reads the 5 itself, under the same
    // tag 100.
    ASSERT_EQ(0, node->proc_PacketFromParent(from(ParentRank, 7, 100, "%d", 5)));
    for (PeerLink* child : {child2.get(), child3.get()}) {
        std::vector<PacketPtr> down = child->read_Packets(1);
        ASSERT_EQ(1u, down.size());
        EXPECT_EQ(100, down[0]->get_Tag());
        EXPECT_EQ(5, value_Of(down[0]));
    }
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingInternalNode, AWaveFromTheChildrenGoesUpAsOneResult)
{
    stream_OverBoth();
    ASSERT_EQ(0, node->proc_DataFromChildren(from(2, 7, 101, "%d", 20)));
    // With only the 20 from child 2 the wave is incomplete, so nothing may have gone up yet. The
    // 22 from child 3 completes it, and one packet with 20 + 22 = 42 follows.
    EXPECT_TRUE(parent->nothing_Left());
    ASSERT_EQ(0, node->proc_DataFromChildren(from(3, 7, 101, "%d", 22)));
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(42, value_Of(up[0]));
}

TEST_F(DispatchingInternalNode, DataForAnUnknownStreamFailsBothWays)
{
    // The fixture makes no streams by itself, so number 9 is unknown whether the data comes from
    // above or below.
    EXPECT_EQ(-1, node->proc_PacketFromParent(from(ParentRank, 9, 100, "%d", 1)));
    EXPECT_EQ(-1, node->proc_DataFromChildren(from(2, 9, 100, "%d", 1)));
}

TEST_F(DispatchingInternalNode, NewParentReportSpreadsWithoutGoingBack)
{
    // The inlet rank 3 marks where the report came from. It has to reach the parent and child 2,
    // while child 3 must not get its own report back.
    PacketPtr from_child = arrived_From(
        3, std::make_shared<Packet>(0, PROT_NEW_PARENT_REPORT, "%ud %ud", 2u, 0u));
    ASSERT_EQ(0, node->proc_NewParentReport(from_child));
    EXPECT_EQ(1u, parent->read_Packets(1).size());
    EXPECT_EQ(1u, child2->read_Packets(1).size());
    EXPECT_TRUE(child3->nothing_Left());
}

TEST_F(DispatchingInternalNode, FailureReportFromTheParentDropsTheNodeAndGoesDown)
{
    ASSERT_EQ(0, node->proc_PacketFromParent(
                     std::make_shared<Packet>(0, PROT_FAILURE_REPORT, "%ud", 4u)));
    // Rank 4 sits beside this node, not below it, so losing it leaves both children in place to be
    // told.
    EXPECT_EQ(nullptr, net.get_NetworkTopology()->find_Node(4));
    EXPECT_EQ(1u, child2->read_Packets(1).size());
    EXPECT_EQ(1u, child3->read_Packets(1).size());
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingInternalNode, ControlFromTheParentReachesTheChildren)
{
    ASSERT_EQ(0, node->proc_PacketFromParent(
                     std::make_shared<Packet>(0, PROT_DISABLE_FAILURE_RECOVERY, "%d", 0)));
    EXPECT_FALSE(net.recover_FromFailures());
    int32_t ranks[] = {2, 3};
    // The %ad part takes two arguments, the array and its length 2; the three %d after it are the
    // filters and the synchronisation.
    ASSERT_EQ(0, node->proc_PacketFromParent(std::make_shared<Packet>(
                     0, PROT_NEW_STREAM, "%d %ad %d %d %d", 8, ranks, 2, FILTER_SUM,
                     SYNC_WAIT_FOR_ALL, FILTER_NULL)));
    EXPECT_NE(nullptr, net.find_Stream(8));
    for (PeerLink* child : {child2.get(), child3.get()}) {
        // Neither packet was read earlier, so both are collected here, and they must come in the
        // order the parent sent them.
        std::vector<PacketPtr> down = child->read_Packets(2);
        ASSERT_EQ(2u, down.size());
        EXPECT_EQ(PROT_DISABLE_FAILURE_RECOVERY, down[0]->get_Tag());
        EXPECT_EQ(PROT_NEW_STREAM, down[1]->get_Tag());
    }
}

TEST_F(DispatchingInternalNode, PortUpdateGoesOnToTheChildren)
{
    ASSERT_EQ(0, node->proc_PacketFromParent(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")));
    for (PeerLink* child : {child2.get(), child3.get()}) {
        std::vector<PacketPtr> down = child->read_Packets(1);
        ASSERT_EQ(1u, down.size());
        EXPECT_EQ(PROT_PORT_UPDATE, down[0]->get_Tag());
    }
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingInternalNode, NewSubTreeWithoutItsOwnPartEndsTheProcess)
{
    // In this style the death test runs the test binary afresh for the dying process instead of
    // going on from a plain fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This tree is well formed but holds only ranks 0 and 4, so rank 1 finds no part of its own.
    // The %as takes a null array of length 0.
    PacketPtr other = std::make_shared<Packet>(0, PROT_NEW_SUBTREE, "%s%s%s%as",
                                               "[alpha:5000:0:1[eps:65535:4:0]]", "commnode", "",
                                               nullptr, 0);
    EXPECT_EXIT(node->proc_PacketFromParent(other), testing::ExitedWithCode(1),
                "cannot take its part of the tree");
    // Here the format itself is wrong, one integer in place of the strings. The exit above
    // happened in another process, so the same node can be used again.
    PacketPtr garbage = std::make_shared<Packet>(0, PROT_NEW_SUBTREE, "%d", 3);
    EXPECT_EXIT(node->proc_PacketFromParent(garbage), testing::ExitedWithCode(1),
                "cannot take its part of the tree");
}

TEST(LeafInternalNode, AnswersAPortUpdateWithItsListeningPort)
{
    parenttest::ScopedEnv timeout{"TAVLO_STARTUP_TIMEOUT", "2"};
    TestNetwork net(NoRole, OwnRank, "beta");
    auto made = std::make_unique<RSHInternalNode>(net, "beta", OwnRank, "alpha", 5000, ParentRank,
                                                  -1, UnknownPort);
    RSHInternalNode* node = made.get();
    net.adopt_LocalNode(std::move(made));
    net.set_Internal(node, node);
    net.set_LocalPort(node->get_Port());
    PeerLink parent(net, ParentRank, true, true, "alpha");
    // The node was created with UnknownPort, so the port it really has is read back and written
    // into its own entry of the tree.
    net.set_Topology("[alpha:5000:0:1[beta:" + std::to_string(node->get_Port()) + ":1:1]]");
    // The update stream has no end-points, as this node has no children: the single record
    // expected above comes from the node itself.
    net.make_Stream(PORT_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE, SYNC_WAIT_FOR_ALL,
                    FILTER_NULL);
    ASSERT_EQ(0, node->proc_PacketFromParent(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")));
    std::vector<PacketPtr> up = parent.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    std::vector<UpdateRecord> records;
    ASSERT_TRUE(read_UpdatePacket(*up[0], records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ((UpdateRecord{UPDATE_PORT, UnknownRank, OwnRank, "NULL", node->get_Port()}),
              records[0]);
    net.replace_Topology("");
}

TEST(JoiningInternalNode, ConnectsAsInternalThenAsksForItsPartOfTheTree)
{
    parenttest::ScopedEnv timeout{"TAVLO_STARTUP_TIMEOUT", "5"};
    FakeParent parent;
    TestNetwork net(NoRole, OwnRank, "beta");
    auto made = std::make_unique<RSHInternalNode>(net, "beta", OwnRank, "127.0.0.1", parent.port,
                                                  ParentRank, -1, UnknownPort);
    RSHInternalNode* node = made.get();
    net.adopt_LocalNode(std::move(made));
    char internal = 0;
    uint16_t sent_port = 0;
    std::vector<PacketPtr> after;
    // The parent is played on a second thread because start() occupies this one while it connects
    // and takes the topology. An early return leaves internal at 0 and after empty, so the checks
    // below fail rather than hang.
    std::thread answering([&] {
        if (!parent.accept_Child())
            return;
        std::vector<PacketPtr> first = parent.read_Batch();
        if (first.size() != 1)
            return;
        char* host = nullptr;
        char* subtree = nullptr;
        uint16_t count = 0;
        Rank rank = 0, failed = 0;
        EXPECT_EQ(0, first[0]->unpack("%s %uhd %ud %uhd %ud %c %s", &host, &sent_port, &rank,
                                      &count, &failed, &internal, &subtree));
        // Unpacking %s allocates the strings, so they are freed here.
        free(host);
        free(subtree);
        // The answer must name rank 1 with the port the child just reported, so it can only be
        // built after the first packet is unpacked.
        parent.answer_Topology("[127.0.0.1:" + std::to_string(parent.port) + ":0:1[beta:" +
                               std::to_string(sent_port) + ":1:1]]");
        after = parent.read_Packets(1);
    });
    node->start();
    // The thread writes internal, sent_port and after by reference; they may be read only once it
    // has been joined.
    answering.join();
    EXPECT_FALSE(node->has_Error());
    EXPECT_EQ('t', internal);
    EXPECT_EQ(node->get_Port(), sent_port);
    EXPECT_NE(UnknownPort, sent_port);
    EXPECT_TRUE(net.is_LocalNodeInternal());
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(PROT_SUBTREE_INFO_REQ, after[0]->get_Tag());
    net.replace_Topology("");
}

TEST(CreateNetworkIN, FewerThanFiveArgumentsGiveNoNetwork)
{
    char word[] = "x";
    char* argv[] = {word, word, word, word, nullptr};
    // The counts run from 0 to 4, and argv holds four words before its null, so each count is
    // matched by real arguments.
    for (int count = 0; count < 5; count++)
        EXPECT_EQ(nullptr, Network::CreateNetworkIN(count, argv)) << count;
}

TEST_F(DispatchingInternalNode, DeleteSubTreeIsAcknowledgedWaitedForBelowAndEndsTheReceiving)
{
    // The children answer from their own thread because the call below does not return until it
    // has dealt with them. Each one acknowledges only after it has read the delete request.
    std::thread children([&] {
        for (PeerLink* child : {child2.get(), child3.get()}) {
            std::vector<PacketPtr> down = child->read_Packets(1);
            if (down.size() == 1 && down[0]->get_Tag() == PROT_DEL_SUBTREE)
                child->write_LastBatch({std::make_shared<Packet>(0, PROT_DEL_SUBTREE_ACK, "")});
        }
    });
    // The result is EndReceiving rather than the 0 that other handled packets give, which tells
    // the caller to stop reading from the parent.
    EXPECT_EQ(PeerHost::EndReceiving,
              node->proc_PacketFromParent(
                  std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't')));
    children.join();
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_DEL_SUBTREE_ACK, up[0]->get_Tag());
    EXPECT_EQ(0, net.wait_ShutDown());
    // Recovery is off afterwards, so the closing of the links is not treated as a failure to
    // repair.
    EXPECT_FALSE(net.recover_FromFailures());
}
