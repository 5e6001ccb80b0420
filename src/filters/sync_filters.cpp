#include "filters/sync_filters.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>

#include "filters/timeout_table.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/topology_host.h"
#include "topology/topologylocalinfo.h"

namespace TVL {

namespace {

typedef std::vector<PacketPtr> Wave;

// The stream whose children attach while the tree runs: their updates take
// part in its waves as soon as they arrive.
const uint32_t TopologyUpdateStream = 1;

// The packets held from each child, oldest first, and the children whose
// slot has been filled since it was last emptied. A slot stays, empty or
// not, until its child fails.
struct WaveState {
    std::map<Rank, std::deque<PacketPtr>> slots;
    std::set<Rank> ready;
};

struct TimeoutState {
    // Whether the time-out table has an entry for this wait.
    bool registered = false;
    WaveState wave;
};

template <class State>
State& state_Of(void*& state)
{
    if (state == nullptr) {
        tvl_printf(TVL_DBG_DETAIL, "No previous storage, allocating ...\n");
        state = new State;
    }
    return *static_cast<State*>(state);
}

void discard_Failed(WaveState& wave, TopologyHost& network)
{
    for (auto slot = wave.slots.begin(); slot != wave.slots.end();) {
        if (network.is_NodeFailed(slot->first)) {
            tvl_printf(TVL_DBG_DETAIL, "Discarding packets from failed node[%d] ...\n", slot->first);
            wave.ready.erase(slot->first);
            slot = wave.slots.erase(slot);
        } else {
            tvl_printf(TVL_DBG_DETAIL, "Node[%d] failed? no\n", slot->first);
            ++slot;
        }
    }
}

// On the topology-update stream a child that is not yet a peer becomes one
// when its packet is placed, for the stream and for this run.
struct PeerJoin {
    Stream& stream;
    std::set<Rank>& peers;
};

// Places the input's packets from live children in their slots; true when
// the input was a packet of the local process alone, which passed at once.
// The time-out filter tells more about each packet.
bool place_Input(const Wave& input, Wave& output, WaveState& wave, TopologyHost& network, bool telling,
                 PeerJoin* join)
{
    for (size_t i = 0; i < input.size(); i++) {
        const PacketPtr& packet = input[i];
        const Rank rank = packet->get_InletRank();
        if (telling)
            tvl_printf(TVL_DBG_DETAIL, "inlet rank is %u \n", rank);
        if (rank == UnknownRank && input.size() == 1) {
            output.push_back(packet);
            if (telling)
                tvl_printf(TVL_DBG_FUNC, "pushing locally sourced packet \n");
            return true;
        }
        if (network.is_NodeFailed(rank)) {
            if (telling)
                tvl_printf(TVL_DBG_FUNC, "Dropping packets from failed node %d \n", rank);
            continue;
        }
        auto slot = wave.slots.find(rank);
        if (slot == wave.slots.end()) {
            tvl_printf(TVL_DBG_DETAIL, "Allocating new map slot for node[%d] ...\n", rank);
            slot = wave.slots.emplace(rank, std::deque<PacketPtr>()).first;
        }
        tvl_printf(TVL_DBG_DETAIL, "Placing packet[%d] from node[%d]\n", static_cast<int>(i), rank);
        slot->second.push_back(packet);
        wave.ready.insert(rank);
        if (join != nullptr && join->peers.insert(rank).second)
            join->stream.add_Peer(rank);
    }
    return false;
}

enum Decision { HOLD_NONE_CLOSED, HOLD_OTHERS_CLOSED, HOLD_TOO_FEW, RELEASE };

void print_Counts(const WaveState& wave, const std::set<Rank>& peers, const std::set<Rank>& closed)
{
    tvl_printf(TVL_DBG_DETAIL, "slots:%d ready:%d peers:%d closed:%d\n", static_cast<int>(wave.slots.size()),
               static_cast<int>(wave.ready.size()), static_cast<int>(peers.size()),
               static_cast<int>(closed.size()));
}

// A wave is complete when the peers without a packet are exactly those that
// closed the stream.
Decision decide(const WaveState& wave, const std::set<Rank>& peers, const std::set<Rank>& closed)
{
    if (closed.empty() && wave.ready.size() < peers.size())
        return HOLD_NONE_CLOSED;
    std::set<Rank> waiting_for;
    std::set_difference(peers.begin(), peers.end(), wave.ready.begin(), wave.ready.end(),
                        std::inserter(waiting_for, waiting_for.end()));
    if (waiting_for != closed)
        return HOLD_OTHERS_CLOSED;
    if (wave.ready.size() + closed.size() < peers.size())
        return HOLD_TOO_FEW;
    return RELEASE;
}

// The oldest packet of every slot that has one.
void release_Wave(WaveState& wave, Wave& output)
{
    for (auto& slot : wave.slots) {
        if (slot.second.empty()) {
            tvl_printf(TVL_DBG_DETAIL, "Node[%d]'s slot is empty\n", slot.first);
            continue;
        }
        tvl_printf(TVL_DBG_DETAIL, "Popping packet from Node[%d]\n", slot.first);
        output.push_back(std::move(slot.second.front()));
        slot.second.pop_front();
        if (slot.second.empty()) {
            tvl_printf(TVL_DBG_DETAIL, "Removing Node[%d] from ready list\n", slot.first);
            wave.ready.erase(slot.first);
        }
    }
    tvl_printf(TVL_DBG_FUNC, "Returning %d packets\n", static_cast<int>(output.size()));
}

// The filter runs inside the stream of its input, which a delete may have
// taken from the network meanwhile; its packets then go nowhere.
StreamPtr stream_Of(const Wave& input, TopologyHost* network)
{
    const uint32_t id = input[0]->get_StreamId();
    StreamPtr stream = network != nullptr ? network->find_Stream(id) : StreamPtr();
    if (stream == nullptr)
        tvl_printf(TVL_DBG_FAIL, "stream %u is gone: dropping %d packets\n", id, static_cast<int>(input.size()));
    return stream;
}

// 0, no time-out, also for parameters that do not hold one.
uint32_t timeout_Of(const PacketPtr& params)
{
    uint32_t ms = 0;
    if (params != Packet::NullPacket && params->unpack("%ud", &ms) != 0)
        return 0;
    return ms;
}

void release_Timeout(TimeoutState& state, Wave& output)
{
    state.registered = false;
    release_Wave(state.wave, output);
}

// Every held packet, by ascending rank and oldest first, and the input:
// without a time-out nothing waits.
void pass_All(Wave& input, Wave& output, void* state, TopologyHost* network)
{
    if (state != nullptr) {
        TimeoutState& held = *static_cast<TimeoutState*>(state);
        if (network != nullptr)
            discard_Failed(held.wave, *network);
        held.registered = false;
        for (auto& slot : held.wave.slots) {
            std::move(slot.second.begin(), slot.second.end(), std::back_inserter(output));
            slot.second.clear();
        }
        held.wave.ready.clear();
    }
    std::move(input.begin(), input.end(), std::back_inserter(output));
    tvl_printf(TVL_DBG_FUNC, "No timeout specified, pushing all inputs\n");
}

void register_Wait(TimeoutState& state, TopologyHost& network, uint32_t stream_id, uint32_t timeout_ms)
{
    TimeoutTable* table = network.get_TimeoutTable();
    if (state.registered || table == nullptr)
        return;
    tvl_printf(TVL_DBG_DETAIL, "registering timeout=%dms\n", static_cast<int>(timeout_ms));
    // Refused while an earlier wait of the stream is pending.
    state.registered = table->register_Timeout(stream_id, timeout_ms);
}

}  // namespace

void syncfilter_WaitAll(Wave& input, Wave& output, Wave&, void*& state, PacketPtr&, const TopologyLocalInfo& view)
{
    // Nothing to wait for: only a time-out pushes an empty input, and this
    // filter registers none.
    if (input.empty())
        return;
    TopologyHost* network = view.get_Network();
    StreamPtr stream = stream_Of(input, network);
    if (stream == nullptr)
        return;
    WaveState& wave = state_Of<WaveState>(state);
    if (place_Input(input, output, wave, *network, false, nullptr))
        return;
    // Most runs only add to a wave that still lacks children: failed
    // children, whose slots only make the wave smaller, are looked for when
    // it may be complete.
    if (stream->num_ClosedPeers() == 0 && wave.ready.size() < stream->num_Peers())
        return;
    discard_Failed(wave, *network);
    const std::set<Rank> peers = stream->get_Peers();
    const std::set<Rank> closed = stream->get_ClosedPeers();
    print_Counts(wave, peers, closed);
    if (decide(wave, peers, closed) != RELEASE)
        return;
    tvl_printf(TVL_DBG_DETAIL, "All child nodes ready!\n");
    release_Wave(wave, output);
}

void syncfilter_Timeout(Wave& input, Wave& output, Wave&, void*& state, PacketPtr& params,
                        const TopologyLocalInfo& view)
{
    const uint32_t timeout_ms = timeout_Of(params);
    TopologyHost* network = view.get_Network();
    if (timeout_ms == 0) {
        pass_All(input, output, state, network);
        return;
    }
    if (network == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "no network: dropping %d packets\n", static_cast<int>(input.size()));
        return;
    }
    TimeoutState& timeout = state_Of<TimeoutState>(state);
    discard_Failed(timeout.wave, *network);
    tvl_printf(TVL_DBG_DETAIL, " input packets size is %d\n", static_cast<int>(input.size()));
    if (input.empty()) {
        tvl_printf(TVL_DBG_FUNC, "Timeout occurred.\n");
        release_Timeout(timeout, output);
        return;
    }
    StreamPtr stream = stream_Of(input, network);
    if (stream == nullptr)
        return;
    const uint32_t stream_id = input[0]->get_StreamId();
    std::set<Rank> peers = stream->get_Peers();
    PeerJoin join = {*stream, peers};
    if (place_Input(input, output, timeout.wave, *network, true,
                    stream_id == TopologyUpdateStream ? &join : nullptr))
        return;
    const std::set<Rank> closed = stream->get_ClosedPeers();
    print_Counts(timeout.wave, peers, closed);
    register_Wait(timeout, *network, stream_id, timeout_ms);
    switch (decide(timeout.wave, peers, closed)) {
    case HOLD_NONE_CLOSED:
        tvl_printf(TVL_DBG_DETAIL, "no closed peers and not all peers ready\n");
        return;
    case HOLD_OTHERS_CLOSED:
        tvl_printf(TVL_DBG_DETAIL, "some closed peers and not all peers ready\n");
        return;
    case HOLD_TOO_FEW:
        tvl_printf(TVL_DBG_DETAIL, "not all peers ready\n");
        return;
    case RELEASE:
        tvl_printf(TVL_DBG_FUNC, "Complete wave.\n");
        release_Timeout(timeout, output);
        return;
    }
}

void release_WaitAllState(void* state)
{
    delete static_cast<WaveState*>(state);
}

void release_TimeoutState(void* state)
{
    delete static_cast<TimeoutState*>(state);
}

}  // namespace TVL
