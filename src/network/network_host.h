/*
 * Adapts the public network object to the three internal interfaces through which connection
 * threads, the topology and the streams call back into it. Calls pass straight through to the
 * network, apart from a few in the source file that first pick a side or build a communicator. The
 * adapter keeps no state beyond its reference, so locking and blocking are those of the network
 * method behind each call.
 */
#ifndef TAVLO_NETWORK_HOST_H
#define TAVLO_NETWORK_HOST_H

#include <set>
#include <string>
#include <vector>

#include "streams/stream_host.h"
#include "tavlo/network.h"
#include "topology/topology_host.h"
#include "transport/peer_host.h"

namespace TVL {

// The network as its peers, its topology and its streams see it. The public
// network object cannot name these library-internal interfaces as its bases,
// so it owns this view of itself, which passes every call on.
class NetworkHost final : public PeerHost, public TopologyHost, public StreamHost {
public:
    // In the initializer the outer name is the member and the inner one the parameter, so the
    // shared name is not a self-assignment.
    explicit NetworkHost(Network& network) : network(network) {}

    std::string get_LocalHostName() const override { return network.get_LocalHostName(); }
    Port get_LocalPort() const override { return network.get_LocalPort(); }
    Rank get_LocalRank() const override { return network.get_LocalRank(); }

    // From the connection threads.
    int proc_PacketsFromParent(std::vector<PacketPtr>& packets) override;
    // The connection's batch is passed by reference, and it is emptied when this process has no
    // parent side.
    int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) override;
    void receive_Stage(const PeerNode& peer, ReceiveStage stage) override
    {
        // The stage goes on as a plain int, which parent_ReceiveStage compares with the PeerHost
        // values again.
        network.parent_ReceiveStage(peer, stage);
    }

    // From the topology.
    bool put_EndPoint(const std::string& host, Port port, Rank rank) override
    {
        return network.put_EndPoint(host, port, rank);
    }
    bool delete_EndPoint(Rank rank) override { return network.delete_EndPoint(rank); }
    PeerNodePtr get_PeerNode(Rank rank) override { return network.get_PeerNode(rank); }
    StreamPtr find_Stream(uint32_t id) override { return network.find_Stream(id); }
    bool add_Event(std::unique_ptr<Event> event) override
    {
        // The event is handed over: the caller's pointer is empty after this call.
        return network.add_Event(std::move(event));
    }
    bool is_NodeFailed(Rank rank) override { return network.is_NodeFailed(rank); }
    TimeoutTable* get_TimeoutTable() override { return network.get_TimeoutTable(); }

    // From the streams.
    bool is_LocalNodeFrontEnd() const override { return network.is_LocalNodeFrontEnd(); }
    bool is_LocalNodeBackEnd() const override { return network.is_LocalNodeBackEnd(); }
    bool is_LocalNodeInternal() const override { return network.is_LocalNodeInternal(); }
    bool is_LocalNodeParent() const override { return network.is_LocalNodeParent(); }
    NetworkTopology* get_NetworkTopology() const override { return network.get_NetworkTopology(); }
    PeerNodePtr get_OutletNode(Rank rank) override { return network.get_OutletNode(rank); }
    // Returns a copy of the set, so a caller can walk it without holding the network's lock.
    std::set<PeerNodePtr> get_ChildPeers() override { return network.get_ChildPeers(); }
    // Blocks until a parent is known, so it must not be called while holding a lock that the
    // thread storing the parent needs.
    PeerNodePtr wait_ParentPeer() override { return network.wait_ParentPeer(); }
    int send_PacketsToChildren(std::vector<PacketPtr>& packets) override
    {
        return network.send_PacketsToChildren(packets);
    }
    int send_PacketsToParent(std::vector<PacketPtr>& packets) override
    {
        return network.send_PacketsToParent(packets);
    }
    void signal_NonEmptyStream() override { network.signal_NonEmptyStream(); }
    int send_PacketToChildren(const PacketPtr& packet) override
    {
        return network.send_PacketToChildren(packet);
    }
    StreamPtr create_Stream(const std::set<Rank>& end_points, FilterId upstream, FilterId sync,
                            FilterId downstream) override;
    void delete_Stream(uint32_t id) override { network.delete_Stream(id); }
    int proc_FilterParams(int kind, const PacketPtr& packet) override;

private:
    // Not owned. The network owns this object and so outlives it, which keeps the reference valid.
    Network& network;
};

}  // namespace TVL

#endif
