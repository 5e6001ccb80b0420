// The remote-shell network as a back-end or an internal node, and the
// creation entries that make one from a child's command line.
#include "processtree/rshnetwork.h"

#include <cstdlib>
#include <memory>

#include "packets/utils.h"
#include "processtree/rshbackendnode.h"
#include "processtree/rshinternalnode.h"
#include "transport/sockets.h"

namespace TVL {

namespace {

// The five values a parent puts at the end of a child's command line.
struct ChildArguments {
    const char* parent_host;
    Port parent_port;
    Rank parent_rank;
    const char* host;
    Rank rank;
};

// A decimal number as the C library reads one: what is no number reads 0.
unsigned long number_Of(const char* text)
{
    return strtoul(text, nullptr, 10);
}

ChildArguments read_ChildArguments(char* const* five)
{
    return {five[0], static_cast<Port>(number_Of(five[1])), static_cast<Rank>(number_Of(five[2])),
            five[3], static_cast<Rank>(number_Of(five[4]))};
}

Network* new_ChildNetwork(char* const* five, bool internal)
{
    ChildArguments args = read_ChildArguments(five);
    return new RSHNetwork(args.parent_host, args.parent_port, args.parent_rank, args.host,
                          args.rank, internal);
}

}  // namespace

RSHNetwork::RSHNetwork(const char* parent_host, Port parent_port, Rank parent_rank,
                       const char* host, Rank rank, bool internal)
{
    if (internal)
        start_InternalNode(parent_host, parent_port, parent_rank, host, rank, -1, UnknownPort);
    else
        start_BackEnd(parent_host, parent_port, parent_rank, host, rank);
}

Network* Network::CreateNetworkBE(int argc, char** argv)
{
    check_Endianness();
    if (argc <= 5 || argv == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "Not enough args, please provide parent/local info\n");
        return nullptr;
    }
    return new_ChildNetwork(argv + argc - 5, false);
}

// A command line is outside input: too few values give no network rather
// than end the process.
Network* Network::CreateNetworkIN(int argc, char** argv)
{
    check_Endianness();
    if (argc < 5 || argv == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "Not enough args, please provide parent/local info\n");
        return nullptr;
    }
    return new_ChildNetwork(argv, true);
}

BackEndNode* RSHNetwork::CreateBackEndNode(Network* network, const std::string& host, Rank rank,
                                           const std::string& parent_host, Port parent_port,
                                           Rank parent_rank)
{
    return adopted_AndStarted(*network, std::make_unique<RSHBackEndNode>(
                                            *network, host, rank, parent_host, parent_port,
                                            parent_rank));
}

// No node is built on a port that could not be bound: null, and the
// failure is the network's.
InternalNode* RSHNetwork::CreateInternalNode(Network* network, const std::string& host, Rank rank,
                                             const std::string& parent_host, Port parent_port,
                                             Rank parent_rank, int listening_sock,
                                             Port listening_port)
{
    if (listening_sock == -1 && bindPort(&listening_sock, &listening_port, true) == -1) {
        tvl_printf(TVL_DBG_FAIL, "Failure: unable to instantiate network\n");
        network->error(ERR_INTERNAL, UnknownRank, "%s", "");
        return nullptr;
    }
    return adopted_AndStarted(*network, std::make_unique<RSHInternalNode>(
                                            *network, host, rank, parent_host, parent_port,
                                            parent_rank, listening_sock, listening_port));
}

}  // namespace TVL
