/*
 * Answers questions about the local node's place in the tree: its rank, the nodes around it and
 * its distance from the root and the leaves. Nothing is cached, so two calls can differ when the
 * tree changes between them. Without a local node the counts and distances are 0 and the rank is
 * -1. Queries that follow the node's own links hold the topology's lock through ViewLock.
 */
#include "topology/topologylocalinfo.h"

#include <vector>

namespace TVL {

typedef NetworkTopology::Node Node;

// Holds the topology's lock, when the view has a topology, while the local
// node is read.
class TopologyLocalInfo::ViewLock {
public:
    explicit ViewLock(const NetworkTopology* topo) : topology(topo)
    {
        // A view without a topology has no lock to take; its node is then read without one.
        if (topology)
            topology->topology_lock.Lock();
    }
    ~ViewLock()
    {
        if (topology)
            topology->topology_lock.Unlock();
    }
    ViewLock(const ViewLock&) = delete;
    ViewLock& operator=(const ViewLock&) = delete;

private:
    const NetworkTopology* topology;
};

TopologyLocalInfo::TopologyLocalInfo(NetworkTopology* topo, Node* node)
    : local_node(node), topology(topo)
{
}

int TopologyLocalInfo::get_Rank() const
{
    return local_node ? static_cast<int>(local_node->get_Rank()) : -1;
}

unsigned int TopologyLocalInfo::get_NumChildren() const
{
    if (local_node == nullptr)
        return 0;
    ViewLock hold(topology);
    return local_node->get_NumChildren();
}

unsigned int TopologyLocalInfo::get_NumSiblings() const
{
    if (local_node == nullptr)
        return 0;
    ViewLock hold(topology);
    const Node* parent = local_node->get_Parent();
    // The parent's count includes this node: 4 children mean 3 siblings.
    return parent ? parent->get_NumChildren() - 1 : 0;
}

unsigned int TopologyLocalInfo::get_NumDescendants() const
{
    // The topology does the collecting, so unlike the child count this needs one.
    if (local_node == nullptr || topology == nullptr)
        return 0;
    std::vector<Node*> descendants;
    topology->get_Descendants(local_node, descendants);
    return static_cast<unsigned int>(descendants.size());
}

unsigned int TopologyLocalInfo::get_NumLeafDescendants() const
{
    if (local_node == nullptr || topology == nullptr)
        return 0;
    std::vector<Node*> leaves;
    topology->get_LeafDescendants(local_node, leaves);
    return static_cast<unsigned int>(leaves.size());
}

unsigned int TopologyLocalInfo::get_RootDistance() const
{
    if (local_node == nullptr || topology == nullptr)
        return 0;
    ViewLock hold(topology);
    const Node* root = topology->get_Root();
    unsigned int distance = 0;
    // Climbs by parent links: a node two levels down passes distances 0 and 1 and returns 2 at the
    // root.
    for (const Node* node = local_node; node; node = node->get_Parent(), distance++) {
        if (node == root)
            return distance;
    }
    return 0;
}

unsigned int TopologyLocalInfo::get_MaxLeafDistance() const
{
    if (local_node == nullptr)
        return 0;
    ViewLock hold(topology);
    return local_node->compute_Height();
}

TopologyHost* TopologyLocalInfo::get_Network() const
{
    return topology ? topology->get_Network() : nullptr;
}

}  // namespace TVL
