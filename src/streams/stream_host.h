#ifndef TAVLO_STREAM_HOST_H
#define TAVLO_STREAM_HOST_H

#include <set>
#include <vector>

#include "tavlo/filter.h"
#include "tavlo/types.h"

namespace TVL {

class NetworkTopology;

// What a stream needs from the process's network: its role, its topology,
// its peers and the sending of filter output. The network implements it;
// tests give a double.
class StreamHost {
public:
    virtual ~StreamHost() {}

    // The role queries are asked under the stream's locks: they take none.
    virtual bool is_LocalNodeFrontEnd() const = 0;
    virtual bool is_LocalNodeBackEnd() const = 0;
    virtual bool is_LocalNodeInternal() const = 0;
    // Front-end or internal node.
    virtual bool is_LocalNodeParent() const = 0;
    virtual Rank get_LocalRank() const = 0;
    virtual NetworkTopology* get_NetworkTopology() const = 0;

    // The child peer through which the rank is reached, or the null handle.
    // Asked under the stream's peer lock: it takes only the topology's and
    // the router's locks.
    virtual PeerNodePtr get_OutletNode(Rank rank) = 0;
    // A copy of the current child peers.
    virtual std::set<PeerNodePtr> get_ChildPeers() = 0;
    // The parent or the child peer of that rank, or the null handle.
    virtual PeerNodePtr get_PeerNode(Rank rank) = 0;
    // Waits until the parent is known.
    virtual PeerNodePtr wait_ParentPeer() = 0;

    // Queue each packet for the children that lead to its stream's end
    // points, or for the parent: 0, or -1.
    virtual int send_PacketsToChildren(std::vector<PacketPtr>& packets) = 0;
    virtual int send_PacketsToParent(std::vector<PacketPtr>& packets) = 0;
    // Front-end: the packet to the children that lead to its stream's end
    // points; 0, or -1.
    virtual int send_PacketToChildren(const PacketPtr& packet) = 0;
    // Front-end: a new stream over those back-ends, made in every process on
    // the way, or null; and its deletion everywhere.
    virtual StreamPtr create_Stream(const std::set<Rank>& end_points, FilterId upstream, FilterId sync,
                                    FilterId downstream) = 0;
    virtual void delete_Stream(uint32_t id) = 0;
    // A packet was queued for the application on some stream.
    virtual void signal_NonEmptyStream() = 0;
    // Hands a filter-parameter packet of that kind to the local parent side,
    // which sends it down the stream and installs it here: 0, or -1 (with
    // "local parent is NULL\n" when there is no parent side).
    virtual int proc_FilterParams(int kind, const PacketPtr& packet) = 0;
};

}  // namespace TVL

#endif
