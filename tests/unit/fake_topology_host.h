/*
 * Implements the topology's host interface in memory: what the topology reports is stored, and
 * what it asks for is answered from maps the test fills. Peers, streams and failed ranks have to
 * be put in before the topology asks for them, otherwise it gets a null pointer or false. End
 * points and events go the other way, from the topology to the test. One mutex guards this shared
 * data, so the two sides may use it from different threads.
 */
#ifndef TESTS_FAKE_TOPOLOGY_HOST_H
#define TESTS_FAKE_TOPOLOGY_HOST_H

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filters/timeout_table.h"
#include "tavlo/event.h"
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
        // A rank reported again replaces its earlier host and port, so the map holds the latest
        // report for each rank.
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
    bool is_LocalNodeFrontEnd() const override { return front_end; }
    TVL::StreamPtr find_Stream(uint32_t id) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto it = streams.find(id);
        return it == streams.end() ? TVL::StreamPtr() : it->second;
    }
    bool add_Event(std::unique_ptr<TVL::Event> event) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(std::move(event));
        return true;
    }
    bool is_NodeFailed(TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        return failed.count(rank) != 0;
    }
    TVL::TimeoutTable* get_TimeoutTable() override { return &timeouts; }

    void set_FrontEnd(bool is_front_end) { front_end = is_front_end; }

    // The role the topology-update filters ask about; a front-end unless
    // set otherwise.
    bool is_LocalNodeBackEnd() const override { return back_end; }
    // Internal has no flag of its own: it is the case where both flags are false, so
    // set_FrontEnd(false) on a fresh host also gives an internal node.
    bool is_LocalNodeInternal() const override { return !front_end && !back_end; }
    void set_BackEnd()
    {
        front_end = false;
        back_end = true;
    }
    void set_Internal()
    {
        front_end = false;
        back_end = false;
    }

    // A real peer, whose rank the topology may read.
    void put_Peer(TVL::Rank rank, const TVL::PeerNodePtr& peer)
    {
        std::lock_guard<std::mutex> hold(mutex);
        peers[rank] = peer;
    }
    void put_Stream(uint32_t id, const TVL::StreamPtr& stream)
    {
        std::lock_guard<std::mutex> hold(mutex);
        streams[id] = stream;
    }
    void mark_Failed(TVL::Rank rank)
    {
        std::lock_guard<std::mutex> hold(mutex);
        failed.insert(rank);
    }
    // The events posted so far, handed over.
    std::vector<std::unique_ptr<TVL::Event>> take_Events()
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Moving the vector out leaves events empty, so the next call returns just what was posted
        // after this one.
        return std::move(events);
    }

    // A distinct non-null handle for the peer of that rank.
    TVL::PeerNodePtr connect_Peer(TVL::Rank rank)
    {
        std::lock_guard<std::mutex> hold(mutex);
        // The aliasing constructor pairs an empty owner with an address inside handle_bytes, so
        // the pointer is non-null yet deletes nothing. It may be compared but not dereferenced,
        // because no PeerNode lives there. Ranks 64 apart, such as 1 and 65, get the same address.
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
    // Guards the maps, events and failed. The role flags are read and written without it, so the
    // role has to be set before other threads use the host.
    std::mutex mutex;
    std::string local_host;
    TVL::Port local_port;
    TVL::Rank local_rank;
    std::map<TVL::Rank, std::pair<std::string, TVL::Port>> end_points;
    std::map<TVL::Rank, TVL::PeerNodePtr> peers;
    char handle_bytes[64] = {};
    bool front_end = true;
    bool back_end = false;
    std::map<uint32_t, TVL::StreamPtr> streams;
    std::vector<std::unique_ptr<TVL::Event>> events;
    std::set<TVL::Rank> failed;
    TVL::TimeoutTable timeouts;
};

#endif
