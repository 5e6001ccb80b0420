// The front-end of the e2e trees: starts the tree of a topology file, checks
// that reductions come back right, and takes the tree down.
//
//   e2e_front <topology> <back-end program or ""> [back-end arguments...]
//
// Waves on a broadcast stream (sum, wait for all): tag 101, every back-end
// answers 1; tag 102, every back-end answers its rank. Then, on a stream
// whose synchronization times out after 500 ms, tag 103, which only even
// ranks answer. Tag 100 ends the back-ends. Without a back-end program the
// leaves are internal-node processes: the tree only comes up and down, and
// the topology is printed. Exit 0 only when every sum matched.
//
// With E2E_KILL_BACKEND set, tag 104 then kills the back-end of the highest
// rank, and the first waves run again on a new stream without it.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "e2e_bound.h"
#include "e2e_sum.h"
#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace {

const uint32_t FirstApplicationStream = 3;
const int TagOnes = 101;
const int TagRanks = 102;
const int TagEvenRanks = 103;
const int TagExit = 100;
const int TagDie = 104;
const unsigned SyncTimeOutMs = 500;

using TVL::Rank;

bool run_Wave(const TVL::StreamPtr& stream, int tag, int expected, bool answered = true)
{
    if (stream->send(tag, "%d", tag) != 0 || stream->flush() != 0) {
        std::printf("wave %d could not be sent\n", tag);
        return false;
    }
    int sum = E2E::collect_Sum(stream, tag, expected, answered);
    std::printf("sum: %d (expected %d)\n", sum, expected);
    std::fflush(stdout);
    return sum == expected;
}

TVL::StreamPtr new_BroadcastStream(TVL::Network& network, TVL::FilterId sync)
{
    return network.create_Stream(network.get_BroadcastCommunicator(), TVL::FILTER_SUM, sync,
                                 TVL::FILTER_NULL);
}

// Tag 101 (every back-end answers 1) and tag 102 (every back-end answers its
// rank) on a wait-for-all stream.
bool run_BroadcastWaves(const TVL::StreamPtr& all)
{
    std::set<Rank> ranks = all->get_EndPoints();
    int rank_sum = 0;
    for (Rank rank : ranks)
        rank_sum += static_cast<int>(rank);
    bool matched = run_Wave(all, TagOnes, static_cast<int>(ranks.size()), !ranks.empty());
    return run_Wave(all, TagRanks, rank_sum, !ranks.empty()) && matched;
}

// Tag 103 on a stream whose synchronization times out: only even ranks answer.
bool run_TimedWave(TVL::Network& network)
{
    TVL::StreamPtr timed = new_BroadcastStream(network, TVL::SYNC_TIME_OUT);
    if (timed == nullptr ||
        timed->set_FilterParameters(TVL::FILTER_UPSTREAM_SYNC, "%ud", SyncTimeOutMs) != 0) {
        std::printf("time-out stream refused\n");
        return false;
    }
    int even_sum = 0;
    bool any_even = false;
    for (Rank rank : timed->get_EndPoints()) {
        if (rank % 2 == 0) {
            even_sum += static_cast<int>(rank);
            any_even = true;
        }
    }
    return run_Wave(timed, TagEvenRanks, even_sum, any_even);
}

size_t broadcast_Size(TVL::Network& network)
{
    return network.get_BroadcastCommunicator()->get_EndPoints().size();
}

// Tells the back-end of the highest rank to kill itself, then waits until the
// tree has noticed: the broadcast communicator loses it.
bool kill_OneBackEnd(TVL::Network& network, const TVL::StreamPtr& all)
{
    std::set<Rank> ranks = all->get_EndPoints();
    if (ranks.empty())
        return false;
    Rank victim = *ranks.rbegin();
    size_t before = broadcast_Size(network);
    if (all->send(TagDie, "%d", static_cast<int>(victim)) != 0 || all->flush() != 0)
        return false;
    E2E::Deadline deadline(E2E::RecvSeconds);
    while (broadcast_Size(network) == before) {
        if (deadline.passed()) {
            std::printf("back-end %u killed, never noticed\n", victim);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("back-end %u killed: %zu back-ends left\n", victim, broadcast_Size(network));
    return true;
}

bool run_Waves(TVL::Network& network)
{
    TVL::StreamPtr all = new_BroadcastStream(network, TVL::SYNC_WAIT_FOR_ALL);
    if (all == nullptr || all->get_Id() != FirstApplicationStream) {
        std::printf("broadcast stream: %s\n", all == nullptr ? "refused" : "not stream 3");
        return false;
    }
    size_t back_ends = all->get_EndPoints().size();
    bool matched = run_BroadcastWaves(all);
    matched = run_TimedWave(network) && matched;
    if (std::getenv("E2E_KILL_BACKEND") != nullptr) {
        if (!kill_OneBackEnd(network, all))
            return false;
        all = new_BroadcastStream(network, TVL::SYNC_WAIT_FOR_ALL);
        if (all == nullptr || all->get_EndPoints().size() != back_ends - 1) {
            std::printf("the stream after the failure does not have one end point fewer\n");
            return false;
        }
        matched = run_BroadcastWaves(all) && matched;
    }
    if (all->send(TagExit, "%d", 0) != 0 || all->flush() != 0) {
        std::printf("exit could not be sent\n");
        return false;
    }
    return matched;
}

// With E2E_HOLD_FILE set the front-end holds the tree up until that file
// exists, so that a test can act on a tree that is up.
bool hold_Tree()
{
    const char* file = std::getenv("E2E_HOLD_FILE");
    if (file == nullptr)
        return true;
    E2E::Deadline deadline(E2E::RecvSeconds);
    while (access(file, F_OK) != 0) {
        if (deadline.passed()) {
            std::printf("never released\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <topology> <back-end program or \"\"> [back-end arguments]\n",
                     argv[0]);
        return 1;
    }
    const char* backend = argv[2][0] != '\0' ? argv[2] : nullptr;
    std::vector<const char*> backend_argv(argv + 3, argv + argc);
    backend_argv.push_back(nullptr);

    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[1], backend, backend_argv.data()));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_front: the tree did not come up");
        return 1;
    }
    TVL::Communicator* broadcast = network->get_BroadcastCommunicator();
    std::printf("tree up: %u back-ends\n",
                broadcast != nullptr ? static_cast<unsigned>(broadcast->get_EndPoints().size()) : 0u);
    std::fflush(stdout);

    bool matched = hold_Tree();
    if (matched && backend != nullptr)
        matched = run_Waves(*network);
    else if (matched)
        std::printf("topology: %s\n", network->get_TopologyString().c_str());

    network.reset();
    std::printf("tree down\n");
    return E2E::no_ThreadsLeft("e2e_front") && matched ? 0 : 1;
}
