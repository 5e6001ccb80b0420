#ifndef TAVLO_TOPOLOGYLOCALINFO_H
#define TAVLO_TOPOLOGYLOCALINFO_H

#include "topology/networktopology.h"

namespace TVL {

// The tree as the local process sees it, handed to every filter call.
class TopologyLocalInfo {
public:
    TopologyLocalInfo(NetworkTopology* topology, NetworkTopology::Node* local_node);

    int get_Rank() const;
    unsigned int get_NumChildren() const;
    // 0 for the root.
    unsigned int get_NumSiblings() const;
    unsigned int get_NumDescendants() const;
    unsigned int get_NumLeafDescendants() const;
    // 0 for a node whose parent chain does not reach the root.
    unsigned int get_RootDistance() const;
    unsigned int get_MaxLeafDistance() const;
    NetworkTopology* get_Topology() const { return topology; }
    TopologyHost* get_Network() const;

private:
    class ViewLock;

    NetworkTopology::Node* local_node;
    NetworkTopology* topology;
};

}  // namespace TVL

#endif
