/*
 * Tests how a back-end node deals with its parent, with the test playing the parent in two ways.
 * In the first, packets are handed to the node by direct calls, and a peer link in the parent's
 * place shows what the node sends back up. In the second, the node connects to a listening socket
 * of the test, and a second thread reads its first packet and answers with a topology. The results
 * are read from return values, from captured output and from the streams, topology and recovery
 * switch of the network that owns the node.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

#include "processtree/backendnode.h"
#include "processtree/childnode.h"
#include "processtree/fake_parent.h"
#include "streams/perfdatastore.h"
#include "tavlo/packet.h"
#include "test_network.h"
#include "topology/networktopology.h"
#include "transport/peer_host.h"
#include "transport/sockets.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const Rank ParentRank = 0;
const Rank OwnRank = 1;
// A node is written as host:port:rank and one more figure, with its children in brackets behind
// it. Here beta, rank 1, is the node under test and gamma, rank 2, its sibling below the same
// parent.
const char* const Tree = "[alpha:5000:0:1[beta:65535:1:0][gamma:65535:2:0]]";

// A back-end node on the test network, dispatching by hand: its parent is a
// peer whose far end the test plays.
struct DispatchingBackEnd : testing::Test {
    DispatchingBackEnd() : net(NoRole, OwnRank, "beta")
    {
        // An earlier network's shutdown silenced the process's output.
        Network::set_DebugLevel(1);
        auto made = std::make_unique<BackEndNode>(net, "beta", OwnRank, "alpha", 5000, ParentRank);
        // The pointer has to be taken before the move, which leaves made empty; the network then
        // owns the node and the fixture only borrows it.
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        net.set_BackEnd(node);
        net.set_Topology(Tree);
        parent = std::make_unique<PeerLink>(net, ParentRank, true, true, "alpha");
    }
    // Gives 0 when the packet was handled and -1 when it was refused, which is what the tests
    // below check.
    int dispatch(const PacketPtr& packet) { return node->proc_PacketFromParent(packet); }

    TestNetwork net;
    BackEndNode* node;
    // Built on net, so it stands after net and is destroyed before it.
    std::unique_ptr<PeerLink> parent;
};

}  // namespace

TEST_F(DispatchingBackEnd, UnusedTagsAndTagsAbove36AreDataForTheirStream)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // The last three have names of their own in the protocol, but coming from a parent they are
    // queued on the packet's stream like the plain numbers before them.
    const int32_t data_tags[] = {14, 15, 25, 30, 31, 32, 37, 100, PROT_PORT_UPDATE,
                                 PROT_NEW_SUBTREE, PROT_SUBTREE_INFO_REQ};
    for (int32_t tag : data_tags) {
        ASSERT_EQ(0, dispatch(std::make_shared<Packet>(5, tag, "%d", tag))) << tag;
        // Taking the packet out in each round leaves the queue empty for the next tag, so a match
        // can't come from an earlier one.
        PacketPtr queued = stream->get_IncomingPacket();
        ASSERT_NE(nullptr, queued) << tag;
        EXPECT_EQ(tag, queued->get_Tag());
    }
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingBackEnd, DataForAnUnknownStreamFails)
{
    std::string printed;
    // The failure is reported at two levels, the stream lookup and then the data handler that
    // called it, and both lines are checked.
    printed = captured([&] { EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(9, 100, "%d", 1))); });
    EXPECT_NE(std::string::npos, printed.find("stream 9 lookup failed")) << printed;
    EXPECT_NE(std::string::npos, printed.find("proc_Data() failed")) << printed;
}

TEST_F(DispatchingBackEnd, FailureRecoverySwitchesOnlyOnTheControlStream)
{
    // Stream 5 exists, so the refusal below comes from its not being stream 0 and not from a
    // failed lookup.
    net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    std::string printed = captured([&] {
        EXPECT_EQ(-1,
                  dispatch(std::make_shared<Packet>(5, PROT_DISABLE_FAILURE_RECOVERY, "%d", 0)));
    });
    EXPECT_TRUE(net.recover_FromFailures());
    EXPECT_NE(std::string::npos,
              printed.find("The current stream is not control stream and its stream_id = 5"))
        << printed;
    EXPECT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_DISABLE_FAILURE_RECOVERY, "%d", 0)));
    EXPECT_FALSE(net.recover_FromFailures());
    // Recovery is off at this point and the refused packet must leave it so; the same request on
    // stream 0 then turns it on.
    EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(3, PROT_ENABLE_FAILURE_RECOVERY, "%d", 1)));
    EXPECT_FALSE(net.recover_FromFailures());
    EXPECT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_ENABLE_FAILURE_RECOVERY, "%d", 1)));
    EXPECT_TRUE(net.recover_FromFailures());
}

TEST_F(DispatchingBackEnd, DeleteSubTreeAcknowledgesAndEndsTheBatch)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // The data packet behind the deletion shows that the rest of the batch is dropped: the vector
    // comes back empty, yet stream 5 has received nothing.
    std::vector<PacketPtr> batch = {std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'),
                                    std::make_shared<Packet>(5, 100, "%d", 1)};
    EXPECT_EQ(PeerHost::EndReceiving, node->proc_PacketsFromParent(batch));
    EXPECT_TRUE(batch.empty());
    // Deleting the subtree also turns recovery off, so the connections that end with it are not
    // taken for failures to recover from.
    EXPECT_FALSE(net.recover_FromFailures());
    EXPECT_FALSE(stream->has_Data());
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_DEL_SUBTREE_ACK, up[0]->get_Tag());
}

TEST_F(DispatchingBackEnd, ControlPacketsOfTheWrongFormatChangeNothing)
{
    const int32_t control_tags[] = {PROT_DEL_SUBTREE,       PROT_NEW_STREAM,
                                    PROT_DEL_STREAM,        PROT_NEW_FILTER,
                                    PROT_FAILURE_REPORT,    PROT_RECOVERY_REPORT,
                                    PROT_NEW_PARENT_REPORT, PROT_TOPOLOGY_REPORT};
    // A single floating-point value fits the format of none of these requests. Each has to fail in
    // unpacking, before it touches the topology, the streams or the recovery switch, and without
    // an acknowledgement.
    for (int32_t tag : control_tags)
        EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(0, tag, "%lf", 1.5))) << tag;
    EXPECT_TRUE(net.recover_FromFailures());
    EXPECT_EQ(Tree, net.get_TopologyString());
    EXPECT_FALSE(net.have_Streams());
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingBackEnd, NewStreamByIdsAndByAssignment)
{
    // An array format such as %ad takes two arguments, the pointer and the number of elements,
    // hence the 2 that follows ranks in both packets. The first packet names its filters by
    // number, the second by text.
    int32_t ranks[] = {1, 2};
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_NEW_STREAM, "%d %ad %d %d %d", 4,
                                                   ranks, 2, FILTER_SUM, SYNC_WAIT_FOR_ALL,
                                                   FILTER_NULL)));
    EXPECT_NE(nullptr, net.find_Stream(4));
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_NEW_STREAM_BY_ASSIGNMENT,
                                                   "%d %ad %s %s %s", 6, ranks, 2, "nothing",
                                                   "52=>*;", "")));
    EXPECT_NE(nullptr, net.find_Stream(6));
}

TEST_F(DispatchingBackEnd, DeleteStreamOnlyMarksItDeleted)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // The second round shows that deleting a deleted stream is no error: the stream stays in the
    // network's table and can still be found. Stream 8 was never made, so its deletion does fail.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_DEL_STREAM, "%d", 5)));
        EXPECT_TRUE(stream->is_Deleted());
        EXPECT_EQ(stream, net.find_Stream(5));
    }
    EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(0, PROT_DEL_STREAM, "%d", 8)));
}

TEST_F(DispatchingBackEnd, TopologyReportReplacesTheTopologyAndAcknowledges)
{
    const std::string other = "[alpha:5000:0:1[beta:65535:1:0]]";
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_TOPOLOGY_REPORT, "%s", other.c_str())));
    EXPECT_EQ(other, net.get_TopologyString());
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_TOPOLOGY_REPORT_ACK, up[0]->get_Tag());
    // A text that is no topology replaces nothing and is not acknowledged.
    EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(0, PROT_TOPOLOGY_REPORT, "%s", "[x:1")));
    EXPECT_EQ(other, net.get_TopologyString());
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingBackEnd, FailureReportDropsTheNode)
{
    // Rank 2 is gamma in the starting topology. The report both marks it as failed and takes it
    // out of the tree.
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_FAILURE_REPORT, "%ud", 2u)));
    EXPECT_TRUE(net.is_NodeFailed(2));
    EXPECT_EQ(nullptr, net.get_NetworkTopology()->find_Node(2));
}

TEST_F(DispatchingBackEnd, ReportsToTheParent)
{
    EXPECT_EQ(0, node->request_SubTreeInfo());
    EXPECT_EQ(0, node->send_SubTreeInitDoneReport());
    EXPECT_EQ(0, node->ack_TopologyReport());
    // The packets arrive in the order of the three calls above, so they can be checked by
    // position.
    std::vector<PacketPtr> up = parent->read_Packets(3);
    ASSERT_EQ(3u, up.size());
    EXPECT_EQ(PROT_SUBTREE_INFO_REQ, up[0]->get_Tag());
    // Starts at 0, which is not this node's rank, so an unpack that stored nothing would be
    // noticed.
    Rank asked = 0;
    EXPECT_EQ(0, up[0]->unpack("%ud", &asked));
    EXPECT_EQ(OwnRank, asked);
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, up[1]->get_Tag());
    EXPECT_EQ(PROT_TOPOLOGY_REPORT_ACK, up[2]->get_Tag());
    for (const PacketPtr& packet : up)
        EXPECT_EQ(0, packet->get_StreamId());
}

// ---- The data connection ----------------------------------------------------

namespace {

// A back-end node whose parent is the test's listening socket.
struct ConnectingBackEnd : testing::Test {
    // The limit is short because some tests below let it run out: a parent that stays silent is
    // given up only when the time is over.
    ConnectingBackEnd() : net(NoRole, OwnRank, "beta") { setenv("TAVLO_STARTUP_TIMEOUT", "2", 1); }
    ~ConnectingBackEnd() override { unsetenv("TAVLO_STARTUP_TIMEOUT"); }
    // Makes a node whose topology is just itself, as before it has heard from a parent. The
    // network owns it, and the pointer returned is good for as long as the network keeps it.
    BackEndNode* make_Node(Port parent_port)
    {
        auto made = std::make_unique<BackEndNode>(net, "beta", OwnRank, "127.0.0.1", parent_port,
                                                  ParentRank);
        BackEndNode* node = made.get();
        net.adopt_LocalNode(std::move(made));
        net.set_BackEnd(node);
        net.set_Topology("[beta:65535:1:0]");
        return node;
    }
    int connect(BackEndNode* node)
    {
        // UnknownRank in place of a failed parent's rank marks a first connection; the recovery
        // tests pass 5, the rank of the parent that was lost. Returns 0 once the parent's topology
        // is in place and -1 otherwise.
        return node->init_newChildDataConnection(net.wait_ParentPeer(), UnknownRank);
    }

    TestNetwork net;
    FakeParent parent;
};

}  // namespace

TEST_F(ConnectingBackEnd, FirstPacketThenTheParentsTopology)
{
    BackEndNode* node = make_Node(parent.port);
    // connect() doesn't return before the topology has come, so the parent's side runs on a thread
    // of its own. A failed ASSERT in it ends only that thread's function, and the join below is
    // still reached.
    std::thread answering([&] {
        ASSERT_TRUE(parent.accept_Child());
        std::vector<PacketPtr> first = parent.read_Batch();
        // Nothing else may travel in the first batch, because the parent has to learn who is
        // calling before it can make sense of other packets.
        ASSERT_EQ(1u, first.size());
        EXPECT_EQ(PROT_NEW_CHILD_DATA_CONNECTION, first[0]->get_Tag());
        char* host = nullptr;
        char* subtree = nullptr;
        uint16_t port = 0, count = 0;
        Rank rank = 0, failed = 0;
        char internal = 0;
        ASSERT_EQ(0, first[0]->unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank, &count,
                                      &failed, &internal, &subtree));
        EXPECT_STREQ("beta", host);
        EXPECT_EQ(UnknownPort, port);
        EXPECT_EQ(OwnRank, rank);
        EXPECT_EQ(1, count);
        EXPECT_EQ(UnknownRank, failed);
        EXPECT_EQ('f', internal);
        EXPECT_STREQ("[beta:65535:1:0]", subtree);
        // Unpacking a %s allocates the text, and the caller has to free it.
        free(host);
        free(subtree);
        parent.answer_Topology(Tree);
    });
    EXPECT_EQ(0, connect(node));
    answering.join();
    // The one-node tree from make_Node has been replaced by the parent's text.
    EXPECT_EQ(Tree, net.get_TopologyString());
    // The connection's threads carry what goes up now.
    EXPECT_EQ(0, node->send_SubTreeInitDoneReport());
    std::vector<PacketPtr> up = parent.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, up[0]->get_Tag());
}

// In recovery the new parent is in the parent slot before the connection is
// made: what another thread queued there meanwhile follows the first
// packet, never shares its batch. A new parent that dropped the failed one
// writes its topology without the orphan, which goes back under it.
TEST_F(ConnectingBackEnd, ARecoveringOrphanConnectsAloneAndStaysInItsTopology)
{
    BackEndNode* node = make_Node(parent.port);
    const std::string adopter = "127.0.0.1:" + std::to_string(parent.port) + ":2:1";
    // beta hangs below omega, rank 5, which plays the failed parent. The adopter, rank 2, carries
    // the test's real port and is the node that beta connects to.
    net.set_Topology("[alpha:5000:0:1[omega:6000:5:1[beta:65535:1:0]][" + adopter + "]]");
    PeerNodePtr adopting = net.create_PeerNode("127.0.0.1", parent.port, 2, true, true);
    // Accepted although there is no connection yet: the packet waits in the adopter's queue and
    // has to come out as the second batch.
    ASSERT_EQ(0, net.send_PacketToParent(std::make_shared<Packet>(0, 100, "%d", 7)));
    std::thread answering([&] {
        ASSERT_TRUE(parent.accept_Child());
        std::vector<PacketPtr> first = parent.read_Batch();
        ASSERT_EQ(1u, first.size());
        char* host = nullptr;
        char* subtree = nullptr;
        uint16_t port = 0, count = 0;
        Rank rank = 0, failed = 0;
        char internal = 0;
        ASSERT_EQ(0, first[0]->unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank, &count,
                                      &failed, &internal, &subtree));
        EXPECT_EQ(5u, failed);
        EXPECT_STREQ("[beta:65535:1:0]", subtree);
        free(host);
        free(subtree);
        // The answer holds neither omega nor beta. The node puts itself below the adopter, so
        // alpha with the adopter becomes alpha with the adopter with beta.
        parent.answer_Topology("[alpha:5000:0:1[" + adopter + "]]");
        std::vector<PacketPtr> queued = parent.read_Batch();
        ASSERT_EQ(1u, queued.size());
        EXPECT_EQ(100, queued[0]->get_Tag());
    });
    EXPECT_EQ(0, node->init_newChildDataConnection(adopting, 5));
    answering.join();
    EXPECT_EQ("[alpha:5000:0:1[" + adopter + "[beta:65535:1:0]]]", net.get_TopologyString());
    EXPECT_EQ(adopting, net.wait_ParentPeer());
}

// The new parent's text lacks the failed parent's other orphans: they stay
// here as orphans, so that their recovery reports can place them.
TEST_F(ConnectingBackEnd, TheFailedParentsOtherOrphansStayForTheirRecoveryReports)
{
    BackEndNode* node = make_Node(parent.port);
    const std::string adopter = "127.0.0.1:" + std::to_string(parent.port) + ":2:1";
    // omega, rank 5, has two children here: this node and gamma, rank 3, which has delta, rank 4,
    // below it. The answer further down names none of these.
    net.set_Topology("[alpha:5000:0:1[omega:6000:5:1[beta:65535:1:0][gamma:6001:3:1[delta:65535:4:0]]][" +
                     adopter + "]]");
    PeerNodePtr adopting = net.create_PeerNode("127.0.0.1", parent.port, 2, true, true);
    std::thread answering([&] {
        ASSERT_TRUE(parent.accept_Child());
        ASSERT_EQ(1u, parent.read_Batch().size());
        parent.answer_Topology("[alpha:5000:0:1[" + adopter + "]]");
    });
    EXPECT_EQ(0, node->init_newChildDataConnection(adopting, 5));
    answering.join();
    EXPECT_EQ("[alpha:5000:0:1[" + adopter + "[beta:65535:1:0]]]", net.get_TopologyString());
    // gamma doesn't show in the text above but is still known. Moving rank 3 below rank 0 succeeds
    // and brings delta along, which would be impossible had the new text simply replaced the old
    // tree.
    EXPECT_TRUE(net.move_Node(3, 0));
    EXPECT_EQ("[alpha:5000:0:1[" + adopter + "[beta:65535:1:0]][gamma:6001:3:1[delta:65535:4:0]]]",
              net.get_TopologyString());
}

TEST_F(ConnectingBackEnd, MissingOrRefusedTopologyFailsWithNothingReset)
{
    // Each entry ends the exchange in a different way after the node's first packet has been read.
    // The raw topology starts with a four-byte length, so an entry can announce more than is
    // accepted, or announce 50 bytes and send 7 before hanging up.
    struct Answer {
        const char* name;
        std::function<void(FakeParent&)> give;
    } answers[] = {
        {"hangs up", [](FakeParent& p) { p.hang_Up(); }},
        {"over the limit",
         [](FakeParent& p) {
             uint32_t length = 0x7FFFFFFF;
             p.write_Bytes(&length, sizeof(length));
         }},
        {"short",
         [](FakeParent& p) {
             uint32_t length = 50;
             p.write_Bytes(&length, sizeof(length));
             p.write_Bytes("[alpha:", 7);
             p.hang_Up();
         }},
        {"silent", [](FakeParent&) {}},
        {"no topology", [](FakeParent& p) { p.answer_Topology("[alpha:5000:0:1[beta"); }},
    };
    for (const Answer& answer : answers) {
        // Each answer gets a network and a parent of its own, so a failed connection leaves
        // nothing behind for the next case.
        TestNetwork own(NoRole, OwnRank, "beta");
        FakeParent fake;
        auto made = std::make_unique<BackEndNode>(own, "beta", OwnRank, "127.0.0.1", fake.port,
                                                  ParentRank);
        BackEndNode* node = made.get();
        own.adopt_LocalNode(std::move(made));
        own.set_BackEnd(node);
        own.set_Topology("[beta:65535:1:0]");
        std::thread answering([&] {
            ASSERT_TRUE(fake.accept_Child());
            EXPECT_EQ(1u, fake.read_Batch().size());
            answer.give(fake);
        });
        EXPECT_EQ(-1, node->init_newChildDataConnection(own.wait_ParentPeer(), UnknownRank))
            << answer.name;
        answering.join();
        // The topology has to be the one from before the attempt, even where part of an answer did
        // arrive.
        EXPECT_EQ("[beta:65535:1:0]", own.get_TopologyString()) << answer.name;
    }
}

TEST_F(ConnectingBackEnd, NobodyListeningFailsWithinTheStartupTimeout)
{
    // Bound and never listening: no other test can take the port meanwhile.
    int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one in bind, and getPortFromSocket() reads
    // back which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(refusing, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    Port port = 0;
    ASSERT_EQ(0, getPortFromSocket(refusing, &port));
    BackEndNode* node = make_Node(port);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, connect(node));
    // The bound is far above the limit of 2 set in the fixture, so a slow machine doesn't fail the
    // test while an endless retry does.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    close(refusing);
}

TEST_F(DispatchingBackEnd, StreamRequestsForAnUnknownStreamFail)
{
    const int32_t tags[] = {PROT_SET_FILTERPARAMS_UPSTREAM_TRANS,
                            PROT_SET_FILTERPARAMS_UPSTREAM_SYNC,
                            PROT_SET_FILTERPARAMS_DOWNSTREAM,
                            PROT_ENABLE_PERFDATA,
                            PROT_DISABLE_PERFDATA,
                            PROT_COLLECT_PERFDATA,
                            PROT_PRINT_PERFDATA};
    for (int32_t tag : tags) {
        // No stream 9 was made, and the lookup comes first, so two plain integers serve as
        // arguments for requests of different kinds.
        PacketPtr request = std::make_shared<Packet>(9, tag, "%d %d", 0, 0);
        std::string printed = captured([&] { EXPECT_EQ(-1, dispatch(request)) << tag; });
        EXPECT_NE(std::string::npos, printed.find("stream 9 lookup failed")) << tag << printed;
    }
}

TEST_F(DispatchingBackEnd, PerfDataSwitchesFollowTheRequests)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // The two integers pick one entry of the performance tables, the same pair that is_Enabled()
    // is asked about.
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(5, PROT_ENABLE_PERFDATA, "%d %d", 1, 0)));
    EXPECT_TRUE(stream->get_PerfData().is_Enabled(1, 0));
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(5, PROT_DISABLE_PERFDATA, "%d %d", 1, 0)));
    EXPECT_FALSE(stream->get_PerfData().is_Enabled(1, 0));
    // A pair outside the tables is refused by the store, not by the process.
    EXPECT_EQ(0, dispatch(std::make_shared<Packet>(5, PROT_ENABLE_PERFDATA, "%d %d", 99, -4)));
}

TEST_F(DispatchingBackEnd, NewParentAndRecoveryReportsMoveTheChild)
{
    net.set_Topology("[alpha:5000:0:1[beta:65535:1:0][gamma:5001:2:1[delta:65535:3:0]]]");
    // Child first, new parent second: delta, rank 3, moves from gamma to alpha, and gamma stays in
    // the tree without children.
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_NEW_PARENT_REPORT, "%ud %ud", 3u, 0u)));
    EXPECT_EQ("[alpha:5000:0:1[beta:65535:1:0][gamma:5001:2:1][delta:65535:3:0]]",
              net.get_TopologyString());
    // The first report has already moved delta, so the tree is put back before the second kind is
    // tried.
    net.set_Topology("[alpha:5000:0:1[beta:65535:1:0][gamma:5001:2:1[delta:65535:3:0]]]");
    // Child 3, failed parent 2, new parent 0: unlike the report above, this one also removes the
    // old parent from the tree.
    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(0, PROT_RECOVERY_REPORT, "%ud %ud %ud", 3u,
                                                   2u, 0u)));
    EXPECT_EQ(nullptr, net.get_NetworkTopology()->find_Node(2));
    EXPECT_NE(nullptr, net.get_NetworkTopology()->find_Node(3));
    // A report is never sent back up.
    EXPECT_TRUE(parent->nothing_Left());
}

TEST_F(DispatchingBackEnd, DeleteSubTreeOnTheReceivingThreadShutsTheNetworkDown)
{
    StreamPtr stream = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // Written to the link instead of dispatched by hand, so the network's own receiving thread
    // handles the batch and starts the shutdown itself.
    parent->write_LastBatch({std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 'f'),
                             std::make_shared<Packet>(5, 100, "%d", 1)});
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_DEL_SUBTREE_ACK, up[0]->get_Tag());
    // The acknowledgement has already been read here; the shutdown goes on after it, so its end
    // has to be waited for before the state is checked.
    EXPECT_EQ(0, net.wait_ShutDown());
    EXPECT_TRUE(net.has_ShutDown());
    EXPECT_FALSE(stream->has_Data());
    // Nothing is queued for the application from now on.
    EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(5, 100, "%d", 2)));
    EXPECT_FALSE(stream->has_Data());
}

TEST_F(DispatchingBackEnd, CollectionRequestIsAnsweredOnTheCollectionStream)
{
    // Two streams take part: 5 is the one measured, and 8 carries the answer. The request travels
    // on 5 and names the answering stream as its third integer.
    StreamPtr measured = net.make_Stream(5, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    net.make_Stream(8, nullptr, 0, FILTER_PERF_DATA, SYNC_DONT_WAIT, FILTER_NULL);
    perfdata_t three;
    three.u = 3;
    measured->get_PerfData().set_DataValue(METRIC_NUM_PACKETS, CTX_SEND, three);

    std::string printed = captured([&] {
        // Stream 5 is found but answering stream 9 is not, so the request fails and must put
        // nothing on its way to the parent.
        EXPECT_EQ(-1, dispatch(std::make_shared<Packet>(5, PROT_COLLECT_PERFDATA, "%d %d %d", 1, 0, 9)));
    });
    EXPECT_NE(std::string::npos, printed.find("aggr stream 9 lookup failed")) << printed;

    ASSERT_EQ(0, dispatch(std::make_shared<Packet>(5, PROT_COLLECT_PERFDATA, "%d %d %d", 1, 0, 8)));
    // The answer is only queued by the request; the flush sends it on before the test reads.
    ASSERT_EQ(0, net.flush_PacketsToParent());
    std::vector<PacketPtr> up = parent->read_Packets(1);
    ASSERT_EQ(1u, up.size()) << "only the answer to the request whose stream exists";
    EXPECT_EQ(8, up[0]->get_StreamId());
    EXPECT_EQ(PROT_COLLECT_PERFDATA, up[0]->get_Tag());
    int32_t *ranks = nullptr, *counts = nullptr;
    uint64_t* values = nullptr;
    uint32_t num_ranks = 0, num_counts = 0, num_values = 0;
    // Three arrays belong together: the ranks, how many values each rank gave, and the values one
    // after the other. Here they are {1}, {1} and {3}, the 3 being the value stored above.
    ASSERT_EQ(0, up[0]->unpack("%ad %ad %auld", &ranks, &num_ranks, &counts, &num_counts, &values, &num_values));
    ASSERT_EQ(1u, num_ranks);
    EXPECT_EQ(static_cast<int32_t>(OwnRank), ranks[0]);
    EXPECT_EQ(1, counts[0]);
    ASSERT_EQ(1u, num_values);
    EXPECT_EQ(3u, values[0]);
    free(ranks);
    free(counts);
    free(values);
}
