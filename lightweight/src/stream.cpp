// Streams of a back-end: queues for the application, sends upstream through
// the filter step, performance data.
#include "lw_stream.h"

#include <cstdarg>
#include <cstdlib>

#include "lw_assert.h"
#include "lw_containers.h"
#include "lw_debug.h"
#include "lw_network.h"
#include "lw_packet.h"
#include "lw_perfdata.h"
#include "lw_timer.h"
#include "lw_topology.h"
#include "wire/protocol.h"

using TVL::perfdata_t;

namespace {

// The stored count of an enabled (metric, context) grows by amount.
void count_Up(LwPerfData* data, int32_t metric, int32_t context, uint64_t amount)
{
    // A pair that is not enabled is left untouched, so callers may count without asking first.
    if (!PerfData_is_Enabled(data, metric, context))
        return;
    // The datum is a local copy, so the sum has to be stored back with PerfData_set_Datum.
    perfdata_t value = PerfData_get_Datum(data, metric, context);
    value.u += amount;
    PerfData_set_Datum(data, metric, context, value);
}

// Bytes are taken from buf_len, the length of the packet's buffer. Both counts follow their own
// enable switch, so one can grow while the other stands still.
void count_Packet(LwPerfData* data, int32_t context, const LwPacket* packet)
{
    count_Up(data, TVL::METRIC_NUM_PACKETS, context, 1);
    count_Up(data, TVL::METRIC_NUM_BYTES, context, packet->buf_len);
}

// Hands over a new datum for each call, where count_Up keeps one running total. The value goes
// into the d member, so the metric has to be one that is read as a double.
void add_Double(LwPerfData* data, int32_t metric, int32_t context, double value)
{
    if (!PerfData_is_Enabled(data, metric, context))
        return;
    perfdata_t datum;
    datum.d = value;
    PerfData_add_Datum(data, metric, context, datum);
}

// What the upstream filter step records under FilterIn and FilterOut.
class FilterMeasure {
public:
    // Takes the starting readings, so the object has to be built right before the filter runs, one
    // for each packet pushed. finish() takes the matching end readings.
    explicit FilterMeasure(LwPerfData* data)
        : data(data),
          cpu_wanted(PerfData_is_Enabled(data, TVL::METRIC_CPU_USER, TVL::CTX_FILTER_OUT) ||
                     PerfData_is_Enabled(data, TVL::METRIC_CPU_SYS, TVL::CTX_FILTER_OUT)),
          timer(Timer_init())
    {
        if (PerfData_is_Enabled(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN)) {
            perfdata_t one;
            one.u = 1;
            PerfData_add_Datum(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN, one);
        }
        // Without either CPU metric the thread times are not read and stay 0 before and after.
        if (cpu_wanted)
            PerfDataSysEvent_get_ThreadTime(&user_before, &sys_before);
        // The clock starts last, which keeps the work above out of the elapsed time.
        Timer_start(&timer);
    }

    // To be called once, after the filter has returned; a second call would add a second set of
    // data. packets_out may be 0 when the filter puts nothing out, and that 0 is recorded as well.
    void finish(int32_t packets_out)
    {
        // Stopped before the thread times are read, so that reading them is not measured.
        Timer_stop(&timer);
        double user_after = 0, sys_after = 0;
        if (cpu_wanted)
            PerfDataSysEvent_get_ThreadTime(&user_after, &sys_after);
        if (PerfData_is_Enabled(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_OUT)) {
            perfdata_t out;
            out.u = static_cast<uint64_t>(packets_out);
            PerfData_add_Datum(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_OUT, out);
        }
        // The percentages are worked out from milliseconds, while the elapsed time is stored in
        // seconds: a filter run of 250 ms stores 0.25 and passes 250.0 to PerfData_get_CPUPercent.
        double elapsed_ms = Timer_get_ElapsedMilliseconds(&timer);
        add_Double(data, TVL::METRIC_ELAPSED_TIME, TVL::CTX_FILTER_OUT,
                   Timer_get_ElapsedSeconds(&timer));
        add_Double(data, TVL::METRIC_CPU_USER, TVL::CTX_FILTER_OUT,
                   PerfData_get_CPUPercent(user_after - user_before, elapsed_ms));
        add_Double(data, TVL::METRIC_CPU_SYS, TVL::CTX_FILTER_OUT,
                   PerfData_get_CPUPercent(sys_after - sys_before, elapsed_ms));
    }

private:
    LwPerfData* data;
    // Decided once in the constructor, so that both readings are taken or neither; an end reading
    // without its start would give the thread's whole CPU time.
    const bool cpu_wanted;
    double user_before = 0;
    double sys_before = 0;
    LwTimer timer;
};

// Deletes the packets from index from onwards, then the list itself. Packets before that index
// must already have been deleted by the caller.
void delete_Packets(LwVector* packets, int32_t from)
{
    for (int32_t i = from; i < packets->count; i++)
        Packet_delete(static_cast<LwPacket*>(packets->items[i]));
    Vector_delete(packets);
}

}  // namespace

// The caller owns the stream and ends it with Stream_delete. The network is only pointed to and
// has to outlive the stream.
LwStream* Stream_new(LwNetwork* net, uint16_t id, int32_t us_filter_id, int32_t sync_filter_id,
                     int32_t ds_filter_id)
{
    LwStream* stream = static_cast<LwStream*>(calloc(1, sizeof(LwStream)));
    lw_assert(stream != nullptr);
    stream->network = net;
    stream->id = id;
    stream->us_filter_id = us_filter_id;
    stream->sync_filter_id = sync_filter_id;
    stream->ds_filter_id = ds_filter_id;
    stream->incoming_packet_buffer = Vector_new();
    stream->peers = Vector_new();
    stream->perf_data = PerfData_new();
    lw_printf(LW_DBG_FUNC, "id:%d, us_filter:%d, sync_id:%d, ds_filter:%d\n", id, us_filter_id,
              sync_filter_id, ds_filter_id);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return stream;
}

// Packets still queued, which the application has not taken, go with the stream. The peers list
// holds plain rank numbers in its pointers, so only the list is freed.
void Stream_delete(LwStream* stream)
{
    delete_Packets(stream->incoming_packet_buffer, 0);
    Vector_delete(stream->peers);
    PerfData_delete(stream->perf_data);
    free(stream);
}

int Stream_send(LwStream* stream, int tag, const char* fmt, ...)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    va_list args;
    va_start(args, fmt);
    LwPacket* packet = Packet_new_VaList(stream->id, tag, fmt, args);
    // Closed before the result is tested, so that both the failing and the normal path have ended
    // the argument list.
    va_end(args);
    if (packet == nullptr) {
        lw_printf(LW_DBG_FAIL, "new packet() failed\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "packet() succeeded.  Calling send_aux(\n");
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return Stream_send_aux(stream, packet);
}

// Takes over the packet: it goes to the filter step, and what gets deleted here is the filter's
// output. If the filter puts out nothing, nothing is sent and the result is still 0.
int Stream_send_aux(LwStream* stream, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_FUNC, "stream_id: %d, tag:%d, fmt=\"%s\"\n", stream->id, packet->tag,
              packet->fmt_str);
    // Counted ahead of the filter, so the send figures show what the application sent and not what
    // the filter made of it.
    count_Packet(stream->perf_data, TVL::CTX_SEND, packet);

    LwTimer filtering = Timer_init();
    LwTimer sending = Timer_init();
    LwVector* output = Vector_new();
    Timer_start(&filtering);
    if (Stream_push_Packet(stream, packet, output, 1) == -1) {
        lw_printf(LW_DBG_FAIL, "Stream_push_Packet() failed\n");
        delete_Packets(output, 0);
        return -1;
    }
    Timer_stop(&filtering);

    Timer_start(&sending);
    for (int32_t i = 0; i < output->count; i++) {
        LwPacket* out = static_cast<LwPacket*>(output->items[i]);
        int sent = Network_send_PacketToParent(stream->network, out);
        // Deleted whether or not it was sent, which is why the clean-up below starts one further
        // on. If packet 2 of 5 fails, indexes 0 to 2 are gone already and delete_Packets takes 3
        // and 4.
        Packet_delete(out);
        if (sent == -1) {
            lw_printf(LW_DBG_FAIL, "Network_send_PacketToParent failed\n");
            delete_Packets(output, i + 1);
            return -1;
        }
    }
    Timer_stop(&sending);
    Vector_delete(output);
    lw_printf(LW_DBG_DETAIL, "agg_lat: %.5lf send_lat: %.5lf\n",
              Timer_get_ElapsedMilliseconds(&filtering), Timer_get_ElapsedMilliseconds(&sending));
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

int Stream_flush(LwStream*)
{
    lw_printf(LW_DBG_DETAIL, "calling backend flush()\n");
    return 0;
}

// The filter's results are appended to output, which should be empty on an upstream call, since
// its whole count is recorded as the packets put out.
int Stream_push_Packet(LwStream* stream, LwPacket* packet, LwVector* output, int upstream)
{
    LwNetwork* net = stream->network;
    // Looked up again for each packet, because a topology reset or removal frees node records and
    // a kept pointer could outlive its node.
    LwTopologyLocalInfo view = {NetworkTopology_get_Node(net->topology, net->local_rank),
                                net->topology};
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    if (!upstream) {
        // Downstream packets record no performance data here.
        Filter_push_packets(packet, output, &view, 0);
    } else {
        FilterMeasure measure(stream->perf_data);
        Filter_push_packets(packet, output, &view, 1);
        measure.finish(output->count);
    }
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

// Takes the oldest packet and passes its ownership to the caller, or returns null when none waits.
// Packets count as received here, when taken, and not when Stream_add_IncomingPacket queues them.
LwPacket* Stream_get_IncomingPacket(LwStream* stream)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwVector* queue = stream->incoming_packet_buffer;
    LwPacket* packet = nullptr;
    if (queue->count > 0) {
        lw_printf(LW_DBG_DETAIL, "incoming_packet_buffer->size=%d\n", queue->count);
        packet = static_cast<LwPacket*>(queue->items[0]);
        Vector_remove(queue, packet);
        lw_printf(LW_DBG_DETAIL, "incoming_packet_buffer->size now=%d\n", queue->count);
        count_Packet(stream->perf_data, TVL::CTX_RECV, packet);
        lw_printf(LW_DBG_DETAIL, "cur_packet->tag=%d\n", packet->tag);
    } else {
        lw_printf(LW_DBG_DETAIL, "cur_packet==NULL\n");
    }
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return packet;
}

int Stream_add_IncomingPacket(LwStream* stream, LwPacket* packet)
{
    Vector_push(stream->incoming_packet_buffer, packet);
    return 0;
}

int Stream_recv(LwStream* stream, int* tag, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwNetwork* net = stream->network;
    Network_release_Delivered(net);
    // Packets already queued are handed out even during shutdown, since the queue is tested first.
    // A receive may leave this stream's queue empty, so the test is repeated after each one.
    while (stream->incoming_packet_buffer->count == 0) {
        if (net->is_shutting_down || Network_recv_FromParent(net) == -1) {
            lw_printf(LW_DBG_FAIL, "FrontEnd::recv() failed\n");
            return -1;
        }
    }
    LwPacket* queued = Stream_get_IncomingPacket(stream);
    lw_assert(queued != nullptr);
    Network_deliver_Packet(net, queued, tag, packet);
    lw_printf(LW_DBG_DETAIL, "Received packet tag: %d\n", *tag);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 1;
}

// Reports 0 and leaves the output argument unwritten, so callers must not read it.
int Stream_find_FilterAssignment(const char*, uint32_t, int32_t*)
{
    return 0;
}

void Stream_set_FilterParams(LwStream*, int, const LwPacket*) {}

int Stream_remove_Node(LwStream* stream, uint32_t rank)
{
    // The list stores the rank itself as a pointer value, so the same cast is needed to match it.
    // The result is 1 even for a rank that was not listed.
    Vector_remove(stream->peers, reinterpret_cast<void*>(static_cast<uintptr_t>(rank)));
    return 1;
}

int Stream_enable_PerfData(LwStream* stream, int32_t metric, int32_t context)
{
    PerfData_enable(stream->perf_data, metric, context);
    return 1;
}

int Stream_disable_PerfData(LwStream* stream, int32_t metric, int32_t context)
{
    PerfData_disable(stream->perf_data, metric, context);
    return 1;
}

// The reply carries three arrays: this process's rank, the number of values, and the values. Rank
// 7 with three values gives {7}, {3} and {v0, v1, v2}. It is addressed to aggr_stream_id, not to
// this stream.
LwPacket* Stream_collect_PerfData(LwStream* stream, int32_t metric, int32_t context,
                                  uint16_t aggr_stream_id)
{
    const char* format = TVL::perfdata_AnswerFormat(PerfData_get_MetricType(metric));
    if (format == nullptr || !TVL::is_PerfDataContext(context)) {
        lw_printf(LW_DBG_FAIL, "bad metric type\n");
        return nullptr;
    }
    // These two metrics are sampled on request, so the sample has to be taken before the data are
    // read.
    if (metric == TVL::METRIC_VIRT_MEM || metric == TVL::METRIC_PHYS_MEM)
        PerfData_collect_MemoryMetrics(stream->perf_data, metric);
    uint32_t count = 0;
    perfdata_t* values = PerfData_get_Data(stream->perf_data, metric, context, &count);
    int32_t* ranks = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    int32_t* counts = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    lw_assert(ranks != nullptr && counts != nullptr);
    ranks[0] = static_cast<int32_t>(stream->network->local_rank);
    counts[0] = static_cast<int32_t>(count);
    LwPacket* reply = Packet_new(aggr_stream_id, TVL::PROT_COLLECT_PERFDATA, format, ranks,
                                 1, counts, 1, values, static_cast<int>(count));
    if (reply == nullptr) {
        lw_printf(LW_DBG_FAIL, "new packet() failed\n");
        // No packet has taken the arrays over, so they are still freed here.
        free(ranks);
        free(counts);
        free(values);
        return nullptr;
    }
    // From here the arrays belong to the reply and must not be freed separately.
    Packet_set_DestroyData(reply, 1);
    return reply;
}

// The result is 0 for a refused metric or context as well as for a printed one.
int Stream_print_PerfData(LwStream* stream, int32_t metric, int32_t context)
{
    if (!TVL::is_PerfDataMetric(metric) || !TVL::is_PerfDataContext(context))
        return 0;
    if (metric == TVL::METRIC_VIRT_MEM || metric == TVL::METRIC_PHYS_MEM)
        PerfData_collect_MemoryMetrics(stream->perf_data, metric);
    PerfData_print(stream->perf_data, metric, context);
    return 0;
}
