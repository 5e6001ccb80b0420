// The front-end of the e2e tests of waves and topology copies on real trees:
// starts the tree of a topology file with e2e_back as back-end, runs one
// scenario and takes the tree down.
//
//   e2e_waves_front <scenario> <topology> <e2e_back>
//
// Scenarios:
//   ports   every back-end's copy of the topology holds the front-end's
//           nodes, each internal process with its real port.
//   join    a back-end started here under the last internal process, with
//           a rank above all others, gives one TOPOLOGY_ADD_BACKEND event
//           (its rank, that parent); after send_TopologyUpdates every
//           back-end's copy holds it there.
//   wait_for_all
//           a summing wait-for-all stream gives nothing while the back-ends
//           that E2E_SILENT_RANKS lists hold their answers, although every
//           other answer has come as far as it can, and then the whole sum
//           in one packet once they answer.
//   time_out
//           a summing stream that times out after 200 ms gives the sum of
//           the back-ends that are not silent.
//   dont_wait
//           a don't-wait stream without a filter gives one packet of each
//           back-end.
// Exit 0 only when the scenario held.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_bound.h"
#include "e2e_silent.h"
#include "e2e_sum.h"
#include "e2e_topology.h"
#include "tavlo/event.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"

extern char** environ;

namespace {

const int TagExit = 100;
const int TagRanks = 102;
const unsigned SyncTimeOutMs = 200;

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

TVL::StreamPtr broadcast_Stream(TVL::Network& network, TVL::FilterId upstream, TVL::FilterId sync)
{
    TVL::StreamPtr stream =
        network.create_Stream(network.get_BroadcastCommunicator(), upstream, sync, TVL::FILTER_NULL);
    if (stream == nullptr)
        std::printf("stream refused\n");
    return stream;
}

bool send_Wave(const TVL::StreamPtr& stream, int tag, int value)
{
    if (stream->send(tag, "%d", value) == 0 && stream->flush() == 0)
        return true;
    std::printf("wave %d not sent\n", tag);
    return false;
}

bool end_BackEnds(TVL::Network& network)
{
    TVL::StreamPtr all = broadcast_Stream(network, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT);
    return all != nullptr && send_Wave(all, TagExit, 0);
}

int rank_Sum(const std::set<Rank>& ranks)
{
    int sum = 0;
    for (Rank rank : ranks)
        sum += static_cast<int>(rank);
    return sum;
}

// Nothing is queued on the stream now.
bool stays_Empty(TVL::Stream& stream, const char* what)
{
    int32_t tag = 0;
    TVL::PacketPtr packet;
    if (stream.recv(&tag, packet, false) == 0)
        return true;
    std::printf("%s: a packet of tag %d came\n", what, tag);
    return false;
}

// One "%d" answer of that tag from each end point, its rank.
bool one_PerBackEnd(TVL::Stream& stream, int tag)
{
    std::set<Rank> expected = stream.get_EndPoints();
    std::set<Rank> answered;
    E2E::Deadline deadline(E2E::RecvSeconds);
    while (answered.size() < expected.size()) {
        int value = 0;
        if (!E2E::recv_Value(stream, deadline, tag, value))
            return false;
        Rank rank = static_cast<Rank>(value);
        if (expected.count(rank) == 0 || !answered.insert(rank).second) {
            std::printf("answer %d to tag %d: not one per back-end\n", value, tag);
            return false;
        }
    }
    return true;
}

bool check_WaitForAll(TVL::Network& network)
{
    TVL::StreamPtr all = broadcast_Stream(network, TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL);
    TVL::StreamPtr confirmations = broadcast_Stream(network, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT);
    if (all == nullptr || confirmations == nullptr ||
        !send_Wave(all, E2E::TagConfirmedWave, static_cast<int>(confirmations->get_Id())) ||
        !one_PerBackEnd(*confirmations, E2E::TagConfirmedWave) ||
        !stays_Empty(*all, "wait-for-all with silent back-ends") ||
        !send_Wave(confirmations, E2E::TagRelease, 0))
        return false;
    int sum = 0;
    int expected = rank_Sum(all->get_EndPoints());
    if (!E2E::recv_Value(*all, E2E::Deadline(E2E::RecvSeconds), E2E::TagConfirmedWave, sum))
        return false;
    std::printf("sum: %d (expected %d)\n", sum, expected);
    return sum == expected;
}

bool check_TimeOut(TVL::Network& network)
{
    TVL::StreamPtr timed = broadcast_Stream(network, TVL::FILTER_SUM, TVL::SYNC_TIME_OUT);
    if (timed == nullptr ||
        timed->set_FilterParameters(TVL::FILTER_UPSTREAM_SYNC, "%ud", SyncTimeOutMs) != 0 ||
        !send_Wave(timed, TagRanks, TagRanks))
        return false;
    std::set<Rank> answering = timed->get_EndPoints();
    for (Rank silent : E2E::silent_Ranks())
        answering.erase(silent);
    int expected = rank_Sum(answering);
    int sum = E2E::collect_Sum(timed, TagRanks, expected, !answering.empty());
    std::printf("sum: %d (expected %d)\n", sum, expected);
    return sum == expected;
}

// Once the copies have come, every further answer to the wave would have
// come too.
bool check_DontWait(TVL::Network& network)
{
    TVL::StreamPtr each = broadcast_Stream(network, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT);
    std::map<Rank, E2E::TopologyCopy> copies;
    return each != nullptr && send_Wave(each, TagRanks, TagRanks) &&
           one_PerBackEnd(*each, TagRanks) && E2E::collect_TopologyCopies(network, copies) &&
           stays_Empty(*each, "don't-wait after one answer each");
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

// A back-end joining a running tree, started as its parent would start it.
class JoiningBackEnd {
public:
    JoiningBackEnd(const char* program, const E2E::TopologyNode& parent, Rank parent_rank, Rank rank)
        : pid(-1)
    {
        std::vector<std::string> args = {program, parent.host, std::to_string(parent.port),
                                         std::to_string(parent_rank), parent.host,
                                         std::to_string(rank)};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }
    JoiningBackEnd(const JoiningBackEnd&) = delete;
    JoiningBackEnd& operator=(const JoiningBackEnd&) = delete;
    ~JoiningBackEnd() { ended_Well(); }

    bool started() const { return pid > 0; }
    // Waits for its end once, which comes after the tree was taken down:
    // true when it ended with status 0.
    bool ended_Well()
    {
        int status = 0;
        bool well = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
        pid = -1;
        return well;
    }

private:
    pid_t pid;
};

// The topology events queued so far; data events are dropped.
void take_TopologyEvents(TVL::Network& network, std::vector<TVL::TopologyEventData>& taken)
{
    while (std::unique_ptr<TVL::Event> event = network.next_Event()) {
        auto data = dynamic_cast<const TVL::TopologyEventData*>(event->get_Data());
        if (event->get_Class() == TVL::TOPOLOGY_EVENT && data != nullptr) {
            std::printf("topology event %d: rank %u, parent %u\n", event->get_Type(),
                        data->get_Rank(), data->get_ParentRank());
            taken.push_back(*data);
        }
    }
}

bool await_TopologyEvent(TVL::Network& network, std::vector<TVL::TopologyEventData>& taken)
{
    E2E::Deadline deadline(E2E::RecvSeconds);
    while (taken.empty()) {
        take_TopologyEvents(network, taken);
        if (deadline.passed()) {
            std::printf("no topology event within %d s\n", E2E::RecvSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every copy, the joined back-end's too, holds it under that parent.
bool copies_Hold(const std::map<Rank, E2E::TopologyCopy>& copies, Rank joined, Rank parent)
{
    bool held = copies.count(joined) == 1;
    if (!held)
        std::printf("the joined back-end %u sent no copy\n", joined);
    for (const auto& [backend, copy] : copies) {
        auto found = copy.find(joined);
        if (found == copy.end() || found->second.parent != parent || !found->second.is_backend) {
            std::printf("back-end %u: %u is not a back-end under %u\n", backend, joined, parent);
            held = false;
        }
    }
    return held;
}

// The last internal process below the front-end in rank order.
Rank last_Internal(const E2E::TopologyCopy& front)
{
    Rank last = TVL::UnknownRank;
    for (const auto& [rank, node] : front)
        if (!node.is_backend && node.parent != TVL::UnknownRank)
            last = rank;
    return last;
}

// Back-ends started here, waited for once the tree is down.
typedef std::vector<std::unique_ptr<JoiningBackEnd>> JoinedBackEnds;

bool check_Join(TVL::Network& network, const char* backend, JoinedBackEnds& joined_processes)
{
    E2E::TopologyCopy front;
    if (!front_Copy(network, front))
        return false;
    Rank parent = last_Internal(front);
    if (parent == TVL::UnknownRank) {
        std::printf("no internal process to join under\n");
        return false;
    }
    Rank joined = front.rbegin()->first + 1;
    joined_processes.push_back(
        std::make_unique<JoiningBackEnd>(backend, front[parent], parent, joined));
    std::vector<TVL::TopologyEventData> events;
    if (!joined_processes.back()->started() || !await_TopologyEvent(network, events) ||
        !network.send_TopologyUpdates())
        return false;
    std::map<Rank, E2E::TopologyCopy> copies;
    bool held = E2E::collect_TopologyCopies(network, copies) && copies_Hold(copies, joined, parent);
    take_TopologyEvents(network, events);
    if (events.size() != 1 || events[0].get_Rank() != joined || events[0].get_ParentRank() != parent) {
        std::printf("%zu topology events, not one of %u under %u\n", events.size(), joined, parent);
        held = false;
    }
    return held;
}

bool run_Scenario(const char* scenario, TVL::Network& network, const char* backend,
                  JoinedBackEnds& joined)
{
    if (std::strcmp(scenario, "ports") == 0)
        return check_Ports(network);
    if (std::strcmp(scenario, "join") == 0)
        return check_Join(network, backend, joined);
    if (std::strcmp(scenario, "wait_for_all") == 0)
        return check_WaitForAll(network);
    if (std::strcmp(scenario, "time_out") == 0)
        return check_TimeOut(network);
    if (std::strcmp(scenario, "dont_wait") == 0)
        return check_DontWait(network);
    std::printf("unknown scenario %s\n", scenario);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <scenario> <topology> <e2e_back>\n", argv[0]);
        return 1;
    }
    // Lines reach the test's output also when the driver ends a hang.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* backend_argv[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[2], argv[3], backend_argv));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_waves_front: the tree did not come up");
        return 1;
    }
    JoinedBackEnds joined;
    bool held = run_Scenario(argv[1], *network, argv[3], joined);
    held = end_BackEnds(*network) && held;
    network.reset();
    for (auto& process : joined) {
        if (!process->ended_Well()) {
            std::printf("a joined back-end did not end with status 0\n");
            held = false;
        }
    }
    std::printf("%s: %s\n", argv[1], held ? "held" : "failed");
    return E2E::no_ThreadsLeft("e2e_waves_front") && held ? 0 : 1;
}
