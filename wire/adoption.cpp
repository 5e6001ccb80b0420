/*
 * Scores a candidate parent, turns score and draw into a key, and orders two candidates by key and
 * rank.
 */
#include "wire/adoption.h"

#include <cmath>

namespace TVL {

static double ratio(uint32_t numerator, uint32_t divisor)
{
    return divisor == 0 ? 1.0 : static_cast<double>(numerator) / static_cast<double>(divisor);
}

double adoption_Score(const AdoptionFigures& figures)
{
    uint32_t max_out = figures.max_fanout, min_out = figures.min_fanout, depth = figures.tree_depth;
    // Fewer children score higher: with extremes 2 and 6, a fan-out of 3 gives (6 - 3) / (6 - 2) =
    // 0.75.
    double f = max_out == min_out ? 1.0 : ratio(max_out - figures.fanout, max_out - min_out);
    double d = ratio(depth - 1 - figures.increase, depth - 1);
    double p = ratio(2 * depth - 1 - figures.proximity, 2 * depth - 3);
    return 1.0 * f + 1.0 * d + 0.5 * p;
}

double adoption_Key(double score, int draw)
{
    double exponent = score > 0 ? 1.0 / score : INFINITY;
    return std::pow(static_cast<double>(draw), exponent);
}

bool adoption_ComesBefore(double key, uint32_t rank, double other_key, uint32_t other_rank)
{
    // Keys are computed doubles, so near-equal ones are settled by rank, not rounding.
    if (std::fabs(key - other_key) < 0.000001)
        return rank > other_rank;
    return key > other_key;
}

}  // namespace TVL
