// The application's receive over all streams.
#include "tavlo/network.h"

#include "packets/utils.h"
#include "transport/peernode.h"
#include "zeplo/monitor.h"

namespace TVL {

int Network::recv(int32_t* tag, PacketPtr& packet, StreamPtr& stream, bool blocking)
{
    tvl_printf(TVL_DBG_TRACE, "blocking: \"%s\"\n", blocking ? "yes" : "no");
    if (is_LocalNodeFrontEnd() && !have_Streams()) {
        tvl_printf(TVL_DBG_FAIL, "%s recv in FE when no streams exist\n",
                   blocking ? "Blocking" : "Non-blocking");
        return -1;
    }
    bool waited = false;
    for (;;) {
        PacketPtr taken;
        StreamPtr from;
        if (take_NextPacket(taken, from)) {
            *tag = taken->get_Tag();
            packet = taken;
            stream = from;
            tvl_printf(TVL_DBG_MSG, "cur_packet tag: %d, fmt: %s\n", *tag,
                       taken->get_FormatString());
            return 1;
        }
        if (has_ShutDown()) {
            tvl_printf(TVL_DBG_FAIL, "Network::recv() after shutdown\n");
            return -1;
        }
        if (!blocking && waited)
            break;
        int found = await_Packets(blocking);
        waited = true;
        if (found == -1) {
            tvl_printf(TVL_DBG_FAIL, "Network::recv() failed.\n");
            return -1;
        }
        if (found != 1)
            break;
        tvl_printf(TVL_DBG_FUNC, "Network::recv() found a packet!\n");
    }
    tvl_printf(TVL_DBG_FUNC, "Network::recv() No packets found.\n");
    return 0;
}

// One pass from the receive position, under the streams monitor so that the
// map cannot change meanwhile: every stream is looked at once at most, and
// the position moves past each one looked at.
bool Network::take_NextPacket(PacketPtr& packet, StreamPtr& stream)
{
    Zeplo::MonitorLock hold(*streams_monitor);
    auto next = streams.lower_bound(recv_position);
    for (size_t looked = 0; looked < streams.size(); looked++) {
        if (next == streams.end())
            next = streams.begin();
        const StreamPtr& candidate = next->second;
        tvl_printf(TVL_DBG_DETAIL, "Checking for packets on stream[%d]...", next->first);
        ++next;
        recv_position = next != streams.end() ? next->first : streams.begin()->first;
        PacketPtr queued = candidate->get_IncomingPacket();
        if (queued) {
            packet = queued;
            stream = candidate;
            return true;
        }
    }
    return false;
}

int Network::await_Packets(bool blocking)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (is_LocalNodeFrontEnd()) {
        if (!blocking)
            return 0;
        wait_NonEmptyStream();
        return 1;
    }
    if (!is_LocalNodeBackEnd())
        return -1;
    tvl_printf(TVL_DBG_FUNC, "In backend.recv(%s)...\n", blocking ? "blocking" : "non-blocking");
    if (!blocking)
        return await_ParentBatch();
    wait_NonEmptyStream();
    tvl_printf(TVL_DBG_DETAIL, "Found/processed packets! Returning\n");
    return 1;
}

// Bytes from the parent need not queue anything (control packets, the
// connection's end): a non-blocking receive waits only until the batch it saw
// has been handled (or the connection has ended), then looks once more. The
// parent's receiving thread tells a batch's arrival, under the parent
// monitor, once it has read the batch's count and before it reads the rest:
// bytes still unread here belong to the batch in hand, or, when none is, to
// the next one. 0 without a parent.
int Network::await_ParentBatch()
{
    Zeplo::MonitorLock hold(*parent_monitor);
    const PeerNodePtr watched = parent;
    if (!watched)
        return 0;
    bool in_hand = parent_arrived > parent_handled;
    uint64_t target = parent_arrived + (!in_hand && !parent_ended && watched->has_data() ? 1 : 0);
    while (parent == watched && !parent_ended && parent_handled < target)
        parent_monitor->WaitOnCondition(PARENT_BATCH_HANDLED);
    return 1;
}

bool Network::any_StreamHasData()
{
    for (const auto& entry : streams) {
        tvl_printf(TVL_DBG_DETAIL, "Checking stream[%d] (%p) for data\n", entry.first,
                   static_cast<void*>(entry.second.get()));
        if (entry.second->has_Data()) {
            tvl_printf(TVL_DBG_DETAIL, "Data found on stream[%d]\n", entry.first);
            return true;
        }
    }
    return false;
}

// Under the streams monitor, which the wait releases: a stream queues its
// packet before it signals, and signals under the monitor; shutdown wakes the
// wait under it too, once its flag is set.
void Network::wait_NonEmptyStream()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Zeplo::MonitorLock hold(*streams_monitor);
    while (!any_StreamHasData() && !has_ShutDown()) {
        tvl_printf(TVL_DBG_DETAIL, "Waiting on CV[STREAMS_NONEMPTY] ...\n");
        streams_monitor->WaitOnCondition(STREAMS_NONEMPTY);
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

}  // namespace TVL
