/*
 * Holds one process's picture of the process tree and keeps it consistent while subtrees are
 * merged, nodes move and nodes leave. The map from rank to node owns the nodes, while the parent,
 * child, orphan and back-end records refer to nodes that must be in it. Text arrives through
 * reset, add_SubGraph or add_Orphan, is checked, and is then walked entry by entry by one merge
 * routine that creates or moves nodes. Changes to the tree end in a rebuild of the routing table
 * where the caller asks for it. The way back to text runs through one shared serial buffer, which
 * has to be replaced before a new text is written into it.
 */
#include "topology/networktopology.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "topology/random.h"
#include "topology/router.h"
#include "topology/serialgraph.h"
#include "topology/topology_names.h"
#include "topology/topology_host.h"
#include "packets/utils.h"
#include "zeplo/monitor.h"

namespace TVL {

// Calls visit(entry) for every entry of a valid text in text order.
template <class Visit>
static void for_EachEntry(const std::string& text, Visit visit)
{
    SerialGraph::EntryReader reader(text);
    SerialGraph::Entry entry;
    while (reader.read_Next(entry))
        visit(entry);
}

// A whole topology: a valid text nested less than MaxSerialTextDepth deep.
static bool is_Acceptable(const SerialGraph& text)
{
    return is_AcceptableSerialText(text.get_ByteArray());
}

// The ranks of every entry of a valid text, sorted.
static std::vector<Rank> ranks_Of(const std::string& text)
{
    std::vector<Rank> ranks;
    for_EachEntry(text, [&](const SerialGraph::Entry& entry) { ranks.push_back(entry.rank); });
    // fits_Under looks ranks up by binary search, so the order matters to it.
    std::sort(ranks.begin(), ranks.end());
    return ranks;
}

// ---- Node ------------------------------------------------------------------

bool NetworkTopology::RankOrder::operator()(const Node* a, const Node* b) const
{
    // Comparing ranks instead of addresses gives a set of nodes the same order in every run. Two
    // nodes of equal rank count as one element, and a rank must not change while its node is in
    // such a set.
    return a->get_Rank() < b->get_Rank();
}

// The first node of a process seeds its constructing thread's generator.
static void seed_RandomOnce()
{
    static std::atomic<bool> seeded(false);
    // The atomic exchange lets exactly one caller see false, even when two threads build their
    // first nodes at the same moment.
    if (!seeded.exchange(true))
        seed_Random(static_cast<unsigned int>(time(nullptr)));
}

NetworkTopology::Node::Node(const std::string& host, Port p, Rank r, bool backend)
    : hostname(host), port(p), rank(r), failed(false), parent(nullptr), is_backend(backend),
      subtree_height(0), height_pass(0), adoption_score(0), rand_key(0), wrs_key(0)
{
    // Seeding has to come before the draw, or the first node's key would come from the generator's
    // unseeded state.
    seed_RandomOnce();
    rand_key = draw_Random();
}

Rank NetworkTopology::Node::get_ParentRank() const
{
    // The root, an orphan and a node not yet attached have no parent and give UnknownRank.
    return parent ? parent->rank : UnknownRank;
}

// Follows the chain of ranks recorded when this node was last attached, not the live parent
// pointers. If node 3 was attached under 2 while 2 was under 1, it still answers yes for 1 after 2
// moves elsewhere, until 3 itself is attached again.
bool NetworkTopology::Node::has_Ascendant(Rank r) const
{
    for (const Ascendant* above = ascendants.get(); above; above = above->above.get()) {
        if (above->rank == r)
            return true;
    }
    return false;
}

// Does only the parent's half of the link; attach_Child sets the child's parent pointer. A node
// that gains a child stops being a back-end here, so serialize writes it as a subtree root with
// its children and not as a leaf. Its rank stays in backend_nodes.
void NetworkTopology::Node::add_Child(Node* child)
{
    tvl_printf(TVL_DBG_DETAIL, "Adding child %s to parent %s\n", child->hostname.c_str(),
               hostname.c_str());
    is_backend = false;
    children.insert(child);
}

void NetworkTopology::Node::remove_Child(Node* child)
{
    children.erase(child);
}

unsigned int NetworkTopology::Node::compute_Height()
{
    uint64_t measured = 0;
    // Pass 0 never matches a stored height, so the whole subtree is measured afresh, and the count
    // is thrown away.
    return measure_Height(0, measured);
}

// Height counts the links down to the deepest descendant: 0 for a leaf, 1 for a parent of leaves,
// 2 for a chain of three nodes. Within a nonzero pass, a node already measured returns its stored
// height without descending again. The stored value holds only as long as the tree does not change
// during that pass.
unsigned int NetworkTopology::Node::measure_Height(uint64_t pass, uint64_t& measured)
{
    if (pass != 0 && height_pass == pass)
        return subtree_height;
    measured++;
    unsigned int height = 0;
    for (Node* child : children)
        height = std::max(height, child->measure_Height(pass, measured) + 1);
    subtree_height = height;
    height_pass = pass;
    return height;
}

// ---- Construction ----------------------------------------------------------

NetworkTopology::NetworkTopology(TopologyHost* net, const std::string& host, Port port,
                                 Rank rank, bool is_backend)
    : network(net), root(nullptr), router(new Router(net, this)), min_fanout(0), max_fanout(0),
      depth(0), avg_fanout(0), stddev_fanout(0), var_fanout(0), serial_graph(new SerialGraph()),
      height_passes(0), heights_measured(0)
{
    // The first node goes straight into the map without enter_BackEnd, so even a back-end root is
    // not listed in backend_nodes and no end point is put for it.
    root = new Node(host, port, rank, is_backend);
    nodes[rank] = root;
    tvl_printf(TVL_DBG_FUNC, "Added rank %u to node list (%p) size: %u\n", rank,
               static_cast<void*>(this), static_cast<unsigned int>(nodes.size()));
}

NetworkTopology::NetworkTopology(TopologyHost* net, const std::string& serial_text)
    : network(net), root(nullptr), router(new Router(net, this)), min_fanout(0), max_fanout(0),
      depth(0), avg_fanout(0), stddev_fanout(0), var_fanout(0), serial_graph(new SerialGraph()),
      height_passes(0), heights_measured(0)
{
    // A refused text leaves the new topology with no root and no nodes. Routing is not built here,
    // so update_Router or a later change has to do it.
    reset(serial_text, false);
}

NetworkTopology::~NetworkTopology()
{
    delete_AllNodes();
}

// Frees nodes through the map that owns them and empties the rank sets with it, so no set names a
// freed node. The root pointer is left alone, and a caller that goes on using the topology must
// clear it.
void NetworkTopology::delete_AllNodes()
{
    for (auto& entry : nodes)
        delete entry.second;
    nodes.clear();
    orphans.clear();
    backend_nodes.clear();
    parent_nodes.clear();
}

// ---- Lookup ----------------------------------------------------------------

NetworkTopology::Node* NetworkTopology::find_NodeUnlocked(Rank rank) const
{
    // Takes no lock itself; the caller must hold topology_lock for the lookup and for as long as
    // it uses the node.
    auto it = nodes.find(rank);
    return it == nodes.end() ? nullptr : it->second;
}

NetworkTopology::Node* NetworkTopology::find_Node(Rank rank) const
{
    Zeplo::MonitorLock hold(topology_lock);
    // The lock is released on return, so the pointer is good only until the node is detached or
    // the topology is reset.
    return find_NodeUnlocked(rank);
}

Rank NetworkTopology::get_ParentRank(Rank rank) const
{
    Zeplo::MonitorLock hold(topology_lock);
    Node* node = find_NodeUnlocked(rank);
    // An unknown rank and a node without a parent give the same answer.
    return node != nullptr && node->parent != nullptr ? node->parent->rank : UnknownRank;
}

unsigned int NetworkTopology::get_NumNodes() const
{
    Zeplo::MonitorLock hold(topology_lock);
    return static_cast<unsigned int>(nodes.size());
}

bool NetworkTopology::node_Failed(Rank rank) const
{
    Zeplo::MonitorLock hold(topology_lock);
    Node* node = find_NodeUnlocked(rank);
    // Detached nodes leave the map, so a rank that is not found counts as failed. A rank that was
    // never added therefore gives true as well.
    return node == nullptr || node->failed;
}

bool NetworkTopology::in_Topology(const std::string& host, Port port, Rank rank) const
{
    Zeplo::MonitorLock hold(topology_lock);
    Node* node = find_NodeUnlocked(rank);
    if (node == nullptr || node->hostname != host)
        return false;
    // An unknown port on either side matches any port. With host and rank equal, a query for port
    // 5000 matches a node stored with UnknownPort but not one stored with 5001.
    return port == UnknownPort || node->port == UnknownPort || port == node->port;
}

PeerNodePtr NetworkTopology::get_OutletNode(Rank rank) const
{
    return router->get_OutletNode(rank);
}

// Appends each child before that child's own descendants and leaves out the starting node. If 1
// has children 2 and 4, and 2 has child 3, the order is 2, 3, 4 with children visited by rank.
// Each level takes the lock again, so the monitor must let its owning thread re-enter.
void NetworkTopology::get_Descendants(Node* node, std::vector<Node*>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    for (Node* child : node->children) {
        tvl_printf(TVL_DBG_FUNC, "adding node[%d] to descendants\n", child->rank);
        out.push_back(child);
        get_Descendants(child, out);
    }
}

void NetworkTopology::get_LeafDescendants(Node* node, std::vector<Node*>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    for (Node* child : node->children) {
        // A leaf is a node without children, whatever its back-end flag says.
        if (child->children.empty()) {
            tvl_printf(TVL_DBG_FUNC, "adding leaf node[%d] to descendants\n", child->rank);
            out.push_back(child);
        }
        get_LeafDescendants(child, out);
    }
}

void NetworkTopology::get_Leaves(std::vector<Node*>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    if (root == nullptr)
        return;
    // get_LeafDescendants never reports its starting node, so a root standing alone has to be
    // added here.
    if (root->children.empty()) {
        tvl_printf(TVL_DBG_FUNC, "adding root node to leaves\n");
        out.push_back(root);
        return;
    }
    get_LeafDescendants(root, out);
}

unsigned int NetworkTopology::get_TreeHeight() const
{
    Zeplo::MonitorLock hold(topology_lock);
    // An empty topology and a lone root both give 0.
    return root ? root->compute_Height() : 0;
}

// Works from parent_nodes. Take a root with three children, one of which has a child: 5 nodes, 2
// parents, fan-outs 3 and 1. The average is 4 / 2 = 2, the variance (1 + 1) / 2 = 1, the deviation
// 1 and the depth 2.
void NetworkTopology::compute_TreeStatistics()
{
    Zeplo::MonitorLock hold(topology_lock);
    max_fanout = 0;
    min_fanout = UINT32_MAX;
    depth = root ? root->compute_Height() : 0;
    avg_fanout = 0;
    var_fanout = 0;
    stddev_fanout = 0;
    if (parent_nodes.empty()) {
        // Nothing to describe; report zeros rather than divide by zero.
        min_fanout = 0;
        return;
    }
    for (Rank rank : parent_nodes) {
        // The lookup needs no null check, because detach_Node and delete_AllNodes take a rank out
        // of parent_nodes whenever its node leaves the map. A parent that has lost its children
        // stays in the set and counts with fan-out 0.
        unsigned int fanout = find_NodeUnlocked(rank)->get_NumChildren();
        max_fanout = std::max(max_fanout, fanout);
        min_fanout = std::min(min_fanout, fanout);
    }
    double num_parents = static_cast<double>(static_cast<uint32_t>(parent_nodes.size()));
    // One is subtracted because the root is nobody's child.
    avg_fanout = static_cast<double>(static_cast<uint32_t>(nodes.size() - 1)) / num_parents;
    double sum = 0;
    for (Rank rank : parent_nodes) {
        double diff = avg_fanout - find_NodeUnlocked(rank)->get_NumChildren();
        sum += diff * diff;
    }
    var_fanout = sum / num_parents;
    stddev_fanout = std::sqrt(var_fanout);
}

void NetworkTopology::get_TreeStatistics(unsigned int& num_nodes, unsigned int& tree_depth,
                                         unsigned int& min_out, unsigned int& max_out,
                                         double& avg_out, double& stddev_out)
{
    Zeplo::MonitorLock hold(topology_lock);
    // Recomputing and copying under one hold of the lock makes the figures describe the same tree.
    compute_TreeStatistics();
    num_nodes = static_cast<unsigned int>(nodes.size());
    tree_depth = depth;
    min_out = min_fanout;
    max_out = max_fanout;
    avg_out = avg_fanout;
    stddev_out = stddev_fanout;
}

uint64_t NetworkTopology::get_HeightsMeasured() const
{
    Zeplo::MonitorLock hold(topology_lock);
    // Only the depth checks of stays_Shallow add to this count; compute_Height keeps its own and
    // drops it.
    return heights_measured;
}

void NetworkTopology::get_BackEndNodes(std::set<Rank>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    out = backend_nodes;
}

void NetworkTopology::get_ParentNodes(std::set<Rank>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    out = parent_nodes;
}

void NetworkTopology::get_OrphanNodes(std::set<Rank>& out) const
{
    Zeplo::MonitorLock hold(topology_lock);
    out = orphans;
}

// ---- Changes ---------------------------------------------------------------

void NetworkTopology::enter_BackEnd(Node* node)
{
    tvl_printf(TVL_DBG_DETAIL, "Adding node[%d] as backend\n", node->rank);
    // The set is kept even without a network; only the end point report depends on one.
    backend_nodes.insert(node->rank);
    if (network)
        network->put_EndPoint(node->hostname, node->port, node->rank);
}

// The node comes back owned by the map but linked to nothing: it has no parent, is not the root
// and is not listed as an orphan. Linking it is a separate step, such as set_Parent.
NetworkTopology::Node* NetworkTopology::new_Node(const std::string& host, Port port, Rank rank,
                                                 bool is_backend)
{
    Zeplo::MonitorLock hold(topology_lock);
    tvl_printf(TVL_DBG_DETAIL, "Creating back node[%d] %s:%d\n", rank, host.c_str(), port);
    // Checked before the old node is detached, so a refused name leaves the existing node of that
    // rank in place.
    if (!is_TopologyHostName(host))
        return nullptr;
    // A node replaced by rank leaves completely, so no link still names it.
    if (Node* old = find_NodeUnlocked(rank))
        detach_Node(old);
    Node* node = new Node(host, port, rank, is_backend);
    nodes[rank] = node;
    if (is_backend)
        enter_BackEnd(node);
    return node;
}

void NetworkTopology::rebuild_Router(bool update_routing)
{
    // Passing false lets a caller make several changes and then rebuild once with update_Router.
    if (update_routing)
        router->update_Table();
}

// False when any of the ranks is the parent or above it: merging would make
// a node its own ascendant.
bool NetworkTopology::fits_Under(const Node* parent, const std::vector<Rank>& ranks) const
{
    // The walk starts at the parent itself. With the chain 1, 2, 3, a text merged under 3 is
    // refused if it names 1, 2 or 3. The ranks must be sorted for the binary search.
    for (const Node* above = parent; above; above = above->parent) {
        if (std::binary_search(ranks.begin(), ranks.end(), above->rank))
            return false;
    }
    return true;
}

// Whether the tree stays less than MaxSerialTextDepth deep after merging text
// under parent: each entry lands at the parent's depth plus its nesting, and
// an entry naming an existing node brings that node's subtree along. Merges
// of texts each within the limit would otherwise deepen the tree without end.
// The heights come from one pass: each node is measured at most once, however
// many entries name it or lie above it.
bool NetworkTopology::stays_Shallow(const Node* parent, const std::string& text)
{
    size_t parent_depth = 0;
    for (const Node* above = parent->parent; above; above = above->parent)
        parent_depth++;
    // A fresh number makes the heights stored by earlier merges stale. Counting starts at 1, which
    // keeps 0 free to mean no reuse.
    uint64_t pass = ++height_passes;
    size_t deepest = 0;
    for_EachEntry(text, [&](const SerialGraph::Entry& entry) {
        Node* node = find_NodeUnlocked(entry.rank);
        size_t below = node ? node->measure_Height(pass, heights_measured) : 0;
        deepest = std::max(deepest, entry.depth + below);
    });
    // With the parent at depth 2 and an entry at nesting 1 naming a node of height 3, deepest is 4
    // and the lowest node would land at 2 + 1 + 4 = 7, which must be below the limit.
    return parent_depth + 1 + deepest < MaxSerialTextDepth;
}

NetworkTopology::Node* NetworkTopology::merge_Entry(Node* parent, const SerialGraph::Entry& entry)
{
    parent_nodes.insert(parent->rank);
    Rank rank = entry.rank;
    Node* node = find_NodeUnlocked(rank);
    // A node that already exists keeps its host, port and back-end flag; the entry only moves it,
    // together with its subtree.
    if (node == nullptr) {
        std::string host(entry.host);
        tvl_printf(TVL_DBG_DETAIL, "Creating %s node[%d] %s:%d\n",
                   entry.is_backend ? "backend" : "internal", rank, host.c_str(), entry.port);
        node = new Node(host, entry.port, rank, entry.is_backend);
        nodes[rank] = node;
    }
    // The count check keeps a back-end that is merged again from being reported to the network
    // twice.
    if (node->is_backend && backend_nodes.count(rank) == 0)
        enter_BackEnd(node);
    tvl_printf(TVL_DBG_DETAIL, "Adding node[%d] as child of node[%d]\n", rank, parent->rank);
    attach_Child(node, parent);
    return node;
}

// Each entry goes under the last subtree root still open above it; the
// text's root goes under parent, or becomes the root when parent is null.
// No cycle can form, so no entry walks up the tree: a valid text names each
// rank once, and none is the parent or above it (fits_Under), so the chain
// above an entry holds only entries placed before it and nodes the merge does
// not move.
void NetworkTopology::merge_Text(Node* parent, const std::string& text, bool as_orphan)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Works as a stack in which position d holds the latest node at nesting d. For entries A, B,
    // C, D at depths 0, 1, 2, 1, C goes under B. D then finds A at position 0, and the resize to 1
    // drops B and C before D is pushed.
    std::vector<Node*> open_roots;
    for_EachEntry(text, [&](const SerialGraph::Entry& entry) {
        Node* above = entry.depth == 0 ? parent : open_roots[entry.depth - 1];
        Node* node = above       ? merge_Entry(above, entry)
                     : as_orphan ? create_Orphan(entry)
                                 : create_Root(entry);
        open_roots.resize(entry.depth);
        open_roots.push_back(node);
    });
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

bool NetworkTopology::add_SubGraph(Rank rank, const std::string& subtree, bool update_routing)
{
    Zeplo::MonitorLock hold(topology_lock);
    tvl_printf(TVL_DBG_FUNC, "Node[%d] adding subgraph \"%s\"\n", rank, subtree.c_str());
    Node* parent = find_NodeUnlocked(rank);
    if (parent == nullptr)
        return false;
    // The order of the tests matters: the later two read the entries and need a valid text. All of
    // them run before the merge, so a refused subtree leaves the tree as it was.
    if (!SerialGraph(subtree).is_Valid() || !fits_Under(parent, ranks_Of(subtree)) ||
        !stays_Shallow(parent, subtree)) {
        error(ERR_TOPOLOGY_FORMAT, rank, "subtree refused: \"%s\"", subtree.c_str());
        return false;
    }
    merge_Text(parent, subtree);
    rebuild_Router(update_routing);
    return true;
}

std::vector<std::string> NetworkTopology::get_ChildSubTrees(Rank rank)
{
    Zeplo::MonitorLock hold(topology_lock);
    std::vector<std::string> subtrees;
    Node* node = find_NodeUnlocked(rank);
    if (node == nullptr)
        return subtrees;
    for (Node* child : node->children) {
        // serialize appends to the shared buffer, so each child needs an empty one or its text
        // would follow its sibling's.
        serial_graph.reset(new SerialGraph());
        serialize(child);
        subtrees.push_back(serial_graph->get_ByteArray());
    }
    return subtrees;
}

bool NetworkTopology::add_Orphan(const std::string& subtree)
{
    Zeplo::MonitorLock hold(topology_lock);
    std::vector<Rank> ranks = ranks_Of(subtree);
    if (ranks.empty() || !SerialGraph(subtree).is_Valid())
        return false;
    // Unlike add_SubGraph, this accepts only ranks that are all new. One known rank refuses the
    // whole text before anything is created.
    for (Rank rank : ranks)
        if (find_NodeUnlocked(rank) != nullptr)
            return false;
    merge_Text(nullptr, subtree, true);
    return true;
}

NetworkTopology::Node* NetworkTopology::create_Orphan(const SerialGraph::Entry& entry)
{
    Node* node = new Node(std::string(entry.host), entry.port, entry.rank, entry.is_backend);
    nodes[node->rank] = node;
    // Only the top of the text is listed as an orphan; the entries below it get parents through
    // merge_Entry.
    orphans.insert(node->rank);
    if (node->is_backend)
        enter_BackEnd(node);
    return node;
}

bool NetworkTopology::reset(const std::string& serial_text, bool update_routing)
{
    tvl_printf(TVL_DBG_DETAIL, "Reseting topology to \"%s\"\n", serial_text.c_str());
    Zeplo::MonitorLock hold(topology_lock);
    std::unique_ptr<SerialGraph> text(new SerialGraph(serial_text));
    // Tested before anything is dropped, so a refused text leaves the current tree intact. An
    // empty text is accepted and clears the topology.
    if (!text->is_Empty() && !is_Acceptable(*text)) {
        error(ERR_TOPOLOGY_FORMAT, UnknownRank, "topology refused: \"%s\"", serial_text.c_str());
        return false;
    }
    serial_graph = std::move(text);
    // delete_AllNodes does not touch this pointer, which would otherwise still point at a freed
    // node after an empty text.
    root = nullptr;
    delete_AllNodes();
    if (serial_text.empty())
        return true;
    merge_Text(nullptr, serial_text);
    if (network)
        rebuild_Router(update_routing);
    return true;
}

NetworkTopology::Node* NetworkTopology::create_Root(const SerialGraph::Entry& entry)
{
    // Like the constructor, this does not enter a back-end root in backend_nodes.
    root = new Node(std::string(entry.host), entry.port, entry.rank, entry.is_backend);
    tvl_printf(TVL_DBG_DETAIL, "Root: %s:%u:%hu\n", root->hostname.c_str(), root->rank,
               root->port);
    nodes[root->rank] = root;
    return root;
}

// Whether child and its subtree may go under parent: parent is not in that
// subtree, and the subtree stays less than MaxSerialTextDepth deep. Update records
// and recovery would otherwise deepen the tree without end.
bool NetworkTopology::can_Adopt(const Node* parent, Node* child) const
{
    // Counts the nodes from the parent up to the top, which is the depth the child will have.
    // Under the root that is 1, so a child of height 2 puts its lowest node at depth 3. Starting
    // at the parent also refuses a node as its own parent.
    size_t child_depth = 0;
    for (const Node* above = parent; above; above = above->parent) {
        if (above == child)
            return false;
        child_depth++;
    }
    size_t height = child->children.empty() ? 0 : child->compute_Height();
    return child_depth + height < MaxSerialTextDepth;
}

bool NetworkTopology::set_Parent(Rank child_rank, Rank parent_rank, bool update_routing,
                                 bool* moved)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Zeplo::MonitorLock hold(topology_lock);
    Node* child = find_NodeUnlocked(child_rank);
    Node* parent = find_NodeUnlocked(parent_rank);
    if (child == nullptr || parent == nullptr || !can_Adopt(parent, child))
        return false;
    // Has to be read before attach_Child overwrites the old parent. Attaching to the same parent
    // again succeeds and reports false; on failure the flag is not written.
    if (moved)
        *moved = child->parent != parent;
    attach_Child(child, parent);
    rebuild_Router(update_routing);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

// The one place where a link is made, which keeps both ends in agreement: the child leaves its old
// parent's set before the pointer changes, so it is never in two sets. It makes no cycle check, so
// callers must have ruled that out.
void NetworkTopology::attach_Child(Node* child, Node* parent)
{
    if (child->parent)
        child->parent->remove_Child(child);
    child->parent = parent;
    parent->add_Child(child);
    orphans.erase(child->rank);
    // The new link shares the parent's chain instead of copying it. It holds ranks and not node
    // pointers, so it outlives the nodes it names. The chains of the child's own descendants are
    // not rewritten.
    child->ascendants = std::make_shared<const Node::Ascendant>(
        Node::Ascendant{parent->rank, parent->ascendants});
}

// Takes the node out of the tree and every set, makes its children orphans
// and frees it.
void NetworkTopology::detach_Node(Node* node)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Copied because the rank is still needed for the records while the node is being taken apart.
    Rank rank = node->rank;
    node->failed = true;
    if (node->parent)
        node->parent->remove_Child(node);
    if (root == node)
        root = nullptr;
    nodes.erase(rank);
    orphans.erase(rank);
    parent_nodes.erase(rank);
    // A back-end that later got a child is still in the back-end set.
    if (backend_nodes.erase(rank) > 0 || node->is_backend) {
        if (network)
            network->delete_EndPoint(rank);
    }
    // Clearing the parent pointers keeps the children from pointing at freed memory. They stay in
    // the map with their subtrees, and set_Parent can place them again.
    for (Node* child : node->children) {
        child->parent = nullptr;
        orphans.insert(child->rank);
    }
    delete node;
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

bool NetworkTopology::remove_Node(Rank rank, bool update_routing, Rank* former_parent)
{
    Zeplo::MonitorLock hold(topology_lock);
    Node* node = find_NodeUnlocked(rank);
    if (node == nullptr)
        return false;
    // Read before the detach, which frees the node. An unknown rank leaves the caller's variable
    // unchanged.
    if (former_parent)
        *former_parent = node->parent ? node->parent->rank : UnknownRank;
    detach_Node(node);
    rebuild_Router(update_routing);
    return true;
}

bool NetworkTopology::remove_Orphan(Rank rank)
{
    Zeplo::MonitorLock hold(topology_lock);
    if (find_NodeUnlocked(rank) == nullptr)
        return false;
    // Takes only the orphan mark away; the node stays in the map. The result tells whether the
    // rank is known, not whether it was an orphan.
    orphans.erase(rank);
    return true;
}

// Removes what lies below the node but keeps the node itself. The routing table is not rebuilt, so
// a caller that needs current routes has to call update_Router afterwards.
void NetworkTopology::remove_SubGraph(Node* node)
{
    Zeplo::MonitorLock hold(topology_lock);
    std::vector<Node*> descendants;
    get_Descendants(node, descendants);
    // Reverse of parents-first order: every node goes before its parent.
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it)
        detach_Node(*it);
}

int NetworkTopology::update_Router()
{
    Zeplo::MonitorLock hold(topology_lock);
    router->update_Table();
    return 0;
}

// ---- Serialization ---------------------------------------------------------

void NetworkTopology::serialize(Node* node)
{
    // Appends to the current buffer, so the outermost caller must have put an empty one in place.
    Zeplo::MonitorLock hold(topology_lock);
    if (node->is_backend) {
        serial_graph->add_Leaf(node->hostname, node->port, node->rank);
        return;
    }
    // When the subtree root is not added, returning here also skips end_SubTree, which keeps
    // openings and closings paired.
    if (!serial_graph->add_SubTreeRoot(node->hostname, node->port, node->rank))
        return;
    for (Node* child : node->children)
        serialize(child);
    serial_graph->end_SubTree();
}

std::string NetworkTopology::get_TopologyString()
{
    Zeplo::MonitorLock hold(topology_lock);
    serial_graph.reset(new SerialGraph());
    if (root)
        serialize(root);
    return serial_graph->get_ByteArray();
}

std::string NetworkTopology::get_LocalSubTreeString()
{
    Zeplo::MonitorLock hold(topology_lock);
    // Called for its side effect: it fills serial_graph with the whole tree, from which the local
    // part is cut below. The returned string is not needed.
    get_TopologyString();
    std::string text;
    if (network) {
        std::unique_ptr<SerialGraph> subtree = serial_graph->get_MySubTree(
            network->get_LocalHostName(), network->get_LocalPort(), network->get_LocalRank());
        // Without a network, or when no subtree comes back for the local process, the result is an
        // empty string.
        if (subtree)
            text = subtree->get_ByteArray();
    }
    tvl_printf(TVL_DBG_DETAIL, "returning '%s'\n", text.c_str());
    return text;
}

}  // namespace TVL
