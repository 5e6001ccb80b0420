// A back-end whose parent failed re-attaches to a new parent chosen from its
// topology copy.
#include <cstdlib>
#include <string>

#include "lw_debug.h"
#include "lw_network.h"
#include "lw_peernode.h"
#include "lw_topology.h"

int Network_recover_FromParentFailure(LwNetwork* net)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwPeerNode* failed = net->parent;
    LwBackEndNode* node = net->local_back_end_node;
    if (failed == nullptr || node == nullptr) {
        lw_printf(LW_DBG_FAIL, "no parent to recover from\n");
        return -1;
    }
    PeerNode_mark_Failed(failed);
    uint32_t failed_rank = failed->rank;
    net->parent = nullptr;
    lw_printf(LW_DBG_FUNC, "Recovering from parent[%u]'s failure\n", failed_rank);
    NetworkTopology_print(net->topology);

    // Ends the process when no candidate is left.
    LwTopologyNode* chosen = NetworkTopology_find_NewParent(net->topology, net->local_rank, 0, 1);
    if (chosen == nullptr) {
        lw_printf(LW_DBG_FAIL, "Can't find new parent! Exiting...\n");
        exit(-1);
    }
    // The topology node goes with the reset that the new connection makes.
    std::string host = TopologyNode_get_HostName(chosen);
    uint16_t port = TopologyNode_get_Port(chosen);
    uint32_t rank = TopologyNode_get_Rank(chosen);
    lw_printf(LW_DBG_FAIL, "RECOVERY: NEW PARENT: %s:%d:%u\n", host.c_str(), port, rank);
    LwPeerNode* candidate = Network_new_PeerNode(net, host.c_str(), port, rank, 1, 1);

    lw_printf(LW_DBG_FUNC, "Establish new data connection ...\n");
    lw_printf(LW_DBG_DETAIL, "local child node rank = %u\n", net->local_rank);
    if (ChildNode_init_newChildDataConnection(node, candidate, failed_rank) == -1) {
        lw_printf(LW_DBG_FAIL, "ChildNode_init_newChildDataConnection() failed\n");
        // No unconnected peer stays behind for the retried read or send.
        net->parent = nullptr;
        PeerNode_delete(candidate);
        PeerNode_delete(failed);
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "New event connection established.\n");

    lw_printf(LW_DBG_FUNC, "Updating local structures ..\n");
    Network_delete_PeerNode(net, failed_rank);
    Network_change_Parent(net, net->local_rank, rank);
    PeerNode_delete(failed);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}
