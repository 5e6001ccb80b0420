/*
 * Chooses a node to take over an orphan. A search at iteration 0 collects candidates from the root
 * down, scores them against the orphan if the algorithm asks for it, sorts them and picks one. The
 * sorted ranks stay in adopters, and later iterations read from that list without searching again,
 * so iteration 0 has to come first and overwrites what an earlier search left. Scores and keys are
 * stored in the nodes themselves, which is why the work runs under the topology lock; the lock is
 * re-entrant, so the methods here can call one another while holding it.
 */
#include <cstdint>
#include <cstdio>

#include "topology/networktopology.h"
#include "topology/random.h"
#include "wire/adoption.h"
#include "packets/utils.h"
#include "zeplo/assert.h"
#include "zeplo/monitor.h"

namespace TVL {

typedef NetworkTopology::Node Node;

// How many levels this node's subtree would grow with the orphan as a child. An orphan of height 2
// under a node of height 2 gives 1; under a node of height 3 it fits and gives 0. The test also
// keeps the unsigned subtraction from wrapping. Both heights are the stored ones, so they are as
// fresh as the last height pass.
unsigned int Node::get_DepthIncrease(const Node* orphan) const
{
    unsigned int increase = 0;
    if (subtree_height < orphan->subtree_height + 1)
        increase = orphan->subtree_height - subtree_height + 1;
    tvl_printf(TVL_DBG_DETAIL,
               "\n\tOrphan[%s:%d] sub tree height: %d\n\tNode:[%s:%d] sub tree height: %d.\n"
               "\tDepth increase: %u\n",
               orphan->hostname.c_str(), orphan->rank, orphan->subtree_height, hostname.c_str(),
               rank, subtree_height, increase);
    return increase;
}

// Counts the steps between the two nodes through their nearest common ascendant. If the orphan's
// parent P and this node are both children of G, this node is 1 step from G and the orphan 2,
// which gives 3. This node may itself be the common ascendant, adding 0 steps.
unsigned int Node::get_Proximity(const Node* orphan) const
{
    tvl_printf(TVL_DBG_DETAIL, "Computing proximity: [%s:%d] <-> [%s:%d] ...\n", hostname.c_str(),
               rank, orphan->hostname.c_str(), orphan->rank);
    uint32_t up_from_node = 0;
    const Node* common = this;
    for (; common; common = common->parent, up_from_node++) {
        tvl_printf(TVL_DBG_DETAIL, "Is \"%s:%d\" a common ascendant? ", common->hostname.c_str(),
                   common->rank);
        if (orphan->has_Ascendant(common->rank)) {
            tvl_printf(TVL_DBG_DETAIL, "yes!\n");
            break;
        }
        tvl_printf(TVL_DBG_DETAIL, "no.\n");
    }
    const Node* step = orphan;
    uint32_t up_from_orphan = 0;
    if (common) {
        tvl_printf(TVL_DBG_DETAIL, "Ascend from orphan to common ascendant[%s:%d]:\n\t[%s:%d]",
                   common->hostname.c_str(), common->rank, orphan->hostname.c_str(), orphan->rank);
        // has_Ascendant answers from the ranks remembered when the parent was last set, while this
        // walk follows the current parent pointers. The two can disagree once a node above the
        // orphan has gone, so the walk may run out before it meets the common node.
        while (step && step != common) {
            step = step->parent;
            up_from_orphan++;
            if (step)
                tvl_printf(TVL_DBG_DETAIL, " <- [%s:%d]", step->hostname.c_str(), step->rank);
        }
        tvl_printf(TVL_DBG_DETAIL, "\n\n");
    }
    // An orphan without a parent ends up here even if a remembered rank matched. The largest value
    // stands for "no path" and goes into the score as it is.
    if (common == nullptr || step == nullptr) {
        tvl_printf(TVL_DBG_DETAIL, "no common ascendant found\n");
        return UINT32_MAX;
    }
    tvl_printf(TVL_DBG_DETAIL, "\t[%s:%d]<->[%s:%d]: %d\n\t[%s:%d]<->[%s:%d]: %d\n",
               hostname.c_str(), rank, common->hostname.c_str(), common->rank, up_from_node,
               orphan->hostname.c_str(), orphan->rank, common->hostname.c_str(), common->rank,
               up_from_orphan);
    return up_from_node + up_from_orphan;
}

// Leaves two results in the node: the score, which depends on the tree figures and the orphan, and
// a weighted key that mixes the score with a fresh random draw. Repeating the call therefore
// changes the key even when the score stays the same.
void Node::compute_AdoptionScore(const Node* orphan, unsigned int min_out, unsigned int max_out,
                                 unsigned int tree_depth)
{
    tvl_printf(TVL_DBG_DETAIL, "Computing [%s:%d]'s score for adopting [%s:%d] ...\n",
               hostname.c_str(), rank, orphan->hostname.c_str(), orphan->rank);
    uint32_t increase = get_DepthIncrease(orphan);
    uint32_t proximity = get_Proximity(orphan);
    AdoptionFigures figures = {min_out, max_out, tree_depth, get_NumChildren(), increase, proximity};
    adoption_score = adoption_Score(figures);
    wrs_key = adoption_Key(adoption_score, draw_Random());
}

// Keys within 1e-6 count as equal and put the higher rank first; otherwise
// the larger key comes first. Not a strict weak ordering, so it is applied
// by insertion sort, which is well defined for any such rule.
static bool comes_Before(const Node* a, const Node* b, double (Node::*key)() const)
{
    return adoption_ComesBefore((a->*key)(), a->get_Rank(), (b->*key)(), b->get_Rank());
}

// With keys 0, 0.8e-6 and 1.6e-6 for ranks 3, 2 and 1, rank 3 precedes 2 and 2 precedes 1, yet 1
// precedes 3. std::sort may not be given such a rule; this loop still ends, because j only falls.
// The result can depend on the incoming order, which is the tree walk's.
static void order_ByKey(std::vector<Node*>& candidates, double (Node::*key)() const)
{
    for (size_t i = 1; i < candidates.size(); i++) {
        Node* moving = candidates[i];
        size_t j = i;
        for (; j > 0 && comes_Before(moving, candidates[j - 1], key); j--)
            candidates[j] = candidates[j - 1];
        candidates[j] = moving;
    }
}

void NetworkTopology::compute_AdoptionScores(const std::vector<Node*>& candidates,
                                             const Node* orphan)
{
    Zeplo::MonitorLock hold(topology_lock);
    // Must come before the loop: it refreshes the fan-out limits and the depth that are passed to
    // every candidate.
    compute_TreeStatistics();
    for (Node* candidate : candidates)
        candidate->compute_AdoptionScore(orphan, min_fanout, max_fanout, depth);
}

void NetworkTopology::find_PotentialAdopters(Node* orphan, Node* node,
                                             std::vector<Node*>& candidates)
{
    Zeplo::MonitorLock hold(topology_lock);
    tvl_printf(TVL_DBG_DETAIL, "Can Node[%d]:%s:%d (%s) adopt Orphan[%d]:%s:%d ... ", node->rank,
               node->hostname.c_str(), node->port, node->is_backend ? "be" : "int", orphan->rank,
               orphan->hostname.c_str(), orphan->port);
    // The return skips the whole subtree, not just this node. Leaving out the orphan's parent thus
    // also leaves out its other children and, while the orphan still hangs there, the orphan and
    // everything below it, so no cycle can be chosen.
    if (node == orphan->parent || node->is_backend) {
        tvl_printf(TVL_DBG_DETAIL, "no!\n");
        return;
    }
    tvl_printf(TVL_DBG_DETAIL, "yes!\n");
    candidates.push_back(node);
    for (Node* child : node->children)
        find_PotentialAdopters(orphan, child, candidates);
}

// Expects a non-empty list and the topology lock held by the caller. Sorts candidates in place,
// and the caller relies on that order afterwards. An unknown algorithm gives null and leaves the
// list in tree order.
Node* NetworkTopology::choose_Candidate(std::vector<Node*>& candidates, Node* orphan,
                                        int algorithm)
{
    switch (algorithm) {
    case ADOPT_RANDOM_KEY:
        order_ByKey(candidates, &Node::get_RandomKey);
        return candidates.front();
    case ADOPT_WEIGHTED_DRAW:
        compute_AdoptionScores(candidates, orphan);
        order_ByKey(candidates, &Node::get_WeightedKey);
        return candidates.front();
    case ADOPT_SCORE_ROUND_ROBIN: {
        compute_AdoptionScores(candidates, orphan);
        order_ByKey(candidates, &Node::get_Score);
        // Siblings are kept in rank order: the orphan's place among them
        // spreads the orphans of one parent over the best candidates.
        size_t index = 0;
        if (orphan->parent) {
            const NodeSet& siblings = orphan->parent->children;
            auto it = siblings.find(orphan);
            if (it != siblings.end())
                index = static_cast<size_t>(std::distance(siblings.begin(), it));
        }
        // The third of several siblings has index 2: with four candidates it gets the third best,
        // with two it wraps round to the best. An orphan without a parent has index 0.
        return candidates[index % candidates.size()];
    }
    default:
        return nullptr;
    }
}

Node* NetworkTopology::candidate_At(int iteration) const
{
    if (iteration < 0 || static_cast<size_t>(iteration) >= adopters.size())
        return nullptr;
    // The list holds ranks rather than pointers, so a node deleted since the search leaves nothing
    // dangling.
    return find_NodeUnlocked(adopters[static_cast<size_t>(iteration)]);
}

static void print_Choice(const Node* node)
{
    tvl_printf(TVL_DBG_DETAIL, "Returning: node[%d]:%s:%d\n", node->get_Rank(),
               node->get_HostName().c_str(), node->get_Port());
}

Node* NetworkTopology::find_NewParent(Rank orphan_rank, int iteration, int algorithm)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Zeplo::MonitorLock hold(topology_lock);
    // Later iterations ignore orphan_rank and algorithm; they continue the order of the most
    // recent search, and null tells the caller that the list gives no node.
    if (iteration != 0) {
        Node* later = candidate_At(iteration);
        if (later)
            print_Choice(later);
        return later;
    }
    Node* orphan = find_NodeUnlocked(orphan_rank);
    ZEPLO_ASSERT(orphan);
    adopters.clear();
    std::vector<Node*> candidates;
    if (root)
        find_PotentialAdopters(orphan, root, candidates);
    // This happens, for example, when the orphan's parent is the root, since the walk then stops
    // at once. The process ends here because the choice below takes an element of the list and
    // needs at least one.
    if (candidates.empty()) {
        tvl_printf(TVL_DBG_DETAIL, "No Adopters left :(\n");
        end_Process(-1);
    }
    Node* chosen = choose_Candidate(candidates, orphan, algorithm);
    // Filled after the choice, because only then are the candidates in sorted order.
    for (Node* candidate : candidates)
        adopters.push_back(candidate->rank);
    if (chosen)
        print_Choice(chosen);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return chosen;
}

bool NetworkTopology::choose_NewParent(Rank orphan_rank, int iteration, int algorithm,
                                       std::string* host, Port* port, Rank* rank)
{
    // Held across both the choice and the copying, so the node cannot be removed in between by
    // another thread that takes the lock. The outputs are left untouched when no node is found.
    Zeplo::MonitorLock hold(topology_lock);
    Node* chosen = find_NewParent(orphan_rank, iteration, algorithm);
    if (chosen == nullptr)
        return false;
    *host = chosen->hostname;
    *port = chosen->port;
    *rank = chosen->rank;
    return true;
}

}  // namespace TVL
