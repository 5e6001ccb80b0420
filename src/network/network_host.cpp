/*
 * Holds the forwards that need more than one call: packets and filter parameters go to the side of
 * the node that handles them, and stream creation first turns ranks into a communicator. A null
 * side means the process lacks that role, and the call ends in -1.
 */
#include "network/network_host.h"

#include "network/node_sides.h"
#include "packets/utils.h"

namespace TVL {

// A process without the side a connection needs drops what it delivers.
static int dropped(std::vector<PacketPtr>& packets, const char* from)
{
    tvl_printf(TVL_DBG_FAIL, "no local node takes packets from the %s\n", from);
    // The caller gets its vector back empty, so the dropped packets are not handled again.
    packets.clear();
    return -1;
}

int NetworkHost::proc_PacketsFromParent(std::vector<PacketPtr>& packets)
{
    ChildSide* side = network.get_LocalChildNode();
    return side != nullptr ? side->proc_PacketsFromParent(packets) : dropped(packets, "parent");
}

int NetworkHost::proc_PacketsFromChildren(std::vector<PacketPtr>& packets)
{
    ParentSide* side = network.get_LocalParentNode();
    return side != nullptr ? side->proc_PacketsFromChildren(packets) : dropped(packets, "children");
}

// The communicator is needed only to name the back-ends.
StreamPtr NetworkHost::create_Stream(const std::set<Rank>& end_points, FilterId upstream, FilterId sync,
                                     FilterId downstream)
{
    // Owned here and destroyed on return; create_Stream is only lent the pointer.
    std::unique_ptr<Communicator> comm = network.make_Communicator(end_points);
    return network.create_Stream(comm.get(), upstream, sync, downstream);
}

int NetworkHost::proc_FilterParams(int kind, const PacketPtr& packet)
{
    ParentSide* side = network.get_LocalParentNode();
    if (side == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "local parent is NULL\n");
        return -1;
    }
    return side->proc_FilterParams(kind, packet);
}

}  // namespace TVL
