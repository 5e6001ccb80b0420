// The front-end of the lightweight e2e trees: starts the tree of a topology
// file with a lightweight back-end (e2e_back_lw) and checks what such a
// back-end must do in a real tree.
//
//   e2e_lw_front <topology> <back-end program> [kill]
//
// No back-end announces itself (the front-end is told of no added
// back-end); a sum over every back-end is right; a collection of packet
// counts holds each back-end's own; each back-end's topology copy holds the
// front-end's nodes, parents and ports. With kill, the first internal
// process below the front-end is then killed: within 15 s the front-end is
// told of its removal and of every orphan's move, every copy holds the
// front-end's again and the next sum counts every back-end. Tag 100 ends the
// back-ends. Exit 0 only when every check held.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_bound.h"
#include "e2e_sum.h"
#include "e2e_topology.h"
#include "tavlo/event.h"
#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"

namespace {

using TVL::Rank;

const int TagExit = 100;
const int TagOnes = 101;
const int RecoverySeconds = 15;

bool check(bool held, const std::string& what)
{
    std::printf("%s: %s\n", held ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    return held;
}

bool sum_Is(const TVL::StreamPtr& stream, size_t backends)
{
    int expected = static_cast<int>(backends);
    if (stream->send(TagOnes, "%d", 0) != 0 || stream->flush() != 0)
        return check(false, "wave sent");
    int sum = E2E::collect_Sum(stream, TagOnes, expected, expected > 0);
    return check(sum == expected, "sum " + std::to_string(sum) + " of " + std::to_string(expected));
}

// Topology events told to the front-end since the last call.
std::vector<std::pair<TVL::EventType, Rank>> take_Changes(TVL::Network& network)
{
    std::vector<std::pair<TVL::EventType, Rank>> changes;
    while (std::unique_ptr<TVL::Event> event = network.next_Event()) {
        auto data = dynamic_cast<const TVL::TopologyEventData*>(event->get_Data());
        if (event->get_Class() == TVL::TOPOLOGY_EVENT && data != nullptr)
            changes.push_back({event->get_Type(), data->get_Rank()});
    }
    return changes;
}

bool none_Added(TVL::Network& network)
{
    for (const auto& change : take_Changes(network))
        if (change.first == TVL::TOPOLOGY_ADD_BACKEND)
            return check(false, "back-end " + std::to_string(change.second) + " announced itself");
    return check(true, "no back-end announced itself");
}

// Each back-end's count of the packets it sent on the stream since it was
// switched on: its own entry, waves of them.
bool counts_Collected(TVL::Network& network, const TVL::StreamPtr& stream, uint64_t waves)
{
    std::map<uint32_t, std::map<Rank, std::vector<TVL::perfdata_t>>> results;
    if (!network.collect_PerformanceData(results, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND,
                                         TVL::FILTER_ARRAY_CONCAT))
        return check(false, "packet counts collected");
    const auto& series = results[stream->get_Id()];
    bool held = true;
    for (Rank rank : stream->get_EndPoints()) {
        auto found = series.find(rank);
        held = found != series.end() && found->second.size() == 1 && found->second[0].u == waves &&
               held;
    }
    return check(held, "each back-end's packet count collected");
}

// Each node as rank, its parent in brackets.
std::string text_Of(const E2E::TopologyCopy& copy)
{
    std::string text;
    for (const auto& [rank, node] : copy)
        text += std::to_string(rank) + "(" + std::to_string(node.parent) + ") ";
    return text;
}

bool same_Copy(const E2E::TopologyCopy& a, const E2E::TopologyCopy& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& [rank, node] : a) {
        auto found = b.find(rank);
        if (found == b.end() || found->second.host != node.host ||
            found->second.port != node.port || found->second.parent != node.parent ||
            found->second.is_backend != node.is_backend)
            return false;
    }
    return true;
}

// Every back-end's copy is the front-end's. Quiet unless told to say what
// differs.
bool copies_MatchNow(TVL::Network& network, bool say)
{
    E2E::TopologyCopy front;
    std::map<Rank, E2E::TopologyCopy> copies;
    std::string text = network.get_TopologyString();
    if (!E2E::parse_Topology(text, front) || !E2E::collect_TopologyCopies(network, copies))
        return false;
    bool held = !copies.empty();
    for (const auto& [rank, copy] : copies) {
        if (!same_Copy(front, copy)) {
            if (say)
                std::printf("back-end %u's copy %s differs from the front-end's %s\n", rank,
                            text_Of(copy).c_str(), text_Of(front).c_str());
            held = false;
        }
    }
    return held;
}

// The front-end passes updates on after it applied them: the copies may
// follow a moment later.
bool copies_Match(TVL::Network& network)
{
    E2E::Deadline deadline(RecoverySeconds);
    while (!copies_MatchNow(network, false)) {
        if (deadline.passed())
            return check(copies_MatchNow(network, true), "every copy is the front-end's");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check(true, "every copy is the front-end's");
}

// The arguments of a process, or none once it has gone.
std::vector<std::string> arguments_Of(const char* pid)
{
    std::ifstream in(std::string("/proc/") + pid + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    return args;
}

// The pid of this process group's internal-node program of that rank (its
// last argument), or -1.
pid_t internal_Pid(Rank rank)
{
    pid_t found = -1;
    DIR* proc = opendir("/proc");
    while (struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || getpgid(pid) != getpgrp())
            continue;
        std::vector<std::string> args = arguments_Of(entry->d_name);
        if (!args.empty() && args[0].find("tavlo_commnode") != std::string::npos &&
            args.back() == std::to_string(rank))
            found = pid;
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// Kills the first internal process below the front-end; true once the
// front-end was told of its removal and of a move of each of its children.
bool kill_Internal(TVL::Network& network)
{
    E2E::TopologyCopy front;
    if (!E2E::parse_Topology(network.get_TopologyString(), front))
        return false;
    Rank victim = TVL::UnknownRank;
    for (const auto& [rank, node] : front)
        if (!node.is_backend && node.parent != TVL::UnknownRank && victim == TVL::UnknownRank)
            victim = rank;
    std::set<Rank> orphans;
    for (const auto& [rank, node] : front)
        if (node.parent == victim)
            orphans.insert(rank);
    pid_t pid = internal_Pid(victim);
    if (victim == TVL::UnknownRank || orphans.empty() || pid <= 0 || kill(pid, SIGKILL) != 0)
        return check(false, "an internal process with children killed");
    std::printf("killed internal process %u (pid %d)\n", victim, static_cast<int>(pid));
    bool removed = false;
    std::set<Rank> moved;
    E2E::Deadline deadline(RecoverySeconds);
    while ((!removed || moved.size() < orphans.size()) && !deadline.passed()) {
        for (const auto& change : take_Changes(network)) {
            removed = removed || (change.first == TVL::TOPOLOGY_REMOVE_NODE && change.second == victim);
            if (change.first == TVL::TOPOLOGY_CHANGE_PARENT && orphans.count(change.second) == 1)
                moved.insert(change.second);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return check(removed && moved.size() == orphans.size(),
                 std::to_string(moved.size()) + " of " + std::to_string(orphans.size()) +
                     " orphans re-attached within 15 s");
}

bool run_Checks(TVL::Network& network, bool with_kill)
{
    TVL::StreamPtr sums = network.create_Stream(network.get_BroadcastCommunicator(),
                                                TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL,
                                                TVL::FILTER_NULL);
    if (sums == nullptr)
        return check(false, "sum stream made");
    size_t backends = sums->get_EndPoints().size();
    bool held = none_Added(network);
    held = check(network.enable_PerformanceData(TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND),
                 "packet counts switched on") &&
           held;
    held = sum_Is(sums, backends) && held;
    held = counts_Collected(network, sums, 1) && held;
    held = copies_Match(network) && held;
    if (with_kill) {
        held = kill_Internal(network) && held;
        held = copies_Match(network) && held;
        held = sum_Is(sums, backends) && held;
    }
    held = none_Added(network) && held;
    if (sums->send(TagExit, "%d", 0) != 0 || sums->flush() != 0)
        return check(false, "exit sent");
    return held;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || (argc == 4 && std::strcmp(argv[3], "kill") != 0) || argc > 4) {
        std::fprintf(stderr, "usage: %s <topology> <back-end program> [kill]\n", argv[0]);
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* backend_argv[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[1], argv[2], backend_argv));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_lw_front: the tree did not come up");
        return 1;
    }
    bool held = run_Checks(*network, argc == 4);
    network.reset();
    std::printf("tree down: %s\n", held ? "held" : "failed");
    return E2E::no_ThreadsLeft("e2e_lw_front") && held ? 0 : 1;
}
