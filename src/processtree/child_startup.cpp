// Start-up of a back-end and of an internal node from the five values
// their parent put on their command line.
#include "tavlo/network.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "packets/utils.h"
#include "processtree/backendnode.h"
#include "processtree/internalnode.h"
#include "zeplo/assert.h"
#include "zeplo/netutils.h"

namespace TVL {

namespace {

// The host's network name, else the host as given.
std::string network_Name(const char* host)
{
    std::string name;
    if (Zeplo::NetUtils::GetNetworkName(host, name) == -1 || name.empty())
        return host;
    return name;
}

// The short host name: the network name up to its first dot.
std::string short_Name(const std::string& network_name)
{
    std::string name;
    if (Zeplo::NetUtils::GetHostName(network_name, name) == -1 || name.empty())
        return network_name.substr(0, network_name.find('.'));
    return name;
}

// Names the application's thread after the role ("BE(", "COMM(") and
// records its identity; a refused record is the network's error, and
// start-up goes on.
std::string register_AppThread(Network& network, const char* prefix, const char* host,
                                      Rank rank, int kind)
{
    network.set_LocalRank(rank);
    std::string name = network_Name(host);
    std::string thread = std::string(prefix) + short_Name(name) + ":" + std::to_string(rank) + ")";
    if (register_ThreadInfo(thread, rank, kind) != 0) {
        const char* why = strerror(errno);
        network.error(ERR_SYSTEM, rank, "Zeplo::TLSKey::Set(): %s\n", why);
        tvl_printf(TVL_DBG_FAIL, "Zeplo::TLSKey::Set(): %s\n", why);
    }
    return name;
}

}  // namespace

void Network::start_BackEnd(const char* parent_host, Port parent_port, Rank parent_rank,
                            const char* host, Rank rank)
{
    std::string name = register_AppThread(*this, "BE(", host, rank, BE_NODE);
    BackEndNode* node = CreateBackEndNode(this, name, rank, parent_host, parent_port, parent_rank);
    ZEPLO_ASSERT(node != nullptr);
    if (node->has_Error())
        error(ERR_SYSTEM, rank, "Failed to initialize via CreateBackEndNode()\n");
}

void Network::start_InternalNode(const char* parent_host, Port parent_port, Rank parent_rank,
                                 const char* host, Rank rank, int listening_socket,
                                 Port listening_port)
{
    std::string name = register_AppThread(*this, "COMM(", host, rank, CP_NODE);
    InternalNode* node = CreateInternalNode(this, name, rank, parent_host, parent_port,
                                            parent_rank, listening_socket, listening_port);
    // A port that could not be bound is recorded already.
    if (node != nullptr && node->has_Error())
        error(ERR_SYSTEM, rank, "Failed to initialize using CreateInternalNode()\n");
}

}  // namespace TVL
