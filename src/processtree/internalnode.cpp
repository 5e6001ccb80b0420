/*
 * Joins a process into the middle of the tree and moves packets between its parent and its
 * children. start() sets the network's local identity, connects upward, starts event detection and
 * announces the node if needed. After that, data runs through the stream's filters in one of two
 * mirrored handlers, while requests for the subtree are handed to the parent side's code.
 */
#include "processtree/internalnode.h"

#include <memory>
#include <vector>

#include "packets/utils.h"
#include "processtree/eventdetector.h"
#include "topology/networktopology.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"
#include "wire/protocol.h"
#include "wire/update_records.h"

namespace TVL {

// The shared base is virtual and is built by this class, so the host, port and rank given here are
// the ones that count. With a listening socket of -1 the parent side then replaces the port by the
// one it binds.
InternalNode::InternalNode(Network& network_, const std::string& host, Rank rank_,
                           const std::string& parent_host, Port parent_port, Rank parent_rank,
                           int listening_sock, Port listening_port)
    : CommunicationNode(host, listening_port, rank_),
      ParentNode(network_, host, rank_, listening_sock, listening_port),
      ChildNode(network_, host, rank_, parent_host, parent_port, parent_rank)
{
}

void InternalNode::error(int code, Rank failed_rank, const char*, ...)
{
    // The text and its arguments are dropped here, so a caller that wants them in the log prints
    // them itself first, as start() does.
    ChildNode::error(code, failed_rank, "%s", "");
}

void InternalNode::start()
{
    PeerNodePtr parent = network.wait_ParentPeer();
    tvl_printf(TVL_DBG_FUNC, "Local[%u]: %s:%u, parent[%u]: %s:%u\n", rank, hostname.c_str(),
               port, parent->get_Rank(), parent->get_HostName().c_str(), parent->get_Port());
    network.set_LocalHostName(hostname);
    network.set_LocalPort(port);
    network.set_LocalRank(rank);
    network.set_Internal(this, this);
    // The topology object has to exist before the end of start(), which asks it, without a null
    // check, whether this node is already held.
    network.set_NetworkTopology(std::make_unique<NetworkTopology>(
        network.get_TopologyHost(), hostname, port, rank, false));

    if (init_newChildDataConnection(parent, UnknownRank) == -1) {
        tvl_printf(TVL_DBG_FAIL, "init_newChildDataConnection() failed\n");
        error(ERR_NETWORK_FAILURE, rank, "init_newChildDataConnection() failed\n");
        return;
    }
    if (!EventDetector::start(network)) {
        tvl_printf(TVL_DBG_FAIL, "start_EventDetectionThread() failed\n");
        // The qualified call goes round the override above and so still carries the text; the
        // second call takes the child side's path with the code alone.
        Error::error(ERR_INTERNAL, rank, "start_EventDetectionThread failed\n");
        error(ERR_INTERNAL, rank, "start_EventDetectionThread failed\n");
        return;
    }
    if (network.get_NetworkTopology()->in_Topology(hostname, port, rank))
        tvl_printf(TVL_DBG_DETAIL, "Internal node already in the topology\n");
    else
        announce_Self();
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

void InternalNode::announce_Self()
{
    // The three filters are the same ones the front-end gives its own update stream at start-up,
    // so a change there has to be made here too.
    StreamPtr updates = network.make_Stream(TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE,
                                            SYNC_TIME_OUT, FILTER_TOPO_UPDATE_DOWN);
    tvl_printf(TVL_DBG_DETAIL, "Internal node not in the topology\n");
    // An update is a set of parallel arrays, here with one element each. Node 5 under parent 2
    // sends its kind, {2}, {5}, its host and its port. The host is copied because the array needs
    // writable characters.
    int32_t kind = UPDATE_ADD_INTERNAL;
    uint32_t parent = network.wait_ParentPeer()->get_Rank();
    uint32_t child = rank;
    std::string host = hostname;
    char* hosts[1] = {&host[0]};
    uint16_t own_port = port;
    // A failed announcement is only logged: the node stays connected and start() records no error
    // for it.
    if (updates->send_internal(PROT_TOPOLOGY_UPDATE, UpdateRecordFormat, &kind, 1, &parent, 1,
                               &child, 1, hosts, 1, &own_port, 1) == -1)
        tvl_printf(TVL_DBG_FAIL, "the topology update announcing this node failed\n");
}

// Both directions are tried before a failure is reported.
int InternalNode::proc_Data(const PacketPtr& packet)
{
    StreamPtr stream = known_Stream(packet->get_StreamId());
    if (!stream)
        return -1;
    std::vector<PacketPtr> onward;
    std::vector<PacketPtr> back;
    // The false marks the downward direction, so onward is for the children and back for the
    // parent. Both may be empty, and then the packet is done with and 0 is returned.
    if (stream->push_Packet(packet, onward, back, false) == -1)
        return -1;
    int result = 0;
    if (!onward.empty() && network.send_PacketsToChildren(onward) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        result = -1;
    }
    if (!back.empty() && network.send_PacketsToParent(back) == -1) {
        tvl_printf(TVL_DBG_FAIL, "parent.send() failed()\n");
        result = -1;
    }
    return result;
}

int InternalNode::proc_DataFromChildren(const PacketPtr& packet)
{
    StreamPtr stream = known_Stream(packet->get_StreamId());
    if (!stream)
        return -1;
    std::vector<PacketPtr> onward;
    std::vector<PacketPtr> back;
    // Same steps as proc_Data() with the direction turned: onward now goes to the parent and back
    // to the children.
    if (stream->push_Packet(packet, onward, back, true) == -1)
        return -1;
    int result = 0;
    if (!onward.empty() && network.send_PacketsToParent(onward) == -1) {
        tvl_printf(TVL_DBG_FAIL, "parent.send() failed()\n");
        result = -1;
    }
    if (!back.empty() && network.send_PacketsToChildren(back) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketsToChildren() failed\n");
        result = -1;
    }
    return result;
}

// The report goes down even when a child refuses it.
int InternalNode::proc_FailureReportFromParent(const PacketPtr& packet)
{
    // Unlike the parent side's handler for reports from below, this one sends nothing upward,
    // since the report came from there.
    Rank failed = 0;
    if (packet->unpack("%ud", &failed) != 0)
        return -1;
    network.drop_FailedNode(failed, true);
    network.send_PacketToChildren(packet);
    return 0;
}

int InternalNode::proc_NewParentReport(const PacketPtr& packet)
{
    Rank child = 0, new_parent = 0;
    if (packet->unpack("%ud %ud", &child, &new_parent) != 0)
        return -1;
    network.move_Node(child, new_parent);
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed()\n");
        return -1;
    }
    // The inlet rank tells where the report came from. With parent 2, a report from child 7 goes
    // up as well, while one that came in from 2 goes only down.
    if (packet->get_InletRank() != network.wait_ParentPeer()->get_Rank() &&
        network.send_PacketToParent(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "parent.send() failed()\n");
        return -1;
    }
    return 0;
}

// Acknowledged upward first, then passed down and waited for; the parent
// connection's receiving thread, which runs this, then ends.
int InternalNode::proc_deleteSubTree(const PacketPtr& packet)
{
    ParentNode::proc_deleteSubTree(packet);
    return PeerHost::EndReceiving;
}

StreamPtr InternalNode::proc_newStream(const PacketPtr& packet)
{
    return ParentNode::proc_newStream(packet);
}

int InternalNode::proc_deleteStream(const PacketPtr& packet)
{
    return ParentNode::proc_deleteStream(packet);
}

int InternalNode::proc_newFilter(const PacketPtr& packet)
{
    return ParentNode::proc_newFilter(packet);
}

int InternalNode::proc_FilterParams(int kind, const PacketPtr& packet)
{
    return ParentNode::proc_FilterParams(kind, packet);
}

int InternalNode::pass_TopologyReport(const PacketPtr& packet)
{
    // This comes back only after the children have acknowledged or been given up on. The
    // acknowledgement to the parent is sent from inside the call.
    if (ParentNode::proc_TopologyReport(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return -1;
    }
    return 0;
}

}  // namespace TVL
