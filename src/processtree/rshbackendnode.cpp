/*
 * Constructs a back-end node by passing its own host and rank and its parent's address to the base
 * classes.
 */
#include "processtree/rshbackendnode.h"

namespace TVL {

// The node's own port starts as UnknownPort; parent_port goes only to the child-side bases.
RSHBackEndNode::RSHBackEndNode(Network& network_, const std::string& host, Rank rank_,
                               const std::string& parent_host, Port parent_port,
                               Rank parent_rank)
    : CommunicationNode(host, UnknownPort, rank_),
      ChildNode(network_, host, rank_, parent_host, parent_port, parent_rank),
      RSHChildNode(network_, host, rank_, parent_host, parent_port, parent_rank),
      BackEndNode(network_, host, rank_, parent_host, parent_port, parent_rank)
{
}

}  // namespace TVL
