// The front-end of the performance-data e2e test: switches packet and byte
// counts on for what every process sends, runs waves, has each process print
// its count into its log, collects the counts concatenated and the bytes
// summed, and the virtual memory size of each process.
//
//   e2e_perf_front <topology> <back-end program> [back-end arguments...]
//
// The back-ends (e2e_back) answer tag 101 with "%d" 1; tag 100 ends them.
// The logs are checked once the tree is down, in TAVLO_DEBUG_LOG_DIRECTORY.
// Exit 0 only when every check held.
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_bound.h"
#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace {

const int TagOnes = 101;
const int TagExit = 100;
// Also fixed in the log pattern of logs_HoldThePrint as "3 packets"; the two must change together,
// and the byte total checked in run_Checks depends on it too.
const int WavesPerRound = 3;

using TVL::Rank;
typedef std::map<Rank, std::vector<TVL::perfdata_t>> Series;

// Hands the outcome back, so a caller can fold it into its own result. The flush gets the line out
// even if the process dies right after.
bool check(bool held, const std::string& what)
{
    std::printf("%s: %s\n", held ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    return held;
}

// Each wave is one packet down and one summed packet back. With 4 back-ends answering 1 each, the
// sum must be 4, the stream's size.
bool run_Waves(TVL::Stream& stream, int count)
{
    bool all = true;
    for (int wave = 0; wave < count; wave++) {
        if (stream.send(TagOnes, "%d", TagOnes) != 0 || stream.flush() != 0)
            return check(false, "wave sent");
        int32_t tag = 0;
        TVL::PacketPtr packet;
        int sum = 0;
        // The receive comes first because packet is only set once it succeeded. The earlier result
        // stands last, so a failed wave is remembered while the later waves still run and are
        // counted.
        all = E2E::recv_Within(stream, E2E::Deadline(E2E::RecvSeconds), &tag, packet) &&
              packet->unpack("%d", &sum) == 0 && sum == static_cast<int>(stream.size()) && all;
    }
    return check(all, "waves summed");
}

// perfdata_t does not say which of its members is set, so the caller must: d for doubles, u for
// whole counts.
std::string text_Of(const Series& series, bool doubles)
{
    std::ostringstream text;
    for (const auto& entry : series) {
        text << entry.first << ":[";
        for (TVL::perfdata_t v : entry.second)
            doubles ? text << v.d << " " : text << v.u << " ";
        text << "] ";
    }
    return text.str();
}

// The collection of the stream's entry, printed.
Series collected(TVL::Network& network, uint32_t stream, int32_t metric, int32_t context, TVL::FilterId aggr)
{
    std::map<uint32_t, Series> results;
    bool done = network.collect_PerformanceData(results, metric, context, aggr);
    check(done, "collection of metric " + std::to_string(metric));
    std::printf("  %s\n", text_Of(results[stream], metric == TVL::METRIC_VIRT_MEM).c_str());
    // Indexing makes an empty series when the stream has no entry, so "nothing collected" comes
    // back as an empty map.
    return results[stream];
}

// One entry per process of the tree, each the one value wanted.
bool every_Process(const Series& series, const std::vector<Rank>& processes, uint64_t value)
{
    // Equal sizes plus a hit for each distinct rank below mean that no unexpected process has an
    // entry.
    if (series.size() != processes.size())
        return false;
    for (Rank rank : processes) {
        auto found = series.find(rank);
        if (found == series.end() || found->second.size() != 1 || found->second[0].u != value)
            return false;
    }
    return true;
}

bool every_ProcessAboveZero(const Series& series, const std::vector<Rank>& processes)
{
    if (series.size() != processes.size())
        return false;
    for (Rank rank : processes) {
        auto found = series.find(rank);
        // Memory sizes are read as doubles, unlike the counts. The negated comparison also turns
        // down a NaN.
        if (found == series.end() || found->second.size() != 1 || !(found->second[0].d > 0))
            return false;
    }
    return true;
}

bool run_Checks(TVL::Network& network)
{
    TVL::StreamPtr stream = network.create_Stream(network.get_BroadcastCommunicator(), TVL::FILTER_SUM,
                                                  TVL::SYNC_WAIT_FOR_ALL, TVL::FILTER_NULL);
    if (stream == nullptr)
        return check(false, "stream made");
    // The front-end and the stream's end points. Internal processes are not listed, so the
    // per-process checks fit a tree whose back-ends hang directly below the front-end.
    std::vector<Rank> processes(1, network.get_LocalRank());
    for (Rank rank : stream->get_EndPoints())
        processes.push_back(rank);

    // Must come before the first wave, or the counts would miss packets of it.
    bool held = check(network.enable_PerformanceData(TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND) &&
                          network.enable_PerformanceData(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND),
                      "counts switched on");
    held = run_Waves(*stream, WavesPerRound) && held;
    // The print starts the packet counts anew: the logs show the first 3 waves and the later
    // collection finds 3, not 6. Byte counts are not printed here and keep running over both
    // rounds.
    network.print_PerformanceData(TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND);
    held = run_Waves(*stream, WavesPerRound) && held;

    const uint32_t id = stream->get_Id();
    held = check(every_Process(collected(network, id, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND,
                                         TVL::FILTER_ARRAY_CONCAT),
                               processes, WavesPerRound),
                 "packets since the print, one entry per process") &&
           held;
    Series bytes = collected(network, id, TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, TVL::FILTER_SUM);
    // A summed collection has one entry, filed under the negated number of processes: 3 processes
    // give -3, which is 4294967293 as an unsigned 32-bit rank.
    const Rank combined = static_cast<Rank>(-static_cast<int32_t>(processes.size()));
    // The count and size tests guard the indexing after them, which would otherwise insert an
    // entry or read past an empty vector. The total is exact, so it holds only for the tree and
    // packets this test is run with.
    held = check(bytes.size() == 1 && bytes.count(combined) == 1 && bytes[combined].size() == 1 &&
                     bytes[combined][0].u == 660,
                 "bytes of all six waves summed under the combined entry") &&
           held;
    // Collecting takes the values out, and no wave ran on the stream since the packets were
    // collected.
    held = check(collected(network, id, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND, TVL::FILTER_ARRAY_CONCAT).empty(),
                 "a second collection finds nothing") &&
           held;
    held = check(network.enable_PerformanceData(TVL::METRIC_VIRT_MEM, TVL::CTX_NONE), "memory switched on") && held;
    Series memory = collected(network, id, TVL::METRIC_VIRT_MEM, TVL::CTX_NONE, TVL::FILTER_ARRAY_CONCAT);
    held = check(every_ProcessAboveZero(memory, processes), "every process has a virtual size") && held;

    // Comes last, since the back-ends end on this tag and could take part in no further
    // collection.
    if (stream->send(TagExit, "%d", 0) != 0 || stream->flush() != 0)
        return check(false, "exit sent");
    return held;
}

// Every process's log holds the print's line.
bool logs_HoldThePrint(size_t processes)
{
    const char* dir = std::getenv("TAVLO_DEBUG_LOG_DIRECTORY");
    if (dir == nullptr)
        return check(false, "log directory named");
    // The "- " before the 3 keeps counts such as 13 from matching.
    const std::regex line("PERFDATA @ T=[0-9]+\\.[0-9]{6}sec: NumPackets Send - 3 packets\n");
    size_t logs = 0, printed = 0;
    DIR* listing = opendir(dir);
    if (listing == nullptr)
        return check(false, "log directory readable");
    while (struct dirent* entry = readdir(listing)) {
        // Passes over "." and ".." as well as hidden files.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(std::string(dir) + "/" + entry->d_name);
        std::stringstream text;
        text << file.rdbuf();
        // Every other entry counts as a log, so the directory must hold nothing but this run's
        // logs; one left from an earlier run makes the numbers differ.
        logs++;
        if (std::regex_search(text.str(), line))
            printed++;
        else
            std::printf("  no print in %s\n", entry->d_name);
    }
    closedir(listing);
    return check(logs == processes && printed == processes,
                 std::to_string(printed) + " of " + std::to_string(logs) + " logs hold the print");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <topology> <back-end program> [back-end arguments]\n", argv[0]);
        return 1;
    }
    std::vector<const char*> backend_argv(argv + 3, argv + argc);
    // The list ends with a null pointer; without further arguments that is all it holds.
    backend_argv.push_back(nullptr);
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkFE(argv[1], argv[2], backend_argv.data()));
    if (network == nullptr || network->has_Error()) {
        if (network != nullptr)
            network->print_error("e2e_perf_front: the tree did not come up");
        return 1;
    }
    // Read while the network still exists; the added one is the front-end itself.
    size_t processes = network->get_BroadcastCommunicator()->get_EndPoints().size() + 1;
    bool held = run_Checks(*network);
    // The tree has to be down before the logs are read, so that each process has finished writing.
    network.reset();
    held = logs_HoldThePrint(processes) && held;
    // The thread check stands first, so it runs even when an earlier check failed.
    return E2E::no_ThreadsLeft("e2e_perf_front") && held ? 0 : 1;
}
