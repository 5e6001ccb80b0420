/*
 * Runs the root end of the tree: a child's data packet goes through its stream's filters, the
 * results are queued on that stream for the application, and what the filters turn back goes down
 * again. Construction gives the network its identity and topology, and start() comes afterwards.
 */
#include "processtree/frontendnode.h"

#include <memory>
#include <vector>

#include "packets/utils.h"
#include "processtree/eventdetector.h"
#include "tavlo/network.h"
#include "topology/networktopology.h"
#include "transport/communicationnode.h"

namespace TVL {

FrontEndNode::FrontEndNode(Network& network_, const std::string& host, Rank rank_)
    : CommunicationNode(host, UnknownPort, rank_),
      ParentNode(network_, host, rank_, -1, UnknownPort)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // The parent side was built with socket -1 and has tried to bind a port by now, so port is the
    // bound one, not the UnknownPort passed in.
    network.set_LocalHostName(hostname);
    network.set_LocalPort(port);
    network.set_LocalRank(rank);
    network.set_FrontEnd(this);
    network.set_NetworkTopology(std::make_unique<NetworkTopology>(network.get_TopologyHost(),
                                                                  hostname, port, rank, false));
    network.set_FISNode(std::make_unique<CommunicationNode>(hostname, port, rank));
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

void FrontEndNode::start()
{
    if (!EventDetector::start(network))
        error(ERR_INTERNAL, rank, "start_EventDetectionThread failed\n");
}

int FrontEndNode::proc_DataFromChildren(const PacketPtr& packet)
{
    StreamPtr stream = network.find_Stream(packet->get_StreamId());
    if (!stream) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", packet->get_StreamId());
        return -1;
    }
    std::vector<PacketPtr> results, reversed;
    // The true marks the upward direction. Empty results are no failure: nothing is queued and 0
    // is returned.
    if (stream->push_Packet(packet, results, reversed, true) == -1)
        return -1;
    tvl_printf(TVL_DBG_FUNC, "push_packet => %u packets, %u reverse_packets\n",
               static_cast<unsigned>(results.size()), static_cast<unsigned>(reversed.size()));
    // Results are queued before anything is sent back, so the application gets them even when the
    // send below fails.
    for (const PacketPtr& result : results) {
        tvl_printf(TVL_DBG_FUNC, "Put packet in stream %d\n", result->get_StreamId());
        stream->add_IncomingPacket(result);
    }
    if (!reversed.empty() && network.send_PacketsToChildren(reversed) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketsToChildren() failed()\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

int FrontEndNode::proc_NewParentReport(const PacketPtr& packet)
{
    Rank child = 0, new_parent = 0;
    if (packet->unpack("%ud %ud", &child, &new_parent) == -1)
        return -1;
    // Moved here first, then told to the children; the root has no parent to pass it to.
    network.move_Node(child, new_parent);
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed()\n");
        return -1;
    }
    return 0;
}

}  // namespace TVL
