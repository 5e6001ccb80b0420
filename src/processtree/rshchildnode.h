#ifndef TAVLO_RSHCHILDNODE_H
#define TAVLO_RSHCHILDNODE_H

#include <string>

#include "processtree/childnode.h"

namespace TVL {

// The child side of a process its parent started: it also answers the
// front-end's port update with this process's listening port.
class RSHChildNode : public virtual ChildNode {
public:
    RSHChildNode(Network& network, const std::string& host, Rank rank,
                 const std::string& parent_host, Port parent_port, Rank parent_rank);

    // A port update here, everything else through the child side.
    int proc_PacketFromParent(const PacketPtr& packet) override;
    // This process's port on stream 2, flushed; -1 without stream 2.
    int proc_PortUpdate(const PacketPtr& packet) override;
};

}  // namespace TVL

#endif
