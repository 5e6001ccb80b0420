/*
 * Resolves the host once, at construction, so reading the name later needs no lookup.
 */
#include "transport/communicationnode.h"

#include "packets/utils.h"
#include "zeplo/netutils.h"

namespace TVL {

CommunicationNode::CommunicationNode(const std::string& host, Port port_, Rank rank_)
    : port(port_), rank(rank_)
{
    // A failed lookup still yields a node, with only the empty name to show it.
    if (Zeplo::NetUtils::GetNetworkName(host, hostname) == -1)
        hostname.clear();
    tvl_printf(TVL_DBG_DETAIL, "node[%u]:\"%s:%hu\"\n", rank, hostname.c_str(), port);
}

CommunicationNode::~CommunicationNode() {}

}  // namespace TVL
