#include "transport/peernode.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

#include "transport/peer_host.h"
#include "transport/sockets.h"
#include "packets/utils.h"

namespace TVL {

PeerNodePtr PeerNode::NullPeerNode;

static const int FlushComplete = 0;
static const int FlushesPassedOn = 1;

PeerNode::PeerNode(PeerHost* network_, const std::string& host, Port port_, Rank rank_,
                   bool is_parent, bool is_internal)
    : CommunicationNode(host, port_, rank_),
      network(network_),
      data_sock(-1),
      event_sock(-1),
      is_internal_node(is_internal),
      is_parent_node(is_parent),
      recv_thread_id(),
      send_thread_id(),
      recv_thread_started(false),
      send_thread_started(false),
      available(true),
      sending(false),
      stopping(false),
      candidate_pending(false),
      flushes_passed_on(false),
      receiving_self(),
      receiving_known(false)
{
    flush_monitor.RegisterCondition(FlushComplete);
}

PeerNode::~PeerNode() {}

int PeerNode::connect_Socket(int* sock, const char* what, int time_limit_seconds, int attempts)
{
    tvl_printf(TVL_DBG_FUNC, "Creating %s connection to (%s:%d) ...\n", what, hostname.c_str(),
               port);
    if (connectHost(sock, hostname, port, attempts, time_limit_seconds, attempts <= 0) == -1) {
        error(ERR_SYSTEM, rank, "connectHost() failed");
        tvl_printf(TVL_DBG_FAIL, "connectHost() failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "new %s socket %d\n", what, *sock);
    return 0;
}

int PeerNode::connect_DataSocket(int time_limit_seconds, int attempts)
{
    int sock = data_sock.load();
    int result = connect_Socket(&sock, "data", time_limit_seconds, attempts);
    data_sock.store(sock);
    return result;
}

int PeerNode::connect_EventSocket()
{
    int sock = event_sock.load();
    int result = connect_Socket(&sock, "event", 0, -1);
    event_sock.store(sock);
    return result;
}

int PeerNode::start_Thread(Zeplo::Thread::Function func, Zeplo::Thread::Id* id, const char* what)
{
    tvl_printf(TVL_DBG_FUNC, "Creating %s ...\n", what);
    PeerNodePtr* arg = new PeerNodePtr(shared_from_this());
    if (Zeplo::Thread::Create(func, arg, id) == -1) {
        int err = errno;
        delete arg;
        error(ERR_SYSTEM, rank, "Zeplo::Thread::Create() failed: %s\n", strerror(err));
        tvl_printf(TVL_DBG_FAIL, "%s creation failed...\n", what);
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "id: 0x%lx\n", static_cast<unsigned long>(*id));
    return 0;
}

int PeerNode::start_CommunicationThreads()
{
    // Established now: from here on a silent peer is a normal idle one.
    if (clear_RecvTimeout(data_sock) == -1)
        tvl_printf(TVL_DBG_FAIL, "failed to clear the receive time-out\n");
    // Flushable before the receiving thread runs: a packet it hands over may
    // be answered at once, from any thread.
    {
        Zeplo::MonitorLock hold(flush_monitor);
        sending = true;
        candidate_pending = false;
    }
    if (start_Thread(recv_thread_main, &recv_thread_id, "recv_thread") == -1) {
        end_Sending();
        return -1;
    }
    recv_thread_started = true;
    if (start_Thread(send_thread_main, &send_thread_id, "send_thread") == -1) {
        end_Sending();
        return -1;
    }
    send_thread_started = true;
    return 0;
}

// The sending thread shuts the socket down once it has ended; when it is not
// running, the stop does.
void PeerNode::stop_CommunicationThreads()
{
    bool idle;
    {
        Zeplo::MonitorLock hold(flush_monitor);
        stopping = true;
        idle = !sending;
    }
    msg_out.close();
    if (idle)
        shutdown(data_sock, SHUT_RDWR);
}

void PeerNode::stop_CommunicationThreadsNow()
{
    msg_out.close();
    shutdown(data_sock, SHUT_RDWR);
}

// Flush waiters learn that nothing more will be written, and a stop that
// waited for the sending thread shuts the connection down.
void PeerNode::end_Sending()
{
    bool stopped;
    {
        Zeplo::MonitorLock hold(flush_monitor);
        sending = false;
        stopped = stopping;
        flush_monitor.BroadcastCondition(FlushComplete);
    }
    if (stopped)
        shutdown(data_sock, SHUT_RDWR);
}

void PeerNode::join_CommunicationThreads()
{
    if (recv_thread_started)
        Zeplo::Thread::Join(recv_thread_id, nullptr);
    if (send_thread_started)
        Zeplo::Thread::Join(send_thread_id, nullptr);
    recv_thread_started = send_thread_started = false;
}

bool PeerNode::on_ReceivingThread()
{
    Zeplo::MonitorLock hold(flush_monitor);
    return receiving_known && Zeplo::Thread::Equal(receiving_self, Zeplo::Thread::GetId());
}

// The thread's own handle on its peer, which start_Thread made: the network
// may drop the peer meanwhile.
PeerNodePtr PeerNode::thread_Peer(void* arg)
{
    PeerNodePtr* handle = static_cast<PeerNodePtr*>(arg);
    PeerNodePtr peer = std::move(*handle);
    delete handle;
    return peer;
}

// Names the calling thread after both ends of the connection; false when its
// identity could not be stored.
bool PeerNode::register_Thread(const char* to_parent, const char* to_child) const
{
    std::string name = std::string(is_parent_node ? to_parent : to_child) +
                       network->get_LocalHostName() + ":" +
                       std::to_string(network->get_LocalRank()) + "<-" + hostname + ":" +
                       std::to_string(rank) + ")";
    if (register_ThreadInfo(name, rank, UNKNOWN_NODE) == 0)
        return true;
    tvl_printf(TVL_DBG_FAIL, "Zeplo::TLSKey::Set(): %s\n", strerror(errno));
    return false;
}

uint32_t PeerNode::recv_thread_main(void* arg)
{
    PeerNodePtr peer = thread_Peer(arg);
    {
        Zeplo::MonitorLock hold(peer->flush_monitor);
        peer->receiving_self = Zeplo::Thread::GetId();
        peer->receiving_known = true;
    }
    if (peer->register_Thread("FROMPARENT(", "FROMCHILD("))
        peer->run_Receiving();
    peer->network->receive_Stage(*peer, PeerHost::RECEIVING_ENDED);
    return 0;
}

uint32_t PeerNode::send_thread_main(void* arg)
{
    PeerNodePtr peer = thread_Peer(arg);
    if (peer->register_Thread("TOPARENT(", "TOCHILD("))
        peer->run_Sending();
    peer->end_Sending();
    return 0;
}

// One batch, the host told of its arrival once its count has been read.
int PeerNode::receive_Batch(std::vector<PacketPtr>& packets)
{
    return msg_in.recv(data_sock, packets, rank,
                       [this] { network->receive_Stage(*this, PeerHost::BATCH_ARRIVING); });
}

// False when a packet of the batch ended the receiving.
bool PeerNode::hand_Over(std::vector<PacketPtr>& packets)
{
    int result;
    if (is_parent_node) {
        result = network->proc_PacketsFromParent(packets);
        if (result == -1)
            tvl_printf(TVL_DBG_FAIL, "proc_PacketsFromParent() failed\n");
    } else {
        result = network->proc_PacketsFromChildren(packets);
        if (result == -1)
            tvl_printf(TVL_DBG_FAIL, "proc_PacketsFromChildren() failed\n");
    }
    packets.clear();
    return result != PeerHost::EndReceiving;
}

// Ends when the connection closes or fails, or after a batch whose handling
// ended the receiving. A peer that sent what no sender
// of this system writes (a header past the limits, an undecodable packet) is
// marked failed; a closed connection is left to failure detection. A batch of
// no packets, which no sender writes either, holds nothing to refuse: it is
// skipped.
void PeerNode::run_Receiving()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    std::vector<PacketPtr> packets;
    for (;;) {
        tvl_printf(TVL_DBG_FUNC, "Calling blocking recv() for data\n");
        if (receive_Batch(packets) == -1)
            break;
        bool go_on = packets.empty() || hand_Over(packets);
        network->receive_Stage(*this, PeerHost::BATCH_HANDLED);
        if (!go_on) {
            tvl_printf(TVL_DBG_DETAIL, "I'm going away now!\n");
            return;
        }
    }
    if (msg_in.get_Error() == ERR_PACKING)
        mark_Failed();
    tvl_printf(TVL_DBG_FUNC, "PeerNode.recv() failed! Thread Exiting\n");
}

// Ends after a failed send (marking the peer failed), after a batch that ends
// the connection, or when stopped and nothing is left to write.
void PeerNode::run_Sending()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    for (;;) {
        tvl_printf(TVL_DBG_FUNC, "Blocking for packets to send ...\n");
        if (msg_out.waitfor_Packets() == -1)
            return;
        tvl_printf(TVL_DBG_FUNC, "Sending packets ...\n");
        int result = msg_out.send(data_sock);
        if (result == -1)
            break;
        signal_FlushComplete();
        if (result == MSG_SENT_LAST)
            return;
    }
    tvl_printf(TVL_DBG_FAIL, "msg.send() failed! Thread Exiting\n");
    mark_Failed();
}

int PeerNode::send(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "node[%u].msg(%p).add_packet()\n", rank,
               static_cast<void*>(&msg_out));
    if (!msg_out.add_packet(packet))
        return network->wait_ParentPeer()->send(packet);
    tvl_printf(TVL_DBG_FUNC, "Leaving PeerNode.send()\n");
    return 0;
}

void PeerNode::become_Candidate(const std::vector<PacketPtr>& earlier)
{
    msg_out.queue_First(earlier);
    Zeplo::MonitorLock hold(flush_monitor);
    candidate_pending = true;
}

void PeerNode::pass_FlushesOn()
{
    Zeplo::MonitorLock hold(flush_monitor);
    flushes_passed_on = true;
    flush_monitor.BroadcastCondition(FlushComplete);
}

std::vector<PacketPtr> PeerNode::give_Up()
{
    return msg_out.hand_Over();
}

// Flush waiters learn of a batch written from this thread as they do of the
// sending thread's.
static int sent_Now(PeerNode* peer, int result)
{
    if (result == -1)
        tvl_printf(TVL_DBG_FAIL, "msg.send() failed\n");
    else
        peer->signal_FlushComplete();
    return result;
}

int PeerNode::sendDirectly(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    tvl_printf(TVL_DBG_FUNC, "node[%u].msg(%p).add_packet()\n", rank,
               static_cast<void*>(&msg_out));
    msg_out.add_packet(packet);
    int result = sent_Now(this, msg_out.send(data_sock));
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return result;
}

int PeerNode::flush(bool ignore_threads)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    int result;
    if (ignore_threads) {
        tvl_printf(TVL_DBG_FUNC, "Calling msg.send()\n");
        result = sent_Now(this, msg_out.send(data_sock));
    } else {
        result = flush_Written();
        if (result == FlushesPassedOn)
            return network->wait_ParentPeer()->flush(false);
        if (result == -1)
            tvl_printf(TVL_DBG_FAIL, "Flush() failed\n");
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return result;
}

bool PeerNode::has_data()
{
    if (msg_in.has_ReadAhead()) {
        tvl_printf(TVL_DBG_DETAIL, "select(): data to be read.\n");
        return true;
    }
    struct pollfd pfd = {data_sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&pfd, 1, 0);
    } while (ready == -1 && errno == EINTR);
    if (ready == -1) {
        tvl_printf(TVL_DBG_FAIL, "select() failed\n");
        return false;
    }
    if (ready == 0) {
        tvl_printf(TVL_DBG_FUNC, "Leaving PeerNode.has_data(). No data available\n");
        return false;
    }
    tvl_printf(TVL_DBG_DETAIL, "select(): data to be read.\n");
    return true;
}

int PeerNode::recv(std::vector<PacketPtr>& packets)
{
    return msg_in.recv(data_sock, packets, rank);
}

// A flush writes a small batch itself while the connection is idle and its
// socket has room, rather than wake the sending thread and wait to be woken:
// two thread switches less on every round trip. The sending thread keeps
// the batches already under way, those that end the connection, large ones
// and those for a peer that does not read (whose waiters a failure mark
// releases); after a failed write it finds the packets queued again, fails
// on them and marks the peer failed, which ends the wait.
int PeerNode::flush_Written()
{
    bool writable;
    {
        Zeplo::MonitorLock hold(flush_monitor);
        writable = available && sending && !stopping;
    }
    if (writable && msg_out.send_IfIdle(data_sock) == 0) {
        signal_FlushComplete();
        return 0;
    }
    return waitfor_FlushCompletion();
}

// Packets still queued when no sending thread runs are never written.
int PeerNode::waitfor_FlushCompletion()
{
    Zeplo::MonitorLock hold(flush_monitor);
    for (;;) {
        if (flushes_passed_on)
            return FlushesPassedOn;
        if (!available)
            return -1;
        if (msg_out.size_Packets() == 0)
            return 0;
        if (!sending && !candidate_pending)
            return -1;
        flush_monitor.WaitOnCondition(FlushComplete);
    }
}

void PeerNode::signal_FlushComplete()
{
    Zeplo::MonitorLock hold(flush_monitor);
    flush_monitor.BroadcastCondition(FlushComplete);
}

void PeerNode::mark_Failed()
{
    Zeplo::MonitorLock hold(flush_monitor);
    available = false;
    flush_monitor.BroadcastCondition(FlushComplete);
}

}  // namespace TVL
