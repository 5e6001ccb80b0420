#ifndef TAVLO_RSHBACKENDNODE_H
#define TAVLO_RSHBACKENDNODE_H

#include <string>

#include "processtree/backendnode.h"
#include "processtree/rshchildnode.h"

namespace TVL {

// The back-end the network makes: the back-end role with the child side of
// a process its parent started.
class RSHBackEndNode : public RSHChildNode, public BackEndNode {
public:
    RSHBackEndNode(Network& network, const std::string& host, Rank rank,
                   const std::string& parent_host, Port parent_port, Rank parent_rank);
};

}  // namespace TVL

#endif
