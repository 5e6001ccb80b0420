#ifndef TAVLO_E2E_SILENT_H
#define TAVLO_E2E_SILENT_H

#include <cstdlib>
#include <set>
#include <sstream>

#include "tavlo/types.h"

// Silent back-ends of the e2e trees: E2E_SILENT_RANKS lists ranks, blank
// separated, whose back-ends hold their answers to waves until tag 107
// releases them (see e2e_back.cpp).
namespace E2E {

const int TagConfirmedWave = 106;
const int TagRelease = 107;

inline std::set<TVL::Rank> silent_Ranks()
{
    std::set<TVL::Rank> ranks;
    const char* listed = std::getenv("E2E_SILENT_RANKS");
    std::istringstream in(listed != nullptr ? listed : "");
    TVL::Rank rank = 0;
    while (in >> rank)
        ranks.insert(rank);
    return ranks;
}

}  // namespace E2E

#endif
