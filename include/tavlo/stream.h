#ifndef TAVLO_STREAM_H
#define TAVLO_STREAM_H

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavlo/filter.h"
#include "tavlo/packet.h"
#include "tavlo/types.h"
#include "wire/perfdata_tables.h"

namespace Zeplo {
class Monitor;
class Mutex;
}  // namespace Zeplo

namespace TVL {

class EventPipe;
class Filter;
class PerfDataStore;
class StreamHost;

// Which of a stream's three filters an operation addresses.
enum FilterKind {
    FILTER_DOWNSTREAM_TRANS = 0,
    FILTER_UPSTREAM_TRANS = 1,
    FILTER_UPSTREAM_SYNC = 2
};

// One logical channel of the tree, present in every process it touches:
// packets sent by the front-end travel down to its back-ends, packets sent
// by back-ends travel up through the synchronization and upstream filters of
// every parent, and packets for the application wait in its queue.
class Stream {
public:
    // Built by the network (new-stream requests, stream 1). In a parent, the
    // given back-end ranks become the end points and the children that lead
    // to them the peers; with backends null every current child is a peer.
    Stream(StreamHost& network, uint32_t id, const Rank* backends, uint32_t count,
           FilterId upstream, FilterId sync, FilterId downstream);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sending: down from the front-end, up from a back-end. 0, or -1.
    int send(int32_t tag, const char* fmt, ...);
    int send(const char* fmt, va_list args, int32_t tag);
    int send(int32_t tag, const void** data, const char* fmt);
    // A packet made for another stream goes as a copy made for this one.
    int send(const PacketPtr& packet);
    // From an internal node, upward.
    int send_internal(int32_t tag, const char* fmt, ...);
    int flush();

    // 1 with the oldest queued packet, 0 when none is queued and not
    // blocking, -1 when the stream is closed.
    int recv(int32_t* tag, PacketPtr& packet, bool blocking = true);
    // As a blocking recv that waits at most that long: 0 when nothing came.
    int recv_Within(int32_t* tag, PacketPtr& packet, int milliseconds);

    unsigned int size() const;
    uint32_t get_Id() const { return id; }
    std::set<Rank> get_EndPoints() const;
    // In a parent: every current peer has closed the stream.
    bool is_Closed() const;

    // The front-end sends the parameters down the stream; elsewhere nothing
    // happens. 0, or -1.
    int set_FilterParameters(FilterKind kind, const char* fmt, ...);
    int set_FilterParameters(const char* fmt, va_list args, FilterKind kind);

    // Performance data, front-end only: switch a metric on or off in a
    // context, or have it printed into each process's debug output, in
    // every process of the stream. False for a metric or context outside
    // the tables, off the front-end, or when the request cannot be sent.
    bool enable_PerformanceData(int32_t metric, int32_t context);
    bool disable_PerformanceData(int32_t metric, int32_t context);
    void print_PerformanceData(int32_t metric, int32_t context);
    // Collects every process's series, merged on the way up as the
    // aggregation filter id says (FILTER_ARRAY_CONCAT keeps one entry per
    // process; FILTER_SUM, FILTER_AVG, FILTER_MAX and FILTER_MIN combine,
    // under the rank entry minus the number of processes). Each entry of
    // the answer replaces the results' entry of its rank. The series are
    // emptied. False as above, or when the answer is refused: it must hold
    // as many counts as ranks, none negative, adding up to its values.
    bool collect_PerformanceData(std::map<Rank, std::vector<perfdata_t>>& results, int32_t metric,
                                 int32_t context, FilterId aggr_filter_id);

    // No descriptor exists on this platform: -1.
    int get_DataNotificationFd();
    void clear_DataNotificationFd();
    void close_DataNotificationFd();

    // ---- Used by the library ----

    // Runs a packet through the filters of its direction: the packets to
    // pass on go to output, those that turn back to reverse_output. 0, or -1.
    int push_Packet(const PacketPtr& packet, std::vector<PacketPtr>& output,
                    std::vector<PacketPtr>& reverse_output, bool upstream);

    PacketPtr get_IncomingPacket();
    void add_IncomingPacket(const PacketPtr& packet);
    int block_ForIncomingPacket();
    void signal_BlockedReceivers();
    bool has_Data();

    void add_EndPoint(Rank rank);
    void add_Peer(Rank rank);
    // remove_Peer and close_Peer wake blocked receivers, which return -1
    // once the stream is closed.
    bool remove_Peer(Rank rank);
    std::set<Rank> get_Peers() const;
    unsigned int num_Peers() const;
    bool recompute_ChildrenNodes();

    bool close_Peer(Rank rank);
    // Copies: connection threads change the sets meanwhile.
    std::set<Rank> get_ClosedPeers() const;
    bool is_PeerClosed(Rank rank) const;
    unsigned int num_ClosedPeers() const;
    bool is_Deleted() const;
    void set_Deleted();

    void set_FilterParams(FilterKind kind, const PacketPtr& params);
    PacketPtr get_FilterState();
    int send_FilterStateToParent();

    PerfDataStore& get_PerfData() { return *perf_data; }
    // What every process does with a request of the front-end. The print
    // and the answer sample the memory sizes first for the memory metrics.
    bool enable_PerfData(int32_t metric, int32_t context);
    bool disable_PerfData(int32_t metric, int32_t context);
    int print_PerfData(int32_t metric, int32_t context);
    // This process's answer on the collection stream of that id ("%ad %ad"
    // and the values' array: its rank, its series' length, the series), which
    // empties the series; the null handle for a metric outside the table.
    PacketPtr collect_PerfData(int32_t metric, int32_t context, uint16_t collection_stream_id);

    // The first id the assignment string gives the rank, else the first it
    // gives "*"; false when it gives neither or does not parse.
    static bool find_FilterAssignment(const std::string& assignment, Rank rank, FilterId& id);

private:
    // A packet built here: -1 when it could not be built.
    int send_New(const PacketPtr& packet, bool internal);
    // internal: an internal node's own send, which counts nothing.
    int send_aux(const PacketPtr& packet, bool internal);
    Filter& filter_Of(FilterKind kind);
    // The checks and the sending down of the front-end's performance-data
    // requests: false when refused.
    bool send_PerfDataRequest(const char* operation, int32_t tag, int32_t metric, int32_t context);
    bool take_PerfDataAnswer(const PacketPtr& answer, int32_t metric,
                             std::map<Rank, std::vector<perfdata_t>>& results);

    StreamHost& network;
    const uint32_t id;
    const FilterId sync_id;
    const std::unique_ptr<Filter> sync_filter;
    const FilterId upstream_id;
    const std::unique_ptr<Filter> upstream_filter;
    const FilterId downstream_id;
    const std::unique_ptr<Filter> downstream_filter;
    std::set<Rank> end_points;
    std::unique_ptr<EventPipe> notification;
    const std::unique_ptr<PerfDataStore> perf_data;
    bool deleted;
    // Guards the peers, the closed peers and the end points.
    const std::unique_ptr<Zeplo::Mutex> peer_lock;
    std::set<Rank> peers;
    std::set<Rank> closed_peers;
    // Guards the incoming queue; its condition 0 wakes receivers.
    const std::unique_ptr<Zeplo::Monitor> queue_monitor;
    std::deque<PacketPtr> incoming;
    const std::unique_ptr<Zeplo::Monitor> flag_monitor;
};

}  // namespace TVL

#endif
