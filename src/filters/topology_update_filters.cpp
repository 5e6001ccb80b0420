/*
 * Turns a wave of update packets into one list of records, applies the list to the local topology
 * and packs the same list again for the next hop. Both directions go through apply_Wave; its
 * upstream flag is handed to the topology with each record and decides where forwarding ends. The
 * filters leave their state argument unused, so what lasts from one wave to the next is in the
 * topology that the view supplies.
 */
#include "filters/topology_update_filters.h"

#include "packets/utils.h"
#include "tavlo/packet.h"
#include "topology/networktopology.h"
#include "topology/topology_host.h"
#include "topology/topologylocalinfo.h"
#include "topology/update_packets.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

typedef std::vector<PacketPtr> Wave;

// The records of the wave's packets in input order; false when no packet
// held any.
bool read_Wave(const Wave& input, std::vector<UpdateRecord>& records)
{
    bool read = false;
    for (const PacketPtr& packet : input) {
        if (read_UpdatePacket(*packet, records))
            read = true;
        else
            tvl_printf(TVL_DBG_FAIL, "ERROR: unpack(%s) failure\n", packet->get_FormatString());
    }
    return read;
}

// Records are applied strictly in order, since a later one may concern a node that an earlier one
// added. The router and the topology stream's peers follow once, after the last record, so both
// updates start from a topology that has the whole wave in it.
void apply_Records(NetworkTopology& topology, const std::vector<UpdateRecord>& records, bool upstream)
{
    std::vector<Rank> backends;
    bool added = false;
    for (const UpdateRecord& r : records) {
        switch (r.kind) {
        case UPDATE_ADD_BACKEND:
            topology.update_addBackEnd(r.parent, r.child, r.host, r.port, upstream);
            backends.push_back(r.child);
            added = true;
            break;
        case UPDATE_REMOVE_NODE:
            topology.update_removeNode(r.parent, r.child, upstream);
            break;
        case UPDATE_CHANGE_PARENT:
            topology.update_changeParent(r.parent, r.child, upstream);
            break;
        case UPDATE_PORT:
            topology.update_changePort(r.child, r.port, upstream);
            break;
        case UPDATE_ADD_INTERNAL:
            topology.update_addInternalNode(r.parent, r.child, r.host, r.port, upstream);
            added = true;
            break;
        default:
            // Carried on, applied nowhere.
            break;
        }
    }
    if (added)
        topology.update_Router();
    if (!backends.empty())
        topology.update_TopologyStreamPeers(backends);
}

// The port stream is tested before the node's role, so its records leave even a front-end on the
// way up.
bool moves_On(const TopologyHost& network, uint16_t stream_id, bool upstream)
{
    if (stream_id == PORT_UPDATE_STREAM)
        return true;
    return upstream ? !network.is_LocalNodeFrontEnd() : !network.is_LocalNodeBackEnd();
}

void apply_Wave(const Wave& input, Wave& output, const TopologyLocalInfo& view, bool upstream)
{
    NetworkTopology* topology = view.get_Topology();
    TopologyHost* network = view.get_Network();
    if (input.empty() || topology == nullptr || network == nullptr)
        return;
    const Packet& first = *input[0];
    std::vector<UpdateRecord> records;
    bool read = read_Wave(input, records);
    // The node's own record joins after those of the wave, so it is applied here with them and
    // leaves in the same packet. It carries UnknownRank as parent and no host because a port
    // record is applied by its child and port alone.
    if (first.get_StreamId() == PORT_UPDATE_STREAM && network->is_LocalNodeInternal() &&
        view.get_NumChildren() > 0) {
        records.push_back(
            {UPDATE_PORT, UnknownRank, network->get_LocalRank(), UpdateNoHost, network->get_LocalPort()});
    }
    // Records can exist although no packet was readable: the node's own port record still travels
    // on then.
    if (!read && records.empty())
        return;
    apply_Records(*topology, records, upstream);
    if (!moves_On(*network, first.get_StreamId(), upstream))
        return;
    // The packet takes the full list, including kinds that apply_Records passed over, so nodes
    // further on still receive them. When packing fails, the local topology has already changed
    // and only the forwarding is dropped.
    PacketPtr packet = new_UpdatePacket(first.get_StreamId(), first.get_Tag(), records);
    if (packet)
        output.push_back(packet);
    else
        tvl_printf(TVL_DBG_FAIL, "ERROR: %zu update records do not fit one packet\n", records.size());
}

}  // namespace

void tfilter_TopoUpdate(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo& view)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    apply_Wave(input, output, view, true);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

void tfilter_TopoUpdateDown(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo& view)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    TopologyHost* network = view.get_Network();
    // Without a network the wave goes to apply_Wave, which returns before it adds any output.
    if (network != nullptr && network->is_LocalNodeFrontEnd())
        output = input;
    else
        apply_Wave(input, output, view, false);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

}  // namespace TVL
