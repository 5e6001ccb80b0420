/*
 * Carries packets through one stream of the tree. A send runs the filters in push_Packet, passes
 * their output down from the front-end or up from other nodes, and queues locally what they turn
 * back; recv drains that queue. Separate locks guard the queue with its notification, the peers
 * with the end points, and the deleted flag. Receivers sleep on the queue's condition and are
 * woken by packets and by peer changes that may close the stream. Performance figures are recorded
 * along these paths, and the front-end gathers them over a temporary stream.
 */
#include "tavlo/stream.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "filters/filter.h"
#include "filters/filter_assignment.h"
#include "filters/perfdata_filter.h"
#include "packets/utils.h"
#include "streams/cputimes.h"
#include "streams/eventpipe.h"
#include "streams/perfdatastore.h"
#include "streams/stream_host.h"
#include "topology/topologylocalinfo.h"
#include "transport/peernode.h"
#include "wire/protocol.h"
#include "zeplo/assert.h"
#include "zeplo/monitor.h"

namespace TVL {

namespace {

// Wakes receivers: a packet was queued, or the stream may have closed.
const int PacketAvailable = 0;

// Adds one packet to the running totals of a context.
void count_Traffic(PerfDataStore& perf, PerfData_Context context, const Packet& packet)
{
    // is_Enabled() takes no lock, so traffic with both switches off never touches the store's
    // mutex.
    if (perf.is_Enabled(METRIC_NUM_PACKETS, context))
        perf.add_ToDataValue(METRIC_NUM_PACKETS, context, 1);
    if (perf.is_Enabled(METRIC_NUM_BYTES, context))
        perf.add_ToDataValue(METRIC_NUM_BYTES, context, packet.get_BufferLen());
}

// Fills the unsigned member. Readers choose the member by the metric's type in the tables, so this
// is for metrics typed as unsigned and append_Double for those typed as double.
void append_Value(PerfDataStore& perf, PerfData_Metric metric, PerfData_Context context, uint64_t value)
{
    perfdata_t v;
    v.u = value;
    perf.add_DataInstance(metric, context, v);
}

void append_Double(PerfDataStore& perf, PerfData_Metric metric, PerfData_Context context, double value)
{
    perfdata_t v;
    v.d = value;
    perf.add_DataInstance(metric, context, v);
}

// Measures one run of an upstream transformation filter into the store,
// each figure only while it is switched on.
class FilterRunMeter {
public:
    FilterRunMeter(PerfDataStore& store, size_t inputs)
        : perf(store),
          cpu_wanted(perf.is_Enabled(METRIC_CPU_USER, CTX_FILTER_OUT) ||
                     perf.is_Enabled(METRIC_CPU_SYS, CTX_FILTER_OUT)),
          timed(cpu_wanted || perf.is_Enabled(METRIC_ELAPSED_TIME, CTX_FILTER_OUT))
    {
        if (perf.is_Enabled(METRIC_NUM_PACKETS, CTX_FILTER_IN))
            append_Value(perf, METRIC_NUM_PACKETS, CTX_FILTER_IN, inputs);
        // Processor time is read before the timer starts and again after it stops, which keeps the
        // cost of getrusage out of the elapsed time.
        if (cpu_wanted)
            cpu_before = get_CPUTimes();
        if (timed)
            timer.start();
    }

    void finish(size_t outputs)
    {
        if (perf.is_Enabled(METRIC_NUM_PACKETS, CTX_FILTER_OUT))
            append_Value(perf, METRIC_NUM_PACKETS, CTX_FILTER_OUT, outputs);
        // timed was settled in the constructor, so a figure switched on during the run cannot stop
        // a timer that was never started.
        if (!timed)
            return;
        timer.stop();
        CPUTimes cpu_after;
        if (cpu_wanted)
            cpu_after = get_CPUTimes();
        if (perf.is_Enabled(METRIC_ELAPSED_TIME, CTX_FILTER_OUT))
            append_Double(perf, METRIC_ELAPSED_TIME, CTX_FILTER_OUT, timer.get_ElapsedSeconds());
        if (perf.is_Enabled(METRIC_CPU_USER, CTX_FILTER_OUT))
            append_Double(perf, METRIC_CPU_USER, CTX_FILTER_OUT,
                          utilisation(cpu_after.user_ms - cpu_before.user_ms));
        if (perf.is_Enabled(METRIC_CPU_SYS, CTX_FILTER_OUT))
            append_Double(perf, METRIC_CPU_SYS, CTX_FILTER_OUT,
                          utilisation(cpu_after.sys_ms - cpu_before.sys_ms));
    }

private:
    // A run shorter than the clock can tell used no measurable share.
    double utilisation(double cpu_ms) const
    {
        // The processor time is that of the whole process, so with several busy threads the share
        // can pass 100: 30 ms used within 20 ms elapsed gives 150.
        double elapsed_ms = timer.get_ElapsedMilliseconds();
        return elapsed_ms > 0 ? cpu_ms / elapsed_ms * 100.0 : 0.0;
    }

    // Members are initialised in the order they are declared, and cpu_wanted reads perf while
    // timed reads cpu_wanted. Moving one of them up would make it read a member not yet set.
    PerfDataStore& perf;
    const bool cpu_wanted;
    // The clocks are read only for the figures that need them.
    const bool timed;
    CPUTimes cpu_before;
    Timer timer;
};

// The packet's values under another stream id, in a packet that owns
// copies of them, so that it outlives the original.
PacketPtr with_StreamId(Packet& packet, uint16_t stream_id)
{
    const unsigned int count = packet.get_NumDataElements();
    // Both vectors get their full size at once, because out keeps pointers to their elements and
    // later growth would move them.
    std::vector<DataValue> values(count);
    std::vector<uint32_t> lengths(count);
    std::vector<void*> out;
    for (unsigned int i = 0; i < count; i++) {
        out.push_back(&values[i]);
        if (is_ArrayType(packet.get_DataElement(i)->get_Type()))
            out.push_back(&lengths[i]);
    }
    if (packet.ExtractArray(packet.get_FormatString(), out.data()) == -1)
        return Packet::NullPacket;
    // The Packet constructor takes arrays and strings by their own pointer, arrays with a length
    // after it, and plain values by address. For "%d %s" the list is the address of values[0],
    // then values[1].ptr.
    std::vector<const void*> in;
    for (unsigned int i = 0; i < count; i++) {
        DataType type = packet.get_DataElement(i)->get_Type();
        if (is_ArrayType(type)) {
            in.push_back(values[i].ptr);
            in.push_back(&lengths[i]);
        } else if (type == DT_STRING) {
            in.push_back(values[i].ptr);
        } else {
            in.push_back(&values[i]);
        }
    }
    PacketPtr copy = std::make_shared<Packet>(stream_id, packet.get_Tag(), in.data(),
                                              packet.get_FormatString());
    // The extracted strings and arrays now belong to the copy, which frees them; the local vectors
    // held only pointers to them.
    copy->set_DestroyData(true);
    return copy;
}

// A send's filter output: down to the children, or up to the parent from a
// back-end or from an internal node's own send.
int pass_On(StreamHost& network, std::vector<PacketPtr>& output, bool upstream, bool internal)
{
    if (!upstream) {
        if (network.send_PacketsToChildren(output) == -1) {
            tvl_printf(TVL_DBG_FAIL, "send_PacketsToChildren() failed\n");
            return -1;
        }
        return 0;
    }
    // The assertions tie the caller to the node's role: an ordinary send going up must come from a
    // back-end, and one made by send_internal from an internal node.
    if (internal)
        ZEPLO_ASSERT(network.is_LocalNodeInternal());
    else
        ZEPLO_ASSERT(network.is_LocalNodeBackEnd());
    if (network.send_PacketsToParent(output) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketsToParent() failed\n");
        return -1;
    }
    return 0;
}

int filter_ParamsTag(FilterKind kind)
{
    switch (kind) {
    case FILTER_DOWNSTREAM_TRANS:
        return PROT_SET_FILTERPARAMS_DOWNSTREAM;
    case FILTER_UPSTREAM_TRANS:
        return PROT_SET_FILTERPARAMS_UPSTREAM_TRANS;
    case FILTER_UPSTREAM_SYNC:
        return PROT_SET_FILTERPARAMS_UPSTREAM_SYNC;
    }
    ZEPLO_ASSERT(!"bad filter type");
    return -1;
}

}  // namespace

Stream::Stream(StreamHost& network_, uint32_t id_, const Rank* backends, uint32_t count,
               FilterId upstream, FilterId sync, FilterId downstream)
    : network(network_),
      id(id_),
      sync_id(sync),
      sync_filter(new Filter(sync)),
      upstream_id(upstream),
      upstream_filter(new Filter(upstream)),
      downstream_id(downstream),
      downstream_filter(new Filter(downstream)),
      perf_data(new PerfDataStore),
      deleted(false),
      peer_lock(new Zeplo::Mutex),
      queue_monitor(new Zeplo::Monitor),
      flag_monitor(new Zeplo::Monitor)
{
    tvl_printf(TVL_DBG_FUNC, "id:%d, us_filter:%d, sync_id:%d, ds_filter:%d\n", id, upstream_id, sync_id,
               downstream_id);
    // Registered before the constructor ends, so that no receiver can wait on a condition the
    // monitor does not know.
    queue_monitor->RegisterCondition(PacketAvailable);
    // A node that is no parent keeps both peers and end_points empty, and is_Closed() answers
    // false for it.
    if (!network.is_LocalNodeParent())
        return;
    // Without a list the stream covers the children present now, and end_points stays empty, so
    // size() gives 0 although num_Peers() may not.
    if (backends == nullptr) {
        for (const PeerNodePtr& child : network.get_ChildPeers())
            peers.insert(child->get_Rank());
        return;
    }
    end_points.insert(backends, backends + count);
    // Peers are the children that lead to the back-ends, each held once. If back-ends 4 and 5 both
    // lie behind child 2, end_points holds 4 and 5 and peers only 2. A back-end without an outlet
    // stays in end_points, where recompute_ChildrenNodes() can pick it up later.
    for (uint32_t i = 0; i < count; i++) {
        PeerNodePtr outlet = network.get_OutletNode(backends[i]);
        if (outlet == nullptr)
            continue;
        tvl_printf(TVL_DBG_FUNC, "Adding Endpoint %d to stream %d\n", backends[i], id);
        peers.insert(outlet->get_Rank());
    }
}

// The network sends the delete request and removes the stream from its map
// before it drops the stream.
Stream::~Stream() {}

int Stream::send(int32_t tag, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int result = send(fmt, args, tag);
    va_end(args);
    return result;
}

int Stream::send(const char* fmt, va_list args, int32_t tag)
{
    // A format or argument the packet cannot encode shows up as has_Error(), which send_New()
    // turns into -1 before a filter sees the packet.
    return send_New(std::make_shared<Packet>(true, static_cast<uint16_t>(id), tag, fmt, args), false);
}

int Stream::send(int32_t tag, const void** data, const char* fmt)
{
    return send_New(std::make_shared<Packet>(static_cast<uint16_t>(id), tag, data, fmt), false);
}

int Stream::send(const PacketPtr& packet)
{
    if (packet == nullptr || packet->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "input packet has error\n");
        return -1;
    }
    // What goes on the wire is the encoding, which names the stream.
    if (packet->get_StreamId() != static_cast<uint16_t>(id))
        return send_New(with_StreamId(*packet, static_cast<uint16_t>(id)), false);
    // A packet that already names this stream goes on as it is, without a copy.
    return send_aux(packet, false);
}

// For packets the node sends on its own account: they stay out of the send counters and the
// latency output, and going up they are expected from an internal node.
int Stream::send_internal(int32_t tag, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    PacketPtr packet = std::make_shared<Packet>(true, static_cast<uint16_t>(id), tag, fmt, args);
    va_end(args);
    return send_New(packet, true);
}

int Stream::send_New(const PacketPtr& packet, bool internal)
{
    if (packet == nullptr || packet->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
        return -1;
    }
    return send_aux(packet, internal);
}

int Stream::send_aux(const PacketPtr& packet, bool internal)
{
    // The role alone decides the direction: the front-end sends down, and every other node sends
    // up.
    const bool upstream = !network.is_LocalNodeFrontEnd();
    // Decided once, because the output level may change during the send and a timer must not be
    // stopped without having been started.
    const bool timed = !internal && OutputLevel.load(std::memory_order_relaxed) >= TVL_DBG_DETAIL;
    // Counted ahead of the filters, so a packet that a filter holds back, or whose send then
    // fails, is still in the totals.
    if (!internal)
        count_Traffic(*perf_data, CTX_SEND, *packet);
    Timer filtering;
    Timer sending;
    if (timed)
        filtering.start();
    std::vector<PacketPtr> output;
    std::vector<PacketPtr> reverse_output;
    if (push_Packet(packet, output, reverse_output, upstream) == -1) {
        tvl_printf(TVL_DBG_FAIL, "push_Packet() failed\n");
        return -1;
    }
    if (timed) {
        filtering.stop();
        sending.start();
    }
    // No output is not a failure, as the filters may have kept the packet for a later release.
    if (!output.empty() && pass_On(network, output, upstream, internal) == -1)
        return -1;
    // Packets turned back are meant for this node's side, so they join the queue that recv()
    // reads. A failed pass_On() returns before this and they are dropped.
    for (const PacketPtr& turned_back : reverse_output)
        add_IncomingPacket(turned_back);
    if (timed) {
        sending.stop();
        tvl_printf(TVL_DBG_DETAIL, "agg_lat: %.5lf send_lat: %.5lf\n", filtering.get_ElapsedSeconds(),
                   sending.get_ElapsedSeconds());
    }
    return 0;
}

int Stream::flush()
{
    if (network.is_LocalNodeFrontEnd()) {
        // Flushes wait for the wire: never under the peer lock.
        int result = 0;
        // get_Peers() returns a copy made under the lock, so the loop runs without it. A peer that
        // has gone since is passed over, and one failed flush does not keep the others from being
        // tried.
        for (Rank rank : get_Peers()) {
            PeerNodePtr peer = network.get_PeerNode(rank);
            if (peer != nullptr && peer->flush(false) == -1) {
                tvl_printf(TVL_DBG_FAIL, "flush() failed\n");
                result = -1;
            }
        }
        return result;
    }
    // A back-end has one link to flush and fails when it gets no parent. A node that is neither
    // front-end nor back-end flushes nothing and reports success.
    if (network.is_LocalNodeBackEnd()) {
        PeerNodePtr parent = network.wait_ParentPeer();
        return parent != nullptr ? parent->flush(false) : -1;
    }
    return 0;
}

// A receiver that finds the queue emptied by another one after its wait
// waits again.
int Stream::recv(int32_t* tag, PacketPtr& packet, bool blocking)
{
    for (;;) {
        // The queue is tried before anything asks whether the stream is closed, so a packet found
        // here is delivered even on a closed stream.
        PacketPtr taken = get_IncomingPacket();
        if (taken != nullptr) {
            *tag = taken->get_Tag();
            packet = std::move(taken);
            clear_DataNotificationFd();
            tvl_printf(TVL_DBG_DETAIL, "Received packet tag: %d\n", *tag);
            return 1;
        }
        // 0 means that the queue was empty; tag and packet are left as they were.
        if (!blocking)
            return 0;
        if (block_ForIncomingPacket() == -1) {
            tvl_printf(TVL_DBG_FAIL, "Stream[%u] block_ForIncomingPacket() failed.\n", id);
            return -1;
        }
    }
}

int Stream::recv_Within(int32_t* tag, PacketPtr& packet, int milliseconds)
{
    // A fixed deadline on the monotonic clock: waking up for a packet that another receiver took
    // does not start the time again. With 100 ms and a wake-up after 30, the next wait lasts at
    // most 70.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (recv(tag, packet, false) == 1)
            return 1;
        Zeplo::MonitorLock hold(*queue_monitor);
        if (is_Closed()) {
            tvl_printf(TVL_DBG_FAIL, "Stream[%u] is closed.\n", id);
            return -1;
        }
        // A packet may have come in after recv() looked and before the monitor was taken. Its
        // signal is already spent, so waiting now could sleep through it; the loop tries to take
        // it instead.
        if (!incoming.empty())
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Truncation makes a rest of under a millisecond 0, which ends the call. The timed wait
        // therefore always gets at least 1, and a call with 0 milliseconds looks at the queue
        // without sleeping.
        if (left.count() <= 0)
            return 0;
        queue_monitor->TimedWaitOnCondition(PacketAvailable, static_cast<int>(left.count()));
    }
}

PacketPtr Stream::get_IncomingPacket()
{
    PacketPtr packet;
    {
        Zeplo::MonitorLock hold(*queue_monitor);
        if (incoming.empty())
            return Packet::NullPacket;
        packet = std::move(incoming.front());
        incoming.pop_front();
    }
    // Counted once the monitor is released, so the store's mutex is never taken inside it. The
    // packet has left the queue by then and no other receiver can count it.
    count_Traffic(*perf_data, CTX_RECV, *packet);
    return packet;
}

void Stream::add_IncomingPacket(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_DETAIL, "Stream[%d]: signaling \"got packet\"\n", id);
    {
        Zeplo::MonitorLock hold(*queue_monitor);
        incoming.push_back(packet);
        if (notification != nullptr)
            notification->signal();
        // One packet can serve one receiver, so one is woken; closing concerns all of them and
        // uses a broadcast.
        queue_monitor->SignalCondition(PacketAvailable);
    }
    // Takes the network's streams monitor, which comes before ours.
    network.signal_NonEmptyStream();
}

int Stream::block_ForIncomingPacket()
{
    {
        Zeplo::MonitorLock hold(*queue_monitor);
        // A wake-up proves nothing by itself: another receiver may have taken the packet, or a
        // peer change may have left the stream open. Both conditions are therefore tested again
        // after every wait.
        while (incoming.empty() && !is_Closed()) {
            tvl_printf(TVL_DBG_DETAIL, "Stream[%u](%p) blocking for a packet ...\n", id,
                       static_cast<void*>(this));
            queue_monitor->WaitOnCondition(PacketAvailable);
            tvl_printf(TVL_DBG_DETAIL, "Stream[%u] signaled for a packet.\n", id);
        }
    }
    if (is_Closed()) {
        tvl_printf(TVL_DBG_FAIL, "Stream[%u] is closed.\n", id);
        return -1;
    }
    // The monitor has been released since the packet was seen, so the caller must still be ready
    // to find the queue empty.
    return 0;
}

// Every receiver re-checks: a closed stream releases all of them.
void Stream::signal_BlockedReceivers()
{
    // A receiver tests for closing and starts to wait under this same monitor. Taking it here
    // means that the receiver has either seen the change or is already waiting and gets the
    // broadcast; without it the wake-up could fall between the two.
    Zeplo::MonitorLock hold(*queue_monitor);
    queue_monitor->BroadcastCondition(PacketAvailable);
}

bool Stream::has_Data()
{
    Zeplo::MonitorLock hold(*queue_monitor);
    return !incoming.empty();
}

unsigned int Stream::size() const
{
    // Counts back-ends, not children: two back-ends behind one child give 2 here and 1 in
    // num_Peers().
    Zeplo::MutexLock hold(*peer_lock);
    return static_cast<unsigned int>(end_points.size());
}

std::set<Rank> Stream::get_EndPoints() const
{
    Zeplo::MutexLock hold(*peer_lock);
    return end_points;
}

void Stream::add_EndPoint(Rank rank)
{
    Zeplo::MutexLock hold(*peer_lock);
    end_points.insert(rank);
}

void Stream::add_Peer(Rank rank)
{
    Zeplo::MutexLock hold(*peer_lock);
    peers.insert(rank);
}

// Dropping a peer that had not closed may leave only closed ones.
bool Stream::remove_Peer(Rank rank)
{
    {
        // The peer lock ends with this block, before the receivers are woken. They call
        // is_Closed() while holding the queue monitor, so the order is monitor first, peer lock
        // second; waking them from inside this block would reverse it and could deadlock.
        Zeplo::MutexLock hold(*peer_lock);
        peers.erase(rank);
    }
    signal_BlockedReceivers();
    return true;
}

std::set<Rank> Stream::get_Peers() const
{
    Zeplo::MutexLock hold(*peer_lock);
    return peers;
}

unsigned int Stream::num_Peers() const
{
    Zeplo::MutexLock hold(*peer_lock);
    return static_cast<unsigned int>(peers.size());
}

bool Stream::recompute_ChildrenNodes()
{
    // Held from the clearing to the last insert, so that no reader sees an empty or half-filled
    // set. An end point with no outlet now adds no peer but is kept for the next call.
    Zeplo::MutexLock hold(*peer_lock);
    peers.clear();
    for (Rank end_point : end_points) {
        tvl_printf(TVL_DBG_FUNC, "Resetting outlet for backend[%d] ...\n", end_point);
        PeerNodePtr outlet = network.get_OutletNode(end_point);
        if (outlet == nullptr)
            continue;
        tvl_printf(TVL_DBG_FUNC, "Adding outlet[%d] for node[%d] to stream[%d].\n", outlet->get_Rank(),
                   end_point, id);
        peers.insert(outlet->get_Rank());
    }
    return true;
}

bool Stream::close_Peer(Rank rank)
{
    {
        // Let go before the wake-up for the same lock order as in remove_Peer(). The rank is
        // recorded even when it is not a peer at the moment, and takes effect if it becomes one.
        Zeplo::MutexLock hold(*peer_lock);
        closed_peers.insert(rank);
    }
    signal_BlockedReceivers();
    return true;
}

// Closes from ranks that are no (longer a) peer do not count.
bool Stream::is_Closed() const
{
    if (!network.is_LocalNodeParent())
        return false;
    Zeplo::MutexLock hold(*peer_lock);
    // Without this test an empty set would pass the loop below unopposed and count as closed.
    if (peers.empty())
        return false;
    // Peers 2 and 3 with closes from 2 and 9 leave the stream open because of 3; once 3 closes or
    // is removed, it is closed.
    for (Rank peer : peers)
        if (closed_peers.count(peer) == 0)
            return false;
    return true;
}

std::set<Rank> Stream::get_ClosedPeers() const
{
    Zeplo::MutexLock hold(*peer_lock);
    return closed_peers;
}

bool Stream::is_PeerClosed(Rank rank) const
{
    Zeplo::MutexLock hold(*peer_lock);
    return closed_peers.count(rank) != 0;
}

unsigned int Stream::num_ClosedPeers() const
{
    Zeplo::MutexLock hold(*peer_lock);
    // Can exceed num_Peers(), since removing a peer does not take its rank out of closed_peers.
    return static_cast<unsigned int>(closed_peers.size());
}

bool Stream::is_Deleted() const
{
    Zeplo::MonitorLock hold(*flag_monitor);
    return deleted;
}

void Stream::set_Deleted()
{
    Zeplo::MonitorLock hold(*flag_monitor);
    deleted = true;
}

// A second call hands out the same pipe.
int Stream::get_DataNotificationFd()
{
    Zeplo::MonitorLock hold(*queue_monitor);
    if (notification == nullptr)
        notification.reset(new EventPipe);
    return notification->get_ReadFd();
}

void Stream::clear_DataNotificationFd()
{
    Zeplo::MonitorLock hold(*queue_monitor);
    if (notification != nullptr)
        notification->clear();
}

void Stream::close_DataNotificationFd()
{
    Zeplo::MonitorLock hold(*queue_monitor);
    // Dropped under the queue monitor, because add_IncomingPacket() signals the pipe under it. A
    // later request makes a new one.
    notification.reset();
}

// No stream lock is held while a filter runs: filters take stream locks.
int Stream::push_Packet(const PacketPtr& packet, std::vector<PacketPtr>& output,
                        std::vector<PacketPtr>& reverse_output, bool upstream)
{
    NetworkTopology* topology = network.get_NetworkTopology();
    TopologyLocalInfo view(topology, topology != nullptr ? topology->find_Node(network.get_LocalRank()) : nullptr);
    // A null packet leaves the input empty, as on a time-out. The synchronisation filter is run
    // all the same, so that it can release what it has been holding.
    std::vector<PacketPtr> input;
    if (packet != nullptr)
        input.push_back(packet);
    if (upstream) {
        if (sync_filter->push_packets(input, output, reverse_output, view) == -1) {
            tvl_printf(TVL_DBG_FAIL, "Sync.push_packets() failed\n");
            return -1;
        }
        if (!output.empty()) {
            // What the synchronisation filter released becomes the input of the transformation.
            // The clear matters because a moved-from vector has unspecified contents, and the
            // final results are gathered in output.
            input = std::move(output);
            output.clear();
        }
    }
    // With nothing to work on, the transformation filter is not run and no figures are recorded.
    if (input.empty())
        return 0;
    Filter& transformation = upstream ? *upstream_filter : *downstream_filter;
    // Only upstream runs are measured, hence the optional. The meter starts right before the
    // filter, and a run that fails never reaches finish(), so at most its input count is recorded.
    std::optional<FilterRunMeter> meter;
    if (upstream)
        meter.emplace(*perf_data, input.size());
    if (transformation.push_packets(input, output, reverse_output, view) == -1) {
        tvl_printf(TVL_DBG_FAIL, "aggr.push_packets() failed\n");
        return -1;
    }
    // Packets turned back are results too: 3 going on and 1 turned back record 4.
    if (meter)
        meter->finish(output.size() + reverse_output.size());
    return 0;
}

Filter& Stream::filter_Of(FilterKind kind)
{
    switch (kind) {
    case FILTER_DOWNSTREAM_TRANS:
        return *downstream_filter;
    case FILTER_UPSTREAM_TRANS:
        return *upstream_filter;
    case FILTER_UPSTREAM_SYNC:
        return *sync_filter;
    }
    ZEPLO_ASSERT(!"bad filter type");
    return *upstream_filter;
}

int Stream::set_FilterParameters(FilterKind kind, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int result = set_FilterParameters(fmt, args, kind);
    va_end(args);
    return result;
}

int Stream::set_FilterParameters(const char* fmt, va_list args, FilterKind kind)
{
    // Looked up before the role is tested, so a bad kind trips the assertion on any node, not just
    // on the front-end.
    int tag = filter_ParamsTag(kind);
    // Parameters start from the front-end; on other nodes the call does nothing and reports
    // success.
    if (!network.is_LocalNodeFrontEnd())
        return 0;
    PacketPtr params = std::make_shared<Packet>(true, static_cast<uint16_t>(id), tag, fmt, args);
    if (params->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
        return -1;
    }
    return network.proc_FilterParams(kind, params) == -1 ? -1 : 0;
}

void Stream::set_FilterParams(FilterKind kind, const PacketPtr& params)
{
    // Gives a ready packet to this process's own filter, whereas set_FilterParameters() builds the
    // packet and hands it to the network.
    filter_Of(kind).set_FilterParams(params);
}

PacketPtr Stream::get_FilterState()
{
    return upstream_filter->get_FilterState(static_cast<int32_t>(id));
}

int Stream::send_FilterStateToParent()
{
    // The state is that of the upstream transformation filter. A filter with none to give sends
    // nothing, and that is a success.
    PacketPtr state = get_FilterState();
    if (state == nullptr)
        return 0;
    PeerNodePtr parent = network.wait_ParentPeer();
    if (parent != nullptr)
        parent->send(state);
    return 0;
}

// ---- Performance data ---------------------------------------------------------

namespace {

bool in_PerfDataTables(int32_t metric, int32_t context)
{
    return is_PerfDataMetric(metric) && is_PerfDataContext(context);
}

bool is_MemoryMetric(int32_t metric)
{
    return metric == METRIC_VIRT_MEM || metric == METRIC_PHYS_MEM;
}

// A block the answer packet owns, with the bytes copied in; null for none.
void* owned_Copy(const void* from, size_t bytes)
{
    if (bytes == 0)
        return nullptr;
    void* to = malloc(bytes);
    if (to != nullptr)
        memcpy(to, from, bytes);
    return to;
}

}  // namespace

bool Stream::send_PerfDataRequest(const char* operation, int32_t tag, int32_t metric, int32_t context)
{
    // Numbers outside the tables are refused first and without a message. A true result says that
    // the request was handed over for the children, not that they have acted on it.
    if (!in_PerfDataTables(metric, context))
        return false;
    if (!network.is_LocalNodeFrontEnd()) {
        tvl_printf(TVL_DBG_FAIL, "%s() can only be used by Network front-end\n", operation);
        return false;
    }
    PacketPtr request = std::make_shared<Packet>(static_cast<uint16_t>(id), tag, "%d %d", metric, context);
    if (request->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
        return false;
    }
    if (network.send_PacketToChildren(request) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return false;
    }
    return true;
}

bool Stream::enable_PerformanceData(int32_t metric, int32_t context)
{
    // The request goes out first, and && leaves the local switch alone when that fails, so this
    // node does not change by itself.
    return send_PerfDataRequest("enable_PerformanceData", PROT_ENABLE_PERFDATA, metric, context) &&
           enable_PerfData(metric, context);
}

bool Stream::disable_PerformanceData(int32_t metric, int32_t context)
{
    return send_PerfDataRequest("disable_PerformanceData", PROT_DISABLE_PERFDATA, metric, context) &&
           disable_PerfData(metric, context);
}

void Stream::print_PerformanceData(int32_t metric, int32_t context)
{
    if (send_PerfDataRequest("print_PerformanceData", PROT_PRINT_PERFDATA, metric, context))
        print_PerfData(metric, context);
}

bool Stream::enable_PerfData(int32_t metric, int32_t context)
{
    perf_data->enable(metric, context);
    return true;
}

bool Stream::disable_PerfData(int32_t metric, int32_t context)
{
    perf_data->disable(metric, context);
    return true;
}

// Memory is sampled only while its metric is switched on, as every other
// figure is recorded.
int Stream::print_PerfData(int32_t metric, int32_t context)
{
    // The switch is tested in CTX_NONE, where the sample will be stored, whatever context was
    // asked for.
    if (is_MemoryMetric(metric) && perf_data->is_Enabled(metric, CTX_NONE))
        perf_data->collect_MemoryMetrics(metric);
    perf_data->print_DataSeries(metric, context);
    return 0;
}

PacketPtr Stream::collect_PerfData(int32_t metric, int32_t context, uint16_t collection_stream_id)
{
    // Tested before the series is taken, so that a metric without an answer format does not lose
    // its values.
    const char* fmt = perfdata_AnswerFormat(PerfDataStore::get_MetricType(metric));
    if (fmt == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "bad metric type\n");
        return Packet::NullPacket;
    }
    if (is_MemoryMetric(metric) && perf_data->is_Enabled(metric, CTX_NONE))
        perf_data->collect_MemoryMetrics(metric);
    // Taking empties the series, so the next collection carries only what is recorded from here
    // on.
    std::vector<perfdata_t> series = perf_data->get_DataSeries(metric, context);
    int32_t rank = static_cast<int32_t>(network.get_LocalRank());
    int32_t count = static_cast<int32_t>(series.size());
    // The packet owns these.
    void* ranks = owned_Copy(&rank, sizeof rank);
    void* counts = owned_Copy(&count, sizeof count);
    void* values = owned_Copy(series.data(), series.size() * sizeof(perfdata_t));
    // A null values block is a failure only if there was something to copy, since owned_Copy()
    // returns null for an empty series by design. free() accepts null, so all three can be
    // released whichever one failed.
    if (ranks == nullptr || counts == nullptr || (values == nullptr && !series.empty())) {
        tvl_printf(TVL_DBG_FAIL, "malloc() data array failed\n");
        free(ranks);
        free(counts);
        free(values);
        return Packet::NullPacket;
    }
    uint32_t one = 1;
    uint32_t num_values = static_cast<uint32_t>(series.size());
    // Three arrays, each followed by its length: the rank, the number of values, and the values.
    // Rank 7 with the values 4, 5 and 6 gives {7}, 1, {3}, 1, {4, 5, 6}, 3.
    const void* data[] = {ranks, &one, counts, &one, values, &num_values};
    PacketPtr answer = std::make_shared<Packet>(collection_stream_id, PROT_COLLECT_PERFDATA, data, fmt);
    // Set before the error check, so that the packet frees the three blocks on the failing path as
    // well; freeing them by hand after this would free them twice.
    answer->set_DestroyData(true);
    if (answer->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
        return Packet::NullPacket;
    }
    return answer;
}

bool Stream::collect_PerformanceData(std::map<Rank, std::vector<perfdata_t>>& results, int32_t metric,
                                     int32_t context, FilterId aggr_filter_id)
{
    if (!in_PerfDataTables(metric, context))
        return false;
    if (!network.is_LocalNodeFrontEnd()) {
        tvl_printf(TVL_DBG_FAIL, "collect_PerformanceData() can only be used by Network front-end\n");
        return false;
    }
    // The answers get a stream of their own over the same end points, so they do not mix with the
    // packets the application receives on this one.
    StreamPtr collection = network.create_Stream(get_EndPoints(), FILTER_PERF_DATA, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    if (collection == nullptr)
        return false;
    // Sent ahead of the request, because the collecting filter needs the metric and context to
    // handle the answers that the request sets off.
    collection->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d %d %d %d", metric, context,
                                     static_cast<int32_t>(aggr_filter_id), static_cast<int32_t>(id));
    // The request carries this stream's id, as it is this stream's figures that are wanted, and
    // names the collection stream as the one to answer on.
    PacketPtr request = std::make_shared<Packet>(static_cast<uint16_t>(id), PROT_COLLECT_PERFDATA, PerfDataCollectFormat,
                                                 metric, context, static_cast<int32_t>(collection->get_Id()));
    // Stays false on every failing branch, and all of them run on to delete_Stream() below. An
    // early return from here would leave the temporary stream behind.
    bool collected = false;
    PacketPtr answer;
    int32_t tag = 0;
    if (request->has_Error())
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
    else if (network.send_PacketToChildren(request) == -1)
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
    else if (collection->recv(&tag, answer, true) == 1)
        collected = take_PerfDataAnswer(answer, metric, results);
    // Kept, every later collection would also answer over this one.
    network.delete_Stream(collection->get_Id());
    return collected;
}

bool Stream::take_PerfDataAnswer(const PacketPtr& answer, int32_t metric,
                                 std::map<Rank, std::vector<perfdata_t>>& results)
{
    PerfData_Type type = PerfDataStore::get_MetricType(metric);
    PerfDataAnswer read;
    if (!TVL::read_PerfDataAnswer(*answer, type, read)) {
        tvl_printf(TVL_DBG_FAIL, "performance-data answer of format %s refused\n", answer->get_FormatString());
        return false;
    }
    // Runs on across the entries, because all values lie end to end in one array. With counts 2
    // and 3 the first rank gets values 0 and 1, the second 2 to 4.
    uint32_t next = 0;
    for (uint32_t i = 0; i < read.num_entries; i++) {
        std::vector<perfdata_t>& series = results[static_cast<Rank>(read.ranks[i])];
        // A rank already in the map has its old values replaced; ranks the answer does not name
        // keep theirs.
        series.clear();
        for (int32_t k = 0; k < read.counts[i]; k++)
            series.push_back(read.value(next++));
    }
    return true;
}

bool Stream::find_FilterAssignment(const std::string& assignment, Rank rank, FilterId& id)
{
    // The TVL:: picks the free function. Without it the name would find this member again and the
    // call would recurse.
    return TVL::find_FilterAssignment(assignment, static_cast<int32_t>(rank), id);
}

}  // namespace TVL
