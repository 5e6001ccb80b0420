#ifndef TAVLO_NETWORK_H
#define TAVLO_NETWORK_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavlo/communicator.h"
#include "tavlo/error.h"
#include "tavlo/event.h"
#include "tavlo/stream.h"
#include "tavlo/types.h"

namespace Zeplo {
class Monitor;
class Mutex;
}  // namespace Zeplo

namespace TVL {

class BackEndNode;
class ChildSide;
class EventDetection;
class EventRegistry;
class FrontEndNode;
class InternalNode;
class LocalNode;
class NetworkHost;
class NetworkTopology;
class ParentSide;
class ParsedGraph;
class PeerNode;
class SerialGraph;
class TimeoutTable;
class TopologyHost;

// The one network object of every process of a tree: the front-end, a
// back-end or an internal node. Everything the process knows of the tree
// (its topology, streams, peers and back-ends) and everything it tells its
// application (packets, events) goes through it. Start-up gives it its role
// once; its connection threads deliver packets from then on.
class Network : public Error, public EndPointSource {
public:
    // Joins the connection threads of every peer it made before anything is
    // freed, and closes their data sockets.
    ~Network() override;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // The front-end of a new tree: parses the topology (a file name, or the
    // text itself when topology_is_text), starts every process below and
    // waits until all have joined. The backend_argv list ends with a null
    // entry. Never null: a failed start-up is recorded as the network's
    // error (has_Error).
    static Network* CreateNetworkFE(const char* topology, const char* backend_exe,
                                    const char** backend_argv, const void* attribute = nullptr,
                                    bool rank_backends = true, bool topology_is_text = false);
    // A back-end, from the last five of its arguments (parent host, parent
    // port, parent rank, own host, own rank); null with fewer than six.
    static Network* CreateNetworkBE(int argc, char** argv);
    // An internal node, from entries 0 to 4 of argv (the five values above).
    static Network* CreateNetworkIN(int argc, char** argv);

    // Takes the local node out of the tree once; later calls wait until the
    // first has ended. On the front-end the whole tree comes down.
    void shutdown_LocalNode();
    bool has_ShutDown();
    // Returns once signal_ShutDown has run, also when it ran before.
    int wait_ShutDown();
    int signal_ShutDown();
    void set_TerminateBackEndsOnShutdown(bool terminate);

    // The process-wide debug output level, clamped to 0..5.
    static void set_DebugLevel(int level);

    std::string get_LocalHostName() const { return local_host; }
    Port get_LocalPort() const { return local_port; }
    Rank get_LocalRank() const { return local_rank; }

    bool is_LocalNodeFrontEnd() const { return role == FRONT_END; }
    bool is_LocalNodeBackEnd() const { return role == BACK_END; }
    bool is_LocalNodeInternal() const { return role == INTERNAL_NODE; }
    // Front-end or internal node.
    bool is_LocalNodeParent() const { return role == FRONT_END || role == INTERNAL_NODE; }
    // Back-end or internal node.
    bool is_LocalNodeChild() const { return role == BACK_END || role == INTERNAL_NODE; }
    // Packets are always delivered by the connection threads.
    bool is_Threaded() const { return true; }

    // The oldest packet of the first stream, from the receive position on,
    // that has one; the position moves past every stream looked at, so that
    // the streams take turns. 1 with the packet, its tag and the stream
    // whose queue gave it; 0 when none came (at once when not blocking, or
    // once what the parent sent a non-blocking back-end has been handled);
    // -1 on a front-end without streams and on an internal node.
    int recv(int32_t* tag, PacketPtr& packet, StreamPtr& stream, bool blocking = true);

    // Front-end only: a new stream over the communicator's back-ends, with
    // the filters given by id or by assignment strings, made in every
    // process on the way. Null when refused: no communicator, no back-ends
    // in a communicator other than the broadcast one, or no stream id left
    // (packets carry 16 bits of it).
    StreamPtr create_Stream(const Communicator* comm, FilterId upstream, FilterId sync,
                            FilterId downstream);
    StreamPtr create_Stream(const Communicator* comm, const char* upstream, const char* sync,
                            const char* downstream);
    StreamPtr find_Stream(uint32_t id);
    // Front-end start-up: a stream over the given ranks, which need not be
    // back-ends (the leaves of a tree without back-end program).
    StreamPtr create_Stream(const std::vector<Rank>& end_ranks, FilterId upstream, FilterId sync,
                            FilterId downstream);
    // The stream leaves the network; on the front-end every process below is
    // told to delete it. The object goes with its last handle.
    void delete_Stream(uint32_t id);

    // Loads the filter `name` from the shared object at path under the next
    // id for loaded filters and has every process below load it too: the
    // id, or -1. The id is used up either way.
    int load_FilterFunc(const char* path, const char* name);

    // Front-end only: tells every process of the tree to look for a new
    // parent when its parent fails, or not. False off the front-end or when
    // the request cannot be sent.
    bool set_FailureRecovery(bool enable);

    // Front-end only: performance data on every stream, in id order. Each
    // returns false at once for a metric or context outside the tables.
    // enable stops at the first stream that refuses and switches the
    // streams before it off again; disable and collect go on past a
    // failure and return false at the end. collect fills one entry per
    // stream id (see Stream::collect_PerformanceData).
    bool enable_PerformanceData(int32_t metric, int32_t context);
    bool disable_PerformanceData(int32_t metric, int32_t context);
    bool collect_PerformanceData(std::map<uint32_t, std::map<Rank, std::vector<perfdata_t>>>& results,
                                 int32_t metric, int32_t context, FilterId aggr_filter_id);
    void print_PerformanceData(int32_t metric, int32_t context);

    // Front-end: sends the topology changes reported from below since the
    // last call down the tree, as one packet on stream 1. False when there
    // were none.
    bool send_TopologyUpdates();

    // Events. The registry runs callbacks on the thread that posts the event
    // (a connection thread, inside the streams monitor for data events).
    bool add_EventCallback(EventClass event_class, EventType type, EventCallback callback,
                           void* user_data);
    bool drop_EventCallback(EventCallback callback, EventClass event_class, EventType type);
    bool drop_EventCallbacks(EventClass event_class, EventType type);
    // The oldest event, which the caller takes over; null when none.
    std::unique_ptr<Event> next_Event();
    // Queues an event and runs its callbacks on the calling thread.
    bool add_Event(std::unique_ptr<Event> event);
    size_t num_Events() const;
    // Drops the queued events.
    void clear_Events();
    // There is no notification descriptor on this platform: -1.
    int get_EventNotificationFd(int32_t) const { return -1; }
    void clear_EventNotificationFd(int32_t) {}
    void close_EventNotificationFd(int32_t) {}

    // Communicators over this network's back-ends; the caller owns them.
    std::unique_ptr<Communicator> make_Communicator();
    std::unique_ptr<Communicator> make_Communicator(const Communicator& other);
    // The ranks that have a record.
    std::unique_ptr<Communicator> make_Communicator(const std::set<Rank>& ranks);
    std::unique_ptr<Communicator> make_Communicator(const EndPointSet& end_points);
    // Every back-end of the tree, on the front-end once start-up filled it;
    // null before and elsewhere.
    Communicator* get_BroadcastCommunicator() const { return broadcast.get(); }

    // The current record of the back-end of that rank, or null.
    EndPointPtr get_EndPoint(Rank rank) override;

    // The message of the current error and the text, on standard error.
    void print_error(const char* text) const { print_Error(text); }

    // ---- Used by the library ----

    // Start-up, run by the creation entries.
    void start_FrontEnd(const char* topology, const char* backend_exe, const char** backend_argv,
                        const void* attribute, bool rank_backends, bool topology_is_text);
    void start_BackEnd(const char* parent_host, Port parent_port, Rank parent_rank,
                       const char* host, Rank rank);
    void start_InternalNode(const char* parent_host, Port parent_port, Rank parent_rank,
                            const char* host, Rank rank, int listening_socket,
                            Port listening_port);

    // Start-up builds the local node through these.
    virtual FrontEndNode* CreateFrontEndNode(Network* network, const std::string& host,
                                             Rank rank) = 0;
    virtual int launch_Tree(ParsedGraph* graph, const char* commnode_path,
                            const char* backend_path, const char** backend_argv,
                            unsigned int backend_argc, const void* attribute) = 0;
    virtual BackEndNode* CreateBackEndNode(Network* network, const std::string& host, Rank rank,
                                           const std::string& parent_host, Port parent_port,
                                           Rank parent_rank) = 0;
    virtual InternalNode* CreateInternalNode(Network* network, const std::string& host,
                                             Rank rank, const std::string& parent_host,
                                             Port parent_port, Rank parent_rank,
                                             int listening_sock, Port listening_port) = 0;

    // The role, given once by the local node. The sides are not owned and
    // must outlive the network's connection threads.
    void set_FrontEnd(ParentSide* parent_side);
    void set_BackEnd(ChildSide* child_side);
    void set_Internal(ParentSide* parent_side, ChildSide* child_side);
    // The network owns the node object from now on; it goes after every
    // connection thread has ended.
    void adopt_LocalNode(std::unique_ptr<LocalNode> node);
    // The network owns the event detector from now on.
    void adopt_EventDetector(std::unique_ptr<EventDetection> detector);
    // Ends the event-detection thread and waits for it: true, also when
    // there is none, or false when it could not be joined.
    bool stop_EventDetector();
    ParentSide* get_LocalParentNode() const { return parent_side; }
    ChildSide* get_LocalChildNode() const { return child_side; }
    // The parent side's listening socket; parents only.
    int get_ListeningSocket() const;

    void set_LocalHostName(const std::string& host) { local_host = host; }
    void set_LocalPort(Port port) { local_port = port; }
    void set_LocalRank(Rank rank) { local_rank = rank; }

    NetworkTopology* get_NetworkTopology() const { return topology.get(); }
    // The network owns the topology from now on.
    void set_NetworkTopology(std::unique_ptr<NetworkTopology> topology);
    // What a topology made for this network reports to.
    TopologyHost* get_TopologyHost() const;

    // Host, port and rank that recovery timing reports go to (front-end).
    const CommunicationNode* get_FISNode() const { return fis_node.get(); }
    void set_FISNode(std::unique_ptr<CommunicationNode> node);

    // Recovery's candidate and the start of shutdown exclude each other:
    // true while no shutdown has begun, the candidate's data connection then
    // being the one a shutdown cuts, so that recovery's waits on it end and
    // recovery gives up. The null handle, before the candidate's socket is
    // closed or once it is the parent, leaves nothing to cut.
    bool hold_RecoveryCandidate(const PeerNodePtr& candidate);

    void enable_FailReco() { failure_recovery = true; }
    void disable_FailReco() { failure_recovery = false; }
    bool recover_FromFailures() const { return failure_recovery; }

    // One wait step of recv: 1 when there may be a packet to take now, 0
    // when none will come without waiting, -1 on an internal node.
    int await_Packets(bool blocking);
    // Returns once some stream has a queued packet.
    void wait_NonEmptyStream();
    // A packet was queued for the application: wakes a receiver and posts
    // a data event.
    void signal_NonEmptyStream();

    // A stream as a new-stream request makes it; one of the same id goes.
    StreamPtr make_Stream(uint32_t id, const Rank* backends, uint32_t count, FilterId upstream,
                          FilterId sync, FilterId downstream);
    void remove_Stream(uint32_t id);
    bool have_Streams();

    // Queue for the parent's sending thread; 0, or -1. The parent is waited
    // for when there is none yet.
    int send_PacketToParent(const PacketPtr& packet);
    // Children only; always 0.
    int send_PacketsToParent(std::vector<PacketPtr>& packets);
    // Children only: waits until the parent's sending thread has written
    // what is queued; the parent is waited for when there is none (between
    // two recovery candidates).
    int flush_PacketsToParent();
    // Stream 0 goes to every child, other streams to the children that lead
    // to their end points; never back to the child the packet came from.
    // 0, or -1 when a child refused it or the stream is unknown.
    int send_PacketToChildren(const PacketPtr& packet, bool internal_only = false);
    // Parents only; always 0.
    int send_PacketsToChildren(std::vector<PacketPtr>& packets);
    int flush_PacketsToChildren();

    // A connection to the parent (stored as the parent, without waking its
    // waiters) or to a child.
    PeerNodePtr create_PeerNode(const std::string& host, Port port, Rank rank, bool is_parent,
                                bool is_internal);
    // The parent stays; a child leaves the children. False for none.
    bool delete_PeerNode(Rank rank);
    // The parent or the child peer of that rank, or the null handle.
    PeerNodePtr get_PeerNode(Rank rank);
    std::set<PeerNodePtr> get_ChildPeers();
    // Waits until there is a parent.
    PeerNodePtr wait_ParentPeer();
    // Wakes the waiters when it is not the null handle.
    void store_ParentPeer(const PeerNodePtr& parent);
    // Children only: the parent's data connection holds unread bytes.
    bool has_PacketsFromParent();
    // Children only: reads one batch from the parent's data connection.
    int recv_packets(std::vector<PacketPtr>& packets);
    // The child peer through which the rank is reached, or the null handle.
    PeerNodePtr get_OutletNode(Rank rank);
    // Closes the data and event sockets of the children, or of the parent,
    // once their connection threads have ended: a thread that waits on a
    // socket closed under it would wait for ever.
    void close_PeerSockets();

    // Back-end records. put_EndPoint replaces a record of the rank whose
    // host or port differ (false when both are the same); a replaced or
    // deleted record stays valid for whoever holds it. On the front-end the
    // broadcast communicator follows.
    EndPointPtr new_EndPoint(const std::string& host, Port port, Rank rank) const;
    bool put_EndPoint(const std::string& host, Port port, Rank rank);
    bool delete_EndPoint(Rank rank);
    // Makes the broadcast communicator when there is none and adds every
    // known back-end to it.
    void fill_BroadcastCommunicator();

    bool replace_Topology(const std::string& serial_text);
    // Merges the subtree under the rank; the streams' children follow.
    bool add_SubGraph(Rank rank, const std::string& subtree, bool update_routing);
    // The failed node leaves the peers, the topology and every stream; the
    // front-end posts TOPOLOGY_REMOVE_NODE (rank, its parent) when it was in
    // the topology.
    bool drop_FailedNode(Rank rank, bool update_routing);
    // The front-end posts TOPOLOGY_CHANGE_PARENT (rank, new parent) when the
    // parent changed.
    bool move_Node(Rank rank, Rank new_parent);
    // Every stream recomputes the children that lead to its back-ends.
    bool refresh_StreamChildren();
    std::string get_LocalSubTreeString();
    std::string get_TopologyString();
    // An unknown rank counts as failed.
    bool is_NodeFailed(Rank rank);
    // Each stream's upstream filter state to the (new) parent.
    int send_FilterStatesToParent();

    // The whole topology a parent writes on a child's new data connection,
    // before any batch: the text's length (4 bytes, host order), then the
    // text. 0, or -1 when a send failed.
    static int send_RawTopology(int sock, const std::string& text);
    // What the parent wrote, read within the start-up time-out; null when
    // the length is over a serialized topology's limit, the connection closed
    // or failed first, or the time ran out.
    static std::unique_ptr<SerialGraph> recv_RawTopology(int sock);

    // The streams' time-outs, which the event-detection thread counts down.
    TimeoutTable* get_TimeoutTable() const { return timeouts.get(); }

protected:
    // Without role until start-up makes the local node. Reads the output
    // level from TAVLO_OUTPUT_LEVEL when it is set.
    Network();

private:
    friend class NetworkHost;

    enum Role { NO_ROLE, FRONT_END, BACK_END, INTERNAL_NODE };
    // Of the monitors below.
    enum Condition { STREAMS_NONEMPTY, PARENT_KNOWN, PARENT_BATCH_HANDLED };
    enum TerminationCondition { NETWORK_SHUTDOWN_DONE = 2, SHUTDOWN_ENDED };

    // The steps of shutdown_LocalNode that differ by role.
    void take_DownSubTree();
    void leave_Parent();
    void cut_RecoveryCandidate();
    // Wakes the application's receivers: nothing more will come.
    void wake_Receivers();
    // On the front-end only: a topology event for a failure's change.
    void post_FailureEvent(EventType type, Rank rank, Rank parent_rank);

    // From the receiving threads: how far the parent's has got.
    void parent_ReceiveStage(const PeerNode& peer, int stage);
    void set_Parent(const PeerNodePtr& peer);
    PeerNodePtr current_Parent();
    void end_PeerThreads();
    int send_ToPeers(const std::set<PeerNodePtr>& peers, const PacketPtr& packet,
                     bool internal_only);
    bool stream_Outlets(uint16_t stream_id, std::set<PeerNodePtr>& outlets);
    bool take_NextPacket(PacketPtr& packet, StreamPtr& stream);
    bool any_StreamHasData();
    int await_ParentBatch();
    bool new_StreamId(const Communicator* comm, std::vector<int32_t>& ranks, uint32_t& id);
    bool next_StreamId(uint32_t& id);
    StreamPtr announce_Stream(const PacketPtr& request);
    std::map<uint32_t, StreamPtr> copy_Streams();

    // The lower layers' view of this network; destroyed last.
    const std::unique_ptr<NetworkHost> host;

    // Guards parent and how far its receiving thread has got; conditions
    // PARENT_KNOWN and PARENT_BATCH_HANDLED.
    const std::unique_ptr<Zeplo::Monitor> parent_monitor;
    // Guards streams and recv_position; condition STREAMS_NONEMPTY.
    const std::unique_ptr<Zeplo::Monitor> streams_monitor;
    const std::unique_ptr<Zeplo::Mutex> children_lock;
    // Guards the shutdown flags and recovery's candidate; conditions
    // NETWORK_SHUTDOWN_DONE and SHUTDOWN_ENDED.
    const std::unique_ptr<Zeplo::Monitor> termination_monitor;
    bool shut_down;
    bool shutdown_ended;
    bool shutdown_signalled;
    bool terminate_backends;
    PeerNodePtr recovery_candidate;
    // Guards end_points and the filling of the broadcast communicator.
    const std::unique_ptr<Zeplo::Mutex> end_point_lock;

    PeerNodePtr parent;
    // Batches that began to arrive from the parent and that its receiving
    // thread has handled since, and whether that thread has ended.
    uint64_t parent_arrived;
    uint64_t parent_handled;
    bool parent_ended;
    std::set<PeerNodePtr> children;
    // Every peer made, dropped ones too, whose threads the destructor joins:
    // a dropped peer's threads may still run, or have ended unjoined. Under
    // the children lock.
    std::vector<PeerNodePtr> made_peers;

    std::string local_host;
    Port local_port;
    Rank local_rank;
    Role role;
    ParentSide* parent_side;
    ChildSide* child_side;

    std::map<uint32_t, StreamPtr> streams;
    // The id of the stream recv looks at first; when that stream went, the
    // next one after it (or the first) is.
    uint32_t recv_position;
    // Front-end; changed on the application's thread only.
    uint32_t next_stream_id;

    std::unique_ptr<CommunicationNode> fis_node;
    std::map<Rank, EndPointPtr> end_points;
    std::unique_ptr<Communicator> broadcast;
    std::atomic<bool> failure_recovery;

    // Stopped before the connection threads: it calls into the sides, the
    // peers and the streams.
    std::unique_ptr<EventDetection> event_detector;
    // Freed after the connection threads have been joined.
    std::unique_ptr<LocalNode> local_node;
    const std::unique_ptr<EventRegistry> events;
    const std::unique_ptr<TimeoutTable> timeouts;
    // Freed first: it reports to the end points and peers above.
    std::unique_ptr<NetworkTopology> topology;
};

}  // namespace TVL

#endif
