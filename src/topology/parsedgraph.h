#ifndef TAVLO_PARSEDGRAPH_H
#define TAVLO_PARSEDGRAPH_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavlo/error.h"
#include "topology/serialgraph.h"
#include "tavlo/types.h"

namespace TVL {

// The tree as a topology text describes it: one node per entry (canonical
// host and number), children in the order written.
class ParsedGraph : public Error {
public:
    class Node {
    public:
        // Stores the canonical network name of host.
        Node(const std::string& host, uint32_t number);
        // A node of a host whose canonical name is known: nothing is resolved.
        static std::unique_ptr<Node> of_CanonicalHost(const std::string& canonical_host, uint32_t number);

        void add_Child(Node* child) { children.push_back(child); }
        // Erases the first child entry equal to child.
        void remove_Child(Node* child);
        void set_Parent(Node* node) { parent = node; }
        void set_Rank(Rank value) { rank = value; }
        void set_Visited() { visited = true; }

        const std::string& get_HostName() const { return host; }
        uint32_t get_Number() const { return number; }
        Rank get_Rank() const { return rank; }
        const std::vector<Node*>& get_Children() const { return children; }
        Node* get_Parent() const { return parent; }
        bool is_Visited() const { return visited; }

        void print(FILE* file, int indent) const;

    private:
        struct Canonical {};
        Node(Canonical, const std::string& canonical_host, uint32_t number);

        std::string host;
        uint32_t number;
        Rank rank = UnknownRank;
        std::vector<Node*> children;
        Node* parent = nullptr;
        bool visited = false;
    };

    // Shared by all graphs of the process; every graph's destructor sets it
    // back to 0.
    static uint32_t NextRank;

    // Looks up the network name of a host: 0 with the name, or -1.
    typedef int (*Resolver)(const std::string& host, std::string& name);
    // Where canonical names come from: Zeplo::NetUtils::GetNetworkName, or a
    // stand-in a test puts in its place (null puts the real one back).
    static void set_Resolver(Resolver resolver);
    // The canonical network name of host. A host the resolver cannot name
    // keeps the name it was given, so that the failure shows where the
    // process is started rather than here.
    static std::string canonical_Name(const std::string& host);

    ParsedGraph() {}
    ~ParsedGraph() override;
    ParsedGraph(const ParsedGraph&) = delete;
    ParsedGraph& operator=(const ParsedGraph&) = delete;

    // The graph owns the node from now on. A node already under the same key
    // stays owned by the graph but is no longer found by key.
    Node* add_Node(std::unique_ptr<Node> node);
    Node* find_Node(const std::string& host, uint32_t number) const;
    // find_Node of a host already in canonical form: nothing is resolved.
    Node* find_CanonicalNode(const std::string& canonical_host, uint32_t number) const;
    void set_Root(Node* node) { root = node; }
    Node* get_Root() const { return root; }
    size_t get_NumNodes() const { return nodes.size(); }

    // True when the graph is a tree from the root that reaches every node and
    // every host can be written into a serialized topology.
    bool validate();
    void assign_Ranks(bool leaves_first);
    // The serialized topology of the whole graph; "" when there is no root or
    // a node is met twice (a graph that did not validate).
    std::string get_SerializedGraphString(bool leaves_are_backends);
    void print_DOTGraph(const char* file_name);

private:
    static std::string make_Key(const std::string& canonical_host, uint32_t number);
    int count_Visited(Node* node);
    bool check_Hosts();
    bool serialize(const Node* node, bool leaves_are_backends, std::unordered_set<const Node*>& written);

    Node* root = nullptr;
    std::map<std::string, Node*> nodes;
    std::vector<std::unique_ptr<Node>> owned;
    bool connected = true;
    bool cycle_free = true;
    SerialGraph serial_graph;
};

}  // namespace TVL

#endif
