#ifndef TAVLO_PROCESSTREE_RSHFRONTENDNODE_H
#define TAVLO_PROCESSTREE_RSHFRONTENDNODE_H

#include <string>

#include "network/node_sides.h"
#include "processtree/frontendnode.h"
#include "processtree/rshparentnode.h"

namespace TVL {

// The front-end node the network makes: the root's role, which starts its
// children itself.
class RSHFrontEndNode : public RSHParentNode, public FrontEndNode, public LocalNode {
public:
    RSHFrontEndNode(Network& network, const std::string& host, Rank rank);
};

}  // namespace TVL

#endif
