/*
 * Keeps a table from each reachable rank to the child connection that leads to it. An update
 * empties the table, walks the local node's children and gives each child's peer handle to the
 * child and its descendants; a lookup then only reads the table. Both hold the router's own lock,
 * so a lookup waits for a running update and does not see a half-filled table.
 */
#include "topology/router.h"

#include <vector>

#include "topology/networktopology.h"
#include "topology/topology_host.h"
#include "packets/utils.h"
#include "zeplo/monitor.h"

namespace TVL {

Router::Router(TopologyHost* net, NetworkTopology* topo) : network(net), topology(topo) {}

// The child and everything below it are reached through the child's peer.
void Router::add_Routes(Rank child, const PeerNodePtr& outlet)
{
    // If child 2 has descendants 5 and 6, ranks 2, 5 and 6 all get the handle of child 2.
    table[child] = outlet;
    tvl_printf(TVL_DBG_DETAIL, "Getting descendants of node[%d]\n", child);
    std::vector<NetworkTopology::Node*> descendants;
    topology->get_Descendants(topology->find_Node(child), descendants);
    for (NetworkTopology::Node* node : descendants) {
        tvl_printf(TVL_DBG_DETAIL, "Setting child[%d] as outlet for node[%d]\n", child,
                   node->get_Rank());
        table[node->get_Rank()] = outlet;
    }
}

int Router::update_Table()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Zeplo::MonitorLock hold(router_lock);
    table.clear();
    NetworkTopology::Node* local = network ? topology->find_Node(network->get_LocalRank()) : nullptr;
    tvl_printf(TVL_DBG_DETAIL, "local_node: %p\n", static_cast<void*>(local));
    if (local) {
        for (NetworkTopology::Node* child : local->get_Children()) {
            Rank rank = child->get_Rank();
            tvl_printf(TVL_DBG_DETAIL, "Looking up peer node[%d]\n", rank);
            PeerNodePtr outlet = network->get_PeerNode(rank);
            // A child without a peer is left out with its whole subtree, so lookups of those ranks
            // give the null handle.
            if (!outlet) {
                tvl_printf(TVL_DBG_DETAIL, "PeerNode[%d] doesn't exist\n", rank);
                continue;
            }
            add_Routes(rank, outlet);
        }
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 1;
}

PeerNodePtr Router::get_OutletNode(Rank rank) const
{
    Zeplo::MonitorLock hold(router_lock);
    auto it = table.find(rank);
    return it == table.end() ? PeerNodePtr() : it->second;
}

}  // namespace TVL
