// The network's peers, the sending to them, and the topology upkeep that
// start-up, the control protocol and recovery call.
#include "tavlo/network.h"

#include <unistd.h>

#include "network/network_host.h"
#include "packets/utils.h"
#include "topology/networktopology.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"
#include "zeplo/assert.h"
#include "zeplo/monitor.h"

namespace TVL {

// ---- The parent ------------------------------------------------------------

// Under the parent monitor. A new parent's receiving thread starts counting
// afresh (the old one may have ended inside a batch), and a reader waiting
// for the old parent's batch stops waiting.
void Network::set_Parent(const PeerNodePtr& peer)
{
    // Storing the same peer again must keep its counts, because its thread may already be
    // reporting. With 2 batches arrived and 1 handled, a reset would leave 0 and 0, and the
    // pending report would then make handled exceed arrived.
    if (peer != parent) {
        parent = peer;
        parent_arrived = parent_handled = 0;
        parent_ended = false;
    }
    // Sent even when the parent is unchanged; await_ParentBatch tests its condition again after
    // each wake, so a spare one does no harm.
    parent_monitor->BroadcastCondition(PARENT_BATCH_HANDLED);
}

PeerNodePtr Network::current_Parent()
{
    // Callers get their own reference and use the peer after the monitor is released, so a
    // replaced parent stays alive until they are done.
    Zeplo::MonitorLock hold(*parent_monitor);
    return parent;
}

void Network::parent_ReceiveStage(const PeerNode& peer, int stage)
{
    if (!peer.is_Parent())
        return;
    Zeplo::MonitorLock hold(*parent_monitor);
    // The thread of a replaced parent may still report. Counting its stages would spoil the new
    // parent's numbers, so peers are compared by address.
    if (&peer != parent.get())
        return;
    // Arrived minus handled is the number of batches in hand. With 3 arrived and 2 handled, a
    // non-blocking reader sets its target to 3 and goes on once handled reaches 3 or the
    // connection ends.
    if (stage == PeerHost::BATCH_ARRIVING)
        parent_arrived++;
    else if (stage == PeerHost::BATCH_HANDLED)
        parent_handled++;
    else
        parent_ended = true;
    parent_monitor->BroadcastCondition(PARENT_BATCH_HANDLED);
}

// Every thread that waits is woken: the application's, the event
// detection's and the connection threads' may all wait at once.
PeerNodePtr Network::wait_ParentPeer()
{
    Zeplo::MonitorLock hold(*parent_monitor);
    // The test is repeated after each wake, since the parent may have been set back to null before
    // this thread got the monitor.
    while (!parent) {
        tvl_printf(TVL_DBG_FAIL, "Wait for parent node available\n");
        parent_monitor->WaitOnCondition(PARENT_KNOWN);
    }
    return parent;
}

void Network::store_ParentPeer(const PeerNodePtr& peer)
{
    Zeplo::MonitorLock hold(*parent_monitor);
    set_Parent(peer);
    // A null peer clears the parent and wakes no one here, as wait_ParentPeer would only go back
    // to waiting.
    if (peer) {
        tvl_printf(TVL_DBG_FUNC, "Signal parent node available\n");
        parent_monitor->BroadcastCondition(PARENT_KNOWN);
    }
}

bool Network::has_PacketsFromParent()
{
    ZEPLO_ASSERT(is_LocalNodeChild());
    PeerNodePtr to_parent = current_Parent();
    // Asked outside the monitor, on the reference just taken; no parent means no data.
    return to_parent && to_parent->has_data();
}

int Network::recv_packets(std::vector<PacketPtr>& packets)
{
    ZEPLO_ASSERT(is_LocalNodeChild());
    PeerNodePtr to_parent = current_Parent();
    // A receive may block, so it runs without the parent monitor; holding it would shut out
    // parent_ReceiveStage and the threads waiting for a parent.
    return to_parent ? to_parent->recv(packets) : -1;
}

// ---- Peers -----------------------------------------------------------------

PeerNodePtr Network::create_PeerNode(const std::string& peer_host, Port port, Rank rank,
                                     bool is_parent, bool is_internal)
{
    // The peer is given the host view, not the network itself, and calls back through it.
    PeerNodePtr peer =
        std::make_shared<PeerNode>(host.get(), peer_host, port, rank, is_parent, is_internal);
    tvl_printf(TVL_DBG_DETAIL, "new peer node: %s:%d (%p) \n", peer->get_HostName().c_str(), port,
               static_cast<void*>(peer.get()));
    {
        Zeplo::MutexLock hold(*children_lock);
        // Parents and children alike are kept here for end_PeerThreads, which must still find a
        // peer's threads after the peer has left the children set or been replaced as parent.
        made_peers.push_back(peer);
        if (!is_parent) {
            children.insert(peer);
            tvl_printf(TVL_DBG_DETAIL, "inserted into children\n");
        }
    }
    // children_lock has been released by now, so the two locks are not nested. PARENT_KNOWN is not
    // signalled here: a thread already waiting is woken by store_ParentPeer, while a new call to
    // wait_ParentPeer finds this parent at once.
    if (is_parent) {
        Zeplo::MonitorLock hold(*parent_monitor);
        set_Parent(peer);
    }
    return peer;
}

bool Network::delete_PeerNode(Rank rank)
{
    if (is_LocalNodeChild()) {
        Zeplo::MonitorLock hold(*parent_monitor);
        if (parent && parent->get_Rank() == rank)
            return true;
    }
    Zeplo::MutexLock hold(*children_lock);
    for (auto it = children.begin(); it != children.end(); ++it) {
        if ((*it)->get_Rank() == rank) {
            // The erase invalidates the iterator, so the method returns before the loop can
            // advance it. The peer object itself lives on through made_peers.
            children.erase(it);
            tvl_printf(TVL_DBG_DETAIL, "deleted into children\n");
            return true;
        }
    }
    return false;
}

PeerNodePtr Network::get_PeerNode(Rank rank)
{
    // The parent is tried first under its own monitor, which is released before the children are
    // searched.
    if (is_LocalNodeChild()) {
        Zeplo::MonitorLock hold(*parent_monitor);
        if (parent && parent->get_Rank() == rank)
            return parent;
    }
    Zeplo::MutexLock hold(*children_lock);
    if (children.empty())
        tvl_printf(TVL_DBG_DETAIL, "children is empty \n");
    for (const PeerNodePtr& child : children) {
        tvl_printf(TVL_DBG_DETAIL, "rank is %d, irank is %d \n", rank, child->get_Rank());
        if (child->get_Rank() == rank)
            return child;
    }
    return PeerNode::NullPeerNode;
}

std::set<PeerNodePtr> Network::get_ChildPeers()
{
    Zeplo::MutexLock hold(*children_lock);
    // The copy is made before the lock is released, and its shared pointers keep the peers alive
    // for the caller.
    return children;
}

PeerNodePtr Network::get_OutletNode(Rank rank)
{
    // Without a topology no route is known; stream_Outlets skips the null peer it gets.
    return topology ? topology->get_OutletNode(rank) : PeerNode::NullPeerNode;
}

static void close_Sockets(PeerNode& peer, const Network& network)
{
    tvl_printf(TVL_DBG_DETAIL, "Closing data(%d) and event(%d) sockets to %s:%d\n",
               peer.get_DataSocket(), peer.get_EventSocket(), peer.get_HostName().c_str(),
               peer.get_Rank());
    // A failed close is reported, but the other socket still gets its turn.
    if (peer.get_DataSocket() != -1 && close(peer.get_DataSocket()) == -1)
        network.print_Error("close(data_fd)");
    if (peer.get_EventSocket() != -1 && close(peer.get_EventSocket()) == -1)
        network.print_Error("close(event_fd)");
    // Both are marked closed whatever close returned, so that end_PeerThreads does not close the
    // same descriptor again.
    peer.set_DataSocket(-1);
    peer.set_EventSocket(-1);
}

void Network::close_PeerSockets()
{
    if (is_LocalNodeParent()) {
        Zeplo::MutexLock hold(*children_lock);
        for (const PeerNodePtr& child : children)
            close_Sockets(*child, *this);
    } else if (is_LocalNodeChild()) {
        Zeplo::MonitorLock hold(*parent_monitor);
        if (parent)
            close_Sockets(*parent, *this);
    }
}

// ---- Sending ---------------------------------------------------------------

int Network::send_PacketToParent(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Blocks while no parent is known, so callers must not hold the parent monitor's place in some
    // other lock. A result of -1 means the peer refused the packet.
    if (wait_ParentPeer()->send(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "upstream.send() failed()\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

int Network::send_PacketsToParent(std::vector<PacketPtr>& packets)
{
    ZEPLO_ASSERT(is_LocalNodeChild());
    // Packets are tried in order, and a refused one does not hold back those after it;
    // send_PacketToParent logs it.
    for (const PacketPtr& packet : packets)
        send_PacketToParent(packet);
    return 0;
}

int Network::flush_PacketsToParent()
{
    ZEPLO_ASSERT(is_LocalNodeChild());
    return wait_ParentPeer()->flush(false);
}

// Sends only queue, so the children of stream 0 are walked under their lock.
int Network::send_PacketToChildren(const PacketPtr& packet, bool internal_only)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    int result;
    // Stream 0 stands for all children and needs no lookup; other ids are resolved to the children
    // on the way to their back-ends.
    if (packet->get_StreamId() == 0) {
        Zeplo::MutexLock hold(*children_lock);
        result = send_ToPeers(children, packet, internal_only);
    } else {
        std::set<PeerNodePtr> outlets;
        // An unknown stream gives -1. A known stream with no outlets gives 0, because sending to
        // an empty set meets no refusal.
        result = stream_Outlets(packet->get_StreamId(), outlets)
                     ? send_ToPeers(outlets, packet, internal_only)
                     : -1;
    }
    tvl_printf(TVL_DBG_FUNC, "send_PacketToChildren %s", result == 0 ? "succeeded\n" : "failed\n");
    return result;
}

// The children that lead to the stream's back-ends, each once; false for a
// stream this process does not have.
bool Network::stream_Outlets(uint16_t stream_id, std::set<PeerNodePtr>& outlets)
{
    StreamPtr stream = find_Stream(stream_id);
    if (!stream) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", stream_id);
        return false;
    }
    std::set<Rank> ranks = stream->get_Peers();
    if (ranks.empty())
        tvl_printf(TVL_DBG_DETAIL, "child ranks are empty\n");
    for (Rank rank : ranks) {
        PeerNodePtr outlet = get_OutletNode(rank);
        // The set merges shared routes: if ranks 5 and 6 both lie behind child 2, that child is
        // inserted once and gets one copy of the packet.
        if (outlet)
            outlets.insert(outlet);
        else
            tvl_printf(TVL_DBG_DETAIL, "outlet node returns null peer\n");
    }
    if (outlets.empty())
        tvl_printf(TVL_DBG_DETAIL, " peers is empty\n");
    return true;
}

// Never back to the child the packet came from; a refusing peer does not keep
// the others from their copy.
int Network::send_ToPeers(const std::set<PeerNodePtr>& peers, const PacketPtr& packet,
                          bool internal_only)
{
    int result = 0;
    for (const PeerNodePtr& peer : peers) {
        // A packet that came in from child 4 and goes to children 3, 4 and 5 is sent to 3 and 5.
        // With internal_only set and 5 not internal, only 3 gets it.
        if (peer->get_Rank() == packet->get_InletRank() || (internal_only && !peer->is_Internal()))
            continue;
        tvl_printf(TVL_DBG_FUNC, "Calling peer[%d].send() ...\n", peer->get_Rank());
        if (peer->send(packet) == -1) {
            tvl_printf(TVL_DBG_FAIL, "peer.send() failed\n");
            // One refusal fixes the result at -1; later successes do not reset it.
            result = -1;
        }
    }
    return result;
}

int Network::send_PacketsToChildren(std::vector<PacketPtr>& packets)
{
    ZEPLO_ASSERT(is_LocalNodeParent());
    for (const PacketPtr& packet : packets)
        send_PacketToChildren(packet);
    return 0;
}

// Flushes wait for the sending threads: on a copy, without the lock.
int Network::flush_PacketsToChildren()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    int result = 0;
    // The returned set lives until the loop ends, while children_lock is held only during the
    // copy, so sending threads that need the lock can go on during a flush.
    for (const PeerNodePtr& child : get_ChildPeers()) {
        tvl_printf(TVL_DBG_FUNC, "Calling child[%d].flush() ...\n", child->get_Rank());
        if (child->flush(false) == -1) {
            tvl_printf(TVL_DBG_FAIL, "child.flush() failed\n");
            result = -1;
        }
    }
    tvl_printf(TVL_DBG_FUNC, "flush_PacketsToChildren %s",
               result == 0 ? "succeeded\n" : "failed\n");
    return result;
}

// ---- Topology --------------------------------------------------------------

bool Network::replace_Topology(const std::string& serial_text)
{
    // Without a topology there is nothing to reset, and the result is false.
    return topology && topology->reset(serial_text, true);
}

std::string Network::get_LocalSubTreeString()
{
    return topology ? topology->get_LocalSubTreeString() : std::string();
}

std::string Network::get_TopologyString()
{
    return topology ? topology->get_TopologyString() : std::string();
}

bool Network::is_NodeFailed(Rank rank)
{
    // With no topology every rank counts as failed.
    return !topology || topology->node_Failed(rank);
}

bool Network::send_TopologyUpdates()
{
    return topology && topology->send_TopologyUpdates();
}

}  // namespace TVL
