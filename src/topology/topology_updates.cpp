// The appliers of topology update records, and the front-end's queue of the
// records that came up, which it sends down again.
#include <memory>

#include "packets/utils.h"
#include "tavlo/event.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "topology/topology_host.h"
#include "topology/update_packets.h"
#include "transport/peernode.h"
#include "wire/protocol.h"
#include "zeplo/monitor.h"

namespace TVL {

// Null both without a network and without the stream, so callers test the result before use.
StreamPtr NetworkTopology::topology_Stream() const
{
    StreamPtr stream = network ? network->find_Stream(TOPOLOGY_UPDATE_STREAM) : nullptr;
    if (!stream)
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", TOPOLOGY_UPDATE_STREAM);
    return stream;
}

// The whole tree in a debug line, serialized only when the line prints: a
// batch of records would otherwise serialize the tree once per record.
void NetworkTopology::print_Topology(const char* format)
{
    if (OutputLevel.load(std::memory_order_relaxed) < TVL_DBG_DETAIL)
        return;
    std::string text = get_TopologyString();
    tvl_printf(TVL_DBG_DETAIL, format, text.c_str());
}

NetworkTopology::Addition NetworkTopology::add_UpdateNode(Rank parent, Rank child,
                                                          const std::string& host, Port port,
                                                          bool is_backend)
{
    // One hold covers the lookup, the creation and the linking, so two records for the same new
    // rank cannot both create a node.
    Zeplo::MonitorLock hold(topology_lock);
    if (find_NodeUnlocked(child))
        return NODE_PRESENT;
    Node* node = new_Node(host, port, child, is_backend);
    if (node) {
        tvl_printf(TVL_DBG_DETAIL, "Adding node[%d] as child of node[%d]\n", child, parent);
        if (set_Parent(child, parent, false))
            return NODE_CREATED;
    }
    tvl_printf(TVL_DBG_FAIL, "set parent for %s:%d failed\n", host.c_str(), child);
    // A node that was made but could not be linked still counts as created; NODE_REFUSED means
    // that new_Node() gave nothing.
    return node ? NODE_CREATED : NODE_REFUSED;
}

// Only records on their way up are queued, and only at the front-end. The same records coming down
// again give false, which keeps them from being sent round once more.
bool NetworkTopology::queue_Update(const UpdateRecord& record, bool upstream)
{
    if (!upstream || network == nullptr || !network->is_LocalNodeFrontEnd())
        return false;
    Zeplo::MonitorLock hold(topology_lock);
    pending_updates.push_back(record);
    return true;
}

// Event callbacks run on this thread: no topology lock may be held.
void NetworkTopology::report_Update(const UpdateRecord& record, bool upstream, EventType event)
{
    // A true result also means that network is not null, and the lock taken inside is released by
    // the time the event is added.
    if (queue_Update(record, upstream)) {
        network->add_Event(std::make_unique<TopologyEvent>(
            event, std::make_unique<TopologyEventData>(record.child, record.parent)));
    }
}

// Without the topology stream nothing is applied or reported. A back-end already in the tree is
// still reported, but only a newly created one becomes an end-point of the stream.
void NetworkTopology::update_addBackEnd(Rank parent, Rank child, const std::string& host, Port port,
                                        bool upstream)
{
    StreamPtr stream = topology_Stream();
    if (!stream)
        return;
    print_Topology("topology is before add %s\n");
    Addition added = add_UpdateNode(parent, child, host, port, true);
    if (added == NODE_CREATED)
        stream->add_EndPoint(child);
    print_Topology(added == NODE_PRESENT ? "node already present topology is after add %s\n"
                                         : "topology is after add %s\n");
    if (added != NODE_REFUSED)
        report_Update({UPDATE_ADD_BACKEND, parent, child, host, port}, upstream, TOPOLOGY_ADD_BACKEND);
}

// An internal node is not made an end-point, so this needs no stream and goes ahead without one.
void NetworkTopology::update_addInternalNode(Rank parent, Rank child, const std::string& host,
                                             Port port, bool upstream)
{
    print_Topology("topology before add: %s\n");
    Addition added = add_UpdateNode(parent, child, host, port, false);
    if (added == NODE_PRESENT)
        tvl_printf(TVL_DBG_DETAIL, "node already present in topology\n");
    else
        print_Topology("topology after add: %s\n");
    if (added != NODE_REFUSED)
        report_Update({UPDATE_ADD_INTERNAL, parent, child, host, port}, upstream, TOPOLOGY_ADD_INTERNAL);
}

// Leaves the tree as it is: the record is queued and the event raised at the front-end, and
// elsewhere the call has no effect.
void NetworkTopology::update_removeNode(Rank parent, Rank child, bool upstream)
{
    report_Update({UPDATE_REMOVE_NODE, parent, child, UpdateNoHost, UnknownPort}, upstream,
                  TOPOLOGY_REMOVE_NODE);
}

// Handled like a removal: the tree is not changed here, and the host and port fields carry
// placeholders.
void NetworkTopology::update_changeParent(Rank parent, Rank child, bool upstream)
{
    report_Update({UPDATE_CHANGE_PARENT, parent, child, UpdateNoHost, UnknownPort}, upstream,
                  TOPOLOGY_CHANGE_PARENT);
}

int NetworkTopology::update_changePort(Rank child, Port port, bool upstream)
{
    print_Topology("topology is %s before update\n");
    {
        // The inner scope ends the hold before queue_Update() takes the same lock. A rank without
        // a node changes nothing in the tree, yet its record is still queued.
        Zeplo::MonitorLock hold(topology_lock);
        if (Node* node = find_NodeUnlocked(child))
            node->set_Port(port);
    }
    // Calls queue_Update() directly, so a port change raises no event. The record has no parent to
    // name, hence UnknownRank.
    queue_Update({UPDATE_PORT, UnknownRank, child, UpdateNoHost, port}, upstream);
    print_Topology("topology is %s after port update\n");
    return 0;
}

void NetworkTopology::update_TopologyStreamPeers(const std::vector<Rank>& backends)
{
    StreamPtr stream = topology_Stream();
    if (!stream)
        return;
    for (Rank rank : backends) {
        // The stream needs the child on the way to the back-end, not the back-end itself: if 5 and
        // 6 both lie below child 2, peer 2 is added for each. A back-end without an outlet is
        // logged and the others go on.
        PeerNodePtr outlet = get_OutletNode(rank);
        if (outlet)
            stream->add_Peer(outlet->get_Rank());
        else
            tvl_printf(TVL_DBG_FAIL, "No outlet for recently added backend %d\n", rank);
    }
}

bool NetworkTopology::send_TopologyUpdates()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Looked up before the queue is touched, so that without a stream the records stay queued for
    // a later call.
    StreamPtr stream = topology_Stream();
    if (!stream)
        return false;
    std::vector<UpdateRecord> records;
    {
        Zeplo::MonitorLock hold(topology_lock);
        // The swap empties the queue under the lock and lets the sending run without it. Records
        // queued in the meantime go out with the next call.
        records.swap(pending_updates);
    }
    // An empty queue also ends in false, so false alone does not mean that a send failed.
    bool sent = false;
    if (!records.empty()) {
        tvl_printf(TVL_DBG_DETAIL, "sending %d updates\n", static_cast<int>(records.size()));
        PacketPtr packet =
            new_UpdatePacket(TOPOLOGY_UPDATE_STREAM, PROT_TOPOLOGY_UPDATE, records);
        sent = packet && stream->send(packet) == 0;
        stream->flush();
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return sent;
}

}  // namespace TVL
