/*
 * Drives a topology through its serialized text form and checks the resulting tree after resets,
 * merges, moves and removals. A typical test resets the tree from a text, changes it, then
 * compares the text it gives back, which shows shape, order and node kinds at once. The sets of
 * back-ends, parents and orphans, and the end points held by the fake host, are checked separately
 * because they must follow the tree. Refused changes are followed by a comparison with the earlier
 * text, since a failure must leave the tree as it was. The last test runs changes and reads on two
 * threads.
 */
#include "topology/networktopology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_topology_host.h"
#include "topology_sets.h"

using TVL::NetworkTopology;
using TVL::Rank;
using TVL::UnknownPort;
using TVL::UnknownRank;

namespace {

// The ranks come in child order, so a comparison also checks where a merged child was placed. The
// rank must be in the topology: find_Node gives null for one that is not.
std::vector<Rank> children_Of(const NetworkTopology& topo, Rank rank)
{
    std::vector<Rank> ranks;
    for (const NetworkTopology::Node* child : topo.find_Node(rank)->get_Children())
        ranks.push_back(child->get_Rank());
    return ranks;
}

// An entry is host:port:rank:kind followed by its children, all in brackets; kind 1 may have
// children and 0 is a leaf. Port 65535 reads back as UnknownPort. Ranks fall from 2 at the root to
// 0 at the leaf, so a mix-up of rank and depth shows.
const char* const ChainText = "[fe:4000:2:1[cp:65535:1:1[be:65535:0:0]]]";

// The host is declared before the topology, which holds a pointer to it, so it is built first and
// destroyed last. Both describe the local node as fe, port 4000, rank 2: the root of ChainText.
struct TopologyTest : ::testing::Test {
    FakeTopologyHost net{"fe", 4000, 2};
    NetworkTopology topo{&net, "fe", 4000, 2, false};
};

TEST_F(TopologyTest, ResetGivesNodesSetsAndEndPoints)
{
    ASSERT_TRUE(topo.reset(ChainText, false));
    EXPECT_EQ(3u, topo.get_NumNodes());
    EXPECT_EQ(2u, topo.get_Root()->get_Rank());
    EXPECT_EQ(std::set<Rank>({0}), backends_Of(topo));
    EXPECT_EQ(std::set<Rank>({1, 2}), parents_Of(topo));
    // Only the back-end is announced to the host, under its rank; the two internal nodes are not.
    auto end_points = net.get_EndPoints();
    ASSERT_EQ(1u, end_points.size());
    EXPECT_EQ("be", end_points[0].first);
    EXPECT_EQ(UnknownPort, end_points[0].second);
    EXPECT_EQ(1u, topo.find_Node(0)->get_ParentRank());
    // Ascendants are the nodes strictly above: both the parent and the root count for rank 0, but
    // a node is not its own ascendant.
    for (Rank above : {1u, 2u})
        EXPECT_TRUE(topo.find_Node(0)->has_Ascendant(above));
    EXPECT_FALSE(topo.find_Node(0)->has_Ascendant(0));
    EXPECT_FALSE(topo.get_Root()->has_Ascendant(2));
    EXPECT_EQ(4000, topo.get_Root()->get_Port());
}

TEST_F(TopologyTest, SerializeGivesTheResetTextBack)
{
    // The texts cover siblings at several depths, a lone leaf, and internal nodes without
    // children. The last kind must keep its 1 in the output, so the flag cannot be derived from
    // the children alone.
    const char* texts[] = {
        ChainText,
        "[fe:1:5:1[a:2:1:0][b:65535:3:1[c:9:4:0]][d:65535:7:1]]",
        "[be:65535:0:0]",
        "[cp:1:1:1]",
    };
    for (const char* text : texts) {
        ASSERT_TRUE(topo.reset(text, false)) << text;
        EXPECT_EQ(text, topo.get_TopologyString());
    }
}

TEST_F(TopologyTest, EmptyResetLeavesNothing)
{
    ASSERT_TRUE(topo.reset(ChainText, false));
    ASSERT_TRUE(topo.reset("", false));
    EXPECT_EQ(nullptr, topo.get_Root());
    EXPECT_EQ(0u, topo.get_NumNodes());
    // Rank 3 was never in the tree: a rank counts as failed whenever the topology does not hold
    // it.
    for (Rank rank : {0u, 1u, 2u, 3u})
        EXPECT_TRUE(topo.node_Failed(rank));
    EXPECT_EQ("", topo.get_TopologyString());
    EXPECT_EQ("", topo.get_LocalSubTreeString());
    EXPECT_EQ(0u, topo.get_TreeHeight());
    std::vector<NetworkTopology::Node*> leaves;
    topo.get_Leaves(leaves);
    EXPECT_TRUE(leaves.empty());
}

TEST_F(TopologyTest, MalformedTextIsRefusedAndChangesNothing)
{
    // The texts break the brackets, leave fields empty or out, or give values out of range: 70000
    // is above 65535, and 4294967296 is 2^32, one more than 32 bits hold.
    const char* texts[] = {
        "[",
        "]",
        "fe:1:2:1",
        "[fe:1:2:1",
        "[fe:1:2:1]]",
        "[fe:1:2:1][a:1:3:0]",
        "[fe:1:2:1]x",
        "[fe:1:2:1[a:1:3:0]",
        "[fe:1:2:0[a:1:3:0]]",  // a leaf with a child
        "[fe:1:2:2]",
        "[fe:1:2:]",
        "[fe:1:2]",
        "[fe:1:2",
        "[fe::2:1]",
        "[fe:1::1]",
        "[:1:2:1]",
        "[f[e:1:2:1]",
        "[f]e:1:2:1]",
        "[fe:x:2:1]",
        "[fe:70000:2:1]",
        "[fe:1:4294967296:1]",
        "[fe:1:2:1[a:1:2:0]]",           // a rank twice would make a cycle
        "[fe:1:2:1[a:1:3:1[b:1:2:0]]]",  // likewise, deeper
    };
    // A valid tree is in place first, so that a text refused halfway through would show as a
    // change to it.
    ASSERT_TRUE(topo.reset(ChainText, false));
    testing::internal::CaptureStderr();
    for (const char* text : texts) {
        EXPECT_FALSE(topo.reset(text, false)) << text;
        EXPECT_FALSE(topo.add_SubGraph(0, text, false)) << text;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ChainText, topo.get_TopologyString());
}

TEST_F(TopologyTest, SubGraphThatWouldEncloseItsParentIsRefused)
{
    ASSERT_TRUE(topo.reset(ChainText, false));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(topo.add_SubGraph(1, "[cp:1:1:1]", false));         // below itself
    EXPECT_FALSE(topo.add_SubGraph(1, "[x:1:7:1[fe:1:2:1]]", false));  // the root below cp
    EXPECT_FALSE(topo.add_SubGraph(0, "[cp:1:1:1]", false));         // cp below its child
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(topo.add_SubGraph(9, "[x:1:7:0]", false));  // unknown rank
    EXPECT_EQ(ChainText, topo.get_TopologyString());
    // Rank 0 lies below rank 1, and rank 2 would be its own parent: either move would close a
    // cycle.
    EXPECT_FALSE(topo.set_Parent(1, 0, false));
    EXPECT_FALSE(topo.set_Parent(2, 2, false));
    EXPECT_EQ(ChainText, topo.get_TopologyString());
}

// A chain of the ranks first .. first + levels - 1, its last entry a leaf.
std::string chain_Text(Rank levels, Rank first = 0)
{
    // Levels must be at least 1. For example, chain_Text(3, 5) gives [h:1:5:1[h:1:6:1[h:1:7:0]]].
    std::string text;
    for (Rank r = first; r + 1 < first + levels; r++)
        text += "[h:1:" + std::to_string(r) + ":1";
    text += "[h:1:" + std::to_string(first + levels - 1) + ":0]";
    // The leaf closes its own bracket, so only the levels - 1 entries around it are still open.
    return text + std::string(levels - 1, ']');
}

TEST_F(TopologyTest, TextsNestedTooDeepAreRefused)
{
    // Height counts the steps from the root, so the limit of 10000 levels is a height of 9999.
    std::string deepest = chain_Text(10000);
    ASSERT_TRUE(topo.reset(deepest, false));
    EXPECT_EQ(10000u, topo.get_NumNodes());
    EXPECT_EQ(9999u, topo.get_TreeHeight());
    EXPECT_EQ(deepest, topo.get_TopologyString());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(topo.reset(chain_Text(10001), false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(10000u, topo.get_NumNodes());
}

// Each text is within the limit; the tree they would make is not.
TEST_F(TopologyTest, MergesThatWouldNestTheTreeTooDeepAreRefused)
{
    ASSERT_TRUE(topo.reset(chain_Text(5000), false));
    // Ranks 5000 to 9999 go below rank 4999, the leaf of the first chain. A merge may give a leaf
    // children, though a single text that does so is refused.
    ASSERT_TRUE(topo.add_SubGraph(4999, chain_Text(5000, 5000), false));
    EXPECT_EQ(9999u, topo.get_TreeHeight());
    std::string deepest = topo.get_TopologyString();
    testing::internal::CaptureStderr();
    // Rank 9999 is already at depth 9999, so one more node below it is too deep. In the next merge
    // the attachment point is at depth 5000 and the chain adds 5000 levels, which also reaches
    // depth 10000.
    EXPECT_FALSE(topo.add_SubGraph(9999, "[x:1:20000:0]", false));
    EXPECT_FALSE(topo.add_SubGraph(5000, chain_Text(5000, 20000), false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(deepest, topo.get_TopologyString());

    // A node that exists brings its subtree along: rank 10000 heads a chain
    // of height 4999 beside the first one.
    ASSERT_TRUE(topo.reset(chain_Text(5000), false));
    ASSERT_TRUE(topo.add_SubGraph(0, chain_Text(5000, 10000), false));
    // The text names one node, but the depth check has to count what hangs below it: rank 10000
    // lands at depth 5000 and its chain of height 4999 ends at 9999, just within the limit.
    ASSERT_TRUE(topo.add_SubGraph(4999, "[h:1:10000:1]", false));
    EXPECT_EQ(9999u, topo.get_TreeHeight());
    ASSERT_TRUE(topo.add_SubGraph(0, "[h:1:10000:1]", false));
    std::string shallow = topo.get_TopologyString();
    testing::internal::CaptureStderr();
    // The new node y takes depth 5000 and pushes rank 10000 to 5001, so the chain would end at
    // depth 10000.
    EXPECT_FALSE(topo.add_SubGraph(4999, "[y:1:30000:1[h:1:10000:1]]", false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shallow, topo.get_TopologyString());
    EXPECT_EQ(5000u, topo.get_TreeHeight());
}

// A moved node brings its subtree along, as in a merge.
TEST_F(TopologyTest, MovesThatWouldNestTheTreeTooDeepAreRefused)
{
    // In this chain each rank is also its depth, 0 to 5000.
    ASSERT_TRUE(topo.reset(chain_Text(5001), false));
    // Rank 10000 heads a chain of height 4999 beside the first one.
    ASSERT_TRUE(topo.add_SubGraph(0, chain_Text(5000, 10000), false));
    std::string before = topo.get_TopologyString();
    // Below rank 5000 the moved chain would start at depth 5001 and end at 10000. Rank 14999 is
    // the chain's own last node, so that move would make a cycle. Below rank 4999 the chain ends
    // at 9999 and fits.
    EXPECT_FALSE(topo.set_Parent(10000, 5000, false));
    EXPECT_FALSE(topo.set_Parent(10000, 14999, false));
    EXPECT_EQ(before, topo.get_TopologyString());
    EXPECT_TRUE(topo.set_Parent(10000, 4999, false));
    EXPECT_EQ(9999u, topo.get_TreeHeight());
}

// Internal nodes first .. first + levels - 1, each under the one before; the
// last holds the leaves that follow.
std::string broom_Text(Rank levels, Rank leaves, Rank first)
{
    // For example, broom_Text(2, 2, 10) gives [c:1:10:1[c:1:11:1[b:1:12:0][b:1:13:0]]]. With no
    // leaves the last internal node simply stays empty.
    std::string text;
    for (Rank r = first; r < first + levels; r++)
        text += "[c:1:" + std::to_string(r) + ":1";
    for (Rank r = first + levels; r < first + levels + leaves; r++)
        text += "[b:1:" + std::to_string(r) + ":0]";
    return text + std::string(levels, ']');
}

// Subtree reports name nodes the topology holds already. The depth check
// measures each node of the tree at most once per merge, not the subtree of
// every entry again (a chain of 1000 over 100000 leaves took seconds).
TEST_F(TopologyTest, MergeMeasuresEachNodeOnce)
{
    const std::string whole = broom_Text(300, 300, 10);
    ASSERT_TRUE(topo.reset("[fe:4000:2:1" + whole + "]", false));
    const std::string tree = topo.get_TopologyString();
    // The second text holds the 300 internal nodes without their leaves. Merging it must keep the
    // leaves, because a merge does not drop children that the text leaves out.
    const std::string texts[] = {whole, broom_Text(300, 0, 10)};
    for (const std::string& text : texts) {
        uint64_t before = topo.get_HeightsMeasured();
        ASSERT_TRUE(topo.add_SubGraph(2, text, false));
        // The tree has 601 nodes, which bounds the count. Measuring the subtree of each internal
        // entry anew would take 600 + 599 + ... + 301 = 135150 steps.
        EXPECT_LE(topo.get_HeightsMeasured() - before, topo.get_NumNodes()) << text.size();
        EXPECT_EQ(tree, topo.get_TopologyString());
    }
}

TEST_F(TopologyTest, MergedSubtreeWhoseRootExistsMovesThatNode)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[a:1:1:1][b:1:2:1[c:1:3:0]]]", false));
    // Rank 2 leaves the root for rank 1 and keeps its child 3; the new child 4 is added after it.
    ASSERT_TRUE(topo.add_SubGraph(1, "[b:1:2:1[d:1:4:0]]", false));
    EXPECT_EQ(5u, topo.get_NumNodes());
    EXPECT_EQ(std::vector<Rank>({1}), children_Of(topo, 0));
    EXPECT_EQ(std::vector<Rank>({2}), children_Of(topo, 1));
    EXPECT_EQ(std::vector<Rank>({3, 4}), children_Of(topo, 2));
    EXPECT_EQ("[fe:1:0:1[a:1:1:1[b:1:2:1[c:1:3:0][d:1:4:0]]]]", topo.get_TopologyString());
    EXPECT_EQ(std::set<Rank>({0, 1, 2}), parents_Of(topo));
    EXPECT_EQ(std::set<Rank>({3, 4}), backends_Of(topo));
    EXPECT_EQ(2u, net.get_EndPoints().size());
}

// Nodes that exist take the places the text gives them, even below their
// own former descendants.
TEST_F(TopologyTest, MergeMayTurnAChainUpsideDown)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[a:1:1:1[b:1:2:1[c:1:3:0]]]]", false));
    // Placing these nodes one at a time could pass through a cycle, as c goes above its own
    // ascendants a and b. The result is valid because the attachment point, rank 0, is not in the
    // text. Rank 3 also turns from a leaf into an internal node.
    ASSERT_TRUE(topo.add_SubGraph(0, "[c:1:3:1[b:1:2:1[a:1:1:1]]]", false));
    EXPECT_EQ("[fe:1:0:1[c:1:3:1[b:1:2:1[a:1:1:1]]]]", topo.get_TopologyString());
    EXPECT_EQ(3u, topo.get_TreeHeight());
    EXPECT_EQ(2u, topo.find_Node(1)->get_ParentRank());
    EXPECT_TRUE(topo.find_Node(1)->has_Ascendant(3));
}

TEST_F(TopologyTest, RemoveNodeMakesOrphansAndLeavesNoTrace)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[cp1:1:1:1[be1:1:3:0][cp3:1:4:1[be4:1:5:0]]][be2:1:2:0]]",
                           false));
    ASSERT_TRUE(topo.remove_Node(1, false));
    EXPECT_TRUE(topo.node_Failed(1));
    EXPECT_EQ(nullptr, topo.find_Node(1));
    // Only the direct children become orphans. Rank 5 stays below rank 4, and both remain in the
    // topology, although the text shows just what the root reaches.
    EXPECT_EQ(std::set<Rank>({3, 4}), orphans_Of(topo));
    EXPECT_EQ(nullptr, topo.find_Node(3)->get_Parent());
    EXPECT_EQ(nullptr, topo.find_Node(4)->get_Parent());
    EXPECT_EQ(4u, topo.find_Node(5)->get_ParentRank());
    EXPECT_EQ(std::vector<Rank>({2}), children_Of(topo, 0));
    EXPECT_EQ(std::set<Rank>({0, 4}), parents_Of(topo));
    EXPECT_EQ("[fe:1:0:1[be2:1:2:0]]", topo.get_TopologyString());

    // A back-end that got a child keeps its set entry; removing it clears it.
    ASSERT_TRUE(topo.set_Parent(3, 2, false));
    EXPECT_FALSE(topo.find_Node(2)->is_BackEnd());
    EXPECT_EQ(std::set<Rank>({2, 3, 5}), backends_Of(topo));
    EXPECT_EQ(std::set<Rank>({4}), orphans_Of(topo));
    ASSERT_TRUE(topo.remove_Node(2, false));
    EXPECT_EQ(std::set<Rank>({3, 5}), backends_Of(topo));
    EXPECT_EQ(0u, net.get_EndPoints().count(2));
    EXPECT_EQ(std::set<Rank>({3, 4}), orphans_Of(topo));

    // Everything that walks nodes runs over the survivors only (ASan checks).
    unsigned int n, d, lo, hi;
    double avg, sd;
    topo.get_TreeStatistics(n, d, lo, hi, avg, sd);
    // Orphans and what hangs below them are counted too: ranks 0, 3, 4 and 5.
    EXPECT_EQ(4u, n);
    EXPECT_FALSE(topo.remove_Node(2, false));
    EXPECT_FALSE(topo.remove_Orphan(2));
    EXPECT_TRUE(topo.remove_Orphan(4));
    EXPECT_EQ(std::set<Rank>({3}), orphans_Of(topo));
}

TEST_F(TopologyTest, RemoveRootAndRemoveSubGraph)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[cp:1:1:1[a:1:2:0][cp2:1:3:1[b:1:4:0]]]]", false));
    // Everything below rank 1 goes, while rank 1 itself stays as an internal node without
    // children. Unlike remove_Node, this leaves no orphans.
    topo.remove_SubGraph(topo.find_Node(1));
    EXPECT_EQ("[fe:1:0:1[cp:1:1:1]]", topo.get_TopologyString());
    EXPECT_TRUE(orphans_Of(topo).empty());
    EXPECT_TRUE(backends_Of(topo).empty());
    EXPECT_EQ(std::set<Rank>({0, 1}), parents_Of(topo));
    EXPECT_TRUE(net.get_EndPoints().empty());

    ASSERT_TRUE(topo.remove_Node(0, false));
    EXPECT_EQ(nullptr, topo.get_Root());
    EXPECT_EQ(std::set<Rank>({1}), orphans_Of(topo));
    EXPECT_EQ("", topo.get_TopologyString());
}

TEST_F(TopologyTest, NewNodeReplacingARankDetachesTheOldOne)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[cp:1:1:1[a:1:2:0]]]", false));
    // The new node starts without a parent, yet it is not listed as an orphan; only the child of
    // the node it replaced is. The old node must also leave its parent's children, or the root
    // would keep a pointer to it.
    NetworkTopology::Node* node = topo.new_Node("cp-again", 7, 1, true);
    EXPECT_EQ(node, topo.find_Node(1));
    EXPECT_EQ(nullptr, node->get_Parent());
    EXPECT_TRUE(topo.find_Node(0)->get_Children().empty());
    EXPECT_EQ(std::set<Rank>({2}), orphans_Of(topo));
    EXPECT_EQ(std::set<Rank>({1, 2}), backends_Of(topo));
    EXPECT_EQ("cp-again", net.get_EndPoints()[1].first);
    // An empty host or one with a delimiter of the serialized form could not be read back from the
    // text, so no node is made.
    for (const char* host : {"", "a:b", "a[b", "a]b"})
        EXPECT_EQ(nullptr, topo.new_Node(host, 1, 9, true)) << host;
    EXPECT_EQ(nullptr, topo.find_Node(9));
}

TEST_F(TopologyTest, InTopologyMatchesUnknownPorts)
{
    ASSERT_TRUE(topo.reset(ChainText, false));
    // An unknown port on either side matches any port: cp has none in the tree, and the query for
    // fe may leave it out. Host and rank must match exactly, so a longer or shorter host name does
    // not count.
    struct Case {
        const char* host;
        TVL::Port port;
        Rank rank;
        bool expected;
    } cases[] = {
        {"fe", 4000, 2, true},  {"fe", UnknownPort, 2, true}, {"fe", 4001, 2, false},
        {"cp", 80, 1, true},    {"cp", UnknownPort, 1, true}, {"cp", 80, 2, false},
        {"fe.x", 4000, 2, false}, {"f", 4000, 2, false},      {"be", 1, 7, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, topo.in_Topology(c.host, c.port, c.rank)) << c.host << " " << c.rank;
}

TEST_F(TopologyTest, DescendantsLeavesAndHeight)
{
    ASSERT_TRUE(topo.reset("[fe:1:0:1[cp:1:1:1[a:1:2:0][cp2:1:3:1[b:1:4:0]]][c:1:5:0]]", false));
    std::vector<NetworkTopology::Node*> out;
    topo.get_Descendants(topo.find_Node(1), out);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(2u, out[0]->get_Rank());
    EXPECT_EQ(3u, out[1]->get_Rank());
    EXPECT_EQ(4u, out[2]->get_Rank());
    out.clear();
    topo.get_Leaves(out);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(2u, out[0]->get_Rank());
    EXPECT_EQ(4u, out[1]->get_Rank());
    EXPECT_EQ(5u, out[2]->get_Rank());
    EXPECT_EQ(3u, topo.get_TreeHeight());

    // A topology built for a back-end has its own node as root and only leaf, but that node is not
    // entered in the set of back-ends.
    FakeTopologyHost alone_net("be", UnknownPort, 0);
    NetworkTopology alone(&alone_net, "be", UnknownPort, 0, true);
    EXPECT_TRUE(backends_Of(alone).empty());
    out.clear();
    alone.get_Leaves(out);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(alone.get_Root(), out[0]);
}

TEST_F(TopologyTest, StatisticsTable)
{
    // Minimum, maximum, average and deviation describe the number of children over the nodes that
    // have some. In the last row these are 2, 2 and 1: the average is 5/3 and the variance (1/9 +
    // 1/9 + 4/9) / 3 = 2/9. A lone node gives zeros.
    struct Case {
        const char* text;  // empty: the constructed one-node topology
        unsigned int nodes, depth, min, max;
        double avg, sd;
    } cases[] = {
        {"", 1, 0, 0, 0, 0, 0},
        {"[fe:1:0:1[a:1:1:0][b:1:2:0][c:1:3:0]]", 4, 1, 3, 3, 3, 0},
        {"[fe:1:0:1[a:1:1:1[x:1:3:0][y:1:4:0]][b:1:2:1[z:1:5:0]]]", 6, 2, 1, 2, 5.0 / 3,
         std::sqrt(2.0 / 9)},
    };
    for (const Case& c : cases) {
        FakeTopologyHost host("fe", 1, 0);
        NetworkTopology t(&host, "fe", 1, 0, false);
        // Resetting with an empty text would leave no node at all, so that case keeps the
        // constructed one.
        if (*c.text) {
            ASSERT_TRUE(t.reset(c.text, false));
        }
        unsigned int n, d, lo, hi;
        double avg, sd;
        t.get_TreeStatistics(n, d, lo, hi, avg, sd);
        EXPECT_EQ(c.nodes, n) << c.text;
        EXPECT_EQ(c.depth, d) << c.text;
        EXPECT_EQ(c.min, lo) << c.text;
        EXPECT_EQ(c.max, hi) << c.text;
        EXPECT_DOUBLE_EQ(c.avg, avg) << c.text;
        EXPECT_NEAR(c.sd, sd, 1e-12) << c.text;
    }
}

TEST_F(TopologyTest, LocalSubTreeString)
{
    // The local node is not the root here, so the result must leave out both the root above it and
    // its sibling x.
    ASSERT_TRUE(topo.reset("[root:9:7:1[fe:4000:2:1[cp:65535:1:1[be:65535:0:0]]][x:1:3:0]]", false));
    EXPECT_EQ(ChainText, topo.get_LocalSubTreeString());
    FakeTopologyHost moved("fe", 4001, 2);  // not found under its current port
    NetworkTopology other(&moved, "fe", 4001, 2, false);
    ASSERT_TRUE(other.reset(ChainText, false));
    EXPECT_EQ("", other.get_LocalSubTreeString());
    // Without a host there is no local node to look for, but the text is still parsed.
    NetworkTopology bare(nullptr, ChainText);
    EXPECT_EQ(ChainText, bare.get_TopologyString());
    EXPECT_EQ("", bare.get_LocalSubTreeString());
}

// Readers and writers on several threads at once; the sanitizer builds catch
// a missing lock.
TEST_F(TopologyTest, ConcurrentChangesAndReads)
{
    ASSERT_TRUE(topo.reset("[fe:4000:2:1[cp:1:1:1]]", true));
    // Rank 1 is connected before the writer starts, so that ranks added below it can get an
    // outlet.
    net.connect_Peer(1);
    std::thread writer([this] {
        for (Rank r = 10; r < 210; r++) {
            std::string sub = "[b:1:" + std::to_string(r) + ":0]";
            topo.add_SubGraph(1, sub, true);
            if (r % 3 == 0)
                topo.remove_Node(r, true);
        }
    });
    std::thread reader([this] {
        // What these calls return depends on how far the writer is, so nothing is checked here;
        // they only have to overlap with the changes.
        for (int i = 0; i < 200; i++) {
            topo.get_TopologyString();
            topo.get_OutletNode(50);
            unsigned int n, d, lo, hi;
            double avg, sd;
            topo.get_TreeStatistics(n, d, lo, hi, avg, sd);
            topo.in_Topology("b", 1, 20);
        }
    });
    writer.join();
    reader.join();
    // Ranks 10 to 209 were added to the first two nodes, and the multiples of 3 from 12 to 207, 66
    // in all, were removed again: 136 remain. Rank 11 is among them and rank 12 is not.
    EXPECT_EQ(2u + 200 - 66, topo.get_NumNodes());
    EXPECT_TRUE(topo.get_OutletNode(11) != nullptr);
    EXPECT_TRUE(topo.get_OutletNode(12) == nullptr);
}

}  // namespace
