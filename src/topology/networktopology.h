#ifndef TAVLO_NETWORKTOPOLOGY_H
#define TAVLO_NETWORKTOPOLOGY_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavlo/error.h"
#include "tavlo/event.h"
#include "tavlo/types.h"
#include "topology/serialgraph.h"
#include "wire/update_records.h"
#include "zeplo/monitor.h"

namespace TVL {

class Router;
class TopologyHost;

// New-parent selection algorithms.
enum { ADOPT_RANDOM_KEY = 0, ADOPT_WEIGHTED_DRAW = 1, ADOPT_SCORE_ROUND_ROBIN = 2 };

// This process's copy of the whole tree. One re-entrant lock guards all of
// it; it is always taken before the routing table's lock.
class NetworkTopology : public Error {
public:
    class Node;

    // Children are kept in rank order, so serialized texts are repeatable.
    struct RankOrder {
        bool operator()(const Node* a, const Node* b) const;
    };
    typedef std::set<Node*, RankOrder> NodeSet;

    class Node {
    public:
        Node(const std::string& host, Port port, Rank rank, bool is_backend);

        std::string get_HostName() const { return hostname; }
        Port get_Port() const { return port; }
        void set_Port(Port p) { port = p; }
        Rank get_Rank() const { return rank; }
        bool is_Failed() const { return failed; }
        bool is_BackEnd() const { return is_backend; }
        const NodeSet& get_Children() const { return children; }
        unsigned int get_NumChildren() const { return static_cast<unsigned int>(children.size()); }
        Node* get_Parent() const { return parent; }
        // UnknownRank without a parent.
        Rank get_ParentRank() const;
        // Whether the rank was above this node when its parent was last set.
        bool has_Ascendant(Rank r) const;

        void add_Child(Node* child);
        void remove_Child(Node* child);
        // Stores the height in every node visited and returns this one's.
        unsigned int compute_Height();

        // New-parent choice: how this node would serve as the orphan's parent.
        unsigned int get_DepthIncrease(const Node* orphan) const;
        unsigned int get_Proximity(const Node* orphan) const;
        void compute_AdoptionScore(const Node* orphan, unsigned int min_fanout,
                                   unsigned int max_fanout, unsigned int depth);
        double get_Score() const { return adoption_score; }
        double get_RandomKey() const { return rand_key; }
        double get_WeightedKey() const { return wrs_key; }

    private:
        friend class NetworkTopology;

        // compute_Height within one pass (not 0): a node already measured in
        // the pass gives its stored height. measured counts the nodes
        // measured.
        unsigned int measure_Height(uint64_t pass, uint64_t& measured);

        std::string hostname;
        Port port;
        const Rank rank;
        bool failed;
        NodeSet children;
        // The ranks of the parent and of its ascendants when the parent was
        // set: ranks, so a removed ascendant leaves nothing dangling, and
        // shared with the parent's list, so a deep tree costs no more than
        // its nodes.
        struct Ascendant {
            Rank rank;
            std::shared_ptr<const Ascendant> above;
        };
        std::shared_ptr<const Ascendant> ascendants;
        Node* parent;
        bool is_backend;
        unsigned int subtree_height;
        // The pass that last stored subtree_height.
        uint64_t height_pass;
        double adoption_score;
        double rand_key;
        double wrs_key;
    };

    NetworkTopology(TopologyHost* network, const std::string& host, Port port, Rank rank,
                    bool is_backend);
    NetworkTopology(TopologyHost* network, const std::string& serial_text);
    ~NetworkTopology() override;
    NetworkTopology(const NetworkTopology&) = delete;
    NetworkTopology& operator=(const NetworkTopology&) = delete;

    TopologyHost* get_Network() const { return network; }

    Node* find_Node(Rank rank) const;
    // The parent of the rank; UnknownRank for an unknown rank, an orphan and
    // the root.
    Rank get_ParentRank(Rank rank) const;
    Node* get_Root() const { return root; }
    unsigned int get_NumNodes() const;
    bool node_Failed(Rank rank) const;
    bool in_Topology(const std::string& host, Port port, Rank rank) const;
    PeerNodePtr get_OutletNode(Rank rank) const;

    void get_Descendants(Node* node, std::vector<Node*>& out) const;
    void get_LeafDescendants(Node* node, std::vector<Node*>& out) const;
    void get_Leaves(std::vector<Node*>& out) const;
    unsigned int get_TreeHeight() const;
    void get_TreeStatistics(unsigned int& num_nodes, unsigned int& depth,
                            unsigned int& min_fanout, unsigned int& max_fanout,
                            double& avg_fanout, double& stddev_fanout);
    void get_BackEndNodes(std::set<Rank>& out) const;
    void get_ParentNodes(std::set<Rank>& out) const;
    void get_OrphanNodes(std::set<Rank>& out) const;

    // Null for a host that a serialized text cannot hold; an existing node of
    // that rank is removed first.
    Node* new_Node(const std::string& host, Port port, Rank rank, bool is_backend);
    // Refuses (false, nothing changed) an unknown rank and a subtree text that
    // is malformed, would nest the tree 10000 deep, or would put a node below
    // itself.
    bool add_SubGraph(Rank rank, const std::string& subtree, bool update_routing);
    // The subtree of each child of the rank, as texts; none for an unknown
    // rank.
    std::vector<std::string> get_ChildSubTrees(Rank rank);
    // A subtree without parent, as failure leaves one until a recovery report
    // gives it its new parent. Refused (false, nothing changed) when the text
    // is malformed or names a rank the topology holds.
    bool add_Orphan(const std::string& subtree);
    // An empty text empties the topology; a malformed one, or one nested 10000
    // deep, is refused (false, nothing changed).
    bool reset(const std::string& serial_text, bool update_routing);
    // False when either rank is unknown, the parent lies in the child's
    // subtree, or the child's subtree would reach 10000 deep. *moved, when
    // given, tells whether the child had another parent (or none) before.
    bool set_Parent(Rank child, Rank parent, bool update_routing, bool* moved = nullptr);
    // False for an unknown rank. *former_parent, when given, gets the
    // removed node's parent, UnknownRank for none.
    bool remove_Node(Rank rank, bool update_routing, Rank* former_parent = nullptr);
    bool remove_Orphan(Rank rank);
    void remove_SubGraph(Node* node);
    int update_Router();

    // Writes the node's subtree into the cached serialization.
    void serialize(Node* node);
    std::string get_TopologyString();
    // Empty when the local process is not found under its current port.
    std::string get_LocalSubTreeString();

    // ---- Update records ----
    // Each applies one record. With upstream set (a record on its way up) the
    // front-end also queues the record for send_TopologyUpdates and posts its
    // topology event, after the topology's lock is released.
    //
    // An added node's rank that is known already changes nothing. A host a
    // serialized topology cannot hold leaves the node uncreated, and its
    // record is neither queued nor told; a parent it cannot go under (see
    // set_Parent) leaves it without one. Either prints the failure. Adding a
    // back-end needs stream 1, which gets the new back-end as an end point.
    void update_addBackEnd(Rank parent, Rank child, const std::string& host, Port port,
                           bool upstream);
    void update_addInternalNode(Rank parent, Rank child, const std::string& host, Port port,
                                bool upstream);
    // The local tree stays as it is: failure handling removes and moves
    // nodes.
    void update_removeNode(Rank parent, Rank child, bool upstream);
    void update_changeParent(Rank parent, Rank child, bool upstream);
    // Posts no event; always 0.
    int update_changePort(Rank child, Port port, bool upstream);
    // Stream 1 goes to the children that lead to the new back-ends too.
    void update_TopologyStreamPeers(const std::vector<Rank>& backends);
    // Sends the queued records down stream 1 as one packet and flushes it.
    // False when none were queued, or without stream 1, which leaves them
    // queued.
    bool send_TopologyUpdates();

    Node* find_NewParent(Rank orphan_rank, int iteration, int algorithm);
    // find_NewParent's choice copied out under the topology's lock: false
    // when it gives no node.
    bool choose_NewParent(Rank orphan_rank, int iteration, int algorithm, std::string* host,
                          Port* port, Rank* rank);
    void find_PotentialAdopters(Node* orphan, Node* node, std::vector<Node*>& candidates);
    void compute_AdoptionScores(const std::vector<Node*>& candidates, const Node* orphan);
    void compute_TreeStatistics();

    // Nodes measured by the depth checks of merges so far, for tests: a merge
    // measures each node at most once.
    uint64_t get_HeightsMeasured() const;

    void print(FILE* file) const;
    void print_TopologyFile(const char* filename);
    void print_DOTGraph(const char* filename);

private:
    friend class TopologyLocalInfo;

    Node* find_NodeUnlocked(Rank rank) const;
    Node* create_Root(const SerialGraph::Entry& entry);
    void enter_BackEnd(Node* node);
    Node* merge_Entry(Node* parent, const SerialGraph::Entry& entry);
    // The text's root goes under parent; without one it is the root or,
    // when as_orphan, an orphan.
    void merge_Text(Node* parent, const std::string& text, bool as_orphan = false);
    Node* create_Orphan(const SerialGraph::Entry& entry);
    bool fits_Under(const Node* parent, const std::vector<Rank>& ranks) const;
    bool stays_Shallow(const Node* parent, const std::string& text);
    bool can_Adopt(const Node* parent, Node* child) const;
    // Puts child under parent, out of its old parent's children and the
    // orphans; the caller has ruled out a cycle.
    void attach_Child(Node* child, Node* parent);
    void detach_Node(Node* node);
    void delete_AllNodes();
    void rebuild_Router(bool update_routing);
    void write_DOTSubtree(FILE* file, const Node* node) const;
    void report_OpenFailure();
    enum Addition { NODE_PRESENT, NODE_REFUSED, NODE_CREATED };
    Addition add_UpdateNode(Rank parent, Rank child, const std::string& host, Port port,
                            bool is_backend);
    StreamPtr topology_Stream() const;
    bool queue_Update(const UpdateRecord& record, bool upstream);
    void report_Update(const UpdateRecord& record, bool upstream, EventType event);
    void print_Topology(const char* format);
    Node* candidate_At(int iteration) const;
    Node* choose_Candidate(std::vector<Node*>& candidates, Node* orphan, int algorithm);

    TopologyHost* network;
    Node* root;
    std::unique_ptr<Router> router;
    unsigned int min_fanout;
    unsigned int max_fanout;
    unsigned int depth;
    double avg_fanout;
    double stddev_fanout;
    double var_fanout;
    std::map<Rank, Node*> nodes;
    std::set<Rank> orphans;
    std::set<Rank> backend_nodes;
    std::set<Rank> parent_nodes;
    mutable Zeplo::Monitor topology_lock;
    std::unique_ptr<SerialGraph> serial_graph;
    // The order of the last new-parent choice, for later iterations.
    std::vector<Rank> adopters;
    // Records applied on their way up, for send_TopologyUpdates (front-end).
    std::vector<UpdateRecord> pending_updates;
    // One height pass per merge check.
    uint64_t height_passes;
    uint64_t heights_measured;
};

}  // namespace TVL

#endif
