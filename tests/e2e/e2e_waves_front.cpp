// The front-end of the e2e tests of waves and topology copies on real trees:
// starts the tree of a topology file with e2e_back as back-end, runs one
// scenario and takes the tree down.
//
//   e2e_waves_front <scenario> <topology> <e2e_back>
//
// Scenarios:
//   ports   every back-end's copy of the topology holds the front-end's
//           nodes, each internal process with its real port.
// Exit 0 only when the scenario held.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "e2e_bound.h"
#include "e2e_topology.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"

namespace {

const int TagExit = 100;

using TVL::Rank;

bool same_Node(const E2E::TopologyNode& a, const E2E::TopologyNode& b)
{
    return a.host == b.host && a.port == b.port && a.parent == b.parent &&
           a.is_backend == b.is_backend;
}

// The copy holds exactly the nodes of the front-end's, and no internal
// process with an unknown port.
bool matches_FrontEnd(Rank backend, const E2E::TopologyCopy& copy, const E2E::TopologyCopy& front)
{
    bool matched = copy.size() == front.size();
    if (!matched)
        std::printf("back-end %u: %zu nodes, the front-end %zu\n", backend, copy.size(), front.size());
    for (const auto& [rank, node] : front) {
        if (!node.is_backend && node.port == TVL::UnknownPort) {
            std::printf("front-end: internal process %u without its port\n", rank);
            matched = false;
        }
        auto found = copy.find(rank);
        if (found == copy.end() || !same_Node(found->second, node)) {
            std::printf("back-end %u: node %u differs from the front-end's\n", backend, rank);
            matched = false;
        }
    }
    return matched;
}

bool front_Copy(TVL::Network& network, E2E::TopologyCopy& front)
{
    return E2E::parse_Topology(network.get_TopologyString(), front);
}

bool check_Ports(TVL::Network& network)
{
    E2E::TopologyCopy front;
    std::map<Rank, E2E::TopologyCopy> copies;
    if (!front_Copy(network, front) || !E2E::collect_TopologyCopies(network, copies))
        return false;
    bool matched = true;
    for (const auto& [backend, copy] : copies)
        matched = matches_FrontEnd(backend, copy, front) && matched;
    std::printf("%zu copies checked\n", copies.size());
    return matched;
}

bool run_Scenario(const char* scenario, TVL::Network& network)
{
    if (std::strcmp(scenario, "ports") == 0)
        return check_Ports(network);
    std::printf("unknown scenario %s\n", scenario);
    return false;
}

bool end_BackEnds(TVL::Network& network)
{
    TVL::StreamPtr all = network.create_Stream(network.get_BroadcastCommunicator(),
                                               TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT,
                                               TVL::FILTER_NULL);
    return all != nullptr && all->send(TagExit, "%d", 0) == 0 && all->flush() == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <scenario> <topology> <e2e_back>\n", argv[0]);
        return 1;
    }
    const char* backend_argv[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[2], argv[3], backend_argv));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_waves_front: the tree did not come up");
        return 1;
    }
    bool held = run_Scenario(argv[1], *network);
    if (!end_BackEnds(*network)) {
        std::printf("exit could not be sent\n");
        held = false;
    }
    network.reset();
    std::printf("%s: %s\n", argv[1], held ? "held" : "failed");
    return E2E::no_ThreadsLeft("e2e_waves_front") && held ? 0 : 1;
}
