// Merging subtree texts whose nodes the topology already holds, as subtree
// reports do: the cost should follow the text and the tree once, not the
// text times the subtree below each entry.
#include <benchmark/benchmark.h>

#include <string>

#include "packets/utils.h"
#include "topology/networktopology.h"

using TVL::NetworkTopology;
using TVL::Rank;

namespace {

// Ranks: the root 0, the chain 1 .. chain_length from the top down, then the
// leaves under the chain's last node.
std::string chain_Text(Rank chain_length, Rank leaves)
{
    std::string text;
    for (Rank r = 1; r <= chain_length; r++)
        text += "[c:1:" + std::to_string(r) + ":1";
    for (Rank r = 0; r < leaves; r++)
        text += "[b:1:" + std::to_string(chain_length + 1 + r) + ":0]";
    return text + std::string(chain_length, ']');
}

std::string tree_Text(Rank chain_length, Rank leaves)
{
    return "[fe:1:0:1" + chain_Text(chain_length, leaves) + "]";
}

void merge_Repeatedly(benchmark::State& state, const std::string& subtree)
{
    TVL::set_OutputLevel(0);
    Rank chain_length = static_cast<Rank>(state.range(0));
    Rank leaves = static_cast<Rank>(state.range(1));
    NetworkTopology topology(nullptr, tree_Text(chain_length, leaves));
    for (auto _ : state) {
        if (!topology.add_SubGraph(0, subtree, false))
            state.SkipWithError("merge refused");
    }
    state.counters["text_bytes"] = static_cast<double>(subtree.size());
}

// The whole subtree again: every chain node and every leaf.
void BM_MergeWholeSubtreeAgain(benchmark::State& state)
{
    merge_Repeatedly(state, chain_Text(static_cast<Rank>(state.range(0)),
                                       static_cast<Rank>(state.range(1))));
}

// Only the chain: each entry has the leaves below it already.
void BM_MergeChainAgain(benchmark::State& state)
{
    merge_Repeatedly(state, chain_Text(static_cast<Rank>(state.range(0)), 0));
}

}  // namespace

BENCHMARK(BM_MergeWholeSubtreeAgain)->Args({1000, 100000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeChainAgain)->Args({5000, 100000})->Unit(benchmark::kMillisecond);
