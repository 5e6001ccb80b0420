// The child side's dispatcher: each packet from the parent by its tag.
#include "lw_dispatcher.h"

#include <cstdlib>

#include "lw_containers.h"
#include "lw_debug.h"
#include "lw_network.h"
#include "lw_packet.h"
#include "lw_stream.h"
#include "wire/protocol.h"
#include "wire/update_records.h"

namespace {

// A handler for one control tag, returning 0 or -1. The packet is only lent:
// ChildNode_proc_PacketFromParent deletes it once the handler returns, so a handler must neither
// delete it nor keep pointers into it.
typedef int (*Handler)(LwBackEndNode* node, LwPacket* packet);

// A stream a request names; null after the failure line.
LwStream* known_Stream(LwNetwork* net, int32_t id)
{
    // The range is checked before the cast, because narrowing would turn a wrong id into a valid
    // one: 65537 would become stream 1.
    LwStream* stream = id >= 0 && id <= UINT16_MAX ? Network_get_Stream(net, static_cast<uint16_t>(id))
                                                   : nullptr;
    if (stream == nullptr)
        lw_printf(LW_DBG_FAIL, "stream %d lookup failed\n", id);
    return stream;
}

// Uses the stream id in the packet's header, for requests that act on the stream they travel on;
// others name their stream in the payload and call known_Stream directly.
LwStream* own_Stream(LwBackEndNode* node, const LwPacket* packet)
{
    return known_Stream(node->network, packet->stream_id);
}

// Traces the handler's start; its exit goes with its result.
int exit_With(int result)
{
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return result;
}

int proc_deleteSubTree(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    char terminate = 'f';
    if (Packet_ExtractArgList(packet, "%c", &terminate) == -1)
        return exit_With(-1);
    if (terminate == 't')
        lw_printf(LW_DBG_FUNC, "Back-end will exit\n");
    // Recovery goes off before the connection is taken down, and the acknowledgement goes out
    // before Network_shutdown, as it still needs the parent. A failed acknowledgement is only
    // logged: the shutdown follows anyway and the handler returns 0.
    Network_disable_FailureRecovery(node->network);
    if (!ChildNode_ack_DeleteSubTree(node))
        lw_printf(LW_DBG_FAIL, "ChildNode_ack_DeleteSubTree() failed\n");
    Network_shutdown(node->network);
    // The application ends the process, after Network_await_Shutdown.
    if (terminate == 't')
        lw_printf(LW_DBG_FUNC, "DEPRECATED: not calling exit()\n");
    return exit_With(0);
}

// Filter ids of this library are only stored: an assignment finds none and
// the default stands.
int32_t assigned_Filter(const char* assignment, uint32_t rank, const char* which)
{
    // Stays 0 when the assignment gives this rank no id, so 0 is the default filter id returned.
    int32_t id = 0;
    if (!Stream_find_FilterAssignment(assignment, rank, &id))
        lw_printf(LW_DBG_FUNC, "Stream_find_FilterAssignment(%s) failed, using default\n", which);
    return id;
}

// Serves two request tags. PROT_NEW_STREAM carries the three filter ids as numbers, the same for
// every receiver; the assignment form carries three strings, from which this back-end picks the
// ids for its own rank. Both forms end in the same range check and Network_new_Stream call.
int proc_newStream(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t id = 0, us = 0, sync = 0, ds = 0;
    int32_t* backends = nullptr;
    uint32_t num_backends = 0;
    if (packet->tag == TVL::PROT_NEW_STREAM) {
        if (Packet_ExtractArgList(packet, "%d %ad %d %d %d", &id, &backends, &num_backends, &us,
                                  &sync, &ds) == -1)
            return exit_With(-1);
    } else {
        char *us_text = nullptr, *sync_text = nullptr, *ds_text = nullptr;
        if (Packet_ExtractArgList(packet, "%d %ad %s %s %s", &id, &backends, &num_backends,
                                  &us_text, &sync_text, &ds_text) == -1)
            return exit_With(-1);
        uint32_t rank = node->network->local_rank;
        us = assigned_Filter(us_text, rank, "upstream");
        ds = assigned_Filter(ds_text, rank, "downstream");
        sync = assigned_Filter(sync_text, rank, "sync");
        // The extracted strings are this handler's own copies and are no longer needed once the
        // ids have been read from them.
        free(us_text);
        free(sync_text);
        free(ds_text);
    }
    int result = 0;
    // An id outside 0 to 65535 sets the result instead of returning at once, so that the back-end
    // array is still freed below.
    if (id < 0 || id > UINT16_MAX) {
        lw_printf(LW_DBG_FAIL, "stream id %d refused\n", id);
        result = -1;
    } else {
        Network_new_Stream(node->network, static_cast<uint16_t>(id), backends, num_backends, us,
                           sync, ds);
    }
    free(backends);
    return exit_With(result);
}

int proc_deleteStream(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t id = 0;
    if (Packet_ExtractArgList(packet, "%d", &id) == -1)
        return exit_With(-1);
    // The stream to close is named in the payload, not by the header of the packet, and an unknown
    // id fails the request.
    LwStream* stream = known_Stream(node->network, id);
    if (stream == nullptr)
        return exit_With(-1);
    // A closed stream keeps queuing and sending.
    stream->is_closed = 1;
    return exit_With(0);
}

// Returns success without reading the packet, so a filter request sent to the whole tree does not
// count as a failure here.
int proc_NewFilter(LwBackEndNode*, LwPacket*)
{
    lw_printf(LW_DBG_DETAIL,
              "BE ignoring new filter; currently, lightweight backend nodes do not perform any "
              "filtering. This is different than standard Tavlo behavior.\n");
    return 0;
}

// Hands the whole packet to the stream as its parameters; upstream is 1 for the upstream slot and
// 0 for the downstream one. The parameters apply to the stream the packet came on.
int filter_Params(LwBackEndNode* node, LwPacket* packet, int upstream)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwStream* stream = own_Stream(node, packet);
    if (stream == nullptr)
        return exit_With(-1);
    Stream_set_FilterParams(stream, upstream, packet);
    return exit_With(0);
}

// Synchronization parameters go to the upstream slot too.
int proc_UpstreamFilterParams(LwBackEndNode* node, LwPacket* packet)
{
    return filter_Params(node, packet, 1);
}

int proc_DownstreamFilterParams(LwBackEndNode* node, LwPacket* packet)
{
    return filter_Params(node, packet, 0);
}

// Drops the peer entry of the failed rank and leaves the parent links alone; those change through
// the recovery and new-parent reports.
int proc_FailureReport(LwBackEndNode* node, LwPacket* packet)
{
    uint32_t failed = 0;
    if (Packet_ExtractArgList(packet, "%ud", &failed) == -1)
        return -1;
    Network_delete_PeerNode(node->network, failed);
    return 0;
}

// Combines a failure report with a new-parent report: the payload gives the child, its failed
// parent and its new parent, in that order. The failed parent's peer entry is removed first, then
// the child is moved under the new parent.
int proc_RecoveryReport(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    uint32_t child = 0, failed_parent = 0, new_parent = 0;
    if (Packet_ExtractArgList(packet, "%ud %ud %ud", &child, &failed_parent, &new_parent) == -1)
        return exit_With(-1);
    Network_delete_PeerNode(node->network, failed_parent);
    Network_change_Parent(node->network, child, new_parent);
    return exit_With(0);
}

// Moves the child as a recovery report does, but names no failed parent, so no peer entry is
// removed.
int proc_NewParentReport(LwBackEndNode* node, LwPacket* packet)
{
    uint32_t child = 0, parent = 0;
    if (Packet_ExtractArgList(packet, "%ud %ud", &child, &parent) == -1)
        return -1;
    Network_change_Parent(node->network, child, parent);
    return 0;
}

int proc_TopologyReport(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    char* text = nullptr;
    if (Packet_ExtractArgList(packet, "%s", &text) == -1)
        return exit_With(-1);
    // The text is freed right after the reset and before its result is tested, so that both
    // outcomes release it.
    int reset = Network_reset_Topology(node->network, text);
    free(text);
    if (!reset) {
        lw_printf(LW_DBG_FAIL, "Topology->reset() failed\n");
        return exit_With(-1);
    }
    // Acknowledged only after the reset succeeded: a topology that was refused gets no
    // acknowledgement, and the handler returns -1.
    if (!ChildNode_ack_TopologyReport(node)) {
        lw_printf(LW_DBG_FAIL, "ack_TopologyReport() failed\n");
        return exit_With(-1);
    }
    return exit_With(0);
}

// The answer the front-end's start-up waits for on stream 2: this
// back-end's port, which it does not have.
int proc_PortUpdate(LwBackEndNode* node, LwPacket*)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwNetwork* net = node->network;
    // The answer stream must already exist, so the request that creates it has to be handled
    // before the port update; otherwise the update fails and nothing is sent.
    LwStream* answers = known_Stream(net, TVL::PORT_UPDATE_STREAM);
    if (answers == nullptr)
        return exit_With(-1);
    // A single update record, sent as parallel arrays of length 1: each field is passed as an
    // address followed by the count 1. The parent goes as the unknown rank, since the record
    // reports a port and not a new link.
    int32_t kind = TVL::UPDATE_PORT;
    uint32_t parent = LW_UNKNOWN_RANK;
    uint32_t rank = net->local_rank;
    const char* host = TVL::UpdateNoHost;
    uint16_t port = net->local_port;
    int sent = Stream_send(answers, TVL::PROT_TOPOLOGY_UPDATE, TVL::UpdateRecordFormat, &kind, 1,
                           &parent, 1, &rank, 1, &host, 1, &port, 1);
    return exit_With(sent == -1 ? -1 : 0);
}

// The measured stream of a performance-data request, with its metric and
// context.
LwStream* perf_Request(LwBackEndNode* node, LwPacket* packet, int32_t* metric, int32_t* context)
{
    LwStream* stream = own_Stream(node, packet);
    // The payload is read only once the stream is known; a null result covers both an unknown
    // stream and a payload that does not fit the format.
    if (stream == nullptr || Packet_ExtractArgList(packet, "%d %d", metric, context) == -1)
        return nullptr;
    return stream;
}

int proc_EnablePerfData(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t metric = 0, context = 0;
    LwStream* stream = perf_Request(node, packet, &metric, &context);
    if (stream == nullptr)
        return exit_With(-1);
    Stream_enable_PerfData(stream, metric, context);
    return exit_With(0);
}

int proc_DisablePerfData(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t metric = 0, context = 0;
    LwStream* stream = perf_Request(node, packet, &metric, &context);
    if (stream == nullptr)
        return exit_With(-1);
    Stream_disable_PerfData(stream, metric, context);
    return exit_With(0);
}

// The aggregation stream is looked up first: a request for no stream leaves
// the stored values in place.
int proc_CollectPerfData(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t metric = 0, context = 0, aggr_id = 0;
    LwStream* stream = own_Stream(node, packet);
    if (stream == nullptr ||
        Packet_ExtractArgList(packet, TVL::PerfDataCollectFormat, &metric, &context, &aggr_id) == -1)
        return exit_With(-1);
    LwStream* aggr = aggr_id >= 0 && aggr_id <= UINT16_MAX
                         ? Network_get_Stream(node->network, static_cast<uint16_t>(aggr_id))
                         : nullptr;
    if (aggr == nullptr) {
        lw_printf(LW_DBG_FAIL, "aggr stream %d lookup failed\n", aggr_id);
        return exit_With(-1);
    }
    // This step empties the collected series, so whatever can refuse the request has to be checked
    // above it.
    LwPacket* reply = Stream_collect_PerfData(stream, metric, context, aggr->id);
    if (reply == nullptr)
        return exit_With(-1);
    // The reply is already a built packet, so it goes through Stream_send_aux; Stream_send would
    // build one from a format and values.
    return exit_With(Stream_send_aux(aggr, reply));
}

int proc_PrintPerfData(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    int32_t metric = 0, context = 0;
    LwStream* stream = perf_Request(node, packet, &metric, &context);
    if (stream == nullptr)
        return exit_With(-1);
    // Unlike enabling and disabling, printing passes its own result on, so a failed print fails
    // the request.
    return exit_With(Stream_print_PerfData(stream, metric, context));
}

// The front-end switches recovery for the whole tree, on stream 0 only.
int set_FailureRecovery(LwBackEndNode* node, LwPacket* packet, bool enable)
{
    // On any other stream the request is refused and the recovery setting stays as it was.
    if (packet->stream_id != 0) {
        lw_printf(LW_DBG_FAIL, "The current stream is not control stream and its stream_id = %d\n",
                  packet->stream_id);
        return -1;
    }
    if (enable)
        Network_enable_FailureRecovery(node->network);
    else
        Network_disable_FailureRecovery(node->network);
    return 0;
}

int proc_EnableFailReco(LwBackEndNode* node, LwPacket* packet)
{
    return set_FailureRecovery(node, packet, true);
}

int proc_DisableFailReco(LwBackEndNode* node, LwPacket* packet)
{
    return set_FailureRecovery(node, packet, false);
}

// Ties a control tag to its handler and to the line printed when that handler returns -1.
struct ControlTag {
    int tag;
    Handler handler;
    const char* failure;
};

// Decides what counts as control traffic: a tag listed here goes to its handler, and a tag missing
// here is treated as application data. A new control tag therefore needs an entry, or its packets
// would end up in the application's queue.
const ControlTag ControlTags[] = {
    {TVL::PROT_DEL_SUBTREE, proc_deleteSubTree, "BackEndNode_proc_deleteSubTree() failed\n"},
    {TVL::PROT_NEW_STREAM, proc_newStream, "proc_newStream() failed\n"},
    {TVL::PROT_NEW_STREAM_BY_ASSIGNMENT, proc_newStream, "proc_newStream() failed\n"},
    {TVL::PROT_DEL_STREAM, proc_deleteStream, "proc_deleteStream() failed\n"},
    {TVL::PROT_NEW_FILTER, proc_NewFilter, ""},
    {TVL::PROT_SET_FILTERPARAMS_UPSTREAM_TRANS, proc_UpstreamFilterParams,
     "proc_UpstreamFilterParams() failed\n"},
    {TVL::PROT_SET_FILTERPARAMS_UPSTREAM_SYNC, proc_UpstreamFilterParams,
     "proc_UpstreamFilterParams() failed\n"},
    {TVL::PROT_SET_FILTERPARAMS_DOWNSTREAM, proc_DownstreamFilterParams,
     "proc_DownstreamFilterParams() failed\n"},
    {TVL::PROT_FAILURE_REPORT, proc_FailureReport, "proc_FailureReport() failed\n"},
    {TVL::PROT_RECOVERY_REPORT, proc_RecoveryReport, "proc_RecoveryReport() failed\n"},
    {TVL::PROT_NEW_PARENT_REPORT, proc_NewParentReport, "proc_NewParentReport() failed\n"},
    {TVL::PROT_TOPOLOGY_REPORT, proc_TopologyReport, "proc_TopologyReport() failed\n"},
    {TVL::PROT_PORT_UPDATE, proc_PortUpdate, "proc_PortUpdate() failed\n"},
    {TVL::PROT_ENABLE_PERFDATA, proc_EnablePerfData, "proc_CollectPerfData() failed\n"},
    {TVL::PROT_DISABLE_PERFDATA, proc_DisablePerfData, "proc_CollectPerfData() failed\n"},
    {TVL::PROT_COLLECT_PERFDATA, proc_CollectPerfData, "proc_CollectPerfData() failed\n"},
    {TVL::PROT_PRINT_PERFDATA, proc_PrintPerfData, "proc_PrintPerfData() failed\n"},
    {TVL::PROT_ENABLE_FAILURE_RECOVERY, proc_EnableFailReco, "proc_EnableFailReco() failed\n"},
    {TVL::PROT_DISABLE_FAILURE_RECOVERY, proc_DisableFailReco, "proc_DisableFailReco() failed\n"},
};

const ControlTag* control_Tag(int tag)
{
    // The first match wins, so each tag should appear once; the table is short enough for a linear
    // search.
    for (const ControlTag& control : ControlTags)
        if (control.tag == tag)
            return &control;
    return nullptr;
}

// Every other tag: the packet goes down its stream's filter step and what
// comes out is queued for the application.
int proc_Data(LwBackEndNode* node, LwPacket* packet)
{
    LwStream* stream = own_Stream(node, packet);
    if (stream == nullptr) {
        Packet_delete(packet);
        return -1;
    }
    LwVector* output = Vector_new();
    Stream_push_Packet(stream, packet, output, 0);
    for (int32_t i = 0; i < output->count; i++) {
        lw_printf(LW_DBG_DETAIL, "adding Packet on stream[%d]\n", stream->id);
        Stream_add_IncomingPacket(stream, static_cast<LwPacket*>(output->items[i]));
    }
    // Frees only the array of pointers; the packets themselves now wait in the stream's queue.
    Vector_delete(output);
    return 0;
}

}  // namespace

// Handles the packets in the order they arrived and goes on after a failure: if the second of
// three fails, the third is still handled and the result is -1. The order matters, since a packet
// may use a stream created by the one before it.
int ChildNode_proc_Packets(LwBackEndNode* node, LwVector* packets)
{
    bool failed = false;
    for (int32_t i = 0; i < packets->count; i++) {
        LwPacket* packet = static_cast<LwPacket*>(packets->items[i]);
        lw_printf(LW_DBG_DETAIL, "tag is %d\n", packet->tag);
        if (ChildNode_proc_PacketFromParent(node, packet) == -1)
            failed = true;
    }
    // Every packet has been deleted or queued by now, so the vector is emptied to leave no stale
    // pointers; the vector itself stays with the caller.
    Vector_clear(packets);
    lw_printf(LW_DBG_FUNC, "ChildNode_proc_Packets() %s", failed ? "failed\n" : "succeeded\n");
    return failed ? -1 : 0;
}

// Takes ownership of the packet on every path. Data packets are handed over to proc_Data, while
// control packets are deleted here once their handler has returned.
int ChildNode_proc_PacketFromParent(LwBackEndNode* node, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_DETAIL, "ChildNode_proc_PacketFromParent, packet->tag = %d\n", packet->tag);
    const ControlTag* control = control_Tag(packet->tag);
    if (control == nullptr) {
        if (proc_Data(node, packet) == -1) {
            lw_printf(LW_DBG_FAIL, "proc_Data() failed\n");
            return -1;
        }
        return 0;
    }
    int result = control->handler(node, packet);
    // Deleted before the result is tested, so success and failure both release it; the failure
    // text comes from the static table and not from the packet.
    Packet_delete(packet);
    if (result == -1) {
        lw_printf(LW_DBG_FAIL, "%s", control->failure);
        return -1;
    }
    return 0;
}

// The acknowledgement carries its meaning in the tag alone. The result is a truth value, nonzero
// for success, unlike the 0 and -1 of the handlers.
int ChildNode_ack_DeleteSubTree(LwBackEndNode* node)
{
    return ChildNode_send_Empty(node, TVL::PROT_DEL_SUBTREE_ACK, "send failed\n");
}

// Follows the same convention as the subtree acknowledgement: callers test it with a plain not,
// and comparing it with -1 would miss a failure.
int ChildNode_ack_TopologyReport(LwBackEndNode* node)
{
    return ChildNode_send_Empty(node, TVL::PROT_TOPOLOGY_REPORT_ACK, "send/flush failed\n");
}
