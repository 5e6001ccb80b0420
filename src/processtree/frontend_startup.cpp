// The front-end's start-up: the topology read and checked, the front-end
// node made, the tree below started and waited for, then the internal
// streams and the port update.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "packets/utils.h"
#include "processtree/frontendnode.h"
#include "processtree/rshnetwork.h"
#include "tavlo/network.h"
#include "topology/parsedgraph.h"
#include "topology/topologyparser.h"
#include "wire/protocol.h"
#include "zeplo/assert.h"
#include "zeplo/netutils.h"
#include "zeplo/thread.h"

namespace TVL {

namespace {

// Runs the parser over the file named, or over the text itself: 0 with the
// graph in CurrentParsedGraph, or -1 with the error recorded on the network.
int parse_Configuration(Network& network, const char* topology, bool topology_is_text)
{
    FILE* file = nullptr;
    if (topology_is_text) {
        set_TopologyString(topology, strlen(topology));
    } else {
        file = fopen(topology, "re");
        if (file == nullptr) {
            network.error(ERR_SYSTEM, UnknownRank, "fopen(%s): %s", topology, strerror(errno));
            return -1;
        }
        set_TopologyString(nullptr, 0);
        tvlin = file;
    }
    int parsed = tvlparse();
    if (file != nullptr) {
        tvlin = nullptr;
        fclose(file);
    }
    set_TopologyString(nullptr, 0);
    if (parsed != 0) {
        tvl_printf(TVL_DBG_FAIL, "Failure: tvlparse(\"%s\"): Parse Error\n", topology);
        network.error(ERR_TOPOLOGY_FORMAT, UnknownRank, "%s", topology);
        return -1;
    }
    return 0;
}

// The parsed graph's root, checked and ranked; null when start-up stops.
std::unique_ptr<ParsedGraph> checked_Graph(Network& network, const char* topology,
                                           bool topology_is_text, bool rank_backends)
{
    if (parse_Configuration(network, topology, topology_is_text) == -1) {
        tvl_printf(TVL_DBG_FAIL, "Failure: parse_Configuration( \"%s\" )!\n",
                   topology_is_text ? "memory buffer" : topology);
        return nullptr;
    }
    std::unique_ptr<ParsedGraph> graph = std::move(CurrentParsedGraph);
    if (!graph || !graph->validate()) {
        if (graph) {
            graph->print_Error("ParsedGraph not valid.");
            network.error(graph->get_Error(), UnknownRank, "ParsedGraph not valid.");
        } else {
            network.error(ERR_TOPOLOGY_FORMAT, UnknownRank, "%s", topology);
        }
        return nullptr;
    }
    graph->assign_Ranks(rank_backends);
    return graph;
}

// The application's thread as the front-end's: false when it cannot be
// recorded.
bool name_ApplicationThread(Network& network, const std::string& root_host, Rank rank)
{
    std::string short_host;
    Zeplo::NetUtils::GetHostName(root_host, short_host);
    // The host as written: the short name of an address is not a host.
    if (!Zeplo::NetUtils::IsLocalHost(root_host)) {
        std::string local;
        Zeplo::NetUtils::GetLocalHostName(local);
        tvl_printf(TVL_DBG_FAIL, "WARNING: Topology Root (%s) is not local host (%s)\n",
                   short_host.c_str(), local.c_str());
    }
    std::string name = "FE(" + short_host + ":" + std::to_string(rank) + ")";
    if (register_ThreadInfo(name, rank, FE_NODE) == 0)
        return true;
    network.error(ERR_SYSTEM, rank, "Zeplo::TLSKey::Set(): %s\n", strerror(errno));
    return false;
}

// The entries before the first null one; none without a list.
unsigned int count_Arguments(const char** argv)
{
    unsigned int count = 0;
    while (argv != nullptr && argv[count] != nullptr)
        count++;
    return count;
}

}  // namespace

// Every step after the front-end node needs its port and topology, and the
// steps after the wait need the whole tree: start-up stops at the first
// that failed, its error recorded on the network.
void Network::start_FrontEnd(const char* topology_name, const char* backend_exe,
                             const char** backend_argv, const void* attribute,
                             bool rank_backends, bool topology_is_text)
{
    std::unique_ptr<ParsedGraph> graph =
        checked_Graph(*this, topology_name != nullptr ? topology_name : "", topology_is_text,
                      rank_backends);
    if (!graph)
        return;
    const Rank rank = graph->get_Root()->get_Rank();
    const std::string root_host = graph->get_Root()->get_HostName();
    set_LocalRank(rank);
    if (!name_ApplicationThread(*this, root_host, rank))
        return;
    FrontEndNode* front_end = CreateFrontEndNode(this, root_host, rank);
    ZEPLO_ASSERT(front_end != NULL);
    if (front_end->has_Error()) {
        error(ERR_SYSTEM, rank, "Failed to initialize via CreateFrontEndNode()\n");
        return;
    }
    const char* commnode = getenv("TVL_COMM_PATH");
    if (launch_Tree(graph.get(), commnode != nullptr ? commnode : "tavlo_commnode",
                    backend_exe != nullptr ? backend_exe : "", backend_argv,
                    count_Arguments(backend_argv), attribute) == -1) {
        tvl_printf(TVL_DBG_FAIL, "Failure: FrontEndNode::proc_newSubTree()!\n");
        error(ERR_INTERNAL, rank, "%s", "");
    }
    graph.reset();
    tvl_printf(TVL_DBG_DETAIL, "Waiting for subtrees to report ... \n");
    if (!front_end->waitfor_SubTreeReports()) {
        for (const std::string& line : front_end->get_JoinFailures())
            error(ERR_INTERNAL, rank, "%s", line.c_str());
        error(ERR_INTERNAL, rank, "waitfor_SubTreeReports() failed");
        return;
    }
    tvl_printf(TVL_DBG_DETAIL, "Updating bcast communicator ... \n");
    fill_BroadcastCommunicator();
    StreamPtr updates = create_Stream(get_BroadcastCommunicator(), FILTER_TOPO_UPDATE,
                                      SYNC_TIME_OUT, FILTER_TOPO_UPDATE_DOWN);
    if (!updates) {
        error(ERR_INTERNAL, rank, "topology update stream not created");
        return;
    }
    ZEPLO_ASSERT(updates->get_Id() == 1);
    updates->set_FilterParameters(FILTER_UPSTREAM_SYNC, "%ud", 250u);
    if (front_end->proc_PortUpdates(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")) == -1)
        error(ERR_INTERNAL, rank, "proc_PortUpdates() failed");
}

Network* Network::CreateNetworkFE(const char* topology, const char* backend_exe,
                                  const char** backend_argv, const void* attribute,
                                  bool rank_backends, bool topology_is_text)
{
    check_Endianness();
    Network* network = new RSHNetwork();
    network->start_FrontEnd(topology, backend_exe, backend_argv, attribute, rank_backends,
                            topology_is_text);
    return network;
}

}  // namespace TVL
