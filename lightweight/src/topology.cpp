/*
 * Keeps a tree of nodes in a map by rank, with lists of orphans, back-ends and parents pointing at
 * the same records. Trees arrive as text through NetworkTopology_reset and
 * NetworkTopology_add_SubGraph, which check the text before changing anything, or change step by
 * step through NetworkTopology_apply_Update. Single moves end in attach() and single removals in
 * remove_One(), which keep links and lists in step. These edits leave serial_graph alone; it is
 * rebuilt when a topology string is asked for. NetworkTopology_find_NewParent picks a parent for
 * an orphan but leaves the attaching to its caller.
 */
#include "lw_topology.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#include "lw_assert.h"
#include "lw_debug.h"
#include "lw_records.h"
#include "wire/adoption.h"
#include "wire/protocol.h"
#include "wire/random.h"
#include "wire/serial_text.h"
#include "wire/topology_names.h"

typedef LwTopologyNode Node;

namespace {

Node* node_At(const LwVector* list, int32_t i)
{
    return static_cast<Node*>(list->items[i]);
}

// The index is a position in the map, from 0 to Map_size - 1, and not a rank;
// NetworkTopology_get_Node looks up by rank.
Node* node_Of(const LwTopology* topology, int32_t key_index)
{
    return static_cast<Node*>(Map_get(topology->nodes, Map_key(topology->nodes, key_index)));
}

bool is_Listed(const LwVector* list, const Node* node)
{
    return Vector_find(list, node) != 0;
}

// Appends the node to a list it is not in yet, as its flag for that list
// tells.
void push_Once(LwVector* list, Node* node, int32_t Node::*listed)
{
    // Reading the flag replaces a search of the list, which would grow costly when a long text is
    // placed node by node.
    if (node->*listed)
        return;
    Vector_push(list, node);
    node->*listed = 1;
}

// Repeats until no entry is left, because remove_One frees the node next and a leftover entry
// would point at freed memory.
void remove_Every(LwVector* list, Node* node)
{
    while (is_Listed(list, node))
        Vector_remove(list, node);
}

bool is_HostOfTopology(const char* host)
{
    return host != nullptr && TVL::is_TopologyHostName(host, strlen(host));
}

// Chains of ascendants are shared between nodes, and each holder counts as one reference. A null
// chain, as a root has, passes through.
LwAscendants* share(LwAscendants* list)
{
    if (list != nullptr)
        list->refs++;
    return list;
}

void release(LwAscendants* list)
{
    // Each record holds a reference on the one above it, so freeing one record gives up one
    // reference further up. With ranks 5, 2, 0 and counts 1, 2, 1, the record of 5 is freed, the
    // count of 2 drops to 1 and the walk stops there.
    while (list != nullptr && --list->refs == 0) {
        LwAscendants* above = list->above;
        free(list);
        list = above;
    }
}

// The parent's rank in front of the parent's latest ascendants.
LwAscendants* ascendants_Below(const Node* parent)
{
    // One record is allocated per attachment and the rest is shared with the parent's newest
    // chain. The child therefore keeps the ranks as they were at this moment, even if the parent
    // moves later. The count starts at 1 for the list that will hold the record.
    LwAscendants* list = static_cast<LwAscendants*>(malloc(sizeof(LwAscendants)));
    lw_assert(list != NULL);
    LwAscendants* above = parent->ascendants->count > 0
                              ? static_cast<LwAscendants*>(Vector_back(parent->ascendants))
                              : nullptr;
    *list = LwAscendants{parent->rank, share(above), 1};
    return list;
}

// Frees the record alone. Links from the parent, the children, the map and the lists are not
// touched, so the callers have to clear them.
void delete_Node(Node* node)
{
    free(node->hostname);
    Vector_delete(node->children);
    for (int32_t i = 0; i < node->ascendants->count; i++)
        release(static_cast<LwAscendants*>(node->ascendants->items[i]));
    Vector_delete(node->ascendants);
    free(node);
}

// Parent steps up to the top of the node's tree.
uint32_t depth_Of(const Node* node)
{
    // The root has depth 0. The walk ends only because parent links form no cycle, which
    // NetworkTopology_set_Parent and fits_Under see to before a node is attached.
    uint32_t depth = 0;
    for (const Node* up = node->parent; up != nullptr; up = up->parent)
        depth++;
    return depth;
}

// Whether node is ancestor or the node itself.
bool is_AtOrBelow(const Node* node, const Node* ancestor)
{
    for (const Node* up = node; up != nullptr; up = up->parent)
        if (up == ancestor)
            return true;
    return false;
}

// Every node below the node, parents before their children.
std::vector<Node*> descendants_Of(Node* node)
{
    std::vector<Node*> found;
    // A list of pending nodes stands in for recursion, so a deep tree does not use up the call
    // stack.
    std::vector<Node*> pending(1, node);
    while (!pending.empty()) {
        Node* next = pending.back();
        pending.pop_back();
        if (next != node)
            found.push_back(next);
        // Pushed from last to first, so that the first child is popped first. A node with children
        // A and B, where A has child A1, yields A, A1, B.
        for (int32_t i = next->children->count - 1; i >= 0; i--)
            pending.push_back(node_At(next->children, i));
    }
    return found;
}

// Each node is deleted once, through the map; the lists point at the same records and are only
// cleared. serial_graph is left to the caller.
void empty_Topology(LwTopology* topology)
{
    for (int32_t i = 0; i < Map_size(topology->nodes); i++)
        delete_Node(node_Of(topology, i));
    Map_clear(topology->nodes);
    Vector_clear(topology->orphans);
    Vector_clear(topology->backend_nodes);
    Vector_clear(topology->parent_nodes);
    topology->root = nullptr;
}

// The one removal of a node: from the map and every list, its children
// orphaned, the record released.
void remove_One(LwTopology* topology, Node* node)
{
    // The node must already be out of its parent's child list, as that link is not cut here. A
    // null root stands for an empty tree in serialize and candidates_For.
    if (topology->root == node)
        topology->root = nullptr;
    // Map_remove returns the map to use from now on, so the result has to be stored.
    topology->nodes = Map_remove(topology->nodes, static_cast<int32_t>(node->rank));
    // No flag tells whether a node is an orphan, so this list is searched each time; the flags
    // below spare the other two searches.
    remove_Every(topology->orphans, node);
    if (node->in_backends)
        remove_Every(topology->backend_nodes, node);
    if (node->in_parents)
        remove_Every(topology->parent_nodes, node);
    for (int32_t i = 0; i < node->children->count; i++) {
        Node* child = node_At(node->children, i);
        // Only a child that still names this node as its parent becomes an orphan.
        if (child->parent == node) {
            child->parent = nullptr;
            Vector_push(topology->orphans, child);
        }
    }
    delete_Node(node);
}

// Moves child under parent; the caller has checked that this closes no
// cycle and nests nothing too deep.
void attach(LwTopology* topology, Node* child, Node* parent)
{
    // The old parent lets go first; otherwise the node would stand in two child lists and be
    // visited twice.
    if (child->parent != nullptr)
        TopologyNode_remove_Child(child->parent, child);
    child->parent = parent;
    TopologyNode_add_Child(parent, child);
    Vector_remove(topology->orphans, child);
    // Added to the earlier chains, not put in their place, so that TopologyNode_has_Ascendant
    // still knows the ranks a node used to be under.
    Vector_push(child->ascendants, ascendants_Below(parent));
}

Node* new_Node(LwTopology* topology, const TVL::SerialEntry& entry)
{
    std::string host(entry.host);
    Node* node = TopologyNode_new(host.c_str(), entry.port, entry.rank, entry.is_backend);
    // The rank must be new to the map; place_Entry looks it up before it comes here.
    Map_insert(topology->nodes, static_cast<int32_t>(entry.rank), node);
    return node;
}

// One entry of a text under the node it belongs to: a rank already present
// keeps its node and loses its descendants.
Node* place_Entry(LwTopology* topology, const TVL::SerialEntry& entry, Node* under)
{
    Node* node = NetworkTopology_get_Node(topology, entry.rank);
    if (node != nullptr) {
        lw_printf(LW_DBG_DETAIL, "node!=null, calling remove_SubGraph\n");
        // The node that stays also keeps its own host, port and back-end flag; those of the entry
        // are not copied.
        NetworkTopology_remove_SubGraph(topology, node);
    } else {
        lw_printf(LW_DBG_DETAIL, "node==NULL, about to allocate\n");
        node = new_Node(topology, entry);
    }
    if (node->is_backend && !node->in_backends) {
        lw_printf(LW_DBG_DETAIL, "Adding node[%u] as backend\n", node->rank);
        push_Once(topology->backend_nodes, node, &Node::in_backends);
    }
    push_Once(topology->parent_nodes, under, &Node::in_parents);
    lw_printf(LW_DBG_DETAIL, "Adding node[%u] as child of node[%u]\n", node->rank, under->rank);
    // The text was checked to fit: no cycle (the node has no descendants
    // left, and under is not among them), no depth too deep.
    attach(topology, node, under);
    return node;
}

// Places the entries the reader has left: one at depth d goes under
// openers[d - base_depth].
void place_Entries(LwTopology* topology, TVL::SerialEntryReader& reader, std::vector<Node*>& openers,
                   size_t base_depth)
{
    TVL::SerialEntry entry;
    while (reader.read_Next(entry)) {
        // Serves as an index without a check, so the text must have passed
        // SerialGraph_is_Acceptable. With base_depth 0, an internal A at depth 0 goes under
        // openers[0] and becomes openers[1]; B and C at depth 1 then both go under A.
        size_t level = entry.depth - base_depth;
        Node* node = place_Entry(topology, entry, openers[level]);
        if (!entry.is_backend) {
            // Drops the nodes of subtrees that are finished, so that the new node becomes the
            // opener for the next level down. A back-end opens nothing and leaves the list as it
            // is.
            openers.resize(level + 1);
            openers.push_back(node);
        }
    }
}

// Whether an acceptable text may go under parent: none of its ranks is the
// parent or above it, and the tree stays less than LwMaxTreeDepth deep.
bool fits_Under(const Node* parent, const std::string& text)
{
    TVL::SerialEntryReader reader(text);
    TVL::SerialEntry entry;
    // Gathered in one pass, so that each ancestor below needs one lookup and not another reading
    // of the text.
    std::unordered_set<uint32_t> ranks;
    size_t deepest = 0;
    while (reader.read_Next(entry)) {
        ranks.insert(entry.rank);
        deepest = entry.depth > deepest ? entry.depth : deepest;
    }
    // An entry with the rank of the parent or an ancestor would make place_Entry remove everything
    // below that node, the parent's branch included, while entries are still being placed.
    for (const Node* up = parent; up != nullptr; up = up->parent)
        if (ranks.count(up->rank) != 0)
            return false;
    // The top entry lands one below the parent. With the parent at depth 2 and a deepest entry at
    // 3, the lowest node would be at depth 2 + 1 + 3 = 6, which has to be below the limit.
    return depth_Of(parent) + 1 + deepest < LwMaxTreeDepth;
}

// Height of every node below node, set on each; iterative, parents after
// their children.
uint32_t set_Heights(Node* node)
{
    std::vector<Node*> order = descendants_Of(node);
    order.insert(order.begin(), node);
    // The list has parents first, so reading it backwards finds the children's heights ready. A
    // leaf gets 0; a node whose children have heights 0 and 2 gets 3. The stored heights do not
    // follow later changes of the tree, so they are set again before use.
    for (size_t i = order.size(); i-- > 0;) {
        Node* next = order[i];
        uint32_t height = 0;
        for (int32_t c = 0; c < next->children->count; c++) {
            uint32_t below = node_At(next->children, c)->subtree_height + 1;
            height = below > height ? below : height;
        }
        next->subtree_height = height;
    }
    return node->subtree_height;
}

// Walks from the root, so orphans and other unattached nodes do not appear in the text. Without a
// root the graph stays empty.
void serialize(LwTopology* topology)
{
    SerialGraph_delete(topology->serial_graph);
    topology->serial_graph = SerialGraph_new(nullptr);
    if (topology->root == nullptr)
        return;
    // Each node with the next of its children to write.
    std::vector<std::pair<Node*, int32_t>> open;
    Node* next = topology->root;
    for (;;) {
        if (next != nullptr) {
            // A back-end is written as a leaf without looking at its children, which works because
            // TopologyNode_add_Child clears the flag. An internal node is opened and closed even
            // if it has no children.
            if (next->is_backend) {
                SerialGraph_add_Leaf(topology->serial_graph, next->hostname, next->port, next->rank);
            } else {
                SerialGraph_add_SubTreeRoot(topology->serial_graph, next->hostname, next->port, next->rank);
                open.emplace_back(next, 0);
            }
        }
        if (open.empty())
            return;
        std::pair<Node*, int32_t>& top = open.back();
        if (top.second < top.first->children->count) {
            // The position is advanced inside the stack entry, so the walk resumes with the next
            // sibling after this child's subtree is closed.
            next = node_At(top.first->children, top.second++);
        } else {
            SerialGraph_end_SubTree(topology->serial_graph);
            open.pop_back();
            // Null means that nothing is to be written on the next round, only that the enclosing
            // node goes on.
            next = nullptr;
        }
    }
}

// The copy comes from strdup, so whoever receives it has to free it.
char* copy_Text(const char* text)
{
    char* copy = strdup(text);
    lw_assert(copy != NULL);
    return copy;
}

// Returns -1 only for a refused host or depth. A rank already present gives 0 and stays where it
// is, and an unknown parent gives 0 with the new node left unattached.
int add_Leaf(LwTopology* topology, uint32_t parent_rank, uint32_t rank, const char* host, uint16_t port,
             int is_backend)
{
    lw_printf(LW_DBG_DETAIL, "topology is before add %s\n", SerialGraph_get_ByteArray(topology->serial_graph));
    if (NetworkTopology_get_Node(topology, rank) != nullptr) {
        lw_printf(LW_DBG_DETAIL, "node already present, topology after add %s\n",
                  SerialGraph_get_ByteArray(topology->serial_graph));
        return 0;
    }
    Node* parent = NetworkTopology_get_Node(topology, parent_rank);
    // Depth is tested before the node is created, so that set_Parent does not refuse it afterwards
    // and leave it unattached.
    if (!is_HostOfTopology(host) || (parent != nullptr && depth_Of(parent) + 1 >= LwMaxTreeDepth)) {
        lw_printf(LW_DBG_FAIL, "node[%u] refused under node[%u]\n", rank, parent_rank);
        return -1;
    }
    NetworkTopology_add_Node(topology, host, port, rank, is_backend);
    lw_printf(LW_DBG_DETAIL, "Adding node[%u] as child of node[%u]\n", rank, parent_rank);
    if (NetworkTopology_set_Parent(topology, rank, parent_rank, 0) == 0)
        lw_printf(LW_DBG_FAIL, "Set parent for %s failed\n", host);
    lw_printf(LW_DBG_DETAIL, "topology is after add %s\n", SerialGraph_get_ByteArray(topology->serial_graph));
    return 0;
}

}  // namespace

LwTopologyNode* TopologyNode_new(const char* host, uint16_t port, uint32_t rank, int is_backend)
{
    // Seeds once per process. Since every topology starts with a node made here, this comes before
    // the random draws in score().
    static bool seeded = false;
    if (!seeded) {
        TVL::seed_Random(static_cast<unsigned int>(time(nullptr)));
        seeded = true;
    }
    // Zeroed memory gives a node with no parent, not failed, and marked as being in neither list.
    Node* node = static_cast<Node*>(calloc(1, sizeof(Node)));
    lw_assert(node != NULL);
    node->hostname = copy_Text(host);
    node->port = port;
    node->rank = rank;
    // A parent's text may hold millions of nodes: their lists start small.
    node->children = Vector_new_Capacity(4);
    node->ascendants = Vector_new_Capacity(2);
    node->is_backend = is_backend;
    return node;
}

LwTopology* NetworkTopology_new(LwNetwork* net, const char* host, uint16_t port, uint32_t rank, int is_backend)
{
    LwTopology* topology = static_cast<LwTopology*>(calloc(1, sizeof(LwTopology)));
    lw_assert(topology != NULL);
    topology->network = net;
    topology->nodes = Map_new();
    topology->orphans = Vector_new();
    topology->backend_nodes = Vector_new();
    topology->parent_nodes = Vector_new();
    topology->serial_graph = SerialGraph_new(nullptr);
    topology->root = TopologyNode_new(host, port, rank, is_backend);
    lw_printf(LW_DBG_DETAIL, "About to insert node into net_top->nodes, with rank=%u\n", rank);
    // The topology starts with its root alone, which the map then owns like other nodes.
    // serial_graph is still empty at this point.
    Map_insert(topology->nodes, static_cast<int32_t>(rank), topology->root);
    return topology;
}

void NetworkTopology_delete(LwTopology* topology)
{
    if (topology == nullptr)
        return;
    empty_Topology(topology);
    Map_delete(topology->nodes);
    Vector_delete(topology->orphans);
    Vector_delete(topology->backend_nodes);
    Vector_delete(topology->parent_nodes);
    SerialGraph_delete(topology->serial_graph);
    free(topology);
}

// Ranks are stored under their int32_t cast, so inserting, removing and looking up must cast
// alike: rank 4294967295 has the key -1. An unknown rank gives null, which the callers test for.
LwTopologyNode* NetworkTopology_get_Node(LwTopology* topology, uint32_t rank)
{
    return static_cast<Node*>(Map_get(topology->nodes, static_cast<int32_t>(rank)));
}

unsigned int NetworkTopology_get_NumNodes(LwTopology* topology)
{
    return static_cast<unsigned int>(Map_size(topology->nodes));
}

int NetworkTopology_is_Node(LwTopology* topology, const char* host, uint16_t port, uint32_t rank)
{
    Node* node = NetworkTopology_get_Node(topology, rank);
    // An unknown port on either side matches any port. With host and rank equal, a stored 4000
    // does not match 5000, but a stored LW_UNKNOWN_PORT does.
    return node != nullptr && strcmp(node->hostname, host) == 0 &&
           (port == LW_UNKNOWN_PORT || node->port == LW_UNKNOWN_PORT || node->port == port);
}

int NetworkTopology_reset(LwTopology* topology, const char* text)
{
    lw_printf(LW_DBG_DETAIL, "Reseting topology to \"%s\"\n", text);
    size_t length = strlen(text);
    // Tested before anything is freed, so a refused text leaves the old tree in place. An empty
    // text is allowed and leaves a topology with no nodes and no root.
    if (length > 0 && !SerialGraph_is_Acceptable(text, length)) {
        lw_printf(LW_DBG_FAIL, "topology text refused\n");
        return 0;
    }
    empty_Topology(topology);
    SerialGraph_delete(topology->serial_graph);
    topology->serial_graph = SerialGraph_new(text);
    if (length == 0)
        return 1;
    const std::string& kept = topology->serial_graph->byte_array;
    TVL::SerialEntryReader reader(kept);
    TVL::SerialEntry entry;
    // The first entry is the root. The result needs no test, since a text that is not empty and
    // passed the check has one.
    reader.read_Next(entry);
    topology->root = new_Node(topology, entry);
    lw_printf(LW_DBG_DETAIL, "Root: %s:%u:%u\n", topology->root->hostname, topology->root->rank, topology->root->port);
    std::vector<Node*> openers(1, topology->root);
    // The base depth is 1 because the root, at depth 0, is already placed: its children at depth 1
    // map to openers[0].
    place_Entries(topology, reader, openers, 1);
    return 1;
}

int NetworkTopology_add_SubGraph(LwTopology* topology, LwTopologyNode* parent, LwSerialGraph* graph, int)
{
    const std::string& text = graph->byte_array;
    lw_printf(LW_DBG_DETAIL, "Node[%u] adding subgraph \"%s\"\n", parent->rank, text.c_str());
    // The order matters: fits_Under reads entries and relies on a text that passed the first test.
    // A refusal leaves the tree unchanged.
    if (!SerialGraph_is_Acceptable(text.data(), text.size()) || !fits_Under(parent, text)) {
        lw_printf(LW_DBG_FAIL, "subgraph refused under node[%u]\n", parent->rank);
        return 0;
    }
    TVL::SerialEntryReader reader(text);
    std::vector<Node*> openers(1, parent);
    // With base depth 0 the top entry of the text itself goes under parent.
    place_Entries(topology, reader, openers, 0);
    return 1;
}

// Removes what is below the node and keeps the node, still attached to its own parent.
void NetworkTopology_remove_SubGraph(LwTopology* topology, LwTopologyNode* node)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    std::vector<Node*> below = descendants_Of(node);
    // Children go before their parents, so that no removal orphans anyone.
    for (size_t i = below.size(); i-- > 0;) {
        // The children were freed in earlier rounds, so the list holds dead pointers that
        // remove_One would otherwise follow.
        Vector_clear(below[i]->children);
        remove_One(topology, below[i]);
    }
    Vector_clear(node->children);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
}

// Only this node goes. Its children stay in the map as orphans with their own subtrees, until they
// get a new parent or are removed.
int NetworkTopology_remove_Node(LwTopology* topology, uint32_t rank)
{
    Node* node = NetworkTopology_get_Node(topology, rank);
    if (node == nullptr)
        return 0;
    node->failed = 1;
    // Has to happen while the record still exists, or the parent would keep a pointer to freed
    // memory.
    if (node->parent != nullptr)
        TopologyNode_remove_Child(node->parent, node);
    remove_One(topology, node);
    return 1;
}

int NetworkTopology_set_Parent(LwTopology* topology, uint32_t child_rank, uint32_t parent_rank, int)
{
    Node* child = NetworkTopology_get_Node(topology, child_rank);
    Node* parent = NetworkTopology_get_Node(topology, parent_rank);
    if (child == nullptr || parent == nullptr)
        return 0;
    // The first test refuses a parent that is the child itself or below it, which would close a
    // cycle. The second counts the child's whole subtree: a parent at depth 2 and a child of
    // height 3 would reach depth 2 + 1 + 3 = 6.
    if (is_AtOrBelow(parent, child) || depth_Of(parent) + 1 + set_Heights(child) >= LwMaxTreeDepth) {
        lw_printf(LW_DBG_FAIL, "node[%u] refused under node[%u]\n", child_rank, parent_rank);
        return 0;
    }
    attach(topology, child, parent);
    return 1;
}

// Returns null for a refused host or a rank in use. The new node has no parent and is not listed
// as an orphan; attaching it is up to the caller.
LwTopologyNode* NetworkTopology_add_Node(LwTopology* topology, const char* host, uint16_t port, uint32_t rank,
                                         int is_backend)
{
    if (!is_HostOfTopology(host) || NetworkTopology_get_Node(topology, rank) != nullptr)
        return nullptr;
    lw_printf(LW_DBG_DETAIL, "Creating back node[%u] %s:%d\n", rank, host, port);
    Node* node = TopologyNode_new(host, port, rank, is_backend);
    Map_insert(topology->nodes, static_cast<int32_t>(rank), node);
    if (is_backend) {
        lw_printf(LW_DBG_DETAIL, "Adding node[%u] as backend\n", rank);
        push_Once(topology->backend_nodes, node, &Node::in_backends);
    }
    return node;
}

int NetworkTopology_add_BackEnd(LwTopology* topology, uint32_t parent_rank, uint32_t rank, const char* host,
                                uint16_t port)
{
    return add_Leaf(topology, parent_rank, rank, host, port, 1);
}

int NetworkTopology_add_InternalNode(LwTopology* topology, uint32_t parent_rank, uint32_t rank, const char* host,
                                     uint16_t port)
{
    return add_Leaf(topology, parent_rank, rank, host, port, 0);
}

// The result is 0 even for an unknown rank, so a caller that needs to know must look the node up,
// as NetworkTopology_apply_Update does.
int NetworkTopology_update_Port(LwTopology* topology, uint32_t rank, uint16_t port)
{
    lw_printf(LW_DBG_DETAIL, "topology is before update port %s\n", SerialGraph_get_ByteArray(topology->serial_graph));
    Node* node = NetworkTopology_get_Node(topology, rank);
    if (node != nullptr)
        node->port = port;
    lw_printf(LW_DBG_DETAIL, "topology is after port update %s\n", SerialGraph_get_ByteArray(topology->serial_graph));
    return 0;
}

// The text is rebuilt first because edits of the tree do not reach serial_graph. The caller frees
// the returned copy.
char* NetworkTopology_get_TopologyString(LwTopology* topology)
{
    serialize(topology);
    return copy_Text(SerialGraph_get_ByteArray(topology->serial_graph));
}

char* NetworkTopology_get_LocalSubTreeString(LwTopology* topology)
{
    const LwNetwork* net = topology->network;
    serialize(topology);
    LwSerialGraph* subtree = SerialGraph_get_SubTree(topology->serial_graph, net->local_hostname, net->local_port,
                                                     net->local_rank);
    // If the text has no subtree for the local process, it is described as a single leaf, so the
    // caller gets a text about this process either way.
    if (subtree == nullptr) {
        subtree = SerialGraph_new(nullptr);
        SerialGraph_add_Leaf(subtree, net->local_hostname, net->local_port, net->local_rank);
    }
    char* text = copy_Text(SerialGraph_get_ByteArray(subtree));
    SerialGraph_delete(subtree);
    lw_printf(LW_DBG_DETAIL, "returning '%s'\n", text);
    return text;
}

void NetworkTopology_print(LwTopology* topology)
{
    // Leaves early, so that the walk over all nodes is not made for output that would not appear.
    if (LwOutputLevel < LW_DBG_DETAIL)
        return;
    lw_printf_more(LW_DBG_DETAIL, "\n***NetworkTopology***\n");
    for (int32_t i = 0; i < Map_size(topology->nodes); i++) {
        Node* node = node_Of(topology, i);
        // A node without children appears only in its parent's lines; the root is printed even
        // when alone.
        if (node != topology->root && node->children->count == 0)
            continue;
        lw_printf_more(LW_DBG_DETAIL, "%s:%u =>\n", node->hostname, node->rank);
        for (int32_t c = 0; c < node->children->count; c++) {
            Node* child = node_At(node->children, c);
            lw_printf_more(LW_DBG_DETAIL, "\t%s:%u\n", child->hostname, child->rank);
        }
        lw_printf_more(LW_DBG_DETAIL, "\n");
    }
}

namespace {

uint32_t depth_Increase(const Node* candidate, const Node* orphan)
{
    uint32_t increase = 0;
    // Compared before subtracting, since the unsigned difference would wrap. An orphan of height 2
    // under a candidate of height 1 adds 2 + 1 - 1 = 2 levels; under one of height 3 it adds none.
    // Both heights are used as last set by set_Heights.
    if (candidate->subtree_height < orphan->subtree_height + 1)
        increase = orphan->subtree_height + 1 - candidate->subtree_height;
    lw_printf(LW_DBG_DETAIL,
              "\n\tOrphan[%s:%u] sub tree height: %u\n\tNode:[%s:%u] sub tree height: %u.\n\tDepth Increase: %u\n",
              orphan->hostname, orphan->rank, orphan->subtree_height, candidate->hostname, candidate->rank,
              candidate->subtree_height, increase);
    return increase;
}

// Steps from the candidate up to the first of the orphan's ascendants, plus
// steps from the orphan up to that node; UINT32_MAX without one.
uint32_t proximity(const Node* candidate, const Node* orphan)
{
    lw_printf(LW_DBG_DETAIL, "Computing proximity: [%s:%u] <-> [%s:%u] ...\n", candidate->hostname,
              candidate->rank, orphan->hostname, orphan->rank);
    uint32_t up_from_candidate = 0;
    const Node* common = candidate;
    // Matches the recorded ascendants, which include former ones. The loop further down follows
    // current parents, so a shared node that the orphan is no longer under ends in UINT32_MAX. For
    // a candidate and an orphan that are both children of node 2, each side takes one step and the
    // result is 2.
    for (; common != nullptr && !TopologyNode_has_Ascendant(orphan, common->rank); common = common->parent)
        up_from_candidate++;
    uint32_t up_from_orphan = 0;
    const Node* step = orphan;
    while (common != nullptr && step != nullptr && step != common) {
        step = step->parent;
        up_from_orphan++;
    }
    if (common == nullptr || step == nullptr) {
        lw_printf(LW_DBG_DETAIL, "no common ascendant found\n");
        return UINT32_MAX;
    }
    lw_printf(LW_DBG_DETAIL, "\t[%s:%u]<->[%s:%u]: %u\n\t[%s:%u]<->[%s:%u]: %u\n", candidate->hostname,
              candidate->rank, common->hostname, common->rank, up_from_candidate, orphan->hostname, orphan->rank,
              common->hostname, common->rank, up_from_orphan);
    return up_from_candidate + up_from_orphan;
}

// Every node that may adopt the orphan, in tree order: no back-end, and
// nothing at or below the orphan's parent.
std::vector<Node*> candidates_For(LwTopology* topology, const Node* orphan)
{
    std::vector<Node*> found;
    std::vector<Node*> pending;
    if (topology->root != nullptr)
        pending.push_back(topology->root);
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        // A refused node's children are not pushed, which rules out its whole subtree with it. The
        // orphan's own descendants are left out this way, so the choice cannot close a cycle. An
        // orphan without a parent excludes no branch but its own.
        bool adopts = node != orphan->parent && !node->is_backend && node != orphan;
        lw_printf(LW_DBG_DETAIL, "Can Node[%u]:%s:%d (%s) adopt Orphan[%u]:%s:%d ... %s\n", node->rank,
                  node->hostname, node->port, node->is_backend ? "be" : "int", orphan->rank, orphan->hostname,
                  orphan->port, adopts ? "yes!" : "no!");
        if (!adopts)
            continue;
        found.push_back(node);
        for (int32_t i = node->children->count - 1; i >= 0; i--)
            pending.push_back(node_At(node->children, i));
    }
    return found;
}

void compute_Statistics(LwTopology* topology)
{
    // Needs a root; find_NewParent calls this only once it has candidates, and those are found
    // from the root. It also refreshes the heights that depth_Increase reads.
    topology->depth = set_Heights(topology->root);
    // Starting at the largest value lets the first fanout replace it; with no parent listed it
    // stays UINT32_MAX. A listed parent that has lost its children counts with fanout 0.
    topology->min_fanout = UINT32_MAX;
    topology->max_fanout = 0;
    for (int32_t i = 0; i < topology->parent_nodes->count; i++) {
        uint32_t fanout = static_cast<uint32_t>(node_At(topology->parent_nodes, i)->children->count);
        topology->min_fanout = fanout < topology->min_fanout ? fanout : topology->min_fanout;
        topology->max_fanout = fanout > topology->max_fanout ? fanout : topology->max_fanout;
    }
    lw_printf(LW_DBG_DETAIL, "min_fanout=%u, max_fanout=%u, depth=%u\n", topology->min_fanout, topology->max_fanout,
              topology->depth);
}

void score(LwTopology* topology, Node* candidate, const Node* orphan)
{
    lw_printf(LW_DBG_DETAIL, "Computing [%s:%u]'s score for adopting [%s:%u] ... \n", candidate->hostname,
              candidate->rank, orphan->hostname, orphan->rank);
    uint32_t increase = depth_Increase(candidate, orphan);
    TVL::AdoptionFigures figures = {topology->min_fanout, topology->max_fanout, topology->depth,
                                    static_cast<uint32_t>(candidate->children->count), increase,
                                    proximity(candidate, orphan)};
    candidate->adoption_score = TVL::adoption_Score(figures);
    // A new random number is drawn for each candidate, so the same tree can lead to different
    // choices and orphans need not all gather at one node. compute_Statistics must have run first.
    candidate->wrs_key = TVL::adoption_Key(candidate->adoption_score, TVL::draw_Random());
}

[[noreturn]] void end_WithoutParent(LwTopology* topology)
{
    lw_printf(LW_DBG_DETAIL, "No adopters left :(\n");
    // The empty text takes the branch of reset that frees all nodes and leaves no root.
    NetworkTopology_reset(topology, "");
    if (topology->network != nullptr)
        topology->network->is_shutting_down = 1;
    // _exit does not flush the standard streams, so pending log output would be lost without this.
    fflush(nullptr);
    _exit(-1);
}

}  // namespace

// Returns a node that still belongs to the topology, or null for an iteration other than 0 or an
// unknown orphan. The tree's links are not changed.
LwTopologyNode* NetworkTopology_find_NewParent(LwTopology* topology, uint32_t orphan_rank, int iteration,
                                               int algorithm)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_DETAIL, "called with ichild_rank=%u\n", orphan_rank);
    if (iteration != 0)
        return nullptr;
    Node* orphan = NetworkTopology_get_Node(topology, orphan_rank);
    if (orphan == nullptr) {
        lw_printf(LW_DBG_FAIL, "orphan[%u] is not in the topology\n", orphan_rank);
        return nullptr;
    }
    std::vector<Node*> candidates = candidates_For(topology, orphan);
    // Does not return, so from here on there is at least one candidate and chosen cannot stay
    // null.
    if (candidates.empty())
        end_WithoutParent(topology);
    // The negated string is false, so the assertion holds for algorithm 1 alone.
    lw_assert(algorithm == 1 || !"STUB");
    compute_Statistics(topology);
    Node* chosen = nullptr;
    for (Node* candidate : candidates) {
        score(topology, candidate, orphan);
        lw_printf(LW_DBG_DETAIL, "adopter[%u] is [%s:%d], adoption_wrs_key=%f\n", candidate->rank,
                  candidate->hostname, candidate->port, candidate->wrs_key);
        // One pass keeps the best candidate so far, which spares sorting them.
        if (chosen == nullptr ||
            TVL::adoption_ComesBefore(candidate->wrs_key, candidate->rank, chosen->wrs_key, chosen->rank))
            chosen = candidate;
    }
    lw_printf(LW_DBG_DETAIL, "Returning: node[%u]:%s:%d\n", chosen->rank, chosen->hostname, chosen->port);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return chosen;
}

// Turns the different results of the calls into 1 for done and 0 for not done. The adding calls
// return 0 on success and are compared with 0, while removal and set_Parent already return 1.
// Adding a rank that is present counts as done, and an unknown kind gives 0.
int NetworkTopology_apply_Update(LwTopology* topology, const TVL::UpdateRecord& record)
{
    const char* host = record.host.c_str();
    switch (record.kind) {
    case TVL::UPDATE_ADD_BACKEND:
        return NetworkTopology_add_BackEnd(topology, record.parent, record.child, host, record.port) == 0;
    case TVL::UPDATE_REMOVE_NODE:
        return NetworkTopology_remove_Node(topology, record.child);
    case TVL::UPDATE_CHANGE_PARENT:
        return NetworkTopology_set_Parent(topology, record.child, record.parent, 0);
    case TVL::UPDATE_PORT:
        NetworkTopology_update_Port(topology, record.child, record.port);
        return NetworkTopology_get_Node(topology, record.child) != nullptr;
    case TVL::UPDATE_ADD_INTERNAL:
        return NetworkTopology_add_InternalNode(topology, record.parent, record.child, host, record.port) == 0;
    }
    return 0;
}

int NetworkTopology_add_LocalLeaf(LwTopology* topology, uint32_t parent_rank)
{
    const LwNetwork* net = topology->network;
    NetworkTopology_add_BackEnd(topology, parent_rank, net->local_rank, net->local_hostname, net->local_port);
    Node* own = NetworkTopology_get_Node(topology, net->local_rank);
    // Judged from the tree and not from the call's result, which is also 0 when the local rank was
    // already there under another parent.
    return own != nullptr && own->parent != nullptr && own->parent->rank == parent_rank;
}

void TopologyNode_add_Child(LwTopologyNode* parent, LwTopologyNode* child)
{
    Vector_push(parent->children, child);
    // A node with a child no longer counts as a back-end: serialize would write it as a leaf and
    // candidates_For would pass it over. Its entry in backend_nodes stays.
    parent->is_backend = 0;
}

// Leaves the child's parent pointer as it is; the caller sets it anew or deletes the child.
void TopologyNode_remove_Child(LwTopologyNode* parent, LwTopologyNode* child)
{
    Vector_remove(parent->children, child);
}

// Looks through the chains of all attachments. A node first under 3 and then under 5, both below
// 0, answers 1 for 3, 5 and 0.
int TopologyNode_has_Ascendant(const LwTopologyNode* node, uint32_t rank)
{
    for (int32_t i = 0; i < node->ascendants->count; i++)
        for (const LwAscendants* up = static_cast<const LwAscendants*>(node->ascendants->items[i]); up != nullptr;
             up = up->above)
            if (up->rank == rank)
                return 1;
    return 0;
}

// Computes the height afresh on each call, at a cost that grows with the subtree, and stores it on
// the nodes it visits.
uint32_t TopologyNode_get_SubTreeHeight(LwTopologyNode* node)
{
    return set_Heights(node);
}

const char* TopologyNode_get_HostName(const LwTopologyNode* node)
{
    return node->hostname;
}

uint16_t TopologyNode_get_Port(const LwTopologyNode* node)
{
    return node->port;
}

uint32_t TopologyNode_get_Rank(const LwTopologyNode* node)
{
    return node->rank;
}

int TopologyNode_is_BackEnd(const LwTopologyNode* node)
{
    return node->is_backend;
}

LwTopologyNode* TopologyNode_get_Parent(const LwTopologyNode* node)
{
    return node->parent;
}

void TopologyNode_set_Port(LwTopologyNode* node, uint16_t port)
{
    node->port = port;
}
