/*
 * Turns time spent waiting into releases from the streams' filters. The measured wait is clamped
 * to a 32-bit count of milliseconds, the table takes it and names the streams that ran out, and
 * each one still found gets a push without a packet. What comes out is routed by the node's role:
 * queued for the application where the path ends, sent along the tree elsewhere.
 */
#include "processtree/stream_timeouts.h"

#include <limits>
#include <set>
#include <vector>

#include "filters/timeout_table.h"
#include "packets/utils.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace TVL {

namespace {

void queue_ForApplication(Stream& stream, const std::vector<PacketPtr>& packets)
{
    for (const PacketPtr& packet : packets) {
        tvl_printf(TVL_DBG_FUNC, "Put packet in stream %d\n", packet->get_StreamId());
        stream.add_IncomingPacket(packet);
    }
}

// A failed send drops the released packets; the count-down goes on.
void release_TimedOut(Network& network, Stream& stream)
{
    std::vector<PacketPtr> output, reverse_output;
    // The null packet adds no input, so the filters can only let go of what they already hold; the
    // final true selects the upstream path.
    stream.push_Packet(Packet::NullPacket, output, reverse_output, true);
    if (!output.empty()) {
        if (network.is_LocalNodeFrontEnd())
            queue_ForApplication(stream, output);
        else if (network.send_PacketsToParent(output) == -1)
            tvl_printf(TVL_DBG_FAIL, "send_PacketsToParent() failed\n");
    }
    if (!reverse_output.empty()) {
        if (network.is_LocalNodeBackEnd())
            queue_ForApplication(stream, reverse_output);
        else if (network.send_PacketsToChildren(reverse_output) == -1)
            tvl_printf(TVL_DBG_FAIL, "send_PacketsToChildren() failed\n");
    }
}

}  // namespace

// The table's lock is not held while the filters run: they register there.
void handle_Timeout(Network& network, TimeoutTable& table, uint32_t elapsed_ms)
{
    std::set<uint32_t> expired;
    table.notify_Elapsed(elapsed_ms, expired);
    for (uint32_t id : expired) {
        StreamPtr stream = network.find_Stream(id);
        if (stream != nullptr)
            release_TimedOut(network, *stream);
    }
}

uint32_t countdown_Milliseconds(std::chrono::steady_clock::duration waited)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    if (ms < 1)
        return 1;
    // Without this clamp the cast would wrap: 4294967296 ms would become 0 and count nothing down.
    if (ms > std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

}  // namespace TVL
