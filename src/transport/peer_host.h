#ifndef TAVLO_PEER_HOST_H
#define TAVLO_PEER_HOST_H

#include <string>
#include <vector>

#include "tavlo/types.h"

namespace TVL {

// What the connection threads of a peer need from the process they run in:
// the network implements it; tests put a stand-in in its place.
class PeerNode;

class PeerHost {
public:
    virtual ~PeerHost() {}

    virtual std::string get_LocalHostName() const = 0;
    virtual Rank get_LocalRank() const = 0;

    // A batch from the parent, for the child side of this process, and a
    // batch from a child, for its parent side. Both empty the list; 0 or -1.
    virtual int proc_PacketsFromParent(std::vector<PacketPtr>& packets) = 0;
    virtual int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) = 0;

    // The peer's receiving thread has handled one batch (an empty one too),
    // and, last, its connection has closed or failed: a reader that saw the
    // socket readable learns when what it saw has been dealt with.
    virtual void batch_Handled(const PeerNode&) {}
    virtual void receiving_Ended(const PeerNode&) {}
};

}  // namespace TVL

#endif
