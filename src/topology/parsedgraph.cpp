/*
 * Turns a parsed topology description into a tree of hosts, checks it, ranks its nodes and writes
 * it as serialized text. Nodes are filed under a key made of canonical host name and number, and
 * the order of those keys decides the ranks. The steps build on each other: add and link the
 * nodes, validate, assign ranks, then serialize or print, since the output carries the ranks. The
 * resolver and the rank counter are shared by all graphs in the process.
 */
#include "topology/parsedgraph.h"

#include <algorithm>

#include "packets/utils.h"
#include "topology/topology_names.h"
#include "zeplo/netutils.h"

namespace TVL {

// Runs on across assign_Ranks calls and returns to 0 when a graph is destroyed.
uint32_t ParsedGraph::NextRank = 0;

static ParsedGraph::Resolver CurrentResolver = Zeplo::NetUtils::GetNetworkName;

// Null restores the default resolver. Names resolved earlier keep their text, so a change between
// adding a node and looking it up can produce a different key.
void ParsedGraph::set_Resolver(Resolver resolver)
{
    CurrentResolver = resolver ? resolver : Zeplo::NetUtils::GetNetworkName;
}

std::string ParsedGraph::canonical_Name(const std::string& host)
{
    std::string name;
    // A name that cannot be resolved is used as given, so the graph can still be built from it.
    if (CurrentResolver(host, name) != 0)
        return host;
    return name;
}

ParsedGraph::Node::Node(const std::string& host_name, uint32_t entry_number)
    : Node(Canonical(), canonical_Name(host_name), entry_number)
{
}

// The tag selects this constructor, which stores the name without consulting the resolver.
ParsedGraph::Node::Node(Canonical, const std::string& canonical_host, uint32_t entry_number)
    : host(canonical_host), number(entry_number)
{
}

std::unique_ptr<ParsedGraph::Node> ParsedGraph::Node::of_CanonicalHost(const std::string& canonical_host,
                                                                       uint32_t number)
{
    return std::unique_ptr<Node>(new Node(Canonical(), canonical_host, number));
}

// Only unlinks: the graph owns the node, so it stays alive. A child that is not in the list
// changes nothing.
void ParsedGraph::Node::remove_Child(Node* child)
{
    std::vector<Node*>::iterator it = std::find(children.begin(), children.end(), child);
    if (it != children.end())
        children.erase(it);
}

// Writes one line per node with children, indented one space per level; leaves show up only in
// their parent's line. The recursion keeps no record of visited nodes, so the graph must be free
// of cycles.
void ParsedGraph::Node::print(FILE* file, int indent) const
{
    if (children.empty())
        return;
    fprintf(file, "%*s<%u,%s:%u> => ", indent, "", rank, host.c_str(), number);
    for (const Node* child : children)
        fprintf(file, "<%u,%s:%u> ", child->rank, child->host.c_str(), child->number);
    fprintf(file, ";\n");
    for (const Node* child : children)
        child->print(file, indent + 1);
}

ParsedGraph::~ParsedGraph()
{
    NextRank = 0;
}

// Keys compare as text: "h:10" comes before "h:2", and number 4294967295 becomes "h:-1", ahead of
// both.
std::string ParsedGraph::make_Key(const std::string& canonical_host, uint32_t number)
{
    // Signed on purpose: the key text is what orders the ranks.
    return canonical_host + ":" + std::to_string(static_cast<int32_t>(number));
}

// A node whose key is already present takes over the map entry, while the earlier one stays in
// owned, so pointers to it remain valid.
ParsedGraph::Node* ParsedGraph::add_Node(std::unique_ptr<Node> node)
{
    Node* added = node.get();
    nodes[make_Key(added->get_HostName(), added->get_Number())] = added;
    owned.push_back(std::move(node));
    return added;
}

ParsedGraph::Node* ParsedGraph::find_Node(const std::string& host, uint32_t number) const
{
    return find_CanonicalNode(canonical_Name(host), number);
}

ParsedGraph::Node* ParsedGraph::find_CanonicalNode(const std::string& canonical_host, uint32_t number) const
{
    std::map<std::string, Node*>::const_iterator it = nodes.find(make_Key(canonical_host, number));
    return it == nodes.end() ? nullptr : it->second;
}

// Counts the nodes reachable from here, depth first. A node met again, through a cycle or a second
// parent, is reported, counted as 0 and not entered, which is what ends the recursion on a cycle.
int ParsedGraph::count_Visited(Node* node)
{
    if (node->is_Visited()) {
        tvl_printf(TVL_DBG_FAIL, "%s:%u: Node is own ancestor", node->get_HostName().c_str(), node->get_Number());
        error(ERR_TOPOLOGY_CYCLE, UnknownRank, "%s:%u: Node is own ancestor", node->get_HostName().c_str(),
              node->get_Number());
        cycle_free = false;
        return 0;
    }
    node->set_Visited();
    int count = 1;
    for (Node* child : node->get_Children())
        count += count_Visited(child);
    return count;
}

// A host the topology text allows ("[" is a host character there) but the
// serialized form cannot carry would give every process a topology it must
// refuse; say so here instead.
bool ParsedGraph::check_Hosts()
{
    for (const std::pair<const std::string, Node*>& entry : nodes) {
        const Node* node = entry.second;
        if (!is_TopologyHostName(node->get_HostName())) {
            error(ERR_TOPOLOGY_FORMAT, UnknownRank, "%s:%u: host name cannot be serialized",
                  node->get_HostName().c_str(), node->get_Number());
            return false;
        }
    }
    return true;
}

// Needs a graph not yet walked, as neither the visited marks nor the two flags are reset here.
// With nodes a, b and c and only a linked to b, 2 of 3 are reached and the graph is not connected.
// With a and b linked in a ring the counts agree, and only cycle_free gives the failure away.
bool ParsedGraph::validate()
{
    int visited = root ? count_Visited(root) : 0;
    int total = static_cast<int>(nodes.size());
    if (visited != total) {
        tvl_printf(TVL_DBG_FAIL, "Failure: visited nodes(%d) != total nodes(%d)!\n", visited, total);
        error(ERR_TOPOLOGY_NOTCONNECTED, UnknownRank, "parsed graph not connected");
        connected = false;
    }
    // Called before the return expression, where && would skip it after an earlier failure and its
    // error would go unreported.
    bool hosts_writable = check_Hosts();
    fflush(stdout);
    return cycle_free && connected && hosts_writable;
}

// For a with children b and c and the counter at 0, leaves_first gives b 0, c 1 and a 2. Otherwise
// unranked nodes are numbered in key order, a 0, b 1 and c 2, and nodes that already have a rank
// keep it.
void ParsedGraph::assign_Ranks(bool leaves_first)
{
    if (leaves_first) {
        for (const std::pair<const std::string, Node*>& entry : nodes)
            entry.second->set_Rank(entry.second->get_Children().empty() ? NextRank++ : UnknownRank);
    }
    for (const std::pair<const std::string, Node*>& entry : nodes)
        if (entry.second->get_Rank() == UnknownRank)
            entry.second->set_Rank(NextRank++);
}

bool ParsedGraph::serialize(const Node* node, bool leaves_are_backends, std::unordered_set<const Node*>& written)
{
    // A node reached twice makes the whole serialization fail, which also stops endless recursion
    // on a cycle.
    if (!written.insert(node).second)
        return false;
    if (leaves_are_backends && node->get_Children().empty())
        return serial_graph.add_Leaf(node->get_HostName(), UnknownPort, node->get_Rank());
    if (!serial_graph.add_SubTreeRoot(node->get_HostName(), UnknownPort, node->get_Rank()))
        return false;
    for (const Node* child : node->get_Children())
        if (!serialize(child, leaves_are_backends, written))
            return false;
    // Closes the subtree opened above, so it has to follow the last child. A failure returns with
    // subtrees still open, and the caller discards the partial text.
    serial_graph.end_SubTree();
    return true;
}

std::string ParsedGraph::get_SerializedGraphString(bool leaves_are_backends)
{
    // Starting afresh keeps the text of an earlier call out of this one. An empty result means
    // there is no root or that a node could not be written.
    serial_graph = SerialGraph();
    std::unordered_set<const Node*> written;
    if (!root || !serialize(root, leaves_are_backends, written)) {
        serial_graph = SerialGraph();
        return std::string();
    }
    return serial_graph.get_ByteArray();
}

void ParsedGraph::print_DOTGraph(const char* file_name)
{
    // The "e" closes the file on exec, so programs started meanwhile do not inherit it.
    FILE* file = fopen(file_name, "we");
    if (!file) {
        print_Error("fopen()");
        return;
    }
    fprintf(file, "digraph G{\n");
    for (const std::pair<const std::string, Node*>& entry : nodes) {
        const Node* node = entry.second;
        // Only edges are written, so a graph of a single node gives an empty digraph.
        for (const Node* child : node->get_Children())
            fprintf(file, "\"%u<%s:%u>\" -> \"%u<%s:%u>\";\n", node->get_Rank(), node->get_HostName().c_str(),
                    node->get_Number(), child->get_Rank(), child->get_HostName().c_str(), child->get_Number());
    }
    fprintf(file, "}\n");
    fclose(file);
}

}  // namespace TVL
