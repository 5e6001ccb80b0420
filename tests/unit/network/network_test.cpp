// What an application includes reaches none of the library's internals.
#include "tavlo/network.h"
#if defined(TAVLO_PEER_HOST_H) || defined(TAVLO_TOPOLOGY_HOST_H) || \
    defined(TAVLO_STREAM_HOST_H) || defined(TAVLO_NODE_SIDES_H) || defined(ZEPLO_MONITOR_H)
#error "the public network header reaches the library's internals"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "packets/utils.h"
#include "test_network.h"
#include "transport/communicationnode.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;
using namespace std::chrono_literals;

namespace {

// Restores the process-wide output level that a test changes.
struct KeepOutputLevel {
    // The level is one atomic for the whole process, so it is copied on entry and put back on
    // exit, also when an ASSERT leaves the test early.
    KeepOutputLevel() : saved(OutputLevel.load()) {}
    ~KeepOutputLevel()
    {
        // The variable goes before the level is put back, so a network made by a later test does
        // not read this test's text.
        unsetenv("TAVLO_OUTPUT_LEVEL");
        set_OutputLevel(saved);
    }
    int saved;
};

// The packet carries no sender: its inlet rank is set only when it arrives over a link, which the
// sending tests below rely on.
PacketPtr packet_Of(uint16_t stream, int32_t tag, int value)
{
    return std::make_shared<Packet>(stream, tag, "%d", value);
}

int value_Of(const PacketPtr& packet)
{
    // A packet that does not unpack leaves -1 here, a value that none of the packets compared
    // through this helper carry.
    int value = -1;
    EXPECT_EQ(0, packet->unpack("%d", &value));
    return value;
}

TEST(NetworkObject, OutputLevelIsReadFromTheEnvironmentAndClamped)
{
    KeepOutputLevel keep;
    const struct {
        const char* text;
        // Numbers beyond 0 to 5 land on the nearer bound, so "9" gives 5 and "-2" gives 0, and the
        // twenty-digit texts follow the same rule. Digits before other text count, so "2 apples"
        // gives 2, and text without a leading number gives 0.
        int level;
    } cases[] = {{"3", 3}, {"9", 5}, {"-2", 0}, {"word", 0}, {"2 apples", 2},
                 {"99999999999999999999", 5}, {"-99999999999999999999", 0}};
    for (const auto& c : cases) {
        // Every case starts from 1, which no case expects. A constructor that did not read the
        // variable would leave 1 and fail the comparison.
        set_OutputLevel(1);
        setenv("TAVLO_OUTPUT_LEVEL", c.text, 1);
        TestNetwork net(NoRole);
        EXPECT_EQ(c.level, OutputLevel.load()) << c.text;
    }
    unsetenv("TAVLO_OUTPUT_LEVEL");
    set_OutputLevel(4);
    TestNetwork net(NoRole);
    EXPECT_EQ(4, OutputLevel.load()) << "an unset variable keeps the level";
    Network::set_DebugLevel(-7);
    EXPECT_EQ(0, OutputLevel.load());
    Network::set_DebugLevel(6);
    EXPECT_EQ(5, OutputLevel.load());
}

TEST(NetworkObject, RolePredicatesAndSides)
{
    const struct {
        TestRole role;
        // An internal node is parent and child at once, the front-end is only a parent and a
        // back-end only a child.
        bool front_end, back_end, internal, parent, child;
    } cases[] = {{FrontEnd, true, false, false, true, false},
                 {BackEnd, false, true, false, false, true},
                 {Internal, false, false, true, true, true},
                 {NoRole, false, false, false, false, false}};
    for (const auto& c : cases) {
        TestNetwork net(c.role);
        SCOPED_TRACE(c.role);
        EXPECT_EQ(c.front_end, net.is_LocalNodeFrontEnd());
        EXPECT_EQ(c.back_end, net.is_LocalNodeBackEnd());
        EXPECT_EQ(c.internal, net.is_LocalNodeInternal());
        EXPECT_EQ(c.parent, net.is_LocalNodeParent());
        EXPECT_EQ(c.child, net.is_LocalNodeChild());
        // A network has a side object only for the roles it plays: the parent side faces its
        // children, the child side faces its parent. The other pointer is null, so callers have to
        // test it or the role first.
        EXPECT_EQ(c.parent ? &net.parent_double : nullptr, net.get_LocalParentNode());
        EXPECT_EQ(c.child ? &net.child_double : nullptr, net.get_LocalChildNode());
        if (c.parent) {
            EXPECT_EQ(42, net.get_ListeningSocket());
        }
        EXPECT_TRUE(net.is_Threaded());
        EXPECT_TRUE(net.recover_FromFailures());
    }
}

TEST(NetworkObject, StartsWithoutAPlaceInTheTree)
{
    TestNetwork net(NoRole);
    EXPECT_EQ(UnknownPort, net.get_LocalPort());
    EXPECT_EQ(nullptr, net.get_NetworkTopology());
    EXPECT_EQ(nullptr, net.get_BroadcastCommunicator());
    EXPECT_EQ(nullptr, net.get_FISNode());
    // Without a topology a rank cannot be looked up, and such a rank counts as failed.
    EXPECT_TRUE(net.is_NodeFailed(0));
    EXPECT_EQ("", net.get_TopologyString());
    // Replacing needs a topology that is already there; a network without one refuses and stays as
    // it was.
    EXPECT_FALSE(net.replace_Topology("[alpha:1:0:0]"));
    EXPECT_EQ(-1, net.get_EventNotificationFd(7));
}

// ---- Peers -----------------------------------------------------------------

TEST(NetworkPeers, ParentAndChildrenAreFoundByRank)
{
    TestNetwork net(Internal, 2);
    // The first flag makes this the link to the parent, and the second tells an internal node from
    // a back-end.
    PeerLink up(net, 0, true, true);
    PeerLink down(net, 5, false, false);
    EXPECT_EQ(up.peer, net.get_PeerNode(0));
    EXPECT_EQ(down.peer, net.get_PeerNode(5));
    // An unknown rank gives NullPeerNode, so a caller compares with that value to learn that there
    // is no such peer.
    EXPECT_EQ(PeerNode::NullPeerNode, net.get_PeerNode(9));
    EXPECT_EQ(std::set<PeerNodePtr>{down.peer}, net.get_ChildPeers());

    // True does not mean that the peer has gone: for the parent's rank the call succeeds and the
    // peer can still be found. For a child it removes the entry, so a second call with rank 5
    // returns false.
    EXPECT_TRUE(net.delete_PeerNode(0)) << "the parent stays";
    EXPECT_EQ(up.peer, net.get_PeerNode(0));
    EXPECT_TRUE(net.delete_PeerNode(5));
    EXPECT_FALSE(net.delete_PeerNode(5));
    EXPECT_TRUE(net.get_ChildPeers().empty());
}

TEST(NetworkPeers, EveryWaiterForTheParentIsWokenWhenItIsStored)
{
    TestNetwork net(BackEnd, 3);
    std::vector<std::future<PeerNodePtr>> waiters;
    for (int i = 0; i < 3; i++)
        waiters.push_back(std::async(std::launch::async, [&] { return net.wait_ParentPeer(); }));
    // The null peer stands for an empty slot and must not satisfy a waiter: one that returned it
    // would fail the comparison with up.peer below. Whether a waiter blocks before or after the
    // real parent is stored, it has to end with that parent.
    net.store_ParentPeer(PeerNode::NullPeerNode);
    PeerLink up(net, 0, true, true);
    net.store_ParentPeer(up.peer);
    for (auto& waiter : waiters) {
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(20s));
        EXPECT_EQ(up.peer, waiter.get());
    }
}

// The network's destructor ends the connection threads, those of a child it
// has dropped too, so nothing calls into a freed network; and it closes the
// data sockets of its peers.
TEST(NetworkPeers, DestructorJoinsEveryPeersThreadsAndClosesTheirSockets)
{
    // Both handles outlive the inner block, so the peers can still be examined once the network
    // and the links have gone.
    PeerNodePtr kept, dropped;
    {
        TestNetwork net(FrontEnd);
        PeerLink one(net, 1, false, false);
        PeerLink two(net, 2, false, false);
        kept = one.peer;
        dropped = two.peer;
        ASSERT_TRUE(net.delete_PeerNode(2));
    }
    // A count of 1 leaves only the handle held here. A connection thread still running, or an
    // entry kept for the dropped child, would hold another.
    EXPECT_EQ(1, kept.use_count());
    EXPECT_EQ(1, dropped.use_count());
    EXPECT_EQ(-1, kept->get_DataSocket());
    EXPECT_EQ(-1, dropped->get_DataSocket());
}

// Threads that ended on their own are joined too, also when nothing but the
// network holds their peer any more (ThreadSanitizer reports a thread left
// unjoined).
TEST(NetworkPeers, DestructorJoinsThreadsOfADroppedPeerThatEndedOnTheirOwn)
{
    TestNetwork net(FrontEnd);
    {
        PeerLink child(net, 2, false, false);
        ASSERT_TRUE(net.delete_PeerNode(2));
        child.close_FarEnd();
        child.peer->stop_CommunicationThreads();
        // The threads let go of their handles as they end, at a moment the test cannot know, so
        // the count is polled with a limit. Only then does the link's own handle go at the end of
        // the block, leaving the peer to the network alone.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (child.peer.use_count() > 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(2, child.peer.use_count()) << "the network's handle and this one";
    }
}

// Once the connection threads have ended; the event sockets too.
TEST(NetworkPeers, ClosingThePeerSocketsClosesBothSocketsOfEachChild)
{
    TestNetwork net(FrontEnd);
    PeerLink child(net, 1, false, false);
    // The peer is given events[0] and the test keeps events[1], to watch the close from outside.
    int events[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events));
    child.peer->set_EventSocket(events[0]);
    child.peer->stop_CommunicationThreads();
    child.peer->join_CommunicationThreads();
    net.close_PeerSockets();
    EXPECT_EQ(-1, child.peer->get_DataSocket());
    EXPECT_EQ(-1, child.peer->get_EventSocket());
    char byte;
    // A read of 0 means end of stream, which comes only when the descriptor itself is closed. The
    // -1 above would also be seen if the peer had merely forgotten its socket.
    EXPECT_EQ(0, read(events[1], &byte, 1)) << "the other end sees the close";
    close(events[1]);
}

// ---- Handing over what arrives ---------------------------------------------

TEST(NetworkSeam, BatchesReachTheSideThatFacesTheirSender)
{
    // An internal node has both sides, so a batch handed to the wrong one would show up as a
    // missing packet here.
    TestNetwork net(Internal, 1);
    PeerLink up(net, 0, true, true);
    PeerLink down(net, 4, false, false);
    up.write_Batch({packet_Of(3, 100, 1), packet_Of(3, 101, 2)});
    down.write_Batch({packet_Of(3, 102, 3)});
    std::vector<PacketPtr> from_parent = net.child_double.from_parent.wait_Received(2);
    std::vector<PacketPtr> from_child = net.parent_double.from_children.wait_Received(1);
    ASSERT_EQ(2u, from_parent.size());
    ASSERT_EQ(1u, from_child.size());
    EXPECT_EQ(101, from_parent[1]->get_Tag());
    // The packets were made without a sender; the rank comes from the link they arrived on, 0 for
    // the parent and 4 for the child.
    EXPECT_EQ(0u, from_parent[1]->get_InletRank());
    EXPECT_EQ(102, from_child[0]->get_Tag());
    EXPECT_EQ(4u, from_child[0]->get_InletRank());
}

// ---- End points and communicators -----------------------------------------

struct EndPointCase {
    const char* host;
    Port port;
    // Whether put_EndPoint is expected to return true and put a new record in place of the old
    // one.
    bool entered;
};

TEST(NetworkEndPoints, ARecordIsReplacedOnlyWhenHostOrPortDiffer)
{
    TestNetwork net(FrontEnd);
    ASSERT_TRUE(net.put_EndPoint("beta", UnknownPort, 4));
    // Filled before the changes, so that each later replacement has to reach a communicator that
    // already exists.
    net.fill_BroadcastCommunicator();
    Communicator* broadcast = net.get_BroadcastCommunicator();
    ASSERT_NE(nullptr, broadcast);
    // The cases build on each other, all for rank 4. Starting from beta without a known port, the
    // same pair changes nothing, port 7000 replaces the record, repeating it does not, gamma with
    // the same port does, and the last differs in both.
    const EndPointCase cases[] = {{"beta", UnknownPort, false}, {"beta", 7000, true},
                                  {"beta", 7000, false},        {"gamma", 7000, true},
                                  {"beta", UnknownPort, true}};
    for (const EndPointCase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EndPointPtr before = net.get_EndPoint(4);
        EXPECT_EQ(c.entered, net.put_EndPoint(c.host, c.port, 4));
        EndPointPtr now = net.get_EndPoint(4);
        // The pointers are compared, not the contents: an unchanged end point has to keep the very
        // same record.
        EXPECT_EQ(c.entered, now != before);
        EXPECT_EQ(c.host, now->get_HostName());
        EXPECT_EQ(c.port, now->get_Port());
        EXPECT_EQ(EndPointSet{now}, broadcast->get_EndPoints()) << "the new record only";
    }
}

// A communicator the application made keeps the records it was made with;
// under ASan a replaced record that was freed would be caught here.
TEST(NetworkEndPoints, ACopyOutlivesTheReplacementAndDeletionOfItsRecord)
{
    TestNetwork net(FrontEnd);
    ASSERT_TRUE(net.put_EndPoint("beta", 6000, 4));
    ASSERT_TRUE(net.put_EndPoint("gamma", 6001, 9));
    net.fill_BroadcastCommunicator();
    // Made from the broadcast communicator before the changes, this one is the application's own
    // and does not follow them.
    std::unique_ptr<Communicator> copy = net.make_Communicator(*net.get_BroadcastCommunicator());

    ASSERT_TRUE(net.put_EndPoint("beta", 7000, 4));
    ASSERT_TRUE(net.delete_EndPoint(9));
    EXPECT_EQ(nullptr, net.get_EndPoint(9));
    // The network's own communicator follows both changes: rank 4 is there with its new record and
    // rank 9 is gone.
    EXPECT_EQ(EndPointSet{net.get_EndPoint(4)}, net.get_BroadcastCommunicator()->get_EndPoints());

    std::set<std::pair<Rank, Port>> held;
    for (const EndPointPtr& record : copy->get_EndPoints())
        held.insert({record->get_Rank(), record->get_Port()});
    // The copy still has port 6000 for rank 4, not 7000, and still has the deleted rank 9. It
    // shares ownership of those records, so they live as long as it does.
    EXPECT_EQ((std::set<std::pair<Rank, Port>>{{4, 6000}, {9, 6001}}), held);
}

TEST(NetworkEndPoints, OffTheFrontEndThereIsNoBroadcastCommunicatorToFollow)
{
    TestNetwork net(BackEnd, 3);
    // Entering, replacing and deleting have to work with a null broadcast communicator, so each of
    // them must allow for it.
    EXPECT_TRUE(net.put_EndPoint("beta", 6000, 4));
    EXPECT_TRUE(net.put_EndPoint("beta", 7000, 4));
    EXPECT_TRUE(net.delete_EndPoint(4));
    EXPECT_EQ(nullptr, net.get_BroadcastCommunicator());
}

TEST(NetworkCommunicators, MadeFromRanksHoldTheKnownOnes)
{
    TestNetwork net(FrontEnd);
    ASSERT_TRUE(net.put_EndPoint("gamma", 6001, 9));
    // Rank 4 has no end point and is left out without an error, so the result may hold fewer
    // members than the ranks asked for.
    std::unique_ptr<Communicator> comm = net.make_Communicator(std::set<Rank>{4, 9});
    EXPECT_EQ(EndPointSet{net.get_EndPoint(9)}, comm->get_EndPoints());
    EXPECT_TRUE(net.make_Communicator()->get_EndPoints().empty());
    EXPECT_EQ(comm->get_EndPoints(), net.make_Communicator(comm->get_EndPoints())->get_EndPoints());
}

// The topology enters the back-ends it learns; the broadcast communicator
// then holds every one of them.
TEST(NetworkCommunicators, BroadcastHoldsTheTopologysBackEnds)
{
    TestNetwork net(FrontEnd);
    // Each bracket holds host, port, rank and a flag, then the node's children. The flag is 0 for
    // the back-ends beta (1) and delta (3) and 1 for alpha and gamma, so delta is found although
    // it sits a level deeper.
    net.set_Topology("[alpha:7000:0:1[beta:65535:1:0][gamma:7001:2:1[delta:65535:3:0]]]");
    net.fill_BroadcastCommunicator();
    std::set<Rank> ranks;
    for (const EndPointPtr& record : net.get_BroadcastCommunicator()->get_EndPoints())
        ranks.insert(record->get_Rank());
    EXPECT_EQ((std::set<Rank>{1, 3}), ranks);
}

// ---- Events ----------------------------------------------------------------

struct CallbackCounts {
    // Counted on the thread that posts the event and read on the test's thread.
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // Has to be set before the callback is registered, since the callback calls back into the
    // network through it.
    Network* net = nullptr;
};

void count_Second(const Event&, void* data)
{
    static_cast<CallbackCounts*>(data)->second++;
}

// Registers the second callback the first time it runs, from inside the
// streams monitor, and asks the network for its queue.
void count_FirstAndRegister(const Event& event, void* data)
{
    CallbackCounts* counts = static_cast<CallbackCounts*>(data);
    EXPECT_EQ(DATA_EVENT, event.get_Class());
    // Only the call that finds 0 registers; otherwise the second event would add count_Second once
    // more.
    if (counts->first++ == 0) {
        EXPECT_TRUE(counts->net->add_EventCallback(DATA_EVENT, DATA_AVAILABLE, count_Second, data));
        // The number is not used. What matters is that the call returns while an event is being
        // posted.
        counts->net->num_Events();
    }
}

TEST(NetworkEvents, ACallbackMayRegisterAnotherWhileADataEventIsPosted)
{
    TestNetwork net(FrontEnd);
    CallbackCounts counts;
    counts.net = &net;
    ASSERT_TRUE(net.add_EventCallback(DATA_EVENT, DATA_AVAILABLE, count_FirstAndRegister, &counts));
    // Posted from another thread, so that the test can put a time limit on it.
    auto delivered = std::async(std::launch::async, [&] {
        net.signal_NonEmptyStream();
        net.signal_NonEmptyStream();
    });
    ASSERT_EQ(std::future_status::ready, delivered.wait_for(20s)) << "deadlock";
    EXPECT_EQ(2, counts.first.load());
    // The first event runs the first callback, which adds the second; the second event runs both.
    // That makes 2 and 1: a callback added during a delivery is not called for that same event.
    EXPECT_EQ(1, counts.second.load());
    // Events are queued as well, whether or not a callback has seen them.
    ASSERT_EQ(2u, net.num_Events());
    std::unique_ptr<Event> event = net.next_Event();
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(DATA_AVAILABLE, event->get_Type());
    ASSERT_NE(nullptr, event->get_Data());
    EXPECT_EQ(0, static_cast<const DataEventData*>(event->get_Data())->get_Value());
    net.clear_Events();
    EXPECT_EQ(nullptr, net.next_Event());
}

TEST(NetworkEvents, RefusedRegistrationsAndRemovalsSaySo)
{
    TestNetwork net(FrontEnd);
    std::string printed = captured([&] {
        EXPECT_FALSE(net.add_EventCallback(3, 0, count_Second, nullptr));
        // All classes can only be combined with all types; a single type has no meaning across
        // classes and is refused. The last line of the test shows the accepted form, which
        // succeeds though this test has registered nothing.
        EXPECT_FALSE(net.drop_EventCallbacks(ALL_EVENT_CLASSES, 0));
        EXPECT_FALSE(net.drop_EventCallback(count_Second, TOPOLOGY_EVENT, 2));
    });
    EXPECT_NE(std::string::npos, printed.find("failed to register callback"));
    EXPECT_NE(std::string::npos,
              printed.find("failed to remove Callback function for Topology Event\n"));
    EXPECT_TRUE(net.drop_EventCallbacks(ALL_EVENT_CLASSES, ALL_EVENT_TYPES));
}

// ---- Sending ---------------------------------------------------------------

// A front-end with a back-end child (1) and two internal children (2, 3); a
// packet from child 2, as the parent side received it.
struct ThreeChildren {
    ThreeChildren()
    {
        // Sent through the link instead of made by hand, so that the packet carries inlet rank 2,
        // by which the network knows whom to leave out.
        two.write_Batch({packet_Of(0, 1000, 7)});
        std::vector<PacketPtr> received = net.parent_double.from_children.wait_Received(1);
        // An ASSERT cannot be used in a constructor. If nothing arrives, from_two stays null and
        // the tests that use it stop at their own ASSERT_NE.
        EXPECT_EQ(1u, received.size());
        if (!received.empty())
            from_two = received[0];
    }

    // Declared first, so it is made before the links that refer to it and destroyed after them.
    TestNetwork net{FrontEnd};
    PeerLink one{net, 1, false, false};
    PeerLink two{net, 2, false, true};
    PeerLink three{net, 3, false, true};
    PacketPtr from_two;
};

std::vector<int32_t> tags_Of(const std::vector<PacketPtr>& packets)
{
    std::vector<int32_t> tags;
    for (const PacketPtr& packet : packets)
        tags.push_back(packet->get_Tag());
    return tags;
}

TEST(NetworkSending, StreamZeroGoesToEveryChildButTheOneItCameFrom)
{
    ThreeChildren tree;
    ASSERT_NE(nullptr, tree.from_two);
    // The packet came from rank 2, so ranks 1 and 3 each get it once and rank 2 gets no echo.
    EXPECT_EQ(0, tree.net.send_PacketToChildren(tree.from_two));
    EXPECT_EQ(std::vector<int32_t>{1000}, tags_Of(tree.one.read_Packets(1)));
    EXPECT_EQ(std::vector<int32_t>{1000}, tags_Of(tree.three.read_Packets(1)));
    EXPECT_TRUE(tree.two.nothing_Left());
}

TEST(NetworkSending, InternalChildrenOnlySkipsTheBackEnds)
{
    ThreeChildren tree;
    ASSERT_NE(nullptr, tree.from_two);
    // Two rules apply together: child 1 is skipped as a back-end and child 2 as the sender, which
    // leaves child 3.
    EXPECT_EQ(0, tree.net.send_PacketToChildren(tree.from_two, true));
    EXPECT_EQ(std::vector<int32_t>{1000}, tags_Of(tree.three.read_Packets(1)));
    EXPECT_TRUE(tree.one.nothing_Left());
    EXPECT_TRUE(tree.two.nothing_Left());

    // These packets have no sender among the children, so none is left out, and each child gets
    // both in the order given.
    std::vector<PacketPtr> two = {packet_Of(0, 1001, 1), packet_Of(0, 1002, 2)};
    EXPECT_EQ(0, tree.net.send_PacketsToChildren(two));
    for (PeerLink* child : {&tree.one, &tree.two, &tree.three})
        EXPECT_EQ((std::vector<int32_t>{1001, 1002}), tags_Of(child->read_Packets(2)));
    EXPECT_EQ(0, tree.net.flush_PacketsToChildren());
}

TEST(NetworkSending, APacketOfAnUnknownStreamIsNotSent)
{
    ThreeChildren tree;
    // Stream 9 was never made, and without a stream there are no receivers to choose; only stream
    // 0 works without one.
    EXPECT_EQ(-1, tree.net.send_PacketToChildren(packet_Of(9, 100, 1)));
    for (PeerLink* child : {&tree.one, &tree.two, &tree.three})
        EXPECT_TRUE(child->nothing_Left());
}

TEST(NetworkSending, ToTheParentOnceItIsKnown)
{
    TestNetwork net(BackEnd, 3);
    // Started with no parent stored, the send has to wait for one and then go out to it, not fail.
    auto sent = std::async(std::launch::async,
                           [&] { return net.send_PacketToParent(packet_Of(0, 100, 5)); });
    PeerLink up(net, 0, true, true);
    net.store_ParentPeer(up.peer);
    ASSERT_EQ(std::future_status::ready, sent.wait_for(20s));
    EXPECT_EQ(0, sent.get());
    std::vector<PacketPtr> packets = up.read_Packets(1);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(5, value_Of(packets[0]));
    EXPECT_EQ(0, net.flush_PacketsToParent());
}

// Recovery empties the parent slot between two candidates: a flush there
// waits for the next parent, as a send does, and flushes it.
TEST(NetworkSending, AFlushWithTheParentSlotEmptyFlushesTheNextParent)
{
    TestNetwork net(BackEnd, 3);
    PeerLink up(net, 0, true, true);
    net.store_ParentPeer(PeerNode::NullPeerNode);
    auto flushed = std::async(std::launch::async, [&] { return net.flush_PacketsToParent(); });
    // A flush that returned early on the empty slot would be ready well within this time.
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(200ms)) << "no parent to flush yet";
    // Sent through the peer itself, since a send through the network would wait for the empty slot
    // as the flush does.
    EXPECT_EQ(0, up.peer->send(packet_Of(0, 100, 7)));
    net.store_ParentPeer(up.peer);
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    EXPECT_EQ(0, flushed.get());
    std::vector<PacketPtr> packets = up.read_Packets(1);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(7, value_Of(packets[0]));
}

TEST(NetworkSending, FailureRecoveryIsSwitchedForTheWholeTreeFromTheFrontEnd)
{
    ThreeChildren tree;
    EXPECT_TRUE(tree.net.set_FailureRecovery(false));
    EXPECT_FALSE(tree.net.recover_FromFailures());
    EXPECT_TRUE(tree.net.set_FailureRecovery(true));
    EXPECT_TRUE(tree.net.recover_FromFailures());
    for (PeerLink* child : {&tree.one, &tree.two, &tree.three}) {
        // Each switch changes the local setting and sends one packet on stream 0 to every child:
        // first the disabling tag with value 0, then the enabling one with value 1.
        std::vector<PacketPtr> packets = child->read_Packets(2);
        ASSERT_EQ(2u, packets.size());
        EXPECT_EQ(PROT_DISABLE_FAILURE_RECOVERY, packets[0]->get_Tag());
        EXPECT_EQ(0, value_Of(packets[0]));
        EXPECT_EQ(PROT_ENABLE_FAILURE_RECOVERY, packets[1]->get_Tag());
        EXPECT_EQ(1, value_Of(packets[1]));
        EXPECT_EQ(0, packets[1]->get_StreamId());
    }

    TestNetwork back_end(BackEnd, 3);
    PeerLink up(back_end, 0, true, true);
    back_end.store_ParentPeer(up.peer);
    // Away from the front-end the call is refused as a whole: the local setting stays on and the
    // parent hears nothing.
    EXPECT_FALSE(back_end.set_FailureRecovery(false));
    EXPECT_TRUE(back_end.recover_FromFailures());
    EXPECT_TRUE(up.nothing_Left());
}

}  // namespace
