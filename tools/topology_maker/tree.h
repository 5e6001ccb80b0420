#ifndef TAVLO_TREE_H
#define TAVLO_TREE_H

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace TVL {

class Placement;

// Host name -> processor count. Counts are compared as unsigned 32-bit
// numbers, so a negative count acts as a very large one. The builders take
// names that resolve to one network name, as the front-end's parser resolves
// them, for one host: the first name of a list stands for it, with the
// counts of all its names added.
typedef std::map<std::string, int32_t> HostList;

// The counts of one host added, saturating at the 32-bit limits.
int32_t add_ProcessorCounts(int32_t a, int32_t b);

// Leading blanks, an optional sign, then the digits up to the first other
// character; no digits read as 0. Saturates at the 32-bit limits.
int32_t read_SignedDecimal(const char* text);

// A process tree built from host lists and written as a topology file.
class Tree {
public:
    class Node {
    public:
        struct ByCreation {
            bool operator()(const Node* a, const Node* b) const { return a->serial < b->serial; }
        };
        typedef std::set<Node*, ByCreation> ChildSet;

        Node(const std::string& name, uint64_t serial);

        const std::string& get_Name() const { return name; }
        const ChildSet& get_Children() const { return children; }
        void attach_Child(Node* child) { children.insert(child); }
        // Nodes reachable from this one, marking each; 0 when one is reached twice.
        uint64_t count_Subtree();
        // This node's entry and those of its subtree, in pre-order.
        void emit_Entry(std::ostream& out) const;

    private:
        std::string name;
        uint64_t serial;  // creation order: children sort by it
        ChildSet children;
        bool visited;
    };

    // Most processes (front-end included) a tree may hold.
    static const uint64_t MaxProcesses = uint64_t(1) << 20;
    static const size_t MaxLocationName = 255;
    // Most entries (processes with children) a topology file may hold: the
    // front-end's parser keeps every entry on its stack until the text ends,
    // and its stack of 10000 items holds no more beside the items of a last
    // entry with several children.
    static const size_t MaxEntries = 9993;

    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    virtual ~Tree();

    bool is_Valid() const { return valid; }
    bool has_Cycle() const { return cycle; }
    bool has_Unreachable() const { return unreachable; }
    // Writes nothing for a tree that is not valid; a tree of the root alone
    // is written as the root's entry without children.
    bool emit_Topology(std::ostream& out) const;
    Node* find_OrAddNode(const std::string& name);

    const Node* get_Root() const { return root; }
    size_t get_NumNodes() const { return nodes.size(); }
    int32_t get_InfoCounter(int which) const { return info[which]; }

protected:
    Tree(const std::string& fe_host, const std::string& spec, uint32_t max_be_procs,
         uint32_t max_cp_procs);

    // What every builder's constructors run: read the specification, place
    // the processes on the hosts (cp_hosts null: one list for all), check
    // the shape and that a topology file holds it. The builders supply the
    // reading and the placing.
    void build(const HostList& be_hosts, const HostList* cp_hosts);
    virtual bool read_Spec() = 0;
    virtual bool place_Processes(const Placement& hosts) = 0;

    // Row by row from the root: node i of a row takes levels[row][i]
    // children from its cursor, the last level's children being back-ends.
    template <class Cursors>
    bool place_Rows(const std::vector<std::vector<int32_t>>& levels, Cursors& cursors);

    // Formats "host:number"; false (with a message) when it cannot be a location name.
    static bool name_Location(const std::string& host, uint64_t number, std::string& name);
    Node* add_Location(const std::string& host, uint64_t number);
    bool check_Shape();
    bool check_Entries() const;

    Node* root;  // null when the front-end host gives no location name
    // Keyed by each node's own name, which is not stored twice.
    std::map<std::string_view, std::unique_ptr<Node>> nodes;
    std::string fe_host;
    std::string spec;
    bool cycle;
    bool unreachable;
    bool valid;
    int32_t info[2];
    uint32_t max_BEProcs;
    uint32_t max_CPProcs;
};

// "F^D" (D levels of fan-out F) or fan-outs from the root down, "2x4x8".
class BalancedTree : public Tree {
public:
    BalancedTree(const std::string& spec, const std::string& fe_host, const HostList& hosts,
                 uint32_t max_procs);
    BalancedTree(const std::string& spec, const std::string& fe_host, const HostList& be_hosts,
                 const HostList& cp_hosts, uint32_t max_be_procs, uint32_t max_cp_procs);

private:
    bool read_Spec() override;
    bool place_Processes(const Placement& hosts) override;

    std::vector<int32_t> fanouts;
};

// "K@N": N nodes, each growth step giving every node placed so far K-1 children.
class KnomialTree : public Tree {
public:
    KnomialTree(const std::string& spec, const std::string& fe_host, const HostList& hosts,
                uint32_t max_procs);
    KnomialTree(const std::string& spec, const std::string& fe_host, const HostList& be_hosts,
                const HostList& cp_hosts, uint32_t max_be_procs, uint32_t max_cp_procs);

private:
    bool read_Spec() override;
    bool place_Processes(const Placement& hosts) override;

    uint32_t K;
    uint32_t N;
};

// Levels separated by ":", each the child counts of the row above, "2:8,4" or "2:2x6".
class GenericTree : public Tree {
public:
    GenericTree(const std::string& spec, const std::string& fe_host, const HostList& hosts,
                uint32_t max_procs);
    GenericTree(const std::string& spec, const std::string& fe_host, const HostList& be_hosts,
                const HostList& cp_hosts, uint32_t max_be_procs, uint32_t max_cp_procs);

private:
    bool read_Spec() override;
    bool place_Processes(const Placement& hosts) override;

    std::vector<std::vector<int32_t>> levels;
};

enum TreeKind { BALANCED, KNOMIAL, GENERIC };

// A topology option: "b:", "k:" or "g:" and then the specification; false
// for any other value.
bool read_TreeKind(const std::string& value, TreeKind& kind, std::string& spec);

// Builds a tree of that kind on one host list (cp_hosts null, max_be_procs
// the one maximum) or on two.
std::unique_ptr<Tree> build_Tree(TreeKind kind, const std::string& spec,
                                 const std::string& fe_host, const HostList& be_hosts,
                                 const HostList* cp_hosts, uint32_t max_be_procs,
                                 uint32_t max_cp_procs);

}  // namespace TVL

#endif
