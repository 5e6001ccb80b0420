#ifndef TAVLO_TOPOLOGY_HOST_H
#define TAVLO_TOPOLOGY_HOST_H

#include <string>

#include "tavlo/types.h"

namespace TVL {

// What a topology and its routing table need from the process's network.
// The network implements it; tests give a double.
class TopologyHost {
public:
    virtual ~TopologyHost() {}

    // Records a back-end the topology learned; an entry of the same rank is
    // replaced.
    virtual bool put_EndPoint(const std::string& host, Port port, Rank rank) = 0;
    virtual bool delete_EndPoint(Rank rank) = 0;
    // The connection to the peer of that rank, or the null handle.
    virtual PeerNodePtr get_PeerNode(Rank rank) = 0;

    virtual std::string get_LocalHostName() const = 0;
    virtual Port get_LocalPort() const = 0;
    virtual Rank get_LocalRank() const = 0;
};

}  // namespace TVL

#endif
