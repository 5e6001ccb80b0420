// Subtree texts as peers send them, merged into a small fixed tree, or, after
// a leading "!", into one nearly as deep as a tree may be. The input is up to
// eight merges, one a line: its first byte picks the node merged under, the
// rest is the text. After every merge the tree must still be one
// tree that its maps and sets describe; a merge must be refused exactly when
// the text is malformed, would put a node below itself, or would nest the
// tree too deep, and a refused merge changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "quiet_stderr.h"
#include "../unit/fake_topology_host.h"
#include "../unit/topology_sets.h"
#include "packets/utils.h"
#include "topology/networktopology.h"
#include "topology/serialgraph.h"

using TVL::NetworkTopology;
using TVL::Rank;
using TVL::SerialGraph;
typedef NetworkTopology::Node Node;

namespace {

const size_t MaxDepth = 10000;
const size_t MaxMerges = 8;
// The deepest node of the deep tree: a merge there is a step from the limit.
const Rank ChainTop = 1000;
const Rank ChainLength = MaxDepth - 12;
const Rank ChainBottom = ChainTop + ChainLength - 1;

const char* const SmallTree = "[fe:4000:0:1[cp:1:1:1[be:1:2:0][be:1:3:0]][cp:1:4:1[be:1:5:0]][be:1:6:0]]";

// The small tree with a chain below its root, nearly as deep as a tree may be.
std::string deep_Tree()
{
    std::string text(SmallTree, strlen(SmallTree) - 1);
    for (Rank r = ChainTop; r <= ChainBottom; r++)
        text += "[c:1:" + std::to_string(r) + ":1";
    return text + std::string(ChainLength + 1, ']');
}

void check(bool condition, const char* what, const std::string& text)
{
    if (!condition) {
        fuzz::quiet_Stderr(false);
        fprintf(stderr, "%s after merging: %s\n", what, text.c_str());
        abort();
    }
}

// What a refused merge must leave as it was.
struct Snapshot {
    std::string text;
    unsigned int nodes;
    std::set<Rank> backends, parents, orphans;

    explicit Snapshot(NetworkTopology& topology)
        : text(topology.get_TopologyString()), nodes(topology.get_NumNodes()),
          backends(backends_Of(topology)), parents(parents_Of(topology)), orphans(orphans_Of(topology))
    {
    }
    bool operator==(const Snapshot& other) const
    {
        return text == other.text && nodes == other.nodes && backends == other.backends &&
               parents == other.parents && orphans == other.orphans;
    }
};

// Every node is reached from the root once, by links that agree both ways and
// with the rank map, and the sets describe the nodes; the depth and height of
// every node reached, by rank. Iterative: the tree may be 10000 deep.
struct Shape {
    std::unordered_map<Rank, size_t> depth;
    std::unordered_map<Rank, size_t> height;
};

Shape check_Tree(NetworkTopology& topology, const std::string& text)
{
    Shape shape;
    Node* root = topology.get_Root();
    check(root != nullptr && root->get_Parent() == nullptr, "no root", text);
    std::vector<Node*> order;
    std::vector<std::pair<Node*, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        Node* node = stack.back().first;
        size_t depth = stack.back().second;
        stack.pop_back();
        check(shape.depth.emplace(node->get_Rank(), depth).second, "a node reached twice", text);
        check(topology.find_Node(node->get_Rank()) == node, "the map names another node", text);
        check(depth < MaxDepth, "tree nested too deep", text);
        check(!node->is_BackEnd() || node->get_Children().empty(), "a back-end with children", text);
        order.push_back(node);
        for (Node* child : node->get_Children()) {
            check(child->get_Parent() == node, "child and parent disagree", text);
            stack.push_back({child, depth + 1});
        }
    }
    check(shape.depth.size() == topology.get_NumNodes(), "nodes not reached from the root", text);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        size_t height = 0;
        for (Node* child : (*it)->get_Children())
            height = std::max(height, shape.height[child->get_Rank()] + 1);
        shape.height[(*it)->get_Rank()] = height;
    }
    check(topology.get_TreeHeight() == shape.height[root->get_Rank()], "the tree's height is wrong", text);
    std::set<Rank> backends = backends_Of(topology);
    for (Rank rank : backends)
        check(shape.depth.count(rank) == 1, "a back-end that is no node", text);
    std::set<Rank> parents = parents_Of(topology);
    for (Rank rank : parents)
        check(shape.depth.count(rank) == 1, "a parent that is no node", text);
    for (Node* node : order) {
        if (node != root && node->is_BackEnd())
            check(backends.count(node->get_Rank()) == 1, "a back-end not in the set", text);
        if (!node->get_Children().empty())
            check(parents.count(node->get_Rank()) == 1, "a parent not in the set", text);
    }
    check(orphans_Of(topology).empty(), "orphans without a removal", text);
    return shape;
}

// Whether the merge must be taken: a valid text under a known node, naming
// neither that node nor one above it, that nests the tree less than MaxDepth.
bool must_Accept(const Shape& shape, NetworkTopology& topology, Rank target, const std::string& text)
{
    Node* parent = topology.find_Node(target);
    if (parent == nullptr || !SerialGraph(text).is_Valid())
        return false;
    std::set<Rank> named;
    size_t deepest = 0;
    SerialGraph::EntryReader reader(text);
    SerialGraph::Entry entry;
    while (reader.read_Next(entry)) {
        named.insert(entry.rank);
        auto height = shape.height.find(entry.rank);
        deepest = std::max(deepest, entry.depth + (height == shape.height.end() ? 0 : height->second));
    }
    for (Node* node = parent; node; node = node->get_Parent()) {
        if (named.count(node->get_Rank()))
            return false;
    }
    return shape.depth.at(target) + 1 + deepest < MaxDepth;
}

// Every entry of a merged text sits where the text puts it.
void check_Placed(NetworkTopology& topology, Rank target, const std::string& text)
{
    std::vector<Rank> open;
    SerialGraph::EntryReader reader(text);
    SerialGraph::Entry entry;
    while (reader.read_Next(entry)) {
        Node* node = topology.find_Node(entry.rank);
        check(node != nullptr, "an entry is missing", text);
        Rank above = entry.depth == 0 ? target : open[entry.depth - 1];
        check(node->get_ParentRank() == above, "an entry under another parent", text);
        open.resize(entry.depth);
        open.push_back(entry.rank);
    }
}

Rank target_Of(unsigned char pick)
{
    return pick < 240 ? pick % 16 : ChainBottom - (pick - 240);
}

// A tree every input starts from. Building the deep one costs far more than
// most merges, so it is built again only after a merge changed it (a refused
// merge is checked to have changed nothing), and its shape is taken once.
struct Start {
    const std::string text;
    FakeTopologyHost host{"cp", 1, 1};
    NetworkTopology topology{&host, "cp", 1, 1, false};
    Shape shape;
    std::unique_ptr<Snapshot> snapshot;
    bool changed = true;

    explicit Start(const std::string& tree) : text(tree)
    {
        host.connect_Peer(2);
        host.connect_Peer(3);
    }
    void restore()
    {
        if (!changed)
            return;
        fuzz::quiet_Stderr(true);
        topology.reset(text, true);
        fuzz::quiet_Stderr(false);
        changed = false;
        if (!snapshot) {
            shape = check_Tree(topology, text);
            snapshot.reset(new Snapshot(topology));
        }
    }
};

// The merges of one input, each checked against the tree as the one before
// left it.
class Merges {
public:
    explicit Merges(Start& tree) : start(tree) { start.restore(); }
    ~Merges() { start.changed = changed; }

    void merge(Rank target, const std::string& text)
    {
        if (changed && !snapshot)
            snapshot.reset(new Snapshot(start.topology));
        const Snapshot& before = changed ? *snapshot : *start.snapshot;
        bool expected = must_Accept(changed ? shape : start.shape, start.topology, target, text);
        fuzz::quiet_Stderr(true);
        bool merged = start.topology.add_SubGraph(target, text, true);
        fuzz::quiet_Stderr(false);
        check(merged == expected, merged ? "a merge taken that must be refused" : "a merge refused that must be taken",
              text);
        if (!merged) {
            check(Snapshot(start.topology) == before, "a refused merge changed the tree", text);
            return;
        }
        changed = true;
        shape = check_Tree(start.topology, text);
        check_Placed(start.topology, target, text);
        snapshot.reset();
    }

private:
    Start& start;
    bool changed = false;
    // Valid once a merge changed the tree; the snapshot is taken when needed.
    Shape shape;
    std::unique_ptr<Snapshot> snapshot;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TVL::set_OutputLevel(0);
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Start small(SmallTree);
    static Start deep(deep_Tree());
    std::string input(reinterpret_cast<const char*>(data), size);
    // A leading "!" merges into the deep tree.
    bool deep_tree = !input.empty() && input[0] == '!';
    Merges merges(deep_tree ? deep : small);
    size_t begin = deep_tree ? 1 : 0;
    for (size_t count = 0; count < MaxMerges && begin < input.size(); count++) {
        size_t end = std::min(input.find('\n', begin), input.size());
        std::string line = input.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty())
            merges.merge(target_Of(static_cast<unsigned char>(line[0])), line.substr(1));
    }
    return 0;
}
