#ifndef TAVLO_WIRE_ADOPTION_H
#define TAVLO_WIRE_ADOPTION_H

// The arithmetic of the new-parent choice, for both libraries: a candidate's
// score, the key of the weighted draw, and the order of two candidates.

#include <cstdint>

namespace TVL {

// The parts of a candidate's score, each computed in unsigned 32-bit
// arithmetic (wrapping) and divided in double.
struct AdoptionFigures {
    uint32_t min_fanout;
    uint32_t max_fanout;
    uint32_t tree_depth;
    uint32_t fanout;     // the candidate's children
    uint32_t increase;   // the depth the orphan's subtree would add
    uint32_t proximity;  // steps between them through their common ascendant
};

// fan-out part + depth part + 0.5 x proximity part; a zero divisor counts
// like equal extremes of the fan-out: a full part.
double adoption_Score(const AdoptionFigures& figures);
// draw (0 to 32767) raised to 1 / score.
double adoption_Key(double score, int draw);
// Whether a candidate comes before another: keys within 1e-6 count as equal
// and put the higher rank first; otherwise the larger key comes first.
bool adoption_ComesBefore(double key, uint32_t rank, double other_key, uint32_t other_rank);

}  // namespace TVL

#endif
