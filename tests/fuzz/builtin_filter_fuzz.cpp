// Waves of packets as peers send them, through every built-in
// transformation filter. The input is cut into packets: a 2-byte length
// (high byte first) and that many bytes of a packet's encoding, or the
// length 0xFFFF for the packet before it once more. Whatever the wave, a
// filter gives at most one packet, of the first packet's stream and tag,
// that encodes and decodes again; no filter reads past a packet or keeps
// what it allocates.
//
// The first packets, one at a time, also go through the waiting
// synchronization filters, each packet from the child its place in the wave
// names (a packet once more comes from the same child); some children have
// closed the stream, some have failed. A synchronization filter gives only
// packets it was given, never those of a failed child, never two of one
// child at once and in ascending child rank; a wave of wait-for-all has a
// packet of every open child.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fake_topology_host.h"
#include "filters/filter.h"
#include "filters/timeout_table.h"
#include "packets/utils.h"
#include "quiet_stderr.h"
#include "streams/stream_host.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "topology/topologylocalinfo.h"

using namespace TVL;

namespace {

typedef std::vector<PacketPtr> Wave;

const size_t MaxWave = 256;
const uint16_t Repeat = 0xFFFF;

void check(bool condition, const char* what)
{
    if (!condition) {
        fuzz::quiet_Stderr(false);
        fprintf(stderr, "builtin_filter_fuzz: %s\n", what);
        abort();
    }
}

Wave cut_Wave(const uint8_t* data, size_t size)
{
    Wave wave;
    size_t at = 0;
    while (at + 2 <= size && wave.size() < MaxWave) {
        uint16_t len = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len == Repeat) {
            if (!wave.empty())
                wave.push_back(wave.back());
            continue;
        }
        size_t n = len < size - at ? len : size - at;
        char* buf = static_cast<char*>(malloc(n > 0 ? n : 1));
        memcpy(buf, data + at, n);
        at += n;
        wave.push_back(std::make_shared<Packet>(static_cast<uint32_t>(n), buf, static_cast<Rank>(wave.size())));
    }
    return wave;
}

void check_Output(const Wave& wave, const Wave& output)
{
    check(output.size() <= 1, "more than one packet from a wave");
    if (output.empty())
        return;
    const Packet& out = *output[0];
    check(!out.has_Error(), "the output did not encode");
    check(out.get_StreamId() == wave[0]->get_StreamId() && out.get_Tag() == wave[0]->get_Tag(),
          "the output is not of the first packet's stream and tag");
    char* buf = static_cast<char*>(malloc(out.get_BufferLen()));
    memcpy(buf, out.get_Buffer(), out.get_BufferLen());
    Packet again(out.get_BufferLen(), buf, 0);
    check(!again.has_Error() && strcmp(again.get_FormatString(), out.get_FormatString()) == 0 &&
              again.get_NumDataElements() == out.get_NumDataElements(),
          "the output does not decode as itself");
}

// An internal node without peers of its own: the streams' peers are set by
// hand and nothing is ever sent.
class NoPeers : public StreamHost {
public:
    explicit NoPeers(NetworkTopology& tree) : topology(tree) {}

    bool is_LocalNodeFrontEnd() const override { return false; }
    bool is_LocalNodeBackEnd() const override { return false; }
    bool is_LocalNodeInternal() const override { return true; }
    bool is_LocalNodeParent() const override { return true; }
    Rank get_LocalRank() const override { return 1000; }
    NetworkTopology* get_NetworkTopology() const override { return &topology; }
    PeerNodePtr get_OutletNode(Rank) override { return PeerNodePtr(); }
    std::set<PeerNodePtr> get_ChildPeers() override { return {}; }
    PeerNodePtr get_PeerNode(Rank) override { return PeerNodePtr(); }
    PeerNodePtr wait_ParentPeer() override { return PeerNodePtr(); }
    int send_PacketsToChildren(std::vector<PacketPtr>&) override { return 0; }
    int send_PacketsToParent(std::vector<PacketPtr>&) override { return 0; }
    // Performance-data collection, which the filters never start.
    int send_PacketToChildren(const PacketPtr&) override { return 0; }
    StreamPtr create_Stream(const std::set<Rank>&, FilterId, FilterId, FilterId) override { return nullptr; }
    void delete_Stream(uint32_t) override {}
    void signal_NonEmptyStream() override {}
    int proc_FilterParams(int, const PacketPtr&) override { return 0; }

private:
    NetworkTopology& topology;
};

bool is_Closed(Rank child) { return child % 7 == 3; }
bool is_Failed(Rank child) { return child % 11 == 5; }

// One stream over the wave's children, with that synchronization filter.
class SyncRun {
public:
    SyncRun(FilterId sync, const Wave& wave)
        : host("fuzz", 5000, 1000),
          topology(&host, "fuzz", 5000, 1000, false),
          network(topology),
          stream(std::make_shared<Stream>(network, 0, nullptr, 0, FILTER_NULL, sync, FILTER_NULL)),
          waits_for_all(sync == SYNC_WAIT_FOR_ALL)
    {
        for (const PacketPtr& p : wave)
            given[p.get()]++;
        // Packets name any stream: every id finds this one.
        for (const PacketPtr& p : wave) {
            Rank child = p->get_InletRank();
            host.put_Stream(p->get_StreamId(), stream);
            if (is_Failed(child)) {
                host.mark_Failed(child);
                continue;
            }
            stream->add_Peer(child);
            if (is_Closed(child))
                stream->close_Peer(child);
            else
                open.insert(child);
        }
        stream->set_FilterParams(FILTER_UPSTREAM_SYNC, std::make_shared<Packet>(0, 11, "%ud", 250u));
    }

    void push(const PacketPtr& packet)
    {
        Wave output, reverse;
        stream->push_Packet(packet, output, reverse, true);
        check(reverse.empty(), "a synchronization filter turned packets back");
        check_Wave(output);
    }
    // Enough time for every wait registered to run out.
    void time_Out()
    {
        std::set<uint32_t> expired;
        host.get_TimeoutTable()->notify_Elapsed(1000, expired);
        for (size_t i = 0; i < expired.size(); i++)
            push(Packet::NullPacket);
    }

private:
    void check_Wave(const Wave& output)
    {
        if (output.empty())
            return;
        std::set<Rank> children;
        Rank last = 0;
        for (const PacketPtr& p : output) {
            check(given[p.get()]-- > 0, "a synchronization filter made up or repeated a packet");
            Rank child = p->get_InletRank();
            check(!is_Failed(child), "a failed child's packet passed");
            check(children.empty() || child > last, "a wave is not in ascending child rank");
            children.insert(child);
            last = child;
        }
        if (waits_for_all)
            for (Rank child : open)
                check(children.count(child) != 0, "a wave lacks an open child");
    }

    FakeTopologyHost host;
    NetworkTopology topology;
    NoPeers network;
    StreamPtr stream;
    const bool waits_for_all;
    std::set<Rank> open;
    std::map<const Packet*, int> given;
};

// Each run copies the stream's peers: more children would only slow the
// transformation filters' share of the search down.
const size_t MaxSyncWave = 32;

void run_SyncFilters(const Wave& whole)
{
    const Wave wave(whole.begin(), whole.begin() + std::min(whole.size(), MaxSyncWave));
    for (FilterId sync : {SYNC_WAIT_FOR_ALL, SYNC_TIME_OUT}) {
        SyncRun run(sync, wave);
        for (const PacketPtr& p : wave)
            run.push(p);
        run.time_Out();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_OutputLevel(0);
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TopologyLocalInfo no_Tree(nullptr, nullptr);
    const Wave wave = cut_Wave(data, size);
    fuzz::quiet_Stderr(true);
    for (FilterId id : {FILTER_SUM, FILTER_AVG, FILTER_MAX, FILTER_MIN, FILTER_ARRAY_CONCAT, FILTER_INT_EQ_CLASS}) {
        Filter filter(id);
        Wave input = wave, output, reverse;
        filter.push_packets(input, output, reverse, no_Tree);
        check(input.empty() && reverse.empty(), "a filter kept its input or turned packets back");
        check_Output(wave, output);
    }
    Filter null_filter(FILTER_NULL);
    Wave input = wave, output, reverse;
    null_filter.push_packets(input, output, reverse, no_Tree);
    check(output == wave, "the null filter changed the wave");
    run_SyncFilters(wave);
    fuzz::quiet_Stderr(false);
    return 0;
}
