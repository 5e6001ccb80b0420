/*
 * Runs the side of a node that faces its parent, for leaf and internal nodes alike.
 * init_newChildDataConnection() connects, swaps topologies and starts the communication threads,
 * both on the first join and, when given a failed parent's rank, in recovery. From then on batches
 * enter at proc_PacketsFromParent(), and each packet handled goes to a method chosen by its tag.
 * The handlers here work on the shared Network object and use pass_Down() to relay requests where
 * the node has children to serve. Answers leave through send_ToParent(), which asks the network
 * for the current parent at each call.
 */
#include "processtree/childnode.h"

#include <cstdarg>
#include <cstdlib>

#include "packets/utils.h"
#include "topology/networktopology.h"
#include "topology/serialgraph.h"
#include "transport/peer_host.h"
#include "transport/message.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

// A handler's result, its failure line printed.
int checked(int result, const char* failure)
{
    // Only -1 counts as failure. Other values, PeerHost::EndReceiving among them, go through
    // unchanged, and proc_PacketsFromParent() depends on that.
    if (result == -1)
        tvl_printf(TVL_DBG_FAIL, "%s", failure);
    return result;
}

// In recovery, false once a shutdown has begun: the candidate is left
// unstarted, and from here on a shutdown cuts its connection.
bool still_Recovering(Network& network, const PeerNodePtr& parent, bool recovering)
{
    // On a first join the short circuit gives true and no candidate is registered with the
    // network.
    return !recovering || network.hold_RecoveryCandidate(parent);
}

}  // namespace

// Only the peer's record is made and stored here. Its data socket is connected later, when the
// peer is handed to init_newChildDataConnection().
ChildNode::ChildNode(Network& network_, const std::string& host, Rank rank_,
                     const std::string& parent_host, Port parent_port, Rank parent_rank)
    : CommunicationNode(host, UnknownPort, rank_), network(network_), connection_count(0)
{
    network.store_ParentPeer(
        network.create_PeerNode(parent_host, parent_port, parent_rank, true, true));
}

ChildNode::~ChildNode() {}

// Keeps the code alone; the rank and the text are ignored. A code outside ERR_NONE to ERR_BAD_CODE
// is stored as ERR_BAD_CODE, and a later error replaces an earlier one. Relaxed order is enough
// for a lone value, but it publishes no other data to a thread that reads it.
void ChildNode::error(int code, Rank, const char*, ...)
{
    error_code.store(code >= ERR_NONE && code <= ERR_BAD_CODE ? code : ERR_BAD_CODE,
                     std::memory_order_relaxed);
}

// One failing packet does not stop the batch, but its -1 sticks: results 0, -1, 0 return -1.
// EndReceiving stops the loop at once and outranks an earlier failure, so 0, -1, EndReceiving
// returns EndReceiving and a fourth packet would go unhandled. The vector is emptied in both
// cases.
int ChildNode::proc_PacketsFromParent(std::vector<PacketPtr>& packets)
{
    int result = 0;
    bool ended = false;
    for (const PacketPtr& packet : packets) {
        tvl_printf(TVL_DBG_DETAIL, "tag is %d\n", packet->get_Tag());
        int handled = proc_PacketFromParent(packet);
        if (handled == -1)
            result = -1;
        if ((ended = handled == PeerHost::EndReceiving))
            break;
    }
    packets.clear();
    tvl_printf(TVL_DBG_FUNC, "proc_Packets() %s", result == -1 ? "failed\n" : "succeeded\n");
    return ended ? PeerHost::EndReceiving : result;
}

// A tag without a case of its own is taken as stream data and goes to proc_Data(), so a new
// control tag needs a case here or it will be treated as data.
int ChildNode::proc_PacketFromParent(const PacketPtr& packet)
{
    bool internal = network.is_LocalNodeInternal();
    switch (packet->get_Tag()) {
    case PROT_DEL_SUBTREE:
        return checked(proc_deleteSubTree(packet), "proc_deleteSubTree() failed\n");
    case PROT_NEW_STREAM:
    case PROT_NEW_STREAM_BY_ASSIGNMENT:
        return checked(proc_newStream(packet) ? 0 : -1, "proc_newStream() failed\n");
    case PROT_DEL_STREAM:
        return checked(proc_deleteStream(packet),
                       internal ? "proc_delStream() failed\n" : "proc_deleteStream() failed\n");
    case PROT_NEW_FILTER:
        return checked(proc_newFilter(packet), "proc_newFilter() failed\n");
    // The three parameter tags share one handler; the tag alone tells which of the stream's
    // filters is meant.
    case PROT_SET_FILTERPARAMS_UPSTREAM_TRANS:
        return checked(proc_FilterParams(FILTER_UPSTREAM_TRANS, packet),
                       "proc_FilterParams() failed\n");
    case PROT_SET_FILTERPARAMS_UPSTREAM_SYNC:
        return checked(proc_FilterParams(FILTER_UPSTREAM_SYNC, packet),
                       "proc_FilterParams() failed\n");
    case PROT_SET_FILTERPARAMS_DOWNSTREAM:
        return checked(proc_FilterParams(FILTER_DOWNSTREAM_TRANS, packet),
                       "proc_FilterParams() failed\n");
    case PROT_FAILURE_REPORT:
        return checked(proc_FailureReportFromParent(packet), "proc_FailureReport() failed\n");
    case PROT_RECOVERY_REPORT:
        return checked(proc_RecoveryReport(packet), "proc_RecoveryReport() failed\n");
    case PROT_NEW_PARENT_REPORT:
        return checked(proc_NewParentReport(packet), "proc_NewParentReport() failed\n");
    case PROT_TOPOLOGY_REPORT:
        return checked(proc_TopologyReport(packet), "proc_TopologyReport() failed\n");
    case PROT_ENABLE_PERFDATA:
        return checked(proc_EnablePerfData(packet), "proc_CollectPerfData() failed\n");
    case PROT_DISABLE_PERFDATA:
        return checked(proc_DisablePerfData(packet), "proc_CollectPerfData() failed\n");
    case PROT_COLLECT_PERFDATA:
        return checked(proc_CollectPerfData(packet), "proc_CollectPerfData() failed\n");
    case PROT_PRINT_PERFDATA:
        return checked(proc_PrintPerfData(packet), "proc_PrintPerfData() failed\n");
    case PROT_ENABLE_FAILURE_RECOVERY:
        return checked(proc_EnableFailReco(packet), "proc_EnableFailReco() failed\n");
    case PROT_DISABLE_FAILURE_RECOVERY:
        return checked(proc_DisableFailReco(packet), "proc_DisableFailReco() failed\n");
    default:
        return checked(proc_Data(packet), "proc_Data() failed\n");
    }
}

int ChildNode::proc_PortUpdate(const PacketPtr&)
{
    return -1;
}

// Returns 0 only when the socket is connected, the topologies are exchanged and the threads run.
// The exchange writes to and reads from the data socket directly, so the communication threads may
// start only after it; earlier, they would compete for the same bytes.
int ChildNode::init_newChildDataConnection(const PeerNodePtr& parent, Rank failed_parent)
{
    bool recovering = failed_parent != UnknownRank;
    if (parent->connect_DataSocket(startup_TimeoutSeconds(),
                                   recovering ? RecoveryConnectAttempts : -1) == -1) {
        tvl_printf(TVL_DBG_FAIL, "connect_DataSocket() failed\n");
        return -1;
    }
    // Asked once before anything is sent to the candidate and again after the exchange, since a
    // shutdown may begin while this thread waits for the parent's topology.
    if (!still_Recovering(network, parent, recovering))
        return -1;
    // The number travels in the first packet: the first join sends 1, the next connection 2. It
    // has gone up even if the exchange then fails.
    connection_count++;
    // Has to be read before take_Topology() resets the local topology. The same text is sent to
    // the parent and, if need be, put back under it afterwards.
    std::string subtree = network.get_LocalSubTreeString();
    tvl_printf(TVL_DBG_DETAIL, "topology: (%p), \"%s\"\n", static_cast<void*>(&subtree),
               subtree.c_str());
    if (send_FirstPacket(*parent, failed_parent, subtree) == -1 ||
        !take_Topology(*parent, failed_parent, subtree) ||
        !still_Recovering(network, parent, recovering))
        return -1;
    tvl_printf(TVL_DBG_DETAIL, "Creating comm threads for parent\n");
    if (parent->start_CommunicationThreads() == -1)
        return -1;
    network.store_ParentPeer(parent);
    return 0;
}

// In a batch of its own: in recovery the peer is in the parent slot
// already, and what other threads queue there must follow it, never precede
// it.
int ChildNode::send_FirstPacket(PeerNode& parent, Rank failed_parent, const std::string& subtree)
{
    // On a first join the failed parent's field carries UnknownRank. The letter after it is 't'
    // for an internal node and 'f' for a leaf.
    PacketPtr first = std::make_shared<Packet>(
        0, PROT_NEW_CHILD_DATA_CONNECTION, NewChildDataConnectionFormat, hostname.c_str(), port,
        rank, connection_count, failed_parent, network.is_LocalNodeInternal() ? 't' : 'f',
        subtree.c_str());
    tvl_printf(TVL_DBG_DETAIL, "Send initialization info ...\n");
    Message batch;
    batch.add_packet(first);
    // Goes straight to the socket and not through parent.send(), as the peer's communication
    // threads have not been started yet.
    if (first->has_Error() || batch.send(parent.get_DataSocket()) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send/flush() failed\n");
        return -1;
    }
    return 0;
}

// A new parent that dropped the failed one has left its orphans out of the
// text it writes: the subtree just sent goes back under the new parent, and
// the other orphans of the failed parent stay as orphans, for their recovery
// reports to place.
bool ChildNode::take_Topology(PeerNode& parent, Rank failed_parent, const std::string& subtree)
{
    std::unique_ptr<SerialGraph> topology = Network::recv_RawTopology(parent.get_DataSocket());
    if (!topology) {
        tvl_printf(TVL_DBG_FAIL, "recv_RawTopology() failed\n");
        return false;
    }
    NetworkTopology* local = network.get_NetworkTopology();
    // Collected before reset() replaces the topology in which these subtrees still hang below the
    // failed parent.
    std::vector<std::string> orphans = local->get_ChildSubTrees(failed_parent);
    if (!local->reset(topology->get_ByteArray(), false)) {
        tvl_printf(TVL_DBG_FAIL, "the parent's topology is refused\n");
        return false;
    }
    tvl_printf(TVL_DBG_DETAIL, "topology is %s\n", topology->get_ByteArray().c_str());
    // Say parent 2 failed, this is rank 5 and the new parent is 1: if the received text lacks 5,
    // the subtree goes under 1; if it has 5, nothing is added. On a first join a missing rank is
    // no failure here, and BackEndNode::start() announces it later.
    if (failed_parent != UnknownRank && local->find_Node(rank) == nullptr &&
        !network.add_SubGraph(parent.get_Rank(), subtree, false)) {
        tvl_printf(TVL_DBG_FAIL, "the local subtree does not go under the new parent\n");
        return false;
    }
    // Those the new parent's text holds, this process's own among them, stay
    // where it has them.
    for (const std::string& orphan : orphans)
        local->add_Orphan(orphan);
    return true;
}

// The format is the packet's own, not printf's, and must match the arguments, as in "%ud" for a
// rank. The packet is built and checked before the parent is asked for, so a bad one fails without
// touching the connection. The flush follows at once, and its failure counts as a failed send.
int ChildNode::send_ToParent(int32_t tag, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    PacketPtr packet = std::make_shared<Packet>(true, 0, tag, fmt, args);
    va_end(args);
    if (packet->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() failed\n");
        return -1;
    }
    PeerNodePtr parent = network.wait_ParentPeer();
    if (parent->send(packet) == -1 || parent->flush(false) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send/flush failed\n");
        return -1;
    }
    return 0;
}

int ChildNode::request_SubTreeInfo()
{
    return send_ToParent(PROT_SUBTREE_INFO_REQ, "%ud", rank);
}

int ChildNode::send_SubTreeInitDoneReport()
{
    // The router is brought up to date first, so the parent hears of an initialised subtree only
    // after local routes match the topology.
    network.get_NetworkTopology()->update_Router();
    return send_ToParent(PROT_SUBTREE_INITDONE_REPORT, "");
}

int ChildNode::ack_DeleteSubTree()
{
    return send_ToParent(PROT_DEL_SUBTREE_ACK, "");
}

int ChildNode::ack_TopologyReport()
{
    return send_ToParent(PROT_TOPOLOGY_REPORT_ACK, "");
}

// A leaf has nobody to pass to and gets 0, so handlers can call this without asking what kind of
// node they run on. The level sets how prominently a failure is logged.
int ChildNode::pass_Down(const PacketPtr& packet, int level)
{
    if (!network.is_LocalNodeInternal() || network.send_PacketToChildren(packet) == 0)
        return 0;
    tvl_printf(level, "send_PacketToChildren() failed\n");
    return -1;
}

int ChildNode::proc_RecoveryReport(const PacketPtr& packet)
{
    Rank child = 0, failed_parent = 0, new_parent = 0;
    if (packet->unpack("%ud %ud %ud", &child, &failed_parent, &new_parent) != 0)
        return -1;
    // The failed rank is dropped before the child is moved. With 5, 2 and 1 in the packet, node 2
    // goes and node 5 is then put under node 1. Children get the report only after the local
    // topology has changed.
    network.drop_FailedNode(failed_parent, false);
    network.move_Node(child, new_parent);
    return pass_Down(packet, TVL_DBG_FAIL);
}

int ChildNode::proc_TopologyReport(const PacketPtr& packet)
{
    char* text = nullptr;
    if (packet->unpack("%s", &text) != 0)
        return -1;
    bool replaced = network.replace_Topology(text);
    // The unpacked text is owned here and freed before the result is tested, which covers both
    // outcomes.
    free(text);
    if (!replaced) {
        tvl_printf(TVL_DBG_FAIL, "replace_Topology() failed\n");
        return -1;
    }
    return pass_TopologyReport(packet);
}

// Reached once the local topology has been replaced, so the acknowledgement never precedes the
// change. It carries no data, which is why the packet is not used.
int ChildNode::pass_TopologyReport(const PacketPtr&)
{
    return checked(ack_TopologyReport(), "ack_TopologyReport() failed\n");
}

// Logs the failed lookup itself; callers need only test for null and return.
StreamPtr ChildNode::known_Stream(uint32_t id)
{
    StreamPtr stream = network.find_Stream(id);
    if (!stream)
        tvl_printf(TVL_DBG_FAIL, "stream %u lookup failed\n", id);
    return stream;
}

// Tags 26 to 29 travel on the measured stream's id; an internal node passes
// them down before it acts on them itself.
StreamPtr ChildNode::measured_Stream(const PacketPtr& packet)
{
    // The lookup comes first, so a request for a stream unknown here goes no further down. Null
    // therefore means either an unknown stream or a failed relay.
    StreamPtr stream = known_Stream(packet->get_StreamId());
    if (!stream || pass_Down(packet, TVL_DBG_FUNC) == -1)
        return nullptr;
    return stream;
}

// The measured stream of a "%d %d" request, with its metric and context.
StreamPtr ChildNode::perf_Request(const PacketPtr& packet, int32_t& metric, int32_t& context)
{
    // The relay happens inside this call, before the payload is read, so the children have the
    // request even when unpacking fails here. The two outputs are meaningful only if the result is
    // not null.
    StreamPtr stream = measured_Stream(packet);
    if (!stream || packet->unpack("%d %d", &metric, &context) != 0)
        return nullptr;
    return stream;
}

int ChildNode::proc_EnablePerfData(const PacketPtr& packet)
{
    int32_t metric = 0, context = 0;
    StreamPtr stream = perf_Request(packet, metric, context);
    // The condition groups as (stream && enabled) ? 0 : -1, so a null stream is not dereferenced
    // and gives -1.
    return stream && stream->enable_PerfData(metric, context) ? 0 : -1;
}

int ChildNode::proc_DisablePerfData(const PacketPtr& packet)
{
    int32_t metric = 0, context = 0;
    StreamPtr stream = perf_Request(packet, metric, context);
    return stream && stream->disable_PerfData(metric, context) ? 0 : -1;
}

// The back-ends answer; an internal node's series joins the answers from
// below in the collection stream's filter.
int ChildNode::proc_CollectPerfData(const PacketPtr& packet)
{
    // Two streams are involved: the packet travels on the measured one, and the third number in
    // its payload names the one that carries the answer.
    StreamPtr stream = measured_Stream(packet);
    if (!stream)
        return -1;
    // An internal node has already relayed the request and is done; it neither reads the payload
    // nor sends an answer of its own from here.
    if (network.is_LocalNodeInternal())
        return 0;
    int32_t metric = 0, context = 0, collection_id = 0;
    if (packet->unpack("%d %d %d", &metric, &context, &collection_id) != 0)
        return -1;
    // Looked up first: a request for no stream leaves the series in place.
    StreamPtr collection = network.find_Stream(static_cast<uint32_t>(collection_id));
    if (!collection) {
        tvl_printf(TVL_DBG_FAIL, "aggr stream %d lookup failed\n", collection_id);
        return -1;
    }
    PacketPtr answer = stream->collect_PerfData(metric, context, static_cast<uint16_t>(collection_id));
    // A null answer gives -1 and nothing is sent.
    return answer != nullptr ? collection->send(answer) : -1;
}

int ChildNode::proc_PrintPerfData(const PacketPtr& packet)
{
    int32_t metric = 0, context = 0;
    StreamPtr stream = perf_Request(packet, metric, context);
    return stream ? stream->print_PerfData(metric, context) : -1;
}

// Shared by both switches, which are accepted on stream 0 only. The children are told before this
// node changes its own setting, and if that fails the local setting stays as it was.
int ChildNode::fail_Reco(const PacketPtr& packet, bool enable)
{
    if (packet->get_StreamId() != 0) {
        tvl_printf(TVL_DBG_FAIL,
                   "The current stream is not control stream and its stream_id = %d",
                   packet->get_StreamId());
        return -1;
    }
    if (pass_Down(packet, TVL_DBG_FUNC) == -1)
        return -1;
    if (enable)
        network.enable_FailReco();
    else
        network.disable_FailReco();
    return 0;
}

int ChildNode::proc_EnableFailReco(const PacketPtr& packet)
{
    return fail_Reco(packet, true);
}

int ChildNode::proc_DisableFailReco(const PacketPtr& packet)
{
    return fail_Reco(packet, false);
}

}  // namespace TVL
