/*
 * Serves the parent side of a node: it starts children, waits for them to join, handles what they
 * send and passes requests down. Start-up, deletion and topology reports each keep a set of
 * awaited ranks under one exchange monitor. A waiting thread sleeps until its set is empty or a
 * deadline passes, while the packet handlers erase ranks from the sets and wake it. Request
 * handlers fill the set before they send, and a failed child is taken out of all the sets so that
 * no wait hangs on it.
 */
#include "processtree/parentnode.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "filters/filter.h"
#include "packets/utils.h"
#include "processtree/stream_request.h"
#include "processtree/unpacked.h"
#include "tavlo/network.h"
#include "topology/networktopology.h"
#include "topology/serialgraph.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

// The one condition of the exchange monitor: an awaited child answered or
// failed.
const int ExchangeChanged = 0;

// Levels below the root of a serialized subtree; at least 1.
int subtree_Levels(const std::string& subtree)
{
    // Starting at 1 keeps the result usable as a factor: a lone entry of depth 0 gives 1, and
    // depths 0, 1, 2, 1 give 2. The cap at the end keeps the narrowing to int in range.
    SerialGraph::EntryReader reader(subtree);
    SerialGraph::Entry entry;
    size_t deepest = 1;
    while (reader.read_Next(entry))
        deepest = entry.depth > deepest ? entry.depth : deepest;
    return static_cast<int>(deepest < INT_MAX ? deepest : INT_MAX);
}

// A steady clock, so that setting the system time neither stretches nor cuts a wait.
typedef std::chrono::steady_clock Clock;

// Under the monitor: waits until done() holds or the deadline has passed;
// whether done() holds.
template <class Done>
bool wait_Until(Zeplo::Monitor& monitor, Clock::time_point deadline, Done done)
{
    // The condition is tested again after each wake-up, because all exchanges share the one
    // condition and a broadcast may be for another of them. It is also tested before the clock, so
    // an exchange that is complete succeeds even past its deadline.
    while (!done()) {
        // The cast cuts fractions off: with 0.6 ms left the count is 0 and the time is taken to be
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        monitor.TimedWaitOnCondition(ExchangeChanged, static_cast<int>(left.count()));
    }
    return true;
}

std::string ended_Cause(int status)
{
    // The exit status has a meaning only for a process that exited, so the signal case comes
    // first. A child killed by signal 9 gives "ended by signal 9", one that called exit(3) gives
    // "ended with status 3".
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

ParentNode::ParentNode(Network& network_, const std::string& host, Rank rank_,
                       int listening_socket_, Port listening_port)
    : CommunicationNode(host, listening_port, rank_),
      network(network_),
      listening_socket(listening_socket_),
      end_notice(std::make_shared<Zeplo::Process::EndNotice>(
          [this](pid_t pid, int status) { process_Ended(pid, status); }))
{
    tvl_printf(TVL_DBG_DETAIL, "ParentNode(local[%u]:\"%s:%u\")\n", rank, hostname.c_str(), port);
    // Registered ahead of the early return below, so that a node left without a port still has a
    // usable monitor.
    exchange_monitor.RegisterCondition(ExchangeChanged);
    // A socket handed in is kept together with its port; only -1 asks for a new one. On failure
    // the socket goes back to -1, which tells the destructor that there is nothing to close.
    if (listening_socket == -1) {
        port = UnknownPort;
        tvl_printf(TVL_DBG_FUNC, "Calling bind_to_port(%d)\n", port);
        if (bindPort(&listening_socket, &port, true) == -1) {
            error(ERR_SYSTEM, rank, "bindPort(%d): %s\n", port, strerror(errno));
            tvl_printf(TVL_DBG_FAIL, "bind_to_port() failed\n");
            listening_socket = -1;
            return;
        }
    }
    tvl_printf(TVL_DBG_FUNC, "Leaving ParentNode()\n");
}

// No end of a child is told from here on: the notice may outlive the node.
ParentNode::~ParentNode()
{
    end_notice->Close();
    if (listening_socket != -1)
        close(listening_socket);
}

int ParentNode::proc_PortUpdates(const PacketPtr&)
{
    // The value 1 is not a failure: the front-end's start-up tests for -1 only.
    return 1;
}

// ---- Dispatch --------------------------------------------------------------

int ParentNode::proc_PacketsFromChildren(std::vector<PacketPtr>& packets)
{
    // A failed packet does not stop the batch, but the end of receiving does: it replaces an
    // earlier -1, and the packets behind it are cleared unhandled. Results of -1, 0 give -1, while
    // -1, EndReceiving gives EndReceiving.
    int result = 0;
    for (const PacketPtr& packet : packets) {
        int handled = proc_PacketFromChildren(packet);
        if (handled == PeerHost::EndReceiving) {
            result = handled;
            break;
        }
        if (handled == -1)
            result = -1;
    }
    tvl_printf(TVL_DBG_FUNC, "proc_PacketsFromChildren() %s",
               result == -1 ? "failed\n" : "succeeded\n");
    packets.clear();
    return result;
}

int ParentNode::proc_PacketFromChildren(const PacketPtr& packet)
{
    int result;
    const char* failure;
    switch (packet->get_Tag()) {
    case PROT_NEW_SUBTREE_RPT:
        result = proc_newSubTreeReport(packet);
        failure = "proc_newSubTreeReport() failed\n";
        break;
    case PROT_DEL_SUBTREE_ACK:
        // Returned directly, because the common ending below turns every result other than -1 into
        // 0 and the request to end the receiving thread would be lost.
        return proc_DeleteSubTreeAck(packet);
    case PROT_CLOSE_STREAM:
        result = proc_closeStream(packet);
        failure = "proc_closeStream() failed\n";
        break;
    case PROT_EVENT:
        result = proc_Event(packet);
        failure = "proc_Event() failed\n";
        break;
    case PROT_FAILURE_REPORT:
        result = proc_FailureReport(packet);
        failure = "proc_FailureReport() failed\n";
        break;
    case PROT_RECOVERY_REPORT:
        result = proc_RecoveryReport(packet);
        failure = "proc_RecoveryReport() failed\n";
        break;
    case PROT_NEW_PARENT_REPORT:
        result = proc_NewParentReport(packet);
        failure = "proc_NewParentReport() failed\n";
        break;
    case PROT_TOPOLOGY_REPORT_ACK:
        result = proc_TopologyReportAck(packet);
        failure = "proc_TopologyReportAck() failed\n";
        break;
    case PROT_SUBTREE_INITDONE_REPORT:
        result = proc_SubTreeInitDoneReport(packet);
        failure = "proc_SubTreeInitDoneReport() failed\n";
        break;
    default:
        // A tag not listed above is taken as data on a stream, so a new control tag needs its own
        // case.
        result = proc_DataFromChildren(packet);
        failure = "proc_DataFromChildren() failed\n";
    }
    if (result != -1)
        return 0;
    tvl_printf(TVL_DBG_FAIL, "%s", failure);
    return -1;
}

// ---- Start-up of the children ----------------------------------------------

// The start and the record of its process go under the monitor, so that the
// end of a child that ends at once is told only once it is known.
int ParentNode::start_Child(Rank child, const std::string& host,
                            const std::vector<std::string>& args)
{
    Zeplo::MonitorLock hold(exchange_monitor);
    // Entered before the start is tried, since fail_Joining() takes the host from this entry and
    // does nothing without it.
    joining[child] = host;
    pid_t pid = 0;
    if (Zeplo::Process::Create(host, args.empty() ? "" : args[0], args, &pid, end_notice) == 0) {
        started[child] = pid;
        return 0;
    }
    // The error is saved before other calls can change errno. EINVAL stands in when errno is 0,
    // because a return of 0 would tell the caller that the child was started.
    int err = errno != 0 ? errno : EINVAL;
    fail_Joining(child, "start failed", false);
    return err;
}

void ParentNode::skip_Child(Rank child, const std::string& host)
{
    // The child is entered and failed in one step, so that a child for which no process is created
    // still makes waitfor_SubTreeReports() return false and is handled like other failed children.
    Zeplo::MonitorLock hold(exchange_monitor);
    joining[child] = host;
    fail_Joining(child, "start failed", false);
}

void ParentNode::fail_Joining(Rank child, const std::string& cause, bool handled)
{
    // The exchange monitor must be held. Only the first cause counts: the entry is erased with it,
    // so when a connection failure is followed by the process ending with status 1, the second
    // call finds nothing and adds no second failure.
    auto found = joining.find(child);
    if (found == joining.end())
        return;
    join_failures.push_back(JoinFailure{child, found->second, cause, handled});
    joining.erase(found);
    exchange_monitor.BroadcastCondition(ExchangeChanged);
}

// A child that ends before it reported, other than with status 0, has
// failed; its process is gone either way.
void ParentNode::process_Ended(pid_t pid, int status)
{
    Zeplo::MonitorLock hold(exchange_monitor);
    for (auto it = started.begin(); it != started.end(); ++it) {
        if (it->second != pid)
            continue;
        // The rank is copied out because the erase ends the iterator. The entry goes first so that
        // give_Up() can no longer signal a process number the system may hand out again.
        Rank child = it->first;
        started.erase(it);
        // An end with status 0 leaves the child in the joining set, to be settled by its report or
        // by the deadline. For a child that has already joined, the call below changes nothing.
        if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
            fail_Joining(child, ended_Cause(status), false);
        return;
    }
}

int ParentNode::exchange_TimeoutMs()
{
    // Each level below may itself be waiting for its children, so the time grows with the depth:
    // 60 seconds and 3 levels give 180000 ms. The product is formed in long long and capped, as it
    // could overflow an int.
    long long ms = 1000LL * startup_TimeoutSeconds() * subtree_Levels(network.get_LocalSubTreeString());
    return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

// Under the exchange monitor: the processes of the children given up on.
void ParentNode::give_Up(const std::set<Rank>& ranks)
{
    for (Rank child : ranks) {
        // Only children whose process was recorded by start_Child() can be signalled; other ranks
        // are passed over. With the entry erased, the later end of the process is no longer
        // matched to a rank.
        auto found = started.find(child);
        if (found == started.end())
            continue;
        tvl_printf(TVL_DBG_DETAIL, "sending SIGTERM to process %d of node[%u]\n",
                   static_cast<int>(found->second), child);
        kill(found->second, SIGTERM);
        started.erase(found);
    }
}

bool ParentNode::waitfor_SubTreeReports()
{
    const int timeout_ms = exchange_TimeoutMs();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<JoinFailure> failures;
    {
        Zeplo::MonitorLock hold(exchange_monitor);
        tvl_printf(TVL_DBG_FUNC, "Waiting for %u subtree reports ...\n",
                   static_cast<unsigned>(joining.size()));
        // The result is not needed: whoever is still in the joining set afterwards is late.
        wait_Until(exchange_monitor, deadline, [this] { return joining.empty(); });
        // The ranks are copied first because fail_Joining() erases from the set this loop walks
        // over.
        std::set<Rank> silent;
        for (const auto& child : joining)
            silent.insert(child.first);
        const std::string cause = "no report within " + std::to_string(timeout_ms / 1000) + " s";
        for (Rank child : silent)
            fail_Joining(child, cause, false);
        give_Up(silent);
        // The failures are taken out under the monitor and handled after it is released, since
        // handling them takes the monitor again and sends packets. Clearing the lines leaves only
        // this wait's failures to be read later.
        failures.swap(join_failures);
        join_failure_lines.clear();
    }
    handle_JoinFailures(failures);
    // The children's subtrees went in without routes: they lead through
    // the children's connections, which exist now.
    if (network.get_NetworkTopology() != nullptr)
        network.get_NetworkTopology()->update_Router();
    if (!failures.empty())
        return false;
    tvl_printf(TVL_DBG_FUNC, "All children nodes have reported\n");
    return true;
}

// Each is told, and handled as the failure of that child unless it was.
void ParentNode::handle_JoinFailures(const std::vector<JoinFailure>& failures)
{
    for (const JoinFailure& failure : failures) {
        char line[1024];
        snprintf(line, sizeof line, "process %u on %s did not join the tree: %s\n", failure.rank,
                 failure.host.c_str(), failure.cause.c_str());
        tvl_printf(TVL_DBG_FAIL, "%s", line);
        {
            Zeplo::MonitorLock hold(exchange_monitor);
            join_failure_lines.push_back(line);
        }
        // A failure marked handled came from proc_FailureReport(), which drops the failed node and
        // passes the report on itself. Reporting it again would also drop a child that is alive
        // and merely had a failure below it.
        if (!failure.handled)
            proc_FailureReport(std::make_shared<Packet>(0, PROT_FAILURE_REPORT, "%ud", failure.rank));
    }
}

std::vector<std::string> ParentNode::get_JoinFailures()
{
    // The caller gets a copy made under the monitor, so it can read the lines while another wait
    // replaces them.
    Zeplo::MonitorLock hold(exchange_monitor);
    return join_failure_lines;
}

// ---- The other exchanges ----------------------------------------------------

// Every child that has not left on its own; the peers are read before the
// monitor is taken.
void ParentNode::await_Children(std::set<Rank>& awaited)
{
    // To be called before the request is sent. An answer that came in before the set was filled
    // would not be found in it, and the child would then be waited for until the deadline.
    std::set<PeerNodePtr> children = network.get_ChildPeers();
    Zeplo::MonitorLock hold(exchange_monitor);
    awaited.clear();
    for (const PeerNodePtr& child : children)
        if (departed.count(child->get_Rank()) == 0)
            awaited.insert(child->get_Rank());
}

// Until the awaited set is empty or the time is out; the children not heard
// from then are given up on.
bool ParentNode::wait_Answers(const std::set<Rank>& awaited, const char* what)
{
    // The set is passed by reference because the handlers shrink it during the wait. The time is
    // worked out before the monitor is taken, as that asks the network for the local subtree.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(exchange_TimeoutMs());
    Zeplo::MonitorLock hold(exchange_monitor);
    tvl_printf(TVL_DBG_FUNC, "Waiting for %u %s ...\n", static_cast<unsigned>(awaited.size()), what);
    if (wait_Until(exchange_monitor, deadline, [&awaited] { return awaited.empty(); }))
        return true;
    tvl_printf(TVL_DBG_FAIL, "%u children did not send their %s in time\n",
               static_cast<unsigned>(awaited.size()), what);
    give_Up(awaited);
    return false;
}

bool ParentNode::waitfor_DeleteSubTreeAcks()
{
    return wait_Answers(deleting, "delete subtree acks");
}

bool ParentNode::waitfor_TopologyReportAcks()
{
    return wait_Answers(reporting, "topol report acks");
}

// ---- Counting handlers ------------------------------------------------------

int ParentNode::proc_SubTreeInitDoneReport(const PacketPtr& packet)
{
    bool late;
    {
        Zeplo::MonitorLock hold(exchange_monitor);
        // The report is late when its sender is not in the joining set, having been removed
        // already or never awaited. An internal node then sends its own report upward, and does so
        // after the monitor is released. An awaited report only wakes the waiting thread.
        late = joining.erase(packet->get_InletRank()) == 0;
        if (!late) {
            tvl_printf(TVL_DBG_FUNC, "node[%u] reported, %u to go\n", packet->get_InletRank(),
                       static_cast<unsigned>(joining.size()));
            exchange_monitor.BroadcastCondition(ExchangeChanged);
        }
    }
    if (late && network.is_LocalNodeInternal() && network.get_LocalChildNode() != nullptr)
        return network.get_LocalChildNode()->send_SubTreeInitDoneReport();
    return 0;
}

int ParentNode::proc_newSubTreeReport(const PacketPtr& packet)
{
    Unpacked<char> subtree;
    if (packet->unpack("%s", subtree.out()) == -1)
        return -1;
    // The subtree goes into the topology before the child counts as joined, so the thread woken
    // below finds it there. If it cannot be added, the child stays awaited until it fails or the
    // deadline passes.
    if (!network.add_SubGraph(network.get_LocalRank(), subtree.text(), true)) {
        tvl_printf(TVL_DBG_FAIL, "add_SubGraph() failed\n");
        return -1;
    }
    Zeplo::MonitorLock hold(exchange_monitor);
    // The child is known by the root of the subtree it sent, not by the packet's inlet rank.
    if (joining.erase(SerialGraph(subtree.text()).get_RootRank()) != 0)
        exchange_monitor.BroadcastCondition(ExchangeChanged);
    return 0;
}

// The acknowledging child's receiving thread ends here, whether or not its
// acknowledgement was awaited (a back-end's own shutdown sends one).
// A child that acknowledges unasked has shut itself down: a later deletion
// does not wait for it.
int ParentNode::proc_DeleteSubTreeAck(const PacketPtr& packet)
{
    Zeplo::MonitorLock hold(exchange_monitor);
    if (deleting.erase(packet->get_InletRank()) != 0) {
        tvl_printf(TVL_DBG_FUNC, "node[%u] ack'd, %u to go\n", packet->get_InletRank(),
                   static_cast<unsigned>(deleting.size()));
        exchange_monitor.BroadcastCondition(ExchangeChanged);
    } else {
        departed.insert(packet->get_InletRank());
    }
    return PeerHost::EndReceiving;
}

int ParentNode::proc_TopologyReportAck(const PacketPtr& packet)
{
    Zeplo::MonitorLock hold(exchange_monitor);
    // An acknowledgement nobody waits for, such as one after the deadline, is ignored without an
    // error.
    if (reporting.erase(packet->get_InletRank()) != 0)
        exchange_monitor.BroadcastCondition(ExchangeChanged);
    return 0;
}

// A failed child counts as answered in every exchange; during start-up it
// has not joined, and a failure below a joining child means that child's
// subtree did not join (the child itself stays).
int ParentNode::proc_FailureReport(const PacketPtr& packet)
{
    Rank failed = UnknownRank;
    if (packet->unpack("%ud", &failed) == -1)
        return -1;
    tvl_printf(TVL_DBG_DETAIL, "node[%u] has failed\n", failed);
    {
        Zeplo::MonitorLock hold(exchange_monitor);
        // If joining child 2 itself fails, it is recorded and its process is told to end. If node
        // 5 below 2 fails, the report names 5 but came in through 2, so 2 is marked as failed
        // below and is not signalled. Both are marked handled, since the drop follows here.
        if (joining.count(failed) != 0) {
            fail_Joining(failed, "connection failed", true);
            give_Up({failed});
        } else {
            fail_Joining(packet->get_InletRank(), "failed below", true);
        }
        // Added rather than joined with ||, which would skip the second erase after a successful
        // first one and leave the failed child awaited in the topology exchange.
        if (deleting.erase(failed) + reporting.erase(failed) != 0)
            exchange_monitor.BroadcastCondition(ExchangeChanged);
    }
    network.drop_FailedNode(failed, true);
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed()\n");
        return -1;
    }
    return pass_ToParent(packet, "parent.send/flush() failed()\n");
}

int ParentNode::pass_ToParent(const PacketPtr& packet, const char* failure)
{
    // At the root a report has reached its end, which counts as success. Elsewhere it is flushed
    // at once instead of waiting for later traffic.
    if (!network.is_LocalNodeInternal())
        return 0;
    if (network.send_PacketToParent(packet) == -1 || network.flush_PacketsToParent() == -1) {
        tvl_printf(TVL_DBG_FAIL, "%s", failure);
        return -1;
    }
    return 0;
}

// ---- Requests that travel down ----------------------------------------------

int ParentNode::proc_deleteSubTree(const PacketPtr& packet)
{
    // The awaited set is filled before anything is sent, and failure recovery is turned off before
    // the children start to leave, since their going is wanted here.
    await_Children(deleting);
    network.disable_FailReco();
    ChildSide* child_side = network.is_LocalNodeInternal() ? network.get_LocalChildNode() : nullptr;
    // The parent is answered before the children are asked, so it does not wait for the whole
    // depth of the tree. Failures from here on are only logged, and the shutdown goes on.
    if (child_side != nullptr && child_side->ack_DeleteSubTree() == -1)
        tvl_printf(TVL_DBG_FAIL, "ack_DeleteSubTree() failed\n");
    if (network.send_PacketToChildren(packet) == -1)
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
    waitfor_DeleteSubTreeAcks();
    if (child_side != nullptr) {
        // Signalled last, once the children have answered or been given up on. The front-end has
        // no child side and skips this.
        network.signal_ShutDown();
        tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
    }
    return 0;
}

int ParentNode::proc_TopologyReport(const PacketPtr& packet)
{
    // The order is the reverse of a deletion: the children answer first and this node answers its
    // parent last. The flush matters because the wait begins right after it, and a request still
    // queued could not be answered.
    await_Children(reporting);
    if (network.send_PacketToChildren(packet) == -1 || network.flush_PacketsToChildren() == -1) {
        tvl_printf(TVL_DBG_FAIL, "send/flush_PacketToChildren() failed\n");
        return -1;
    }
    // A timeout does not hold back the answer: silent children are given up on and the parent
    // still gets its acknowledgement.
    waitfor_TopologyReportAcks();
    ChildSide* child_side = network.is_LocalNodeInternal() ? network.get_LocalChildNode() : nullptr;
    if (child_side != nullptr && child_side->ack_TopologyReport() == -1) {
        tvl_printf(TVL_DBG_FAIL, "ack_TopologyReport() failed\n");
        return -1;
    }
    return 0;
}

StreamPtr ParentNode::proc_newStream(const PacketPtr& packet)
{
    // The stream is made here before the children hear of it, so that data they send up on it
    // finds it.
    StreamPtr stream = make_RequestedStream(network, packet);
    if (!stream)
        return nullptr;
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return nullptr;
    }
    return stream;
}

int ParentNode::proc_FilterParams(int kind, const PacketPtr& packet)
{
    // An unknown stream stops the request here, before the children see it. The parameters are set
    // locally only after the request was sent down, so a failed send leaves this node's filter as
    // it was.
    StreamPtr stream = network.find_Stream(packet->get_StreamId());
    if (!stream) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", packet->get_StreamId());
        return -1;
    }
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FUNC, "send_PacketToChildren() failed\n");
        return -1;
    }
    stream->set_FilterParams(static_cast<FilterKind>(kind), packet);
    return 0;
}

// The front-end's caller is the stream's own deletion: it only passes the
// request on.
int ParentNode::proc_deleteStream(const PacketPtr& packet)
{
    int32_t id = 0;
    if (packet->unpack("%d", &id) == -1)
        return -1;
    // Passed down before the local lookup, so the children receive the request even when the
    // stream is not known here.
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_TRACE, "send_PacketToChildren() failed\n");
        return -1;
    }
    if (network.is_LocalNodeFrontEnd())
        return 0;
    if (!network.find_Stream(static_cast<uint32_t>(id))) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", id);
        return -1;
    }
    network.delete_Stream(static_cast<uint32_t>(id));
    return 0;
}

// The children load it too, whatever the load here gave.
int ParentNode::proc_newFilter(const PacketPtr& packet)
{
    uint16_t id = 0;
    Unpacked<char> path, name;
    if (packet->unpack("%uhd %s %s", &id, path.out(), name.out()) == -1)
        return -1;
    int result = 0;
    if (Filter::load_FilterFunc(id, path.text(), name.text()) != 0) {
        tvl_printf(TVL_DBG_FAIL, "Filter::load_FilterFunc() failed.\n");
        result = -1;
    }
    network.send_PacketToChildren(packet);
    return result;
}

int ParentNode::proc_closeStream(const PacketPtr& packet)
{
    int32_t id = 0;
    if (packet->unpack("%d", &id) == -1)
        return -1;
    StreamPtr stream = network.find_Stream(static_cast<uint32_t>(id));
    if (!stream) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", id);
        return -1;
    }
    // Closing is gathered per child and goes on only once the stream as a whole counts as closed.
    // If it needs children 3 and 4, the report from 3 ends here with 0 and the one from 4 is
    // passed up.
    stream->close_Peer(packet->get_InletRank());
    if (!stream->is_Closed())
        return 0;
    if (network.is_LocalNodeFrontEnd()) {
        // Wakes the application's threads blocked on this stream, which would otherwise wait on
        // for data.
        stream->signal_BlockedReceivers();
        return 0;
    }
    if (network.send_PacketToParent(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send() failed\n");
        return -1;
    }
    return 0;
}

int ParentNode::proc_Event(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "In parentnode.proc_Event()\n");
    int32_t number = 0;
    uint32_t unsigned_number = 0;
    Unpacked<char> text;
    // The three values are read and dropped; the result says only whether the packet could be
    // unpacked in this form.
    int result = packet->unpack("%d %ud %s", &number, &unsigned_number, text.out());
    tvl_printf(TVL_DBG_FUNC, "Leaving parentnode.proc_Event()\n");
    return result == -1 ? -1 : 0;
}

int ParentNode::proc_RecoveryReport(const PacketPtr& packet)
{
    Rank child = 0, failed_parent = 0, new_parent = 0;
    if (packet->unpack("%ud %ud %ud", &child, &failed_parent, &new_parent) == -1)
        return -1;
    // The failed parent is taken out before its child is attached elsewhere. For the values 7, 3,
    // 1, node 3 is dropped and node 7 moves under node 1; the same report then goes down and up so
    // that other nodes follow.
    network.drop_FailedNode(failed_parent, false);
    network.move_Node(child, new_parent);
    if (network.send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return -1;
    }
    return pass_ToParent(packet, "send()/flush() failed\n");
}

// ---- A child's data connection -----------------------------------------------

// The child is sent the topology as it was before its subtree went in; a
// child that cannot be merged is dropped again and its socket closed
// unwritten. It is registered before the topology is taken: a recovery
// report passed down meanwhile is either in the text or queued for it, never
// lost between the two.
int ParentNode::proc_NewChildDataConnection(const PacketPtr& packet, int data_socket)
{
    Unpacked<char> child_host, subtree;
    uint16_t child_port = 0, incarnation = 0;
    Rank child_rank = 0, old_parent = 0;
    char is_internal = 'f';
    // The socket belongs to this method until the peer node takes it, so each failure up to that
    // point has to close it.
    if (packet->unpack(NewChildDataConnectionFormat, child_host.out(), &child_port, &child_rank,
                       &incarnation, &old_parent, &is_internal, subtree.out()) == -1) {
        close(data_socket);
        return -1;
    }
    tvl_printf(TVL_DBG_DETAIL, "New child node[%s:%u:%u] (incarnation:%u) on socket %d\n",
               child_host.get(), child_rank, child_port, incarnation, data_socket);
    tvl_printf(TVL_DBG_DETAIL, "is_internal?: '%c'\n", is_internal);
    SerialGraph child_subtree(subtree.text());
    // Tested before the peer node is created, so that a bad subtree leaves nothing to undo but the
    // socket.
    if (!child_subtree.is_Valid()) {
        tvl_printf(TVL_DBG_FAIL, "add_SubGraph() failed\n");
        close(data_socket);
        return -1;
    }
    PeerNodePtr child = network.create_PeerNode(child_host.text(), child_port, child_rank, false,
                                                is_internal == 't');
    std::string before = network.get_TopologyString();
    tvl_printf(TVL_DBG_DETAIL, "topology is %s before adding child subgraph\n", before.c_str());
    NetworkTopology* topology = network.get_NetworkTopology();
    // A subtree whose root is already in the topology is not added a second time; the child is
    // then only connected.
    bool known = topology != nullptr && topology->find_Node(child_subtree.get_RootRank()) != nullptr;
    if (!known && !network.add_SubGraph(network.get_LocalRank(), subtree.text(), false)) {
        tvl_printf(TVL_DBG_FAIL, "add_SubGraph() failed\n");
        network.delete_PeerNode(child_rank);
        close(data_socket);
        return -1;
    }
    child->set_DataSocket(data_socket);
    tvl_printf(TVL_DBG_DETAIL, "Creating comm threads for new child\n");
    // The topology is written straight to the socket before the threads start, so it is the first
    // thing sent to the child from here, ahead of packets queued for it.
    if (network.send_RawTopology(data_socket, before) == -1 ||
        child->start_CommunicationThreads() == -1) {
        tvl_printf(TVL_DBG_FAIL, "registering node[%u] failed\n", child_rank);
        // Cleared up through the failure path rather than delete_PeerNode() alone, because by now
        // the child is in the topology too.
        child->stop_CommunicationThreadsNow();
        network.drop_FailedNode(child_rank, true);
        return -1;
    }
    // An incarnation above 1 means the child had a parent before. If child 7 comes from parent 3
    // to node 1, a report of 7, 3, 1 is made and handled as if it had been received. Should that
    // fail, the child stays connected and 0 is still returned.
    if (incarnation > 1) {
        tvl_printf(TVL_DBG_DETAIL, "child[%s:%u]'s old parent: %u, new parent: %u\n",
                   child_host.get(), child_rank, old_parent, network.get_LocalRank());
        PacketPtr report = std::make_shared<Packet>(0, PROT_RECOVERY_REPORT, "%ud %ud %ud",
                                                    child_rank, old_parent, network.get_LocalRank());
        if (proc_RecoveryReport(report) == -1)
            tvl_printf(TVL_DBG_FAIL, "proc_RecoveryReport() failed()\n");
    }
    return 0;
}

}  // namespace TVL
