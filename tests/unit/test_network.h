#ifndef TESTS_TEST_NETWORK_H
#define TESTS_TEST_NETWORK_H

// A network that takes any role without start-up, with doubles of its node
// sides, and real peers whose other ends the test plays.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "network/node_sides.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "topology/networktopology.h"
#include "transport/message.h"
#include "transport/peernode.h"

namespace testnet {

// Host names are taken as written: no test waits for a name service.
inline void use_HostNamesAsGiven()
{
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
}

// Keeps every packet it is handed.
class Recorder {
public:
    void record(const std::vector<TVL::PacketPtr>& packets)
    {
        std::lock_guard<std::mutex> hold(lock);
        received.insert(received.end(), packets.begin(), packets.end());
        arrived.notify_all();
    }
    // The first count packets, once they are there; fewer after 20 s.
    std::vector<TVL::PacketPtr> wait_Received(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait_for(hold, std::chrono::seconds(20), [&] { return received.size() >= count; });
        return received;
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<TVL::PacketPtr> received;
};

class ParentDouble : public TVL::ParentSide {
public:
    int proc_PacketsFromChildren(std::vector<TVL::PacketPtr>& packets) override
    {
        from_children.record(packets);
        packets.clear();
        return 0;
    }
    TVL::StreamPtr proc_newStream(const TVL::PacketPtr&) override { return nullptr; }
    int proc_deleteStream(const TVL::PacketPtr&) override { return -1; }
    int proc_FilterParams(int, const TVL::PacketPtr&) override { return -1; }
    int get_ListeningSocket() const override { return listening_socket; }

    Recorder from_children;
    int listening_socket = 42;
};

class ChildDouble : public TVL::ChildSide {
public:
    int proc_PacketsFromParent(std::vector<TVL::PacketPtr>& packets) override
    {
        from_parent.record(packets);
        packets.clear();
        return 0;
    }

    Recorder from_parent;
};

// The doubles are TestNetwork's first base, so that they outlive the
// network's destructor, which joins the connection threads that call them.
struct RoleDoubles {
    ParentDouble parent_double;
    ChildDouble child_double;
};

enum TestRole { FrontEnd, BackEnd, Internal, NoRole };

class TestNetwork : public RoleDoubles, public TVL::Network {
public:
    explicit TestNetwork(TestRole role, TVL::Rank rank = 0, const std::string& host = "alpha")
    {
        use_HostNamesAsGiven();
        set_LocalHostName(host);
        set_LocalRank(rank);
        switch (role) {
        case FrontEnd:
            set_FrontEnd(&parent_double);
            break;
        case BackEnd:
            set_BackEnd(&child_double);
            break;
        case Internal:
            set_Internal(&parent_double, &child_double);
            break;
        case NoRole:
            break;
        }
    }

    // The tree as a serialized text; the routing table is built from the
    // peers made so far.
    void set_Topology(const std::string& serial_text)
    {
        set_NetworkTopology(std::make_unique<TVL::NetworkTopology>(
            get_TopologyHost(), get_LocalHostName(), get_LocalPort(), get_LocalRank(),
            is_LocalNodeBackEnd()));
        ASSERT_TRUE(get_NetworkTopology()->reset(serial_text, true)) << serial_text;
    }

    TVL::FrontEndNode* CreateFrontEndNode(TVL::Network*, const std::string&, TVL::Rank) override
    {
        return nullptr;
    }
    int launch_Tree(TVL::ParsedGraph*, const char*, const char*, const char**, unsigned int,
                    const void*) override
    {
        return -1;
    }
    TVL::BackEndNode* CreateBackEndNode(TVL::Network*, const std::string&, TVL::Rank,
                                        const std::string&, TVL::Port, TVL::Rank) override
    {
        return nullptr;
    }
    TVL::InternalNode* CreateInternalNode(TVL::Network*, const std::string&, TVL::Rank,
                                          const std::string&, TVL::Port, TVL::Rank, int,
                                          TVL::Port) override
    {
        return nullptr;
    }
};

// A real peer of the network on one end of a socket pair, its threads
// running; the test is the process at the other end. The network closes its
// end.
class PeerLink {
public:
    PeerLink(TVL::Network& network, TVL::Rank rank, bool is_parent, bool is_internal,
             const std::string& host = "beta")
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        far_end = fds[1];
        peer = network.create_PeerNode(host, 5000 + static_cast<TVL::Port>(rank % 1000), rank,
                                       is_parent, is_internal);
        peer->set_DataSocket(fds[0]);
        EXPECT_EQ(0, peer->start_CommunicationThreads());
    }
    ~PeerLink() { close_FarEnd(); }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // The next batch the network wrote; empty when none came within 20 s.
    std::vector<TVL::PacketPtr> read_Batch()
    {
        std::vector<TVL::PacketPtr> packets;
        struct pollfd pfd = {far_end, POLLIN, 0};
        if (poll(&pfd, 1, 20000) == 1) {
            EXPECT_EQ(0, in.recv(far_end, packets, peer->get_Rank()));
        }
        return packets;
    }
    // The next count packets the network wrote, in as many batches as they
    // came; fewer when the network stopped writing for 20 s.
    std::vector<TVL::PacketPtr> read_Packets(size_t count)
    {
        std::vector<TVL::PacketPtr> packets;
        while (packets.size() < count) {
            std::vector<TVL::PacketPtr> batch = read_Batch();
            if (batch.empty())
                break;
            packets.insert(packets.end(), batch.begin(), batch.end());
        }
        return packets;
    }
    // Everything queued for this peer has been written and read.
    bool nothing_Left()
    {
        EXPECT_EQ(0, peer->flush(false));
        struct pollfd pfd = {far_end, POLLIN, 0};
        return poll(&pfd, 1, 0) == 0;
    }
    // One batch to the network.
    void write_Batch(const std::vector<TVL::PacketPtr>& packets)
    {
        for (const TVL::PacketPtr& packet : packets)
            out.add_packet(packet);
        EXPECT_EQ(0, out.send(far_end));
    }
    void write_Bytes(const void* bytes, size_t length)
    {
        EXPECT_EQ(static_cast<ssize_t>(length), write(far_end, bytes, length));
    }
    void close_FarEnd()
    {
        if (far_end != -1)
            close(far_end);
        far_end = -1;
    }

    TVL::PeerNodePtr peer;

private:
    int far_end = -1;
    TVL::Message in;
    TVL::Message out;
};

}  // namespace testnet

#endif
