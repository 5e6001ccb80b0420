// The remote-shell network as a back-end or an internal node.
#include "processtree/rshnetwork.h"

#include <memory>

#include "processtree/rshbackendnode.h"

namespace TVL {

BackEndNode* RSHNetwork::CreateBackEndNode(Network* network, const std::string& host, Rank rank,
                                           const std::string& parent_host, Port parent_port,
                                           Rank parent_rank)
{
    auto node = std::make_unique<RSHBackEndNode>(*network, host, rank, parent_host, parent_port,
                                                 parent_rank);
    RSHBackEndNode* made = node.get();
    // Owned before it starts the connection threads that call into it.
    network->adopt_LocalNode(std::move(node));
    made->start();
    return made;
}

}  // namespace TVL
