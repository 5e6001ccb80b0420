/*
 * Loads small trees from serialized text and checks which node an orphan gets as its new parent
 * under the random, weighted and score-based algorithms. find_NewParent() takes the orphan's rank,
 * an iteration and an algorithm: iteration 0 ranks the candidates, and higher iterations step down
 * that ranking. Keys and scores stay on the nodes, so the tests read them after the call that
 * computed them. The random generator is also checked on its own, for replay from a seed,
 * separation between threads and range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "fake_topology_host.h"
#include "topology/networktopology.h"
#include "topology/random.h"

using TVL::NetworkTopology;
using TVL::Rank;

namespace {

typedef NetworkTopology::Node Node;

// fe => cp1, cp2 ; cp1 => be1, be2 ; cp2 => be3
const char* const ExampleTree =
    "[fe:1:0:1[cp1:1:1:1[be1:1:3:0][be2:1:4:0]][cp2:1:2:1[be3:1:5:0]]]";

struct NewParentTest : ::testing::Test {
    // topo is given a pointer to net, so net is declared first: it is built before topo and
    // destroyed after it.
    FakeTopologyHost net{"be1", 1, 3};
    NetworkTopology topo{&net, "be1", 1, 3, true};

    std::vector<Rank> ranks_Of(const std::vector<Node*>& nodes)
    {
        std::vector<Rank> ranks;
        for (const Node* node : nodes)
            ranks.push_back(node->get_Rank());
        return ranks;
    }
};

TEST_F(NewParentTest, CandidatesExcludeTheFailedParentsSubtreeAndBackEnds)
{
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    std::vector<Node*> candidates;
    // Orphan 3 hangs under cp1, so ranks 1, 3 and 4 drop out with the failed subtree, and be3
    // (rank 5) drops out as a back-end. fe and cp2 remain, in this order.
    topo.find_PotentialAdopters(topo.find_Node(3), topo.get_Root(), candidates);
    EXPECT_EQ(std::vector<Rank>({0, 2}), ranks_Of(candidates));
}

TEST_F(NewParentTest, LaterIterationsWalkTheOrderOfTheFirstCall)
{
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    for (int algorithm : {TVL::ADOPT_RANDOM_KEY, TVL::ADOPT_WEIGHTED_DRAW,
                          TVL::ADOPT_SCORE_ROUND_ROBIN}) {
        Node* first = topo.find_NewParent(3, 0, algorithm);
        ASSERT_NE(nullptr, first) << algorithm;
        // A fresh random ranking here could name the first node again, so iteration 1 has to use
        // the order kept from iteration 0. With two candidates, iteration 2 runs past the end and
        // gives null.
        Node* second = topo.find_NewParent(3, 1, algorithm);
        ASSERT_NE(nullptr, second) << algorithm;
        EXPECT_EQ(std::set<Rank>({0, 2}), std::set<Rank>({first->get_Rank(), second->get_Rank()}));
        EXPECT_EQ(nullptr, topo.find_NewParent(3, 2, algorithm));
        EXPECT_EQ(nullptr, topo.find_NewParent(3, -1, algorithm));
    }
    EXPECT_EQ(nullptr, topo.find_NewParent(3, 0, 7));
}

TEST_F(NewParentTest, RandomAndWeightedKeysPutTheLargestFirst)
{
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    for (int algorithm : {TVL::ADOPT_RANDOM_KEY, TVL::ADOPT_WEIGHTED_DRAW}) {
        for (int round = 0; round < 20; round++) {
            Node* first = topo.find_NewParent(3, 0, algorithm);
            Node* second = topo.find_NewParent(3, 1, algorithm);
            // Picks the key that the algorithm under test sorts by. Keys closer than 0.000001
            // count as equal, and then the higher rank must come first.
            double (Node::*key)() const = algorithm == TVL::ADOPT_RANDOM_KEY
                                              ? &Node::get_RandomKey
                                              : &Node::get_WeightedKey;
            double k1 = (first->*key)(), k2 = (second->*key)();
            if (k1 - k2 < 0.000001 && k2 - k1 < 0.000001)
                EXPECT_GT(first->get_Rank(), second->get_Rank());
            else
                EXPECT_GT(k1, k2);
        }
    }
}

// Scores: fe 2.5, x and y 4 each; the tie between x and y puts y (the higher
// rank) first, so the four orphans of f get y, x, fe and y again.
TEST_F(NewParentTest, ScoreRoundRobinFollowsTheOrphansPlaceAmongSiblings)
{
    ASSERT_TRUE(topo.reset(
        "[fe:1:0:1[f:1:1:1[o1:1:10:0][o2:1:11:0][o3:1:12:0][o4:1:13:0]][x:1:2:1][y:1:3:1]]",
        false));
    // The orphan's index among its siblings, modulo the three candidates, selects from y, x, fe:
    // o4 has index 3, and 3 % 3 = 0 gives y (rank 3) again.
    Rank expected[] = {3, 2, 0, 3};
    for (Rank orphan = 10; orphan < 14; orphan++) {
        Node* chosen = topo.find_NewParent(orphan, 0, TVL::ADOPT_SCORE_ROUND_ROBIN);
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(expected[orphan - 10], chosen->get_Rank()) << orphan;
    }
    EXPECT_DOUBLE_EQ(2.5, topo.find_Node(0)->get_Score());
    EXPECT_DOUBLE_EQ(4.0, topo.find_Node(2)->get_Score());
    EXPECT_DOUBLE_EQ(4.0, topo.find_Node(3)->get_Score());
    // x has no children, so taking o1 raises its height from 0 to 1. The path o1, f, fe, x has
    // three edges.
    EXPECT_EQ(1u, topo.find_Node(2)->get_DepthIncrease(topo.find_Node(10)));
    EXPECT_EQ(3u, topo.find_Node(2)->get_Proximity(topo.find_Node(10)));
}

// All parents have two children (F = 1); attaching a back-end to cp2 does not
// raise its height (D = 1).
TEST_F(NewParentTest, EqualFanOutsAndNoDepthIncreaseGiveFullTerms)
{
    ASSERT_TRUE(topo.reset(
        "[fe:1:0:1[cp1:1:1:1[a:1:3:0][b:1:4:0]][cp2:1:2:1[c:1:5:0][d:1:6:0]]]", false));
    // This call computes the scores read below. From a, fe is two edges away and cp2 three, which
    // makes the third term 0.5 for fe and 0 for cp2.
    ASSERT_NE(nullptr, topo.find_NewParent(3, 0, TVL::ADOPT_SCORE_ROUND_ROBIN));
    Node* orphan = topo.find_Node(3);
    Node* cp2 = topo.find_Node(2);
    EXPECT_EQ(0u, cp2->get_DepthIncrease(orphan));
    EXPECT_EQ(3u, cp2->get_Proximity(orphan));
    EXPECT_DOUBLE_EQ(1.0 + 1.0 + 0.0, cp2->get_Score());
    EXPECT_DOUBLE_EQ(1.0 + 1.0 + 0.5, topo.find_Node(0)->get_Score());
    EXPECT_EQ(UINT32_MAX, topo.get_Root()->get_Proximity(topo.get_Root()));
}

TEST_F(NewParentTest, OrphanWhoseParentIsGoneStillFindsAParent)
{
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    // be1 stays in the topology without a parent. The inner nodes still under the root, fe and
    // cp2, are its candidates.
    ASSERT_TRUE(topo.remove_Node(1, false));
    for (int algorithm : {0, 1, 2}) {
        Node* chosen = topo.find_NewParent(3, 0, algorithm);
        ASSERT_NE(nullptr, chosen);
        EXPECT_TRUE(chosen->get_Rank() == 0 || chosen->get_Rank() == 2);
    }
}

TEST_F(NewParentTest, NoCandidateWhenTheRootFailsEndsTheProcess)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_TRUE(topo.reset(ExampleTree, false));
    // The parent of rank 1 is the root, whose subtree is the whole tree, so nothing is left to
    // choose. The exit happens in the death test's child process, and the empty pattern accepts
    // whatever it prints.
    EXPECT_EXIT(topo.find_NewParent(1, 0, TVL::ADOPT_WEIGHTED_DRAW), ::testing::ExitedWithCode(255),
                "");
}

TEST(RandomTest, EachThreadHasItsOwnSequence)
{
    TVL::seed_Random(42);
    int first = TVL::draw_Random();
    std::thread other([] {
        TVL::seed_Random(7);
        for (int i = 0; i < 100; i++)
            TVL::draw_Random();
    });
    // Joining before the next draw fixes the order: with shared state, second would continue the
    // sequence of seed 7, and the replay from seed 42 would not match it.
    other.join();
    int second = TVL::draw_Random();
    TVL::seed_Random(42);
    EXPECT_EQ(first, TVL::draw_Random());
    EXPECT_EQ(second, TVL::draw_Random());
    TVL::seed_Random(1);
    // The classic generator's first value from seed 1.
    EXPECT_EQ(16838, TVL::draw_Random());
    for (int i = 0; i < 1000; i++) {
        int value = TVL::draw_Random();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, TVL::RandomMax);
    }
}

}  // namespace
