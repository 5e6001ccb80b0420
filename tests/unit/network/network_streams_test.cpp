/*
 * Exercises how a network node creates, uses and deletes streams, seen from both sides: the node's
 * own tables and the packets that reach its neighbours. Most tests build a Tree, create a stream
 * on its front-end and read what arrives at the two children through their PeerLinks. A new stream
 * is announced to the children before its data, so a test must read the announcement off a link
 * before it can look at later packets there. The last test puts an internal node between a parent
 * and a child and follows a request through it.
 */
#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test_network.h"
#include "transport/communicationnode.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

// A front-end (0) with a back-end child (1) and an internal child (2) that
// has a back-end (3) below it; the test plays both children.
struct Tree {
    // The members are built before this body runs, so both children are already connected when the
    // topology is set and the broadcast communicator filled.
    Tree()
    {
        net.set_Topology("[alpha:7000:0:1[beta:65535:1:0][gamma:7001:2:1[delta:65535:3:0]]]");
        net.fill_BroadcastCommunicator();
    }
    std::unique_ptr<Communicator> of(const std::set<Rank>& ranks)
    {
        return net.make_Communicator(ranks);
    }

    // Declared before the links, which are built on it; members are destroyed in reverse order, so
    // the network also outlives them.
    TestNetwork net{FrontEnd};
    PeerLink one{net, 1, false, false};
    PeerLink two{net, 2, false, true};
};

// A stream request as a child received it. The packet's tag decides whether filters or assignments
// is filled; the other keeps its defaults of -1 or empty text.
struct NewStream {
    int32_t id = -1;
    std::vector<int32_t> ranks;
    int filters[3] = {-1, -1, -1};
    std::string assignments[3];
};

// Takes one packet off the child's link and unpacks it by its tag. Checks here are EXPECT, since
// ASSERT cannot be used in a function that returns a value; with no packet the defaults go back
// and the caller's own comparisons fail.
NewStream read_NewStream(PeerLink& child)
{
    NewStream request;
    std::vector<PacketPtr> packets = child.read_Packets(1);
    EXPECT_EQ(1u, packets.size());
    if (packets.empty())
        return request;
    const PacketPtr& packet = packets[0];
    EXPECT_EQ(0, packet->get_StreamId());
    int32_t* ranks = nullptr;
    uint32_t count = 0;
    if (packet->get_Tag() == PROT_NEW_STREAM) {
        // "%ad" fills two arguments, the array and its count, so five conversions take six
        // addresses.
        EXPECT_EQ(0, packet->unpack("%d %ad %d %d %d", &request.id, &ranks, &count,
                                    &request.filters[0], &request.filters[1], &request.filters[2]));
    } else {
        EXPECT_EQ(PROT_NEW_STREAM_BY_ASSIGNMENT, packet->get_Tag());
        char* texts[3] = {nullptr, nullptr, nullptr};
        EXPECT_EQ(0, packet->unpack("%d %ad %s %s %s", &request.id, &ranks, &count, &texts[0],
                                    &texts[1], &texts[2]));
        for (int i = 0; i < 3; i++) {
            request.assignments[i] = texts[i] != nullptr ? texts[i] : "";
            free(texts[i]);
        }
    }
    // The array is copied before it is freed. A request without ranks has a count of 0 and gives
    // an empty vector.
    request.ranks.assign(ranks, ranks + count);
    free(ranks);
    return request;
}

TEST(NetworkStreams, ARequestByFilterIdsGoesToEveryChild)
{
    Tree tree;
    StreamPtr stream = tree.net.create_Stream(tree.net.get_BroadcastCommunicator(), FILTER_SUM,
                                              SYNC_WAIT_FOR_ALL, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(1u, stream->get_Id());
    EXPECT_EQ(stream, tree.net.find_Stream(1));
    // End-points are the back-ends themselves, peers the direct children that lead to them:
    // back-end 3 is reached through child 2, so {1, 3} becomes {1, 2}.
    EXPECT_EQ((std::set<Rank>{1, 3}), stream->get_EndPoints());
    EXPECT_EQ((std::set<Rank>{1, 2}), stream->get_Peers());
    for (PeerLink* child : {&tree.one, &tree.two}) {
        NewStream request = read_NewStream(*child);
        EXPECT_EQ(1, request.id);
        // In the order of the communicator's records, which is not the ranks'.
        std::sort(request.ranks.begin(), request.ranks.end());
        EXPECT_EQ((std::vector<int32_t>{1, 3}), request.ranks);
        EXPECT_EQ(FILTER_SUM, request.filters[0]);
        EXPECT_EQ(SYNC_WAIT_FOR_ALL, request.filters[1]);
        EXPECT_EQ(FILTER_NULL, request.filters[2]);
    }
}

TEST(NetworkStreams, ARequestByAssignmentStringsCarriesThemAsGiven)
{
    Tree tree;
    std::unique_ptr<Communicator> comm = tree.of({3});
    StreamPtr stream = tree.net.create_Stream(comm.get(), "1 => 3; 2 => *;", "50 => *;", "0 => 0;");
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ((std::set<Rank>{2}), stream->get_Peers());
    // Child 1 leads to none of this stream's back-ends, yet it gets the request too; the peers do
    // not narrow who hears of a new stream.
    for (PeerLink* child : {&tree.one, &tree.two}) {
        NewStream request = read_NewStream(*child);
        EXPECT_EQ(1, request.id);
        EXPECT_EQ(std::vector<int32_t>{3}, request.ranks);
        EXPECT_EQ("1 => 3; 2 => *;", request.assignments[0]);
        EXPECT_EQ("50 => *;", request.assignments[1]);
        EXPECT_EQ("0 => 0;", request.assignments[2]);
    }
}

// Sent on a stream, a packet goes only to the children that lead to the
// stream's back-ends.
TEST(NetworkStreams, AStreamsPacketsGoToTheChildrenOnTheWayToItsBackEnds)
{
    Tree tree;
    std::unique_ptr<Communicator> below_two = tree.of({3});
    StreamPtr stream = tree.net.create_Stream(below_two.get(), FILTER_NULL, SYNC_DONT_WAIT,
                                              FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    // Both children were sent the request. Unless it is read here, it would be taken for the data
    // packet on child 2 and would count as something left on child 1.
    read_NewStream(tree.one);
    read_NewStream(tree.two);
    EXPECT_EQ(0, stream->send(100, "%d", 5));
    std::vector<PacketPtr> packets = tree.two.read_Packets(1);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(1, packets[0]->get_StreamId());
    EXPECT_EQ(100, packets[0]->get_Tag());
    EXPECT_TRUE(tree.one.nothing_Left());
}

TEST(NetworkStreams, ACommunicatorWithoutBackEndsIsRefusedWithoutUsingAnId)
{
    Tree tree;
    std::unique_ptr<Communicator> empty = tree.net.make_Communicator();
    StreamPtr refused;
    std::string printed = captured([&] {
        refused = tree.net.create_Stream(empty.get(), FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    });
    EXPECT_EQ(nullptr, refused);
    EXPECT_NE(std::string::npos,
              printed.find("cannot create stream from communicator containing zero end-points\n"));
    EXPECT_EQ(nullptr, tree.net.create_Stream(nullptr, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL));
    EXPECT_TRUE(tree.one.nothing_Left());
    // The temporary communicator lives until the end of this statement, long enough for
    // create_Stream to use the pointer.
    StreamPtr stream = tree.net.create_Stream(tree.of({1}).get(), FILTER_NULL, SYNC_DONT_WAIT,
                                              FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    // The first id is still free after both refusals, the empty communicator and the null one.
    EXPECT_EQ(1u, stream->get_Id());
}

TEST(NetworkStreams, AnEmptyBroadcastCommunicatorMakesAStreamWithoutBackEnds)
{
    TestNetwork net(FrontEnd);
    PeerLink internal(net, 2, false, true);
    net.fill_BroadcastCommunicator();
    // An empty communicator from make_Communicator is refused, but the network's own broadcast
    // communicator is accepted while empty. The internal child has no back-end below it, so it is
    // told of the stream with an empty list of ranks.
    StreamPtr stream = net.create_Stream(net.get_BroadcastCommunicator(), FILTER_NULL,
                                         SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(0u, stream->size());
    EXPECT_TRUE(stream->get_Peers().empty());
    NewStream request = read_NewStream(internal);
    EXPECT_EQ(1, request.id);
    EXPECT_TRUE(request.ranks.empty());
}

// Packets carry 16 bits of a stream's id: stream 65536 would travel as
// stream 0, the control stream.
TEST(NetworkStreams, NoStreamIsMadeOnceTheIdsOfPacketsRunOut)
{
    TestNetwork net(FrontEnd);
    net.fill_BroadcastCommunicator();
    Communicator* all = net.get_BroadcastCommunicator();
    // Uses up ids 1 to 65534, deleting each stream so that they do not pile up. A deleted stream's
    // id is not given out again, which is why the next stream gets 65535.
    for (uint32_t id = 1; id < 65535; id++) {
        StreamPtr stream = net.create_Stream(all, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
        ASSERT_NE(nullptr, stream);
        net.delete_Stream(stream->get_Id());
    }
    StreamPtr last = net.create_Stream(all, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(65535u, last->get_Id());
    // The second attempt shows that a refusal neither moves the counter on nor wraps it round:
    // both name stream 65536.
    for (int attempt = 0; attempt < 2; attempt++) {
        StreamPtr refused;
        std::string printed = captured([&] {
            refused = net.create_Stream(all, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
        });
        EXPECT_EQ(nullptr, refused);
        EXPECT_NE(std::string::npos, printed.find("cannot create stream 65536")) << printed;
    }
}

TEST(NetworkStreams, OffTheFrontEndNoStreamIsCreated)
{
    TestNetwork net(BackEnd, 3);
    std::unique_ptr<Communicator> comm = net.make_Communicator();
    EXPECT_EQ(nullptr, net.create_Stream(comm.get(), FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL));
    EXPECT_FALSE(net.have_Streams());
}

TEST(NetworkStreams, DeletingAStreamTellsTheChildrenAndLeavesHandlesValid)
{
    Tree tree;
    StreamPtr stream = tree.net.create_Stream(tree.net.get_BroadcastCommunicator(), FILTER_NULL,
                                              SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    read_NewStream(tree.one);
    read_NewStream(tree.two);
    tree.net.delete_Stream(1);
    EXPECT_EQ(nullptr, tree.net.find_Stream(1));
    EXPECT_FALSE(tree.net.have_Streams());
    // The network has dropped the stream, but the test's StreamPtr keeps the object alive, so it
    // can still be asked for its id.
    EXPECT_EQ(1u, stream->get_Id());
    for (PeerLink* child : {&tree.one, &tree.two}) {
        std::vector<PacketPtr> packets = child->read_Packets(1);
        ASSERT_EQ(1u, packets.size());
        EXPECT_EQ(PROT_DEL_STREAM, packets[0]->get_Tag());
        int32_t id = -1;
        EXPECT_EQ(0, packets[0]->unpack("%d", &id));
        EXPECT_EQ(1, id);
    }
    // Child 1's link was emptied above, so a second delete request would be found there.
    tree.net.delete_Stream(1);
    EXPECT_TRUE(tree.one.nothing_Left()) << "a stream that is gone is not deleted again";
}

TEST(NetworkStreams, ABackEndDeletedAtTheFrontEndIsNotInLaterStreams)
{
    Tree tree;
    // Deleted before the stream is made, so the broadcast communicator gives only back-end 1,
    // where it would otherwise give 1 and 3.
    ASSERT_TRUE(tree.net.delete_EndPoint(3));
    StreamPtr stream = tree.net.create_Stream(tree.net.get_BroadcastCommunicator(), FILTER_NULL,
                                              SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(std::set<Rank>{1}, stream->get_EndPoints());
    EXPECT_EQ(std::vector<int32_t>{1}, read_NewStream(tree.one).ranks);
}

TEST(NetworkStreams, AFailedChildLeavesThePeersTheTopologyAndTheStreams)
{
    Tree tree;
    StreamPtr stream = tree.net.create_Stream(tree.net.get_BroadcastCommunicator(), FILTER_NULL,
                                              SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    // The stream already exists with peers {1, 2}; dropping node 2 must take it out of that same
    // stream, without the stream being made again.
    EXPECT_TRUE(tree.net.drop_FailedNode(2, true));
    EXPECT_EQ(PeerNode::NullPeerNode, tree.net.get_PeerNode(2));
    EXPECT_TRUE(tree.net.is_NodeFailed(2));
    EXPECT_EQ(std::set<Rank>{1}, stream->get_Peers());
}

// An internal node makes the stream the parent asks for and passes the
// request on; the stream's packets from the parent go down the same way.
TEST(NetworkStreams, AnInternalNodeMakesTheRequestedStreamAndPassesItDown)
{
    TestNetwork net(Internal, 2, "gamma");
    PeerLink up(net, 0, true, true, "alpha");
    PeerLink down(net, 3, false, false, "delta");
    net.store_ParentPeer(up.peer);
    net.set_Topology("[alpha:7000:0:1[gamma:65535:2:1[delta:65535:3:0]]]");
    int32_t ranks[] = {3};
    // The request and the first data packet share one batch, so the node must have made stream 5
    // before it handles the packet that names it. The id is the parent's choice, and "%ad" takes
    // the array and its count, here ranks and 1.
    up.write_Batch({std::make_shared<Packet>(0, PROT_NEW_STREAM, "%d %ad %d %d %d", 5, ranks, 1,
                                             FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL),
                    std::make_shared<Packet>(5, 100, "%d", 7)});
    // Waiting for both packets at the child also means the node has acted on the request before
    // the test looks the stream up.
    std::vector<PacketPtr> passed = down.read_Packets(2);
    ASSERT_EQ(2u, passed.size());
    EXPECT_EQ(PROT_NEW_STREAM, passed[0]->get_Tag());
    EXPECT_EQ(5, passed[1]->get_StreamId());
    EXPECT_EQ(100, passed[1]->get_Tag());
    StreamPtr stream = net.find_Stream(5);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(std::set<Rank>{3}, stream->get_Peers());
}

}  // namespace
