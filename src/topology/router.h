#ifndef TAVLO_ROUTER_H
#define TAVLO_ROUTER_H

#include <map>

#include "tavlo/types.h"
#include "zeplo/monitor.h"

namespace TVL {

class NetworkTopology;
class TopologyHost;

// For every rank below this process, the child connection that leads to it.
class Router {
public:
    Router(TopologyHost* network, NetworkTopology* topology);
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Called with the topology's lock held. Returns 1.
    int update_Table();
    // The null handle when the rank has no entry.
    PeerNodePtr get_OutletNode(Rank rank) const;

private:
    void add_Routes(Rank child, const PeerNodePtr& outlet);

    mutable Zeplo::Monitor router_lock;
    std::map<Rank, PeerNodePtr> table;
    TopologyHost* network;
    NetworkTopology* topology;
};

}  // namespace TVL

#endif
