#ifndef TAVLO_PEERNODE_H
#define TAVLO_PEERNODE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transport/communicationnode.h"
#include "tavlo/error.h"
#include "transport/message.h"
#include "tavlo/types.h"
#include "zeplo/monitor.h"
#include "zeplo/thread.h"

namespace TVL {

class PeerHost;

// One connection to the parent or to a child: its sockets, the packets
// queued for it, and the receiving and sending threads that serve it. Held
// by PeerNodePtr: each thread holds a handle of its own while it runs.
class PeerNode : public CommunicationNode,
                 public Error,
                 public std::enable_shared_from_this<PeerNode> {
public:
    static PeerNodePtr NullPeerNode;

    // Built unconnected; sockets are set (or connected), then the threads
    // started.
    PeerNode(PeerHost* network, const std::string& host, Port port, Rank rank, bool is_parent,
             bool is_internal);
    // The sockets belong to the network and the event detector, which close
    // them.
    virtual ~PeerNode();

    // Connect to the peer's host and port, retrying while it refuses (for at
    // most time_limit_seconds when that is above 0, and at most attempts
    // times when that is above 0, in which case a refusal ends the attempts):
    // 0 or -1 (ERR_SYSTEM recorded).
    int connect_DataSocket(int time_limit_seconds = 0, int attempts = -1);
    int connect_EventSocket();
    int get_DataSocket() const { return data_sock; }
    // The event detector sets it on its own thread; others may look.
    int get_EventSocket() const { return event_sock.load(); }
    void set_DataSocket(int sock) { data_sock = sock; }
    void set_EventSocket(int sock) { event_sock.store(sock); }

    // Starts the receiving and the sending thread, each with a handle on
    // this peer (which a PeerNodePtr must hold): 0 or -1.
    int start_CommunicationThreads();
    // Makes both threads end: the sending thread once it has written what is
    // queued, then the receiving thread, by shutting the data socket down. A
    // peer that does not read keeps the sending thread (and a join) waiting.
    void stop_CommunicationThreads();
    // The same at once: what is queued is not written.
    void stop_CommunicationThreadsNow();
    // Waits until both threads have ended; never from one of them.
    void join_CommunicationThreads();
    // The calling thread is this peer's receiving thread.
    bool on_ReceivingThread();

    // Queues the packet for the sending thread: 0. A parent given up passes
    // it on to the peer in the parent slot instead.
    int send(const PacketPtr& packet);
    // A new-parent candidate, in the parent slot before its threads start:
    // takes what was queued on the candidates given up before it, ahead of
    // what is queued here, and makes flushes wait for its threads meanwhile.
    void become_Candidate(const std::vector<PacketPtr>& earlier);
    // A parent given up, out of the parent slot (one that failed, or a
    // candidate): a flush waiting here, or asked for later, flushes the slot's
    // next peer. Before its threads are stopped.
    void pass_FlushesOn();
    // A candidate given up, its threads ended: takes what is queued, for the
    // next candidate, and passes on what is sent here from now on.
    std::vector<PacketPtr> give_Up();
    // Queues the packet and writes everything queued from the calling
    // thread; the result of Message::send. For a first packet, before the
    // threads run.
    int sendDirectly(const PacketPtr& packet);
    // ignore_threads: write what is queued now, from the calling thread (the
    // result of Message::send). Else until what is queued is written, by
    // the calling thread when Message::send_IfIdle can, else by the sending
    // thread: 0, or -1 when the peer was marked failed or no sending thread
    // runs to write it (it has ended, or has not started and the peer is no
    // candidate).
    int flush(bool ignore_threads);
    // The data socket holds unread data.
    bool has_data();
    // Reads one batch: Message::recv with this peer's rank as inlet rank.
    int recv(std::vector<PacketPtr>& packets);

    int flush_Written();
    // 0, -1, or FlushesPassedOn on a candidate given up.
    int waitfor_FlushCompletion();
    void signal_FlushComplete();
    // Releases every flush waiter with -1.
    void mark_Failed();

    bool is_Internal() const { return is_internal_node; }
    bool is_BackEnd() const { return !is_internal_node; }
    bool is_Parent() const { return is_parent_node; }
    bool is_Child() const { return !is_parent_node; }

private:
    static uint32_t recv_thread_main(void* arg);
    static uint32_t send_thread_main(void* arg);
    static PeerNodePtr thread_Peer(void* arg);
    bool register_Thread(const char* to_parent, const char* to_child) const;
    void run_Receiving();
    int receive_Batch(std::vector<PacketPtr>& packets);
    bool hand_Over(std::vector<PacketPtr>& packets);
    void run_Sending();
    void end_Sending();
    int start_Thread(Zeplo::Thread::Function func, Zeplo::Thread::Id* id, const char* what);
    int connect_Socket(int* sock, const char* what, int time_limit_seconds, int attempts);

    PeerHost* network;
    // Connected by recovery's thread while the peer is in the parent slot.
    std::atomic<int> data_sock;
    std::atomic<int> event_sock;
    bool is_internal_node;
    bool is_parent_node;
    Zeplo::Thread::Id recv_thread_id;
    Zeplo::Thread::Id send_thread_id;
    bool recv_thread_started;
    bool send_thread_started;
    Message msg_out;
    Message msg_in;
    // Under flush_monitor: the connection works, the sending thread runs,
    // a stop waits for it to end, a candidate's threads are still to start,
    // a candidate was given up.
    bool available;
    bool sending;
    bool stopping;
    bool candidate_pending;
    bool flushes_passed_on;
    // The receiving thread as it knows itself, once it runs.
    Zeplo::Thread::Id receiving_self;
    bool receiving_known;
    Zeplo::Monitor flush_monitor;
};

}  // namespace TVL

#endif
