#include "processtree/rshnetwork.h"

// Stands in until the back-end and internal-node roles exist: no process
// can take either role yet.
namespace TVL {

BackEndNode* RSHNetwork::CreateBackEndNode(Network*, const std::string&, Rank, const std::string&,
                                           Port, Rank)
{
    return nullptr;
}

InternalNode* RSHNetwork::CreateInternalNode(Network*, const std::string&, Rank,
                                             const std::string&, Port, Rank, int, Port)
{
    return nullptr;
}

}  // namespace TVL
