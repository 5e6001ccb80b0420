// The front-end of the e2e kill tests: starts the tree of a topology file
// with e2e_back as back-end and kills internal processes one after another
// between two sums.
//
//   e2e_kill_front recover|norecovery <topology> <e2e_back> <filter object> <index>...
//
// Each index names an internal process below the front-end, in rank order
// of the processes alive at its turn. With recovery, within 15 s of each
// kill the front-end is told one TOPOLOGY_REMOVE_NODE of the victim and one
// TOPOLOGY_CHANGE_PARENT per orphan; its copy then lacks the victim and
// holds every back-end once under a live parent, every back-end, an orphan
// too, holds every orphan under the parent it was told, and the next sum
// counts every back-end. A don't-wait stream through the object's pass-through
// filter, which every back-end used once before the kill, then brings one
// filter state per orphan, handed over to its new parent. With norecovery (after Network::set_FailureRecovery
// (false)) the next sum counts the back-ends outside the victim's subtree.
// Exit 0 only when every kill held.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_bound.h"
#include "e2e_sum.h"
#include "e2e_topology.h"
#include "tavlo/event.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"

namespace {

using TVL::Rank;

const int TagExit = 100;
const int TagOnes = 101;
// The tag of the pass-through filter's state packets.
const int TagFilterState = 101;
const char* const StateFilter = "test_filter_passthrough";
const int RecoverySeconds = 15;

// The pids of this test's process group whose argument vector matches.
std::vector<pid_t> group_Pids(const std::function<bool(const std::vector<std::string>&)>& matches)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (struct dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || getpgid(pid) != getpgrp())
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> args;
        for (size_t at = 0; at < line.size();) {
            size_t end = line.find('\0', at);
            args.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (args.size() >= 6 && matches(args))
            found.push_back(pid);
    }
    if (proc != nullptr)
        closedir(proc);
    return found;
}

// The internal-node program's last argument is its rank.
pid_t internal_Pid(Rank rank)
{
    std::vector<pid_t> pids = group_Pids([rank](const std::vector<std::string>& args) {
        return args[0].find("tavlo_commnode") != std::string::npos &&
               args.back() == std::to_string(rank);
    });
    return pids.size() == 1 ? pids[0] : -1;
}

// Without recovery the victim's back-ends stay up until their receives give
// up: they are ended here. A back-end's third argument from the end is its
// parent's rank.
void end_Orphans(Rank victim)
{
    for (pid_t pid : group_Pids([victim](const std::vector<std::string>& args) {
             return args[0].find("e2e_back") != std::string::npos &&
                    args[args.size() - 3] == std::to_string(victim);
         }))
        kill(pid, SIGKILL);
}

std::vector<Rank> internal_Ranks(const E2E::TopologyCopy& copy)
{
    std::vector<Rank> ranks;
    for (const auto& [rank, node] : copy)
        if (!node.is_backend && node.parent != TVL::UnknownRank)
            ranks.push_back(rank);
    return ranks;
}

size_t backend_Count(const E2E::TopologyCopy& copy)
{
    size_t count = 0;
    for (const auto& entry : copy)
        count += entry.second.is_backend ? 1 : 0;
    return count;
}

bool below(const E2E::TopologyCopy& copy, Rank node, Rank ancestor)
{
    for (Rank at = node; at != TVL::UnknownRank;) {
        if (at == ancestor)
            return true;
        auto found = copy.find(at);
        at = found == copy.end() ? TVL::UnknownRank : found->second.parent;
    }
    return false;
}

struct Change {
    TVL::EventType type;
    Rank rank;
    Rank parent;
};

void take_Changes(TVL::Network& network, std::vector<Change>& changes)
{
    while (std::unique_ptr<TVL::Event> event = network.next_Event()) {
        auto data = dynamic_cast<const TVL::TopologyEventData*>(event->get_Data());
        if (event->get_Class() != TVL::TOPOLOGY_EVENT || data == nullptr)
            continue;
        std::printf("topology event %d: rank %u, parent %u\n", event->get_Type(), data->get_Rank(),
                    data->get_ParentRank());
        changes.push_back({event->get_Type(), data->get_Rank(), data->get_ParentRank()});
    }
}

// One removal of the victim and one move of each orphan, within the bound;
// the orphans' new parents by rank.
bool await_Recovery(TVL::Network& network, Rank victim, const std::vector<Rank>& orphans,
                    std::map<Rank, Rank>& moved)
{
    std::vector<Change> changes;
    E2E::Deadline deadline(RecoverySeconds);
    while (changes.size() < orphans.size() + 1 && !deadline.passed()) {
        take_Changes(network, changes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t removals = 0;
    for (const Change& change : changes) {
        if (change.type == TVL::TOPOLOGY_REMOVE_NODE && change.rank == victim)
            removals++;
        else if (change.type == TVL::TOPOLOGY_CHANGE_PARENT && moved.count(change.rank) == 0)
            moved[change.rank] = change.parent;
        else
            std::printf("unexpected topology event %d of %u\n", change.type, change.rank);
    }
    bool held = removals == 1 && moved.size() == orphans.size() &&
                changes.size() == orphans.size() + 1;
    for (Rank orphan : orphans)
        held = moved.count(orphan) == 1 && held;
    if (!held)
        std::printf("within %d s: %zu removals of %u, %zu of %zu orphans moved\n", RecoverySeconds,
                    removals, victim, moved.size(), orphans.size());
    return held;
}

// The front-end's copy lacks the victim and holds every back-end once under
// a live parent; the copy of every back-end, an orphan's own too, holds
// every orphan under its new parent. Quiet unless told to say what is wrong.
bool copies_HoldNow(TVL::Network& network, Rank victim, size_t backends,
                    const std::map<Rank, Rank>& moved, bool say)
{
    E2E::TopologyCopy front;
    std::map<Rank, E2E::TopologyCopy> copies;
    if (!E2E::parse_Topology(network.get_TopologyString(), front) ||
        !E2E::collect_TopologyCopies(network, copies))
        return false;
    bool held = front.count(victim) == 0 && backend_Count(front) == backends &&
                copies.size() == backends;
    for (const auto& [rank, node] : front)
        held = (node.parent == TVL::UnknownRank || front.count(node.parent) == 1) && held;
    for (const auto& [orphan, parent] : moved) {
        held = front.count(orphan) == 1 && front[orphan].parent == parent && held;
        for (const auto& [backend, copy] : copies) {
            auto found = copy.find(orphan);
            if (found == copy.end() || found->second.parent != parent) {
                if (say)
                    std::printf("back-end %u: %u not under %u\n", backend, orphan, parent);
                held = false;
            }
        }
    }
    if (!held && say)
        std::printf("copies after the kill of %u: %s\n", victim,
                    network.get_TopologyString().c_str());
    return held;
}

// The front-end tells its application of a move before it passes the
// report on, so the back-ends' copies may follow a moment later.
bool copies_Hold(TVL::Network& network, Rank victim, size_t backends,
                 const std::map<Rank, Rank>& moved)
{
    E2E::Deadline deadline(RecoverySeconds);
    while (!copies_HoldNow(network, victim, backends, moved, false)) {
        if (deadline.passed())
            return copies_HoldNow(network, victim, backends, moved, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool sum_Is(const TVL::StreamPtr& stream, int expected)
{
    if (stream->send(TagOnes, "%d", 0) != 0 || stream->flush() != 0) {
        std::printf("wave not sent\n");
        return false;
    }
    int sum = E2E::collect_Sum(stream, TagOnes, expected, expected > 0);
    std::printf("sum: %d (expected %d)\n", sum, expected);
    return sum == expected;
}

// A don't-wait stream through the loaded pass-through filter, used once by
// every back-end: each one's filter, and each internal process's, has a
// state from then on.
TVL::StreamPtr used_StateStream(TVL::Network& network, TVL::FilterId filter, size_t backends)
{
    TVL::StreamPtr stream = network.create_Stream(network.get_BroadcastCommunicator(), filter,
                                                  TVL::SYNC_DONT_WAIT, TVL::FILTER_NULL);
    int expected = static_cast<int>(backends);
    if (stream == nullptr || stream->send(TagOnes, "%d", 0) != 0 || stream->flush() != 0 ||
        E2E::collect_Sum(stream, TagOnes, expected, true) != expected) {
        std::printf("the filter-state stream was not answered by every back-end\n");
        return nullptr;
    }
    return stream;
}

// One state packet of a filter that has run per orphan, and no more once the
// next sum has come.
bool states_Came(TVL::Network& network, const TVL::StreamPtr& stream, size_t orphans)
{
    E2E::Deadline deadline(RecoverySeconds);
    size_t states = 0;
    int runs = 0;
    while (states < orphans && E2E::recv_Value(*stream, deadline, TagFilterState, runs) && runs > 0)
        states++;
    int32_t tag = 0;
    TVL::PacketPtr extra;
    bool more = stream->recv(&tag, extra, false) != 0;
    network.delete_Stream(stream->get_Id());
    std::printf("%zu filter states of %zu orphans%s\n", states, orphans, more ? ", and more" : "");
    return states == orphans && !more;
}

bool kill_Once(TVL::Network& network, bool recovery, size_t index, const TVL::StreamPtr& sums,
               TVL::FilterId filter)
{
    E2E::TopologyCopy front;
    if (!E2E::parse_Topology(network.get_TopologyString(), front))
        return false;
    std::vector<Rank> internals = internal_Ranks(front);
    size_t backends = backend_Count(front);
    if (index >= internals.size() || !sum_Is(sums, static_cast<int>(backends))) {
        std::printf("no internal process %zu, or the sum before the kill is wrong\n", index);
        return false;
    }
    Rank victim = internals[index];
    std::vector<Rank> orphans;
    size_t lost = 0;
    for (const auto& [rank, node] : front) {
        if (node.parent == victim)
            orphans.push_back(rank);
        if (node.is_backend && below(front, rank, victim))
            lost++;
    }
    TVL::StreamPtr states = recovery ? used_StateStream(network, filter, backends) : nullptr;
    if (recovery && states == nullptr)
        return false;
    pid_t pid = internal_Pid(victim);
    std::printf("killing internal process %u (pid %d)\n", victim, static_cast<int>(pid));
    if (pid <= 0 || kill(pid, SIGKILL) != 0)
        return false;
    if (!recovery) {
        std::vector<Change> changes;
        E2E::Deadline deadline(RecoverySeconds);
        while (changes.empty() && !deadline.passed())
            take_Changes(network, changes);
        bool held = !changes.empty() && sum_Is(sums, static_cast<int>(backends - lost));
        end_Orphans(victim);
        return held;
    }
    std::map<Rank, Rank> moved;
    return await_Recovery(network, victim, orphans, moved) &&
           copies_Hold(network, victim, backends, moved) &&
           sum_Is(sums, static_cast<int>(backends)) && states_Came(network, states, orphans.size());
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
    if (argc < 6 || (std::strcmp(argv[1], "recover") != 0 && std::strcmp(argv[1], "norecovery") != 0)) {
        std::fprintf(stderr, "usage: %s recover|norecovery <topology> <e2e_back> <filter object> <index>...\n",
                     argv[0]);
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool recovery = std::strcmp(argv[1], "recover") == 0;
    const char* backend_argv[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[2], argv[3], backend_argv));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_kill_front: the tree did not come up");
        return 1;
    }
    if (!recovery)
        network->set_FailureRecovery(false);
    int filter = network->load_FilterFunc(argv[4], StateFilter);
    TVL::StreamPtr sums = network->create_Stream(network->get_BroadcastCommunicator(),
                                                 TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL,
                                                 TVL::FILTER_NULL);
    bool held = sums != nullptr && filter != -1;
    for (int i = 5; held && i < argc; i++)
        held = kill_Once(*network, recovery, static_cast<size_t>(std::atoi(argv[i])), sums,
                         static_cast<TVL::FilterId>(filter));
    held = end_BackEnds(*network) && held;
    network.reset();
    std::printf("%s: %s\n", argv[1], held ? "held" : "failed");
    return E2E::no_ThreadsLeft("e2e_kill_front") && held ? 0 : 1;
}
