/*
 * Checks which directly connected peer a message for a given rank leaves through, and the figures
 * TopologyLocalInfo derives for a node. Routes are built from the tree together with the peers
 * connected at that moment, by reset() or remove_Node() with a true flag or by update_Router().
 * Peers are therefore connected before the rebuild that should see them. The local views need only
 * the tree, so those tests load it without building routes.
 */
#include "topology/router.h"

#include <gtest/gtest.h>

#include "fake_topology_host.h"
#include "topology/networktopology.h"
#include "topology/topologylocalinfo.h"

using TVL::NetworkTopology;
using TVL::PeerNodePtr;
using TVL::Rank;

namespace {

// fe => cp1 ; cp1 => be1 be2 ; fe => be3
const char* const ExampleTree = "[fe:1:0:1[cp1:1:1:1[be1:1:2:0][be2:1:3:0]][be3:1:4:0]]";

TEST(RouterTest, FrontEndRoutesEveryRankBelowThroughItsChild)
{
    FakeTopologyHost net("fe", 1, 0);
    PeerNodePtr cp1 = net.connect_Peer(1);
    PeerNodePtr be3 = net.connect_Peer(4);
    NetworkTopology topo(&net, "fe", 1, 0, false);
    ASSERT_TRUE(topo.reset(ExampleTree, true));
    EXPECT_EQ(cp1, topo.get_OutletNode(1));
    EXPECT_EQ(cp1, topo.get_OutletNode(2));
    EXPECT_EQ(cp1, topo.get_OutletNode(3));
    EXPECT_EQ(be3, topo.get_OutletNode(4));
    // Two null peers would also satisfy the equalities above; this rules that out. The node's own
    // rank and a rank outside the tree have no outlet.
    EXPECT_NE(cp1, be3);
    EXPECT_EQ(nullptr, topo.get_OutletNode(0));
    EXPECT_EQ(nullptr, topo.get_OutletNode(99));
}

TEST(RouterTest, BackEndHasNoRoutes)
{
    FakeTopologyHost net("be1", 1, 2);
    // Even a connected parent gives no route, since routes lead only to nodes below. The loop
    // covers the ranks of the whole tree, including the node's own.
    net.connect_Peer(1);  // its parent
    NetworkTopology topo(&net, "be1", 1, 2, true);
    ASSERT_TRUE(topo.reset(ExampleTree, true));
    for (Rank rank = 0; rank < 5; rank++)
        EXPECT_EQ(nullptr, topo.get_OutletNode(rank)) << rank;
}

TEST(RouterTest, ChildWithoutConnectionGetsRoutesOnceConnected)
{
    FakeTopologyHost net("fe", 1, 0);
    NetworkTopology topo(&net, "fe", 1, 0, false);
    ASSERT_TRUE(topo.reset(ExampleTree, true));
    EXPECT_EQ(nullptr, topo.get_OutletNode(1));
    EXPECT_EQ(nullptr, topo.get_OutletNode(2));
    PeerNodePtr cp1 = net.connect_Peer(1);
    EXPECT_EQ(nullptr, topo.get_OutletNode(2));  // until the next rebuild
    // The rebuild returns 0 although be3 is still not connected; rank 4 simply stays without a
    // route.
    EXPECT_EQ(0, topo.update_Router());
    EXPECT_EQ(cp1, topo.get_OutletNode(2));
    EXPECT_EQ(nullptr, topo.get_OutletNode(4));
    // Removing a node with the rebuild flag drops its routes.
    ASSERT_TRUE(topo.remove_Node(1, true));
    EXPECT_EQ(nullptr, topo.get_OutletNode(2));
}

TEST(TopologyLocalInfoTest, ViewsOfTheExampleTree)
{
    FakeTopologyHost net("fe", 1, 0);
    NetworkTopology topo(&net, "fe", 1, 0, false);
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    // The columns follow from the tree. For fe, four nodes lie below it, three of them leaves, and
    // the longest way down, fe to cp1 to be1, has two edges. A leaf does not count itself as a
    // leaf descendant, and its height is 0.
    struct Case {
        Rank rank;
        int children, siblings, descendants, leaves, root_distance, height;
    } cases[] = {
        {0, 2, 0, 4, 3, 0, 2},
        {1, 2, 1, 2, 2, 1, 1},
        {3, 0, 1, 0, 0, 2, 0},
        {4, 0, 1, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        TVL::TopologyLocalInfo view(&topo, topo.find_Node(c.rank));
        EXPECT_EQ(static_cast<int>(c.rank), view.get_Rank());
        EXPECT_EQ(c.children, static_cast<int>(view.get_NumChildren())) << c.rank;
        EXPECT_EQ(c.siblings, static_cast<int>(view.get_NumSiblings())) << c.rank;
        EXPECT_EQ(c.descendants, static_cast<int>(view.get_NumDescendants())) << c.rank;
        EXPECT_EQ(c.leaves, static_cast<int>(view.get_NumLeafDescendants())) << c.rank;
        EXPECT_EQ(c.root_distance, static_cast<int>(view.get_RootDistance())) << c.rank;
        EXPECT_EQ(c.height, static_cast<int>(view.get_MaxLeafDistance())) << c.rank;
        EXPECT_EQ(&net, view.get_Network());
        EXPECT_EQ(&topo, view.get_Topology());
    }
    // An orphan's chain does not reach the root.
    ASSERT_TRUE(topo.remove_Node(1, false));
    // be2 is still found after cp1 is gone. Its distance of 0 equals that of the root, so 0 alone
    // does not identify the root.
    EXPECT_EQ(0u, TVL::TopologyLocalInfo(&topo, topo.find_Node(3)).get_RootDistance());
}

TEST(TopologyLocalInfoTest, ViewsWithoutNodeOrTopology)
{
    // Without a node the rank is -1 and the counts are 0, so callers can query such a view. The
    // network comes from the topology and is available even when the node is null.
    TVL::TopologyLocalInfo empty(nullptr, nullptr);
    EXPECT_EQ(-1, empty.get_Rank());
    EXPECT_EQ(nullptr, empty.get_Network());
    EXPECT_EQ(0u, empty.get_NumChildren());
    EXPECT_EQ(0u, empty.get_NumSiblings());
    EXPECT_EQ(0u, empty.get_NumDescendants());
    EXPECT_EQ(0u, empty.get_NumLeafDescendants());
    EXPECT_EQ(0u, empty.get_RootDistance());
    EXPECT_EQ(0u, empty.get_MaxLeafDistance());
    FakeTopologyHost net("fe", 1, 0);
    NetworkTopology topo(&net, "fe", 1, 0, false);
    TVL::TopologyLocalInfo no_node(&topo, nullptr);
    EXPECT_EQ(-1, no_node.get_Rank());
    EXPECT_EQ(&net, no_node.get_Network());
    EXPECT_EQ(0u, no_node.get_NumDescendants());
}

}  // namespace
