// Loadable filters for the filter-loading tests. The object links tavlo, so
// it sees the process's output level and null packet.
#include <cstdint>
#include <vector>

#include "packets/utils.h"
#include "tavlo/filter.h"
#include "tavlo/packet.h"

using TVL::Packet;
using TVL::PacketPtr;

namespace {

// The number of runs so far lives in the state pointer itself.
int runs(void* state)
{
    return static_cast<int>(reinterpret_cast<uintptr_t>(state));
}

}  // namespace

extern "C" {

// One packet per run: packets in, run number, the "%d" parameter (-1 when
// none is set, -2 when it is not "%d") and the output level.
void test_filter_count(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                       std::vector<PacketPtr>&, void*& state, PacketPtr& params,
                       const TVL::TopologyLocalInfo&)
{
    state = reinterpret_cast<void*>(static_cast<uintptr_t>(runs(state) + 1));
    int param = -1;
    if (params != Packet::NullPacket && params->unpack("%d", &param) != 0)
        param = -2;
    output.push_back(std::make_shared<Packet>(7, 100, "%d %d %d %d", static_cast<int>(input.size()),
                                              runs(state), param, TVL::OutputLevel.load()));
}
const char* test_filter_count_format_string = "%d %d %d %d";

PacketPtr test_filter_count_get_state(void*& state, int32_t stream_id)
{
    if (state == nullptr)
        return Packet::NullPacket;
    return std::make_shared<Packet>(static_cast<uint16_t>(stream_id), 101, "%d", runs(state));
}

// Passes every packet on; its state, like test_filter_count's, counts its
// runs and comes as tag 101 on the stream asked for.
void test_filter_passthrough(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                             std::vector<PacketPtr>&, void*& state, PacketPtr&,
                             const TVL::TopologyLocalInfo&)
{
    state = reinterpret_cast<void*>(static_cast<uintptr_t>(runs(state) + 1));
    output.insert(output.end(), input.begin(), input.end());
}
const char* test_filter_passthrough_format_string = "%d";

PacketPtr test_filter_passthrough_get_state(void*& state, int32_t stream_id)
{
    return test_filter_count_get_state(state, stream_id);
}

// Turns every packet back; has no state function.
void test_filter_stateless(std::vector<PacketPtr>& input, std::vector<PacketPtr>&,
                           std::vector<PacketPtr>& reverse_output, void*&, PacketPtr&,
                           const TVL::TopologyLocalInfo&)
{
    reverse_output = input;
}
const char* test_filter_stateless_format_string = "%s";

// Its format variable holds no text.
void test_filter_nullformat(std::vector<PacketPtr>&, std::vector<PacketPtr>&, std::vector<PacketPtr>&,
                            void*&, PacketPtr&, const TVL::TopologyLocalInfo&)
{
}
const char* test_filter_nullformat_format_string = nullptr;

// Lacks its format variable.
void test_filter_unformatted(std::vector<PacketPtr>&, std::vector<PacketPtr>&, std::vector<PacketPtr>&,
                             void*&, PacketPtr&, const TVL::TopologyLocalInfo&)
{
}

}  // extern "C"
