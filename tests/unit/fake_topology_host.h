#ifndef TESTS_FAKE_TOPOLOGY_HOST_H
#define TESTS_FAKE_TOPOLOGY_HOST_H

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "topology/topology_host.h"

// Records the end points a topology reports and answers peer look-ups from a
// table the test fills. Peers are opaque handles that own nothing.
class FakeTopologyHost : public TVL::TopologyHost {
public:
    FakeTopologyHost(const std::string& host, TVL::Port port, TVL::Rank rank)
        : local_host(host), local_port(port), local_rank(rank)
    {
    }

    bool put_EndPoint(const std::string& host, TVL::Port port, TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        end_points[rank] = std::make_pair(host, port);
        return true;
    }
    bool delete_EndPoint(TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        end_points.erase(rank);
        return true;
    }
    TVL::PeerNodePtr get_PeerNode(TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = peers.find(rank);
        return it == peers.end() ? TVL::PeerNodePtr() : it->second;
    }
    std::string get_LocalHostName() const override { return local_host; }
    TVL::Port get_LocalPort() const override { return local_port; }
    TVL::Rank get_LocalRank() const override { return local_rank; }

    // A distinct non-null handle for the peer of that rank.
    TVL::PeerNodePtr connect_Peer(TVL::Rank rank)
    {
        std::lock_guard<std::mutex> hold(mutex);
        TVL::PeerNodePtr handle(TVL::PeerNodePtr(),
                                reinterpret_cast<TVL::PeerNode*>(&handle_bytes[rank % 64]));
        peers[rank] = handle;
        return handle;
    }

    std::map<TVL::Rank, std::pair<std::string, TVL::Port>> get_EndPoints()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return end_points;
    }

private:
    std::mutex mutex;
    std::string local_host;
    TVL::Port local_port;
    TVL::Rank local_rank;
    std::map<TVL::Rank, std::pair<std::string, TVL::Port>> end_points;
    std::map<TVL::Rank, TVL::PeerNodePtr> peers;
    char handle_bytes[64] = {};
};

#endif
