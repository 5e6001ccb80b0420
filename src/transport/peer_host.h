#ifndef TAVLO_PEER_HOST_H
#define TAVLO_PEER_HOST_H

#include <string>
#include <vector>

#include "tavlo/types.h"

namespace TVL {

// What the connection threads of a peer need from the process they run in:
// the network implements it; tests put a stand-in in its place.
class PeerHost {
public:
    virtual ~PeerHost() {}

    virtual std::string get_LocalHostName() const = 0;
    virtual Rank get_LocalRank() const = 0;

    // A batch from the parent, for the child side of this process, and a
    // batch from a child, for its parent side. Both empty the list; 0 or -1.
    virtual int proc_PacketsFromParent(std::vector<PacketPtr>& packets) = 0;
    virtual int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) = 0;
};

}  // namespace TVL

#endif
