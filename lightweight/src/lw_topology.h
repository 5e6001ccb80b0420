#ifndef TAVLO_LW_TOPOLOGY_H
#define TAVLO_LW_TOPOLOGY_H

#include <cstdint>

#include "lw_containers.h"
#include "lw_serialgraph.h"
#include "tavlo_lw.h"
#include "wire/update_records.h"

// The back-end's copy of the whole tree, built from its parent's serialized
// topology and kept current from the update records on stream 1.

// A node's ascendants as ranks, nearest first. Lists share their tails, so
// that a deep tree costs one entry per node, and hold ranks, so that a
// removed node leaves nothing dangling.
struct LwAscendants {
    uint32_t rank;
    LwAscendants* above;
    int32_t refs;
};

struct LwTopologyNode {
    // The node's own copy.
    char* hostname;
    uint16_t port;
    uint32_t rank;
    // Set just before the node is removed.
    int32_t failed;
    LwVector* children;
    // Each time the node was given a parent, the ranks of that parent and of
    // its ascendants then (LwAscendants*, latest last): earlier ones stay.
    LwVector* ascendants;
    LwTopologyNode* parent;
    // 1 for a leaf; a node that receives a child becomes 0.
    int32_t is_backend;
    // Valid after TopologyNode_get_SubTreeHeight ran from the root.
    uint32_t subtree_height;
    // The last values computed for the node as a candidate new parent.
    double adoption_score;
    double wrs_key;
    // Whether the node is in the topology's back-ends and parents lists, so
    // that a text of millions of entries is placed without searching them.
    int32_t in_backends;
    int32_t in_parents;
};

struct LwTopology {
    LwNetwork* network;
    LwTopologyNode* root;
    // The statistics of the last new-parent choice.
    uint32_t min_fanout;
    uint32_t max_fanout;
    uint32_t depth;
    // Rank to node: every node is here, once; the lists hold the same nodes.
    LwMap* nodes;
    LwVector* orphans;
    LwVector* backend_nodes;
    LwVector* parent_nodes;
    // The last serialization.
    LwSerialGraph* serial_graph;
};

// Trees are refused that would nest this deep: walks over a tree go that far.
const uint32_t LwMaxTreeDepth = 10000;

// The only node is the root built from the arguments (not in the back-ends
// list).
LwTopology* NetworkTopology_new(LwNetwork* net, const char* host, uint16_t port, uint32_t rank,
                                int is_backend);
// Releases every node and the record.
void NetworkTopology_delete(LwTopology* topology);

// A node without children, ascendants or parent. The first node of the
// process seeds the random generator with the time.
LwTopologyNode* TopologyNode_new(const char* host, uint16_t port, uint32_t rank, int is_backend);

LwTopologyNode* NetworkTopology_get_Node(LwTopology* topology, uint32_t rank);
// 1 when the rank's node exists with that host and either port is unknown
// or both are equal.
int NetworkTopology_is_Node(LwTopology* topology, const char* host, uint16_t port, uint32_t rank);

// Replaces the whole topology with the text's; the empty text empties it.
// 1, or 0 when the text is not acceptable (SerialGraph_is_Acceptable), and
// the topology stays as it was.
int NetworkTopology_reset(LwTopology* topology, const char* text);
// Adds the graph's tree under parent; a root rank already present keeps its
// node and loses its descendants. 1, or 0 when the graph is not acceptable
// or would nest the tree too deep or close a cycle (nothing changes then).
int NetworkTopology_add_SubGraph(LwTopology* topology, LwTopologyNode* parent,
                                 LwSerialGraph* graph, int update);
// Removes every descendant of the node.
void NetworkTopology_remove_SubGraph(LwTopology* topology, LwTopologyNode* node);
// Removes one node from every list; its children become orphans. 1, or 0
// when the rank is unknown.
int NetworkTopology_remove_Node(LwTopology* topology, uint32_t rank);
// Re-attaches a node. 1, or 0 when a rank is unknown, when the parent is
// the child or below it, or when the child's subtree would nest too deep.
int NetworkTopology_set_Parent(LwTopology* topology, uint32_t child_rank, uint32_t parent_rank,
                               int update);
// A new node in the map (and in the back-ends list when is_backend); null
// when the host cannot be serialized or the rank is present.
LwTopologyNode* NetworkTopology_add_Node(LwTopology* topology, const char* host, uint16_t port,
                                         uint32_t rank, int is_backend);
// When the rank is not present: a new node under parent_rank. 0; -1 when
// refused (the host cannot be serialized, or set_Parent refused: the node
// is not added then).
int NetworkTopology_add_BackEnd(LwTopology* topology, uint32_t parent_rank, uint32_t rank,
                                const char* host, uint16_t port);
int NetworkTopology_add_InternalNode(LwTopology* topology, uint32_t parent_rank, uint32_t rank,
                                     const char* host, uint16_t port);
// An unknown rank changes nothing. 0.
int NetworkTopology_update_Port(LwTopology* topology, uint32_t rank, uint16_t port);
// The subtree of the network's own process, malloc'd; its own leaf when the
// topology does not hold it.
char* NetworkTopology_get_LocalSubTreeString(LwTopology* topology);
// The tree at level 5.
void NetworkTopology_print(LwTopology* topology);
// The chosen new parent for the orphan (iteration 0, algorithm 1: weighted
// random selection). Without a candidate the network is shut down and the
// process ends with status -1.
LwTopologyNode* NetworkTopology_find_NewParent(LwTopology* topology, uint32_t orphan_rank,
                                               int iteration, int algorithm);

// One update record: 1 applied, 0 refused or of no kind this copy applies.
int NetworkTopology_apply_Update(LwTopology* topology, const TVL::UpdateRecord& record);
// The network's own leaf under parent_rank, when the topology lacks its
// rank. 1 when the leaf is there afterwards, else 0.
int NetworkTopology_add_LocalLeaf(LwTopology* topology, uint32_t parent_rank);

// Appends the child and clears the parent's back-end flag.
void TopologyNode_add_Child(LwTopologyNode* parent, LwTopologyNode* child);
void TopologyNode_remove_Child(LwTopologyNode* parent, LwTopologyNode* child);
// Whether the rank was the node's parent or one of its ascendants when the
// node was given a parent.
int TopologyNode_has_Ascendant(const LwTopologyNode* node, uint32_t rank);
// Sets the height of the node and of every node below it; returns the
// node's.
uint32_t TopologyNode_get_SubTreeHeight(LwTopologyNode* node);
const char* TopologyNode_get_HostName(const LwTopologyNode* node);
uint16_t TopologyNode_get_Port(const LwTopologyNode* node);
uint32_t TopologyNode_get_Rank(const LwTopologyNode* node);
int TopologyNode_is_BackEnd(const LwTopologyNode* node);
LwTopologyNode* TopologyNode_get_Parent(const LwTopologyNode* node);
void TopologyNode_set_Port(LwTopologyNode* node, uint16_t port);

#endif
