#ifndef TAVLO_PEER_HOST_H
#define TAVLO_PEER_HOST_H

#include <string>
#include <vector>

#include "tavlo/types.h"

namespace TVL {

class PeerNode;

// What the connection threads of a peer need from the process they run in:
// the network implements it; tests put a stand-in in its place.
class PeerHost {
public:
    virtual ~PeerHost() {}

    virtual std::string get_LocalHostName() const = 0;
    virtual Rank get_LocalRank() const = 0;

    // A batch from the parent, for the child side of this process, and a
    // batch from a child, for its parent side. Both empty the list; 0 or -1,
    // or EndReceiving when a packet ended the connection's receiving (a
    // delete acknowledgement at a parent, a delete request at a child):
    // the packets after it are not handled and the receiving thread ends.
    static constexpr int EndReceiving = 1;
    virtual int proc_PacketsFromParent(std::vector<PacketPtr>& packets) = 0;
    virtual int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) = 0;

    // Where the peer's receiving thread is: a batch has arrived (its count
    // has been read, the rest of it is still to be read), the batch has been
    // handled (an empty one too), or the thread ends. Told on the receiving
    // thread, so that a reader that saw the socket readable can wait for
    // what it saw to be dealt with.
    enum ReceiveStage { BATCH_ARRIVING, BATCH_HANDLED, RECEIVING_ENDED };
    virtual void receive_Stage(const PeerNode&, ReceiveStage) {}

    // The peer in the parent slot, once there is one: where a parent given
    // up passes on what is still sent to it.
    virtual PeerNodePtr wait_ParentPeer() = 0;
};

}  // namespace TVL

#endif
