#ifndef TESTS_STREAM_HOST_DOUBLE_H
#define TESTS_STREAM_HOST_DOUBLE_H

// A network for streams under test: a role, child peers and the children
// through which end points are reached, a parent, and records of what the
// streams handed to it. It sends to children as the network does: each
// packet to the peers of its stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "streams/stream_host.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "transport/message.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"

class StreamHostDouble : public TVL::StreamHost, public TVL::PeerHost {
public:
    enum Role { FrontEnd, Internal, BackEnd };

    explicit StreamHostDouble(Role r, TVL::Rank rank = 0) : role(r), local_rank(rank)
    {
        // Peer host names are taken as given; set before any peer thread runs.
        static const bool names_as_given = setenv("ZEPLO_RESOLVE_HOSTS", "0", 1) == 0;
        (void)names_as_given;
    }

    // A child peer that is not connected: what is sent to it stays queued.
    TVL::PeerNodePtr add_Child(TVL::Rank rank)
    {
        TVL::PeerNodePtr child = std::make_shared<TVL::PeerNode>(this, "child", TVL::UnknownPort, rank,
                                                                 false, false);
        add_Child(child);
        return child;
    }
    void add_Child(const TVL::PeerNodePtr& child)
    {
        std::lock_guard<std::mutex> hold(lock);
        children[child->get_Rank()] = child;
        outlets[child->get_Rank()] = child->get_Rank();
    }
    // The end point is reached through that child.
    void route(TVL::Rank end_point, TVL::Rank child)
    {
        std::lock_guard<std::mutex> hold(lock);
        outlets[end_point] = child;
    }
    void set_Parent(const TVL::PeerNodePtr& peer)
    {
        std::lock_guard<std::mutex> hold(lock);
        parent = peer;
    }
    // Streams whose packets this network sends to children and whose
    // filters take parameters.
    void add_Stream(TVL::Stream& stream)
    {
        std::lock_guard<std::mutex> hold(lock);
        streams[stream.get_Id()] = &stream;
    }
    void set_Topology(TVL::NetworkTopology* t) { topology = t; }

    bool is_LocalNodeFrontEnd() const override { return role == FrontEnd; }
    bool is_LocalNodeBackEnd() const override { return role == BackEnd; }
    bool is_LocalNodeInternal() const override { return role == Internal; }
    bool is_LocalNodeParent() const override { return role != BackEnd; }
    TVL::Rank get_LocalRank() const override { return local_rank; }
    TVL::NetworkTopology* get_NetworkTopology() const override { return topology; }

    TVL::PeerNodePtr get_OutletNode(TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(lock);
        auto outlet = outlets.find(rank);
        return outlet == outlets.end() ? TVL::PeerNodePtr() : child_Unlocked(outlet->second);
    }
    std::set<TVL::PeerNodePtr> get_ChildPeers() override
    {
        std::lock_guard<std::mutex> hold(lock);
        std::set<TVL::PeerNodePtr> peers;
        for (auto& child : children)
            peers.insert(child.second);
        return peers;
    }
    TVL::PeerNodePtr get_PeerNode(TVL::Rank rank) override
    {
        std::lock_guard<std::mutex> hold(lock);
        if (parent != nullptr && parent->get_Rank() == rank)
            return parent;
        return child_Unlocked(rank);
    }
    TVL::PeerNodePtr wait_ParentPeer() override
    {
        parent_waits++;
        std::lock_guard<std::mutex> hold(lock);
        return parent;
    }

    // The stream's peer lock comes before this double's lock.
    int send_PacketsToChildren(std::vector<TVL::PacketPtr>& packets) override
    {
        for (const TVL::PacketPtr& packet : packets) {
            TVL::Stream* stream = find_Stream(packet->get_StreamId());
            std::set<TVL::Rank> peers = stream != nullptr ? stream->get_Peers() : std::set<TVL::Rank>();
            std::lock_guard<std::mutex> hold(lock);
            sent_down.push_back(packet);
            for (TVL::Rank rank : peers) {
                TVL::PeerNodePtr child = child_Unlocked(rank);
                if (child != nullptr && child->send(packet) == 0)
                    delivered[rank].push_back(packet);
            }
        }
        return 0;
    }
    int send_PacketsToParent(std::vector<TVL::PacketPtr>& packets) override
    {
        std::lock_guard<std::mutex> hold(lock);
        sent_up.insert(sent_up.end(), packets.begin(), packets.end());
        return 0;
    }
    int send_PacketToChildren(const TVL::PacketPtr& packet) override
    {
        std::vector<TVL::PacketPtr> one(1, packet);
        send_PacketsToChildren(one);
        if (on_SendDown)
            on_SendDown(packet);
        return 0;
    }
    // Streams made here are entered as this double's streams and kept
    // until deleted.
    TVL::StreamPtr create_Stream(const std::set<TVL::Rank>& end_points, TVL::FilterId upstream,
                                 TVL::FilterId sync, TVL::FilterId downstream) override
    {
        std::vector<TVL::Rank> ranks(end_points.begin(), end_points.end());
        TVL::StreamPtr made = std::make_shared<TVL::Stream>(*this, next_stream_id++, ranks.data(),
                                                            static_cast<uint32_t>(ranks.size()), upstream,
                                                            sync, downstream);
        add_Stream(*made);
        std::lock_guard<std::mutex> hold(lock);
        created[made->get_Id()] = made;
        return made;
    }
    void delete_Stream(uint32_t id) override
    {
        std::lock_guard<std::mutex> hold(lock);
        streams.erase(id);
        created.erase(id);
        deleted.push_back(id);
    }
    TVL::StreamPtr get_Created(uint32_t id)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = created.find(id);
        return found == created.end() ? nullptr : found->second;
    }
    std::vector<uint32_t> get_Deleted()
    {
        std::lock_guard<std::mutex> hold(lock);
        return deleted;
    }
    // Runs after each single packet sent down, on the sending thread.
    std::function<void(const TVL::PacketPtr&)> on_SendDown;
    uint32_t next_stream_id = 100;

    void signal_NonEmptyStream() override { signals++; }
    // As the front-end node: the packet would go down the stream, and is
    // installed here.
    int proc_FilterParams(int kind, const TVL::PacketPtr& packet) override
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            params.emplace_back(kind, packet);
        }
        if (TVL::Stream* stream = find_Stream(packet->get_StreamId()))
            stream->set_FilterParams(static_cast<TVL::FilterKind>(kind), packet);
        return 0;
    }

    std::string get_LocalHostName() const override { return "double"; }
    int proc_PacketsFromParent(std::vector<TVL::PacketPtr>& packets) override
    {
        packets.clear();
        return 0;
    }
    int proc_PacketsFromChildren(std::vector<TVL::PacketPtr>& packets) override
    {
        packets.clear();
        return 0;
    }

    std::vector<TVL::PacketPtr> get_SentDown()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent_down;
    }
    std::vector<TVL::PacketPtr> get_SentUp()
    {
        std::lock_guard<std::mutex> hold(lock);
        return sent_up;
    }
    std::map<TVL::Rank, std::vector<TVL::PacketPtr>> get_Delivered()
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered;
    }
    std::vector<std::pair<int, TVL::PacketPtr>> get_Params()
    {
        std::lock_guard<std::mutex> hold(lock);
        return params;
    }

    std::atomic<int> signals{0};
    std::atomic<int> parent_waits{0};

private:
    TVL::Stream* find_Stream(uint32_t id)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto found = streams.find(id);
        return found == streams.end() ? nullptr : found->second;
    }
    TVL::PeerNodePtr child_Unlocked(TVL::Rank rank)
    {
        auto child = children.find(rank);
        return child == children.end() ? TVL::PeerNodePtr() : child->second;
    }

    const Role role;
    const TVL::Rank local_rank;
    TVL::NetworkTopology* topology = nullptr;
    std::mutex lock;
    std::map<TVL::Rank, TVL::PeerNodePtr> children;
    std::map<TVL::Rank, TVL::Rank> outlets;
    TVL::PeerNodePtr parent;
    std::map<uint32_t, TVL::Stream*> streams;
    std::map<uint32_t, TVL::StreamPtr> created;
    std::vector<uint32_t> deleted;
    std::vector<TVL::PacketPtr> sent_down;
    std::vector<TVL::PacketPtr> sent_up;
    std::map<TVL::Rank, std::vector<TVL::PacketPtr>> delivered;
    std::vector<std::pair<int, TVL::PacketPtr>> params;
};

// A peer whose threads serve one end of a socket pair; the test reads what
// it writes at the other end.
class WiredPeer {
public:
    WiredPeer(StreamHostDouble& host, TVL::Rank rank, bool is_parent)
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // A batch that never comes fails the read instead of hanging the test.
        struct timeval limit = {20, 0};
        EXPECT_EQ(0, setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)));
        peer = std::make_shared<TVL::PeerNode>(&host, "peer", TVL::UnknownPort, rank, is_parent, false);
        peer->set_DataSocket(fds[0]);
        EXPECT_EQ(0, peer->start_CommunicationThreads());
    }
    ~WiredPeer()
    {
        peer->stop_CommunicationThreadsNow();
        peer->join_CommunicationThreads();
        close(fds[0]);
        close(fds[1]);
    }
    WiredPeer(const WiredPeer&) = delete;
    WiredPeer& operator=(const WiredPeer&) = delete;

    // One batch as the other side reads it.
    std::vector<TVL::PacketPtr> read_Batch()
    {
        std::vector<TVL::PacketPtr> packets;
        EXPECT_EQ(0, far_end.recv(fds[1], packets, peer->get_Rank()));
        return packets;
    }

    TVL::PeerNodePtr peer;

private:
    int fds[2] = {-1, -1};
    TVL::Message far_end;
};

#endif
