#ifndef TAVLO_PROCESSTREE_EVENTDETECTOR_H
#define TAVLO_PROCESSTREE_EVENTDETECTOR_H

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "network/node_sides.h"
#include "processtree/watched_sockets.h"
#include "tavlo/types.h"
#include "transport/message.h"
#include "zeplo/monitor.h"
#include "zeplo/thread.h"

namespace TVL {

class Network;
class TimeoutTable;

// The event-detection thread of a process. It accepts what arrives on a
// parent's listening port (a child's data connection, a child's event
// connection, reports), watches the event connections to the parent and the
// children, turns a peer's failure into a failure report or drops the peer,
// and between events counts the streams' time-outs down.
//
// An event connection carries one tag-17 packet from the child and then
// nothing until a process stops its detection, which writes one byte: any
// readability of an event socket is the peer's failure.
class EventDetector : public EventDetection {
public:
    // Makes the network's detector and starts its thread; the node
    // constructors call it once the process's role is set, a child's once
    // its data connection to the parent is made. False when the thread
    // cannot be created (the network then has none).
    static bool start(Network& network);

    explicit EventDetector(Network& network);
    // Stops the thread when it runs.
    ~EventDetector() override;
    EventDetector(const EventDetector&) = delete;
    EventDetector& operator=(const EventDetector&) = delete;

    // Starts the thread: true, or false when it cannot be created.
    bool start();
    // Wakes the thread and joins it; a parent's thread first writes one
    // byte to each event socket it watches and closes them, so that its
    // peers see it go. True also when the thread had ended by itself.
    bool stop() override;

private:
    // A connection accepted on the listening port whose first batch has not
    // all arrived. The bytes are read as they come, never more than the
    // batch reader has asked for, so that nothing past the batch is taken.
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        std::vector<char> bytes;
        size_t wanted = 0;
    };
    enum Outcome { GO_ON, END_THREAD };

    static uint32_t thread_main(void* arg);
    void main();
    bool register_Thread();
    Outcome watch_Parent();
    void watch_ListeningSocket();
    int wait_Timeout() const;
    Outcome run_Pass();

    Outcome accept_Connections(bool* accept_failed);
    Outcome serve_Pending(int sock);
    Outcome handle_FirstBatch(int sock, std::vector<PacketPtr>& packets);
    bool proc_NewChildFDConnection(const PacketPtr& packet, int sock);
    bool proc_NewChildDataConnection(const PacketPtr& packet, int sock);
    void close_Pending(int sock);
    void close_ExpiredPending();

    Outcome check_Parent(const std::set<int>& active);
    Outcome proc_ParentFailure();
    void drop_FailedParent();

    // Re-attaches the process to a new parent chosen from its topology, the
    // failed one's orphans' state handed over and its children told. 0, or
    // -1 when a step after the re-attachment failed, or RecoveryGivenUp when
    // a shutdown began first; ends the process with status -1 when no
    // candidate takes it.
    static constexpr int RecoveryGivenUp = 1;
    int recover_FromParentFailure();
    struct RecoveryTimers;
    PeerNodePtr adopt_NewParent(Rank failed_rank, RecoveryTimers& timers);
    int connect_ToNewParent(const PeerNodePtr& candidate, Rank failed_rank);
    void vacate_ParentSlot(PeerNode& peer);
    std::vector<PacketPtr> abandon_Candidate(const PeerNodePtr& candidate);
    void keep_FailedCandidate(const PeerNodePtr& candidate);
    static void close_Candidate(PeerNode& candidate);
    static std::vector<Rank> other_Children(Network& network, Rank failed_rank);
    void tell_Children(Rank failed_rank, Rank new_parent, const std::vector<Rank>& siblings);
    // Tells the children that child went from the failed parent to new_parent.
    void tell_Move(Rank child, Rank failed_rank, Rank new_parent);
    int report_Recovery(Rank failed_rank, const RecoveryTimers& timers);
    void check_Children(const std::set<int>& active, const std::vector<int>& waited_on);
    int report_ChildFailure(Rank rank);

    void watch_EventSocket(int sock);
    void forget_EventSocket(int sock);
    void close_EventSockets();

    Network& network;
    Zeplo::Thread::Id thread;
    bool started;
    // Held by stop, so that two stops do not join one thread twice.
    Zeplo::Mutex stop_lock;
    // Written by stop to wake the thread.
    int wake_fd;
    std::atomic<bool> stopping;

    // The thread's own from here on.
    WatchedSockets watched;
    // The event sockets watched, the parent's and the children's, in the
    // order they came.
    std::vector<int> event_sockets;
    int listening_socket;
    // The parent's event socket, -1 while there is none.
    int parent_socket;
    PeerNodePtr parent;
    std::map<int, PeerNodePtr> child_peers;
    std::map<int, Pending> pending;
    // Reads the first batches.
    Message reader;
};

// Opens the child's event connection to its parent's listening port (at
// most RecoveryConnectAttempts tries, none again after a refusal) and sends
// the tag-17 packet: 0, or -1 (the parent peer then has no event socket).
int init_NewChildFDConnection(Network& network, PeerNode& parent);

}  // namespace TVL

#endif
