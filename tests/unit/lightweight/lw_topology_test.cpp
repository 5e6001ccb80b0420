/*
 * Drives a back-end's copy of the tree through its text form: a bracketed text is loaded, the copy
 * is changed by records, subgraphs, removals or new parents, and the text written back is
 * compared. A node is written as [host:port:rank:flag, then its children and a closing bracket,
 * with flag 1 for an internal node and 0 for a leaf. Refused changes must leave the text as it
 * was. The last tests use the text reader and writer without a topology.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lw_records.h"
#include "lw_serialgraph.h"
#include "lw_topology.h"
#include "wire/protocol.h"
#include "wire/random.h"

namespace {

// Frees the text after copying it, so it must be one the library allocated and gave away, not one
// it still holds.
std::string take(char* text)
{
    std::string copy(text);
    free(text);
    return copy;
}

// A text nested depth deep: a chain of internal nodes ending in a leaf.
std::string chain_Text(uint32_t depth)
{
    std::string text;
    // For depth 2 the result is [n:1:0:1[n:1:1:1[leaf:1:2:0]]]: the leaf's rank equals its depth,
    // and the tree has depth + 1 nodes.
    for (uint32_t rank = 0; rank < depth; rank++)
        text += "[n:1:" + std::to_string(rank) + ":1";
    text += "[leaf:1:" + std::to_string(depth) + ":0]";
    return text + std::string(depth, ']');
}

// The copy of back-end 5 on host be5.
class LwTopologyCopy : public testing::Test {
protected:
    void SetUp() override
    {
        net.local_hostname = const_cast<char*>("be5");
        net.local_port = LW_UNKNOWN_PORT;
        net.local_rank = 5;
        topology = NetworkTopology_new(&net, "be5", LW_UNKNOWN_PORT, 5, 1);
        net.topology = topology;
    }
    void TearDown() override { NetworkTopology_delete(topology); }

    void reset(const std::string& text) { ASSERT_EQ(1, NetworkTopology_reset(topology, text.c_str())) << text; }
    std::string text() { return take(NetworkTopology_get_TopologyString(topology)); }
    LwTopologyNode* node(uint32_t rank) { return NetworkTopology_get_Node(topology, rank); }
    uint32_t parent_Of(uint32_t rank)
    {
        LwTopologyNode* parent = TopologyNode_get_Parent(node(rank));
        return parent != nullptr ? TopologyNode_get_Rank(parent) : LW_UNKNOWN_RANK;
    }
    static std::vector<uint32_t> ranks_Of(const LwVector* list)
    {
        std::vector<uint32_t> ranks;
        for (int32_t i = 0; i < list->count; i++)
            ranks.push_back(static_cast<LwTopologyNode*>(list->items[i])->rank);
        return ranks;
    }

    // Every node a list names is a node of the map; none is looked at
    // before it is known to be one.
    ::testing::AssertionResult lists_Hold_Live_Nodes()
    {
        std::set<const void*> live;
        for (int32_t i = 0; i < Map_size(topology->nodes); i++)
            live.insert(Map_get(topology->nodes, Map_key(topology->nodes, i)));
        std::vector<const LwVector*> lists = {topology->orphans, topology->backend_nodes, topology->parent_nodes};
        for (const void* n : live)
            lists.push_back(static_cast<const LwTopologyNode*>(n)->children);
        for (const LwVector* list : lists)
            for (int32_t i = 0; i < list->count; i++)
                if (live.count(list->items[i]) == 0)
                    return ::testing::AssertionFailure() << "a list holds a removed node";
        return ::testing::AssertionSuccess();
    }

    LwNetwork net = {};
    LwTopology* topology = nullptr;
};

TEST_F(LwTopologyCopy, EmptyTextEmptiesIt)
{
    reset("");
    EXPECT_EQ(0u, NetworkTopology_get_NumNodes(topology));
    EXPECT_EQ("", text());
}

TEST_F(LwTopologyCopy, ResetToARootWithOneBackEnd)
{
    const std::string tree = "[fe:65535:0:1[be:65535:1:0]]";
    reset(tree);
    EXPECT_EQ(2u, NetworkTopology_get_NumNodes(topology));
    EXPECT_EQ(std::vector<uint32_t>{0}, ranks_Of(topology->parent_nodes));
    EXPECT_EQ(std::vector<uint32_t>{1}, ranks_Of(topology->backend_nodes));
    EXPECT_EQ(0u, parent_Of(1));
    EXPECT_EQ(1, TopologyNode_has_Ascendant(node(1), 0));
    EXPECT_EQ(0, TopologyNode_has_Ascendant(node(1), 1));
    EXPECT_EQ(tree, text());
}

TEST_F(LwTopologyCopy, RefusedTextsLeaveTheCopyAsItWas)
{
    const std::string tree = "[fe:65535:0:1[be:65535:1:0]]";
    reset(tree);
    // In turn: a closing bracket short, rank 0 used twice, a bracket inside a host name, one level
    // too deep, and no bracket at all. The old tree must survive each, so a text has to be judged
    // before the copy is changed.
    for (const std::string& bad : {std::string("[fe:65535:0:1[be:65535:1:0]"), std::string("[fe:1:0:1[be:1:0:0]]"),
                                   std::string("[f[e:1:0:0]"), chain_Text(10000), std::string("garbage")})
        EXPECT_EQ(0, NetworkTopology_reset(topology, bad.c_str())) << bad.substr(0, 40);
    EXPECT_EQ(tree, text());
}

TEST_F(LwTopologyCopy, DeepestAcceptableTextRoundTrips)
{
    const std::string deep = chain_Text(9999);
    reset(deep);
    EXPECT_EQ(10000u, NetworkTopology_get_NumNodes(topology));
    EXPECT_EQ(deep, text());
    EXPECT_EQ(9999u, TopologyNode_get_SubTreeHeight(topology->root));
}

TEST_F(LwTopologyCopy, TextOfManyParentsIsPlacedWithoutSearchingTheLists)
{
    const uint32_t parents = 200000;
    std::string wide = "[fe:1:0:1";
    for (uint32_t i = 1; i <= parents; i++)
        wide += "[c:1:" + std::to_string(2 * i) + ":1[b:1:" + std::to_string(2 * i + 1) + ":0]]";
    wide += "]";
    reset(wide);
    // The expected sizes are 400001 nodes and 200001 parents, the root included. No time is
    // measured: one list search per parent would mean about 2 * 10^10 comparisons and show only as
    // a very slow test.
    EXPECT_EQ(2 * parents + 1, NetworkTopology_get_NumNodes(topology));
    EXPECT_EQ(static_cast<int32_t>(parents + 1), topology->parent_nodes->count);
    EXPECT_EQ(static_cast<int32_t>(parents), topology->backend_nodes->count);
    EXPECT_EQ(wide, text());
}

TEST_F(LwTopologyCopy, SubgraphOfAPresentRankKeepsItsNodeAndReplacesItsDescendants)
{
    reset("[fe:1:0:1[cp:2:1:1[be:3:2:0]][be:4:3:0]]");
    LwTopologyNode* kept = node(1);
    LwSerialGraph* graph = SerialGraph_new("[cp:9:1:1[be:5:4:0]]");
    EXPECT_EQ(1, NetworkTopology_add_SubGraph(topology, topology->root, graph, 0));
    SerialGraph_delete(graph);
    // Node 1 is the same object as before, and it keeps port 2 although the subgraph says 9. Its
    // old child 2 is gone, child 4 has come, and the node now stands last among the root's
    // children.
    EXPECT_EQ(kept, node(1));
    EXPECT_EQ(nullptr, node(2));
    EXPECT_EQ(1u, parent_Of(4));
    EXPECT_EQ("[fe:1:0:1[be:4:3:0][cp:2:1:1[be:5:4:0]]]", text());
    EXPECT_TRUE(lists_Hold_Live_Nodes());
}

TEST_F(LwTopologyCopy, SubgraphHoldingTheNodeItGoesUnderIsRefused)
{
    const std::string tree = "[fe:1:0:1[cp:2:1:1[be:3:2:0]]]";
    reset(tree);
    // The target is node 1. The first graph holds its parent, the second holds node 1 itself below
    // 7, and the third uses rank 7 twice; the first two would close a cycle.
    for (const char* bad : {"[fe:1:0:1]", "[x:1:7:1[cp:2:1:0]]", "[x:1:7:1[x:1:7:0]]"}) {
        LwSerialGraph* graph = SerialGraph_new(bad);
        EXPECT_EQ(0, NetworkTopology_add_SubGraph(topology, node(1), graph, 0)) << bad;
        SerialGraph_delete(graph);
    }
    EXPECT_EQ(tree, text());
}

TEST_F(LwTopologyCopy, RemovingAnInternalNodeOrphansItsChildren)
{
    reset("[fe:1:0:1[cp:2:1:1[be:3:2:0][be:4:3:0]]]");
    EXPECT_EQ(1, NetworkTopology_remove_Node(topology, 1));
    EXPECT_EQ(nullptr, node(1));
    // Orphans remain in the map and can be looked up; only the text, written from the root down,
    // leaves them out.
    EXPECT_EQ(LW_UNKNOWN_RANK, parent_Of(2));
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), ranks_Of(topology->orphans));
    EXPECT_EQ("[fe:1:0:1]", text());
    EXPECT_TRUE(lists_Hold_Live_Nodes());
    EXPECT_EQ(0, NetworkTopology_remove_Node(topology, 1));
}

TEST_F(LwTopologyCopy, RemovedNodeLeavesEveryList)
{
    reset("[fe:1:0:1[cp:2:1:1[be:3:2:0]][be:4:3:0]]");
    // Back-end 3 gets a child, which clears its flag; it stays in the
    // back-ends list, and its child names it among its ascendants.
    ASSERT_EQ(0, NetworkTopology_add_BackEnd(topology, 2, 4, "be", 5));
    EXPECT_EQ(0, TopologyNode_is_BackEnd(node(2)));
    EXPECT_EQ(1, NetworkTopology_remove_Node(topology, 2));
    EXPECT_TRUE(lists_Hold_Live_Nodes());
    EXPECT_EQ(1, NetworkTopology_remove_Node(topology, 1));
    EXPECT_TRUE(lists_Hold_Live_Nodes());
    EXPECT_EQ(1, NetworkTopology_set_Parent(topology, 4, 0, 0));
    EXPECT_EQ("[fe:1:0:1[be:4:3:0][be:5:4:0]]", text());
}

TEST_F(LwTopologyCopy, BackEndThatGetsAChildIsSerializedAsASubtreeRoot)
{
    reset("[fe:1:0:1[be:2:1:0][be:3:2:0]]");
    EXPECT_EQ(1, NetworkTopology_set_Parent(topology, 2, 1, 0));
    EXPECT_EQ("[fe:1:0:1[be:2:1:1[be:3:2:0]]]", text());
}

TEST_F(LwTopologyCopy, ReparentingNeverClosesACycle)
{
    const std::string tree = "[fe:1:0:1[cp:2:1:1[be:3:2:0]]]";
    reset(tree);
    struct Case {
        uint32_t child;
        uint32_t parent;
    };
    // With 0 over 1 over 2, the first two cases put a node under its own descendant and the next
    // two under itself; the last two name the absent rank 9 as child and as parent.
    for (Case c : {Case{0, 2}, Case{1, 2}, Case{1, 1}, Case{0, 0}, Case{9, 0}, Case{2, 9}})
        EXPECT_EQ(0, NetworkTopology_set_Parent(topology, c.child, c.parent, 0)) << c.child << " under " << c.parent;
    EXPECT_EQ(tree, text());
}

TEST_F(LwTopologyCopy, NothingNestsTenThousandDeep)
{
    // Leaf 9998 lies 9998 deep: it takes a child, its child none.
    reset(chain_Text(9998));
    // Adding a back-end answers 0 for success and -1 for refusal, unlike
    // NetworkTopology_set_Parent, where 1 is success and 0 refusal.
    EXPECT_EQ(0, NetworkTopology_add_BackEnd(topology, 9998, 20000, "deep", 1));
    EXPECT_EQ(-1, NetworkTopology_add_BackEnd(topology, 20000, 20001, "deeper", 1));
    EXPECT_EQ(nullptr, node(20001));
    // A subtree of height 2 fits under depth 9996, not under 9997.
    reset(chain_Text(9997));
    ASSERT_EQ(0, NetworkTopology_add_BackEnd(topology, 9995, 30000, "x", 1));
    ASSERT_EQ(0, NetworkTopology_add_BackEnd(topology, 30000, 30001, "y", 1));
    ASSERT_EQ(0, NetworkTopology_add_BackEnd(topology, 30001, 30002, "z", 1));
    // Node 30000 carries 30001 and 30002 below it. Under 9997 it would lie at depth 9998 and 30002
    // at 10000, one too deep; under 9996 the lowest lies at 9999, the last depth allowed.
    EXPECT_EQ(0, NetworkTopology_set_Parent(topology, 30000, 9997, 0));
    EXPECT_EQ(9995u, parent_Of(30000));
    EXPECT_EQ(1, NetworkTopology_set_Parent(topology, 30000, 9996, 0));
}

TEST_F(LwTopologyCopy, UpdateRecordsAreAppliedOrRefused)
{
    reset("[fe:1:0:1[cp:2:1:1[be:3:2:0]]]");
    struct Case {
        TVL::UpdateRecord record;
        int applied;
    };
    // The rows run in order and build on each other: 6 and 8 exist only after their adding rows,
    // and 8 has its new port before 6 moves below it. Hosts with a bracket or without characters
    // are refused, as are the absent rank 77, the root under its descendant 6 and the unknown kind
    // 99.
    const Case cases[] = {
        {{TVL::UPDATE_ADD_BACKEND, 1, 6, "be6", LW_UNKNOWN_PORT}, 1},
        {{TVL::UPDATE_ADD_BACKEND, 1, 7, "a[b", 1}, 0},
        {{TVL::UPDATE_ADD_BACKEND, 1, 7, "", 1}, 0},
        {{TVL::UPDATE_ADD_INTERNAL, 0, 8, "cp8", 44}, 1},
        {{TVL::UPDATE_PORT, LW_UNKNOWN_RANK, 8, "NULL", 45}, 1},
        {{TVL::UPDATE_PORT, LW_UNKNOWN_RANK, 77, "NULL", 45}, 0},
        {{TVL::UPDATE_CHANGE_PARENT, 8, 6, "NULL", 0}, 1},
        {{TVL::UPDATE_CHANGE_PARENT, 6, 0, "NULL", 0}, 0},
        {{TVL::UPDATE_REMOVE_NODE, 0, 2, "NULL", 0}, 1},
        {{99, 0, 1, "NULL", 0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.applied, NetworkTopology_apply_Update(topology, c.record)) << c.record.kind << " " << c.record.child;
    // Node 1 keeps flag 1 after losing its children, so an internal node without children still
    // differs from a back-end.
    EXPECT_EQ("[fe:1:0:1[cp:2:1:1][cp8:45:8:1[be6:65535:6:0]]]", text());
    EXPECT_TRUE(lists_Hold_Live_Nodes());
}

TEST_F(LwTopologyCopy, OwnLeafJoinsTheNewParentWhenTheTextLacksIt)
{
    reset("[fe:1:0:1[cp:2:1:1][cp:3:2:1]]");
    EXPECT_EQ(1, NetworkTopology_add_LocalLeaf(topology, 2));
    EXPECT_EQ(1, NetworkTopology_add_LocalLeaf(topology, 2));
    EXPECT_EQ("[fe:1:0:1[cp:2:1:1][cp:3:2:1[be5:65535:5:0]]]", text());
    EXPECT_EQ("[be5:65535:5:0]", take(NetworkTopology_get_LocalSubTreeString(topology)));
}

TEST_F(LwTopologyCopy, LocalSubtreeWithoutTheLocalNodeIsItsOwnLeaf)
{
    reset("[fe:1:0:1[cp:2:1:0]]");
    testing::internal::CaptureStderr();
    EXPECT_EQ("[be5:65535:5:0]", take(NetworkTopology_get_LocalSubTreeString(topology)));
    testing::internal::GetCapturedStderr();
}

TEST_F(LwTopologyCopy, PortsAndNodeChecks)
{
    reset("[fe:1:0:1[be5:65535:5:0]]");
    // Zero comes back whether or not the rank exists, so the result does not tell if a port
    // changed.
    EXPECT_EQ(0, NetworkTopology_update_Port(topology, 77, 9));
    EXPECT_EQ(0, NetworkTopology_update_Port(topology, 5, 9));
    EXPECT_EQ(9, TopologyNode_get_Port(node(5)));
    EXPECT_EQ(1, NetworkTopology_is_Node(topology, "be5", LW_UNKNOWN_PORT, 5));
    // After the update 9 matches and 8 does not, while the unknown port in the check above matches
    // although the node now has a real one.
    EXPECT_EQ(1, NetworkTopology_is_Node(topology, "be5", 9, 5));
    EXPECT_EQ(0, NetworkTopology_is_Node(topology, "be5", 8, 5));
    EXPECT_EQ(0, NetworkTopology_is_Node(topology, "be6", 9, 5));
    EXPECT_EQ(0, NetworkTopology_is_Node(topology, "be5", 9, 6));
}

// Root 0 over the failed parent 1 (the orphan 5 below it) and internal
// nodes 2 and 3 of one leaf each: 2 and 3 score alike.
const char* const TieTree = "[fe:1:0:1[cp:1:1:1[be5:65535:5:0]][cp:2:2:1[be:1:6:0]][cp:3:3:1[be:1:7:0]]]";

// A seed whose draws give the root a smaller key than 2 and 3 and give 2
// and 3 the same draw.
unsigned int tie_Seed()
{
    // The three draws stand for the root, 2 and 3, in the order in which choosing a parent must
    // take them. The loop has no upper end and relies on such a seed existing.
    for (unsigned int seed = 1;; seed++) {
        TVL::seed_Random(seed);
        int root_draw = TVL::draw_Random();
        int first = TVL::draw_Random();
        int second = TVL::draw_Random();
        if (first == second && root_draw < first / 4)
            return seed;
    }
}

TEST_F(LwTopologyCopy, NearTieGoesToTheHigherRank)
{
    reset(TieTree);
    // Seeding again is needed because trying the seed used up its draws; the choice must start
    // from the first one.
    TVL::seed_Random(tie_Seed());
    LwTopologyNode* chosen = NetworkTopology_find_NewParent(topology, 5, 0, 1);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(3u, TopologyNode_get_Rank(chosen));
    // Equal draws and equal scores give keys that agree within 1e-6, which the choice treats as a
    // tie and settles by rank, 3 over 2.
    EXPECT_NEAR(node(2)->wrs_key, node(3)->wrs_key, 1e-6);
    EXPECT_EQ(node(2)->adoption_score, node(3)->adoption_score);
}

TEST_F(LwTopologyCopy, LaterIterationsAndUnknownOrphansFindNone)
{
    reset(TieTree);
    EXPECT_EQ(nullptr, NetworkTopology_find_NewParent(topology, 5, 1, 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, NetworkTopology_find_NewParent(topology, 99, 0, 1));
    testing::internal::GetCapturedStderr();
}

TEST_F(LwTopologyCopy, NoCandidateEndsTheProcess)
{
    reset("[fe:1:0:1[be5:65535:5:0]]");
    // The only other node is 0, the parent that the orphan lost, so nobody is left. EXPECT_EXIT
    // runs the call in a child process, which ends with status 255 while the test program goes on.
    EXPECT_EXIT(NetworkTopology_find_NewParent(topology, 5, 0, 1), testing::ExitedWithCode(255), "");
}

TEST(LwSerialGraph, WritersAndRootReaders)
{
    LwSerialGraph* graph = SerialGraph_new(nullptr);
    EXPECT_TRUE(SerialGraph_add_SubTreeRoot(graph, "fe", 7, 0));
    EXPECT_TRUE(SerialGraph_add_Leaf(graph, "be", LW_UNKNOWN_PORT, 1));
    testing::internal::CaptureStderr();
    // A colon separates the fields and an empty name leaves its field blank, so both are refused;
    // the text checked below shows that neither left a trace.
    EXPECT_FALSE(SerialGraph_add_Leaf(graph, "b:e", 1, 2));
    EXPECT_FALSE(SerialGraph_add_Leaf(graph, "", 1, 2));
    testing::internal::GetCapturedStderr();
    // The root's bracket stays open for further children until this call writes the closing one.
    SerialGraph_end_SubTree(graph);
    EXPECT_STREQ("[fe:7:0:1[be:65535:1:0]]", SerialGraph_get_ByteArray(graph));
    char* host = SerialGraph_get_RootHostName(graph);
    EXPECT_STREQ("fe", host);
    free(host);
    EXPECT_EQ(7, SerialGraph_get_RootPort(graph));
    EXPECT_EQ(0u, SerialGraph_get_RootRank(graph));
    EXPECT_EQ(0, SerialGraph_is_RootBackEnd(graph));
    SerialGraph_delete(graph);
    LwSerialGraph* shortened = SerialGraph_new("[fe:7");
    // The text stops after the port, so there is no rank to read.
    EXPECT_EQ(LW_UNKNOWN_RANK, SerialGraph_get_RootRank(shortened));
    SerialGraph_delete(shortened);
}

TEST(LwSerialGraph, ChildrenAndSubtrees)
{
    LwSerialGraph* graph = SerialGraph_new("[fe:1:0:1[cp:2:1:1[be:3:2:0]][be:4:3:0]]");
    SerialGraph_set_ToFirstChild(graph);
    std::vector<std::string> children;
    // Each child is a graph of its own to delete, and a null pointer ends the walk. Only direct
    // children come: back-end 2 appears inside the text of cp.
    while (LwSerialGraph* child = SerialGraph_get_NextChild(graph)) {
        children.push_back(SerialGraph_get_ByteArray(child));
        SerialGraph_delete(child);
    }
    EXPECT_EQ((std::vector<std::string>{"[cp:2:1:1[be:3:2:0]]", "[be:4:3:0]"}), children);
    LwSerialGraph* subtree = SerialGraph_get_SubTree(graph, "cp", 2, 1);
    ASSERT_NE(nullptr, subtree);
    EXPECT_STREQ("[cp:2:1:1[be:3:2:0]]", SerialGraph_get_ByteArray(subtree));
    EXPECT_EQ(0, SerialGraph_is_RootBackEnd(subtree));
    SerialGraph_delete(subtree);
    subtree = SerialGraph_get_SubTree(graph, "be", 4, 3);
    ASSERT_NE(nullptr, subtree);
    EXPECT_EQ(1, SerialGraph_is_RootBackEnd(subtree));
    SerialGraph_delete(subtree);
    testing::internal::CaptureStderr();
    // Host, port and rank must all fit: cp with port 2 exists, but not with rank 9.
    EXPECT_EQ(nullptr, SerialGraph_get_SubTree(graph, "cp", 2, 9));
    testing::internal::GetCapturedStderr();
    SerialGraph_delete(graph);
}

}  // namespace
