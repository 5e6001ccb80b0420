/*
 * Carries out a leaf process's part in the tree. start() joins it through the parent connection,
 * after which ChildNode::proc_PacketFromParent() picks a proc_ method here by the packet's tag.
 * Data runs through its stream, which splits the results into packets sent back to the parent and
 * packets queued for the application. Control requests act on the network, one stream or the
 * loaded filters, and report -1 on failure, which the dispatcher logs. start() stores this object
 * in the network, so it has to follow construction.
 */
#include "processtree/backendnode.h"

#include <cstdlib>
#include <memory>

#include "filters/filter.h"
#include "packets/utils.h"
#include "processtree/eventdetector.h"
#include "processtree/stream_request.h"
#include "topology/networktopology.h"
#include "topology/update_packets.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"
#include "wire/protocol.h"

namespace TVL {

// CommunicationNode is a virtual base, so it is initialised here and the matching initialiser in
// ChildNode's constructor is skipped for this class. Both give UnknownPort.
BackEndNode::BackEndNode(Network& network_, const std::string& host, Rank rank_,
                         const std::string& parent_host, Port parent_port, Rank parent_rank)
    : CommunicationNode(host, UnknownPort, rank_),
      ChildNode(network_, host, rank_, parent_host, parent_port, parent_rank)
{
}

void BackEndNode::start()
{
    network.set_LocalHostName(hostname);
    network.set_LocalRank(rank);
    network.set_BackEnd(this);
    // Must exist before the connection is made: take_Topology() fetches this object without a null
    // test and resets it to the parent's text.
    network.set_NetworkTopology(std::make_unique<NetworkTopology>(
        network.get_TopologyHost(), hostname, port, rank, true));

    // UnknownRank as the failed parent marks a first join, not a recovery.
    if (init_newChildDataConnection(network.wait_ParentPeer(), UnknownRank) == -1) {
        tvl_printf(TVL_DBG_FAIL, "init_newChildDataConnection() failed\n");
        error(ERR_NETWORK_FAILURE, rank, "init_newChildDataConnection() failed\n");
        return;
    }
    if (!EventDetector::start(network)) {
        tvl_printf(TVL_DBG_FAIL, "start_EventDetector() failed\n");
        error(ERR_INTERNAL, rank, "start_EventDetector failed\n");
        return;
    }
    // By now the local topology holds the parent's text, so this asks whether the parent already
    // knew this exact host, port and rank.
    if (network.get_NetworkTopology()->in_Topology(hostname, port, rank)) {
        tvl_printf(TVL_DBG_DETAIL, "Backend already in the topology\n");
    } else {
        announce_Self();
    }
    // Comes after the topology has been taken, because the call also updates the router from it
    // before reporting.
    if (send_SubTreeInitDoneReport() == -1)
        tvl_printf(TVL_DBG_FAIL, "send_SubTreeInitDoneReport() failed\n");
}

// The topology-update stream is made here before the front-end's request
// for it could arrive.
void BackEndNode::announce_Self()
{
    StreamPtr updates = network.make_Stream(TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_TOPO_UPDATE,
                                            SYNC_TIME_OUT, FILTER_TOPO_UPDATE_DOWN);
    tvl_printf(TVL_DBG_DETAIL, "Backend not already in the topology\n");
    std::vector<UpdateRecord> record = {
        {UPDATE_ADD_BACKEND, network.wait_ParentPeer()->get_Rank(), rank, hostname, port}};
    // With parent 3 and own rank 7, the one record reads add-backend, 3, 7, host, port. A failure
    // is logged and start() still goes on to its report.
    PacketPtr update = new_UpdatePacket(TOPOLOGY_UPDATE_STREAM, PROT_TOPOLOGY_UPDATE, record);
    if (!update || updates->send(update) == -1)
        tvl_printf(TVL_DBG_FAIL, "the topology update announcing this back-end failed\n");
}

// Nothing is queued once the network has shut down: its receivers have been
// told that nothing more comes.
int BackEndNode::proc_Data(const PacketPtr& packet)
{
    if (network.has_ShutDown()) {
        tvl_printf(TVL_DBG_FAIL, "data after shutdown dropped\n");
        return -1;
    }
    StreamPtr stream = known_Stream(packet->get_StreamId());
    if (!stream)
        return -1;
    std::vector<PacketPtr> onward;
    std::vector<PacketPtr> back;
    if (stream->push_Packet(packet, onward, back, false) == -1)
        return -1;
    // A failed send to the parent does not hold back the packets meant for the application: they
    // are queued all the same, and the -1 is returned afterwards.
    int result = 0;
    if (!back.empty() && network.send_PacketsToParent(back) == -1) {
        tvl_printf(TVL_DBG_FAIL, "parent.send() failed()\n");
        result = -1;
    }
    for (const PacketPtr& result_packet : onward)
        stream->add_IncomingPacket(result_packet);
    return result;
}

int BackEndNode::proc_deleteSubTree(const PacketPtr& packet)
{
    char terminate = 'f';
    if (packet->unpack("%c", &terminate) != 0)
        return -1;
    // The letter only decides which lines are logged; the shutdown below is the same for 't' and
    // 'f'.
    if (terminate == 't')
        tvl_printf(TVL_DBG_DETAIL, "Backend will exit\n");
    network.disable_FailReco();
    // Acknowledges the request and stops event detection; this thread ends
    // when the batch's handling returns.
    network.shutdown_LocalNode();
    if (terminate == 't')
        tvl_printf(TVL_DBG_FUNC, "DEPRECATED: not calling exit()\n");
    tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
    // Makes proc_PacketsFromParent() leave its loop, so packets behind this one in the batch are
    // not handled.
    return PeerHost::EndReceiving;
}

StreamPtr BackEndNode::proc_newStream(const PacketPtr& packet)
{
    return make_RequestedStream(network, packet);
}

// The kind is not in the packet: the dispatcher derives it from the tag. The packet is handed to
// the stream still packed.
int BackEndNode::proc_FilterParams(int kind, const PacketPtr& packet)
{
    StreamPtr stream = known_Stream(packet->get_StreamId());
    if (!stream)
        return -1;
    stream->set_FilterParams(static_cast<FilterKind>(kind), packet);
    return 0;
}

int BackEndNode::proc_deleteStream(const PacketPtr& packet)
{
    // The stream to delete is named in the payload, unlike in proc_Data() and proc_FilterParams(),
    // which go by the packet's own stream id.
    int32_t id = 0;
    if (packet->unpack("%d", &id) != 0)
        return -1;
    StreamPtr stream = known_Stream(static_cast<uint32_t>(id));
    if (!stream)
        return -1;
    stream->set_Deleted();
    return 0;
}

int BackEndNode::proc_newFilter(const PacketPtr& packet)
{
    uint16_t id = 0;
    char* path = nullptr;
    char* name = nullptr;
    if (packet->unpack("%uhd %s %s", &id, &path, &name) != 0)
        return -1;
    int result = Filter::load_FilterFunc(id, path, name);
    if (result == -1)
        tvl_printf(TVL_DBG_FAIL, "Filter::load_FilterFunc() failed.\n");
    // The unpacked strings belong to this method, so they are freed whether or not the filter
    // loaded, and not before the load has used them.
    free(path);
    free(name);
    return result;
}

int BackEndNode::proc_FailureReportFromParent(const PacketPtr& packet)
{
    Rank failed = 0;
    if (packet->unpack("%ud", &failed) != 0)
        return -1;
    network.drop_FailedNode(failed, true);
    return 0;
}

int BackEndNode::proc_NewParentReport(const PacketPtr& packet)
{
    // The payload gives the child first: 5 and 2 move node 5 under node 2.
    Rank child = 0, new_parent = 0;
    if (packet->unpack("%ud %ud", &child, &new_parent) != 0)
        return -1;
    network.move_Node(child, new_parent);
    return 0;
}

}  // namespace TVL
