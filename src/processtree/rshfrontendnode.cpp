#include "processtree/rshfrontendnode.h"

namespace TVL {

// The shared bases are built here, once: the parent side binds the port.
RSHFrontEndNode::RSHFrontEndNode(Network& network_, const std::string& host, Rank rank_)
    : CommunicationNode(host, UnknownPort, rank_),
      ParentNode(network_, host, rank_, -1, UnknownPort),
      RSHParentNode(network_, host, rank_),
      FrontEndNode(network_, host, rank_)
{
}

}  // namespace TVL
