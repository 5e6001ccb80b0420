// One run of a built-in transformation filter over a wave of received
// packets, through the filter instance and its lock; and one packet through
// a stream's upward filter path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filters/filter.h"
#include "streams/stream_host.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/topologylocalinfo.h"

using namespace TVL;

namespace {

// Holds shared pointers, so copying a wave copies handles and not packet contents.
typedef std::vector<PacketPtr> Wave;

// Decoded from its own bytes, as a child's packet arrives.
PacketPtr received(const Packet& sent)
{
    // The bytes are copied because callers pass a temporary Packet that is gone after the call.
    // The buffer is handed to the new packet and not freed here.
    char* buf = static_cast<char*>(malloc(sent.get_BufferLen()));
    memcpy(buf, sent.get_Buffer(), sent.get_BufferLen());
    return std::make_shared<Packet>(sent.get_BufferLen(), buf, 1);
}

// Times pushes of the same wave through one filter instance, which is kept for all iterations.
// Callers build the wave beforehand, so packing and decoding its packets are not timed.
void run_Filter(benchmark::State& state, FilterId id, const Wave& wave)
{
    static const TopologyLocalInfo no_Tree(nullptr, nullptr);
    Filter filter(id);
    Wave input, output, reverse;
    for (auto _ : state) {
        // push_packets may change its input, so each iteration starts from a new copy of the
        // handles; that copying is part of the measured time.
        input = wave;
        filter.push_packets(input, output, reverse, no_Tree);
        benchmark::DoNotOptimize(output.data());
        // Emptied inside the loop so results do not pile up over the iterations. Releasing the
        // result is therefore timed too.
        output.clear();
    }
    // Counts packets rather than runs: 1000 iterations over a wave of 16 report 16000 items, which
    // makes the rates of different wave sizes comparable.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(wave.size()));
}

// One integer per packet, 0 to n - 1, so a wave of 16 sums to 120.
Wave ints(int n)
{
    Wave wave;
    for (int i = 0; i < n; i++)
        wave.push_back(received(Packet(3, 100, "%d", i)));
    return wave;
}

void BM_SumInt(benchmark::State& state)
{
    run_Filter(state, FILTER_SUM, ints(static_cast<int>(state.range(0))));
}

// Multiples of 0.5 are exact in binary, so these small sums involve no rounding: 16 packets add up
// to 60.
void BM_SumDouble(benchmark::State& state)
{
    Wave wave;
    for (int i = 0; i < state.range(0); i++)
        wave.push_back(received(Packet(3, 100, "%lf", i * 0.5)));
    run_Filter(state, FILTER_SUM, wave);
}

// The second value cycles from 1 to 7 and so is never 0; packet 9 carries 9 and 3.
void BM_AvgInt(benchmark::State& state)
{
    Wave wave;
    for (int i = 0; i < state.range(0); i++)
        wave.push_back(received(Packet(3, 100, "%d %d", i, 1 + i % 7)));
    run_Filter(state, FILTER_AVG, wave);
}

void BM_MinInt(benchmark::State& state)
{
    run_Filter(state, FILTER_MIN, ints(static_cast<int>(state.range(0))));
}

// Every run takes in 16 arrays of 1000 integers, 16000 in all, yet the reported items are the 16
// packets.
void BM_ArrayConcat(benchmark::State& state)
{
    std::vector<int> values(1000);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<int>(i);
    Wave wave;
    for (int i = 0; i < 16; i++)
        wave.push_back(received(Packet(3, 100, "%ad", values.data(), static_cast<int>(values.size()))));
    run_Filter(state, FILTER_ARRAY_CONCAT, wave);
}

// 16 children, each with 10 classes of 10 members; half the class values
// are shared by all children.
void BM_IntEqClass(benchmark::State& state)
{
    Wave wave;
    for (uint32_t child = 0; child < 16; child++) {
        std::vector<uint32_t> values, counts(10, 10), members;
        for (uint32_t c = 0; c < 10; c++) {
            // Classes 0 to 4 have the same value in every child, while the others are unique:
            // class 5 is 5 in child 0 and 105 in child 1. The wave holds 5 + 16 * 5 = 85 distinct
            // values.
            values.push_back(c < 5 ? c : 100 * child + c);
            // Members lie flat in class order, ten for each entry of counts, and no number
            // repeats: child 2, class 3, member 4 is 2034.
            for (uint32_t m = 0; m < 10; m++)
                members.push_back(child * 1000 + c * 10 + m);
        }
        wave.push_back(received(Packet(3, 100, "%aud %aud %aud", values.data(), 10, counts.data(), 10,
                                       members.data(), static_cast<int>(members.size()))));
    }
    run_Filter(state, FILTER_INT_EQ_CLASS, wave);
}

// An internal node without a tree or peers: enough for a push.
class PushHost : public StreamHost {
public:
    bool is_LocalNodeFrontEnd() const override { return false; }
    bool is_LocalNodeBackEnd() const override { return false; }
    bool is_LocalNodeInternal() const override { return true; }
    bool is_LocalNodeParent() const override { return true; }
    Rank get_LocalRank() const override { return 1; }
    // No tree, no peers and sends that do nothing keep transport work out of the measurement.
    NetworkTopology* get_NetworkTopology() const override { return nullptr; }
    PeerNodePtr get_OutletNode(Rank) override { return PeerNodePtr(); }
    std::set<PeerNodePtr> get_ChildPeers() override { return {}; }
    PeerNodePtr get_PeerNode(Rank) override { return PeerNodePtr(); }
    PeerNodePtr wait_ParentPeer() override { return PeerNodePtr(); }
    int send_PacketsToChildren(std::vector<PacketPtr>&) override { return 0; }
    int send_PacketsToParent(std::vector<PacketPtr>&) override { return 0; }
    int send_PacketToChildren(const PacketPtr&) override { return 0; }
    StreamPtr create_Stream(const std::set<Rank>&, FilterId, FilterId, FilterId) override { return nullptr; }
    void delete_Stream(uint32_t) override {}
    void signal_NonEmptyStream() override {}
    int proc_FilterParams(int, const PacketPtr&) override { return 0; }
};

// A child's packet through the synchronization and the upstream filter, as
// a receiving thread pushes it, with no measurement switched on.
void BM_StreamPushUp(benchmark::State& state)
{
    // Declared before the stream, which takes it by reference, so that it is destroyed after it.
    PushHost host;
    Stream stream(host, 3, nullptr, 0, FILTER_SUM, SYNC_DONT_WAIT, FILTER_NULL);
    PacketPtr packet = received(Packet(3, 100, "%d", 7));
    Wave output, reverse;
    for (auto _ : state) {
        // The same decoded packet is pushed each time, which keeps decoding out of the timing; one
        // iteration is one item.
        stream.push_Packet(packet, output, reverse, true);
        benchmark::DoNotOptimize(output.data());
        output.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

// Each Arg is a wave size that the benchmark reads through state.range(0). The benchmarks
// registered without one have fixed input and must not call range.
BENCHMARK(BM_SumInt)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_SumDouble)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_AvgInt)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_MinInt)->Arg(2)->Arg(16)->Arg(256);
BENCHMARK(BM_ArrayConcat);
BENCHMARK(BM_IntEqClass);
BENCHMARK(BM_StreamPushUp);
