/*
 * Wraps topology queries that fill a caller's set, so that each result comes back as a fresh set
 * by value, holding nothing from earlier calls, and a test can compare it in one expression.
 */
#ifndef TAVLO_TEST_TOPOLOGY_SETS_H
#define TAVLO_TEST_TOPOLOGY_SETS_H

// The rank sets a topology keeps, as values a test compares.
#include <set>

#include "topology/networktopology.h"

inline std::set<TVL::Rank> backends_Of(const TVL::NetworkTopology& topology)
{
    std::set<TVL::Rank> out;
    topology.get_BackEndNodes(out);
    return out;
}

inline std::set<TVL::Rank> parents_Of(const TVL::NetworkTopology& topology)
{
    std::set<TVL::Rank> out;
    topology.get_ParentNodes(out);
    return out;
}

inline std::set<TVL::Rank> orphans_Of(const TVL::NetworkTopology& topology)
{
    std::set<TVL::Rank> out;
    topology.get_OrphanNodes(out);
    return out;
}

#endif
