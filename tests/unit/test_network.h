#ifndef TESTS_TEST_NETWORK_H
#define TESTS_TEST_NETWORK_H

// A network that takes any role without start-up, with doubles of its node
// sides, and real peers whose other ends the test plays.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "network/node_sides.h"
#include "packets/utils.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "topology/networktopology.h"
#include "transport/message.h"
#include "transport/peernode.h"
#include "wire/protocol.h"

namespace testnet {

// Host names are taken as written: no test waits for a name service.
inline void use_HostNamesAsGiven()
{
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
}

// The connection threads' log files go to a directory of the test's own,
// which goes at the end.
class LogDirectory : public testing::Environment {
public:
    void SetUp() override
    {
        char name[] = "/tmp/network_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir = name;
        setenv("TAVLO_DEBUG_LOG_DIRECTORY", name, 1);
    }
    void TearDown() override
    {
        TVL::close_DebugLogFile();
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* entry = readdir(d))
                unlink((dir + "/" + entry->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }

private:
    std::string dir;
};
static testing::Environment* const log_directory =
    testing::AddGlobalTestEnvironment(new LogDirectory);

// What the action prints on standard error. A log file that a connection
// thread opened would take the lines of this thread too: it is closed first.
inline std::string captured(const std::function<void()>& action)
{
    TVL::close_DebugLogFile();
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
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

// A stream as a new-stream request by filter ids (tag 5) or by assignment
// strings (tag 6) names it, with the ids the strings give the local rank;
// null for a request that does not unpack.
inline TVL::StreamPtr make_RequestedStream(TVL::Network& network, const TVL::PacketPtr& request)
{
    int32_t id = 0;
    int32_t* ranks = nullptr;
    uint32_t count = 0;
    TVL::FilterId filters[3] = {TVL::FILTER_NULL, TVL::SYNC_WAIT_FOR_ALL, TVL::FILTER_NULL};
    if (request->get_Tag() == TVL::PROT_NEW_STREAM) {
        int up = 0, sync = 0, down = 0;
        if (request->unpack("%d %ad %d %d %d", &id, &ranks, &count, &up, &sync, &down) != 0)
            return nullptr;
        filters[0] = static_cast<TVL::FilterId>(up);
        filters[1] = static_cast<TVL::FilterId>(sync);
        filters[2] = static_cast<TVL::FilterId>(down);
    } else {
        char* texts[3] = {nullptr, nullptr, nullptr};
        if (request->unpack("%d %ad %s %s %s", &id, &ranks, &count, &texts[0], &texts[1],
                            &texts[2]) != 0)
            return nullptr;
        for (int i = 0; i < 3; i++) {
            TVL::Stream::find_FilterAssignment(texts[i], network.get_LocalRank(), filters[i]);
            free(texts[i]);
        }
    }
    // A request names its back-ends even when there are none.
    static const TVL::Rank no_backends[1] = {0};
    const TVL::Rank* backends =
        ranks != nullptr ? reinterpret_cast<TVL::Rank*>(ranks) : no_backends;
    TVL::StreamPtr stream = network.make_Stream(static_cast<uint32_t>(id), backends, count,
                                                filters[0], filters[1], filters[2]);
    free(ranks);
    return stream;
}

// Runs a data packet through its stream's filters in its direction: what
// goes on travels toward the front-end (queued for the application there)
// or toward the back-ends (queued for the application there), what turns
// back goes the other way.
inline int pass_Data(TVL::Network& network, const TVL::PacketPtr& packet, bool upstream)
{
    TVL::StreamPtr stream = network.find_Stream(packet->get_StreamId());
    if (!stream)
        return -1;
    std::vector<TVL::PacketPtr> onward, back;
    if (stream->push_Packet(packet, onward, back, upstream) == -1)
        return -1;
    bool ends_here = upstream ? network.is_LocalNodeFrontEnd() : network.is_LocalNodeBackEnd();
    if (ends_here) {
        for (const TVL::PacketPtr& result : onward)
            stream->add_IncomingPacket(result);
    } else if (upstream) {
        network.send_PacketsToParent(onward);
    } else {
        network.send_PacketsToChildren(onward);
    }
    if (!back.empty())
        upstream ? network.send_PacketsToChildren(back) : network.send_PacketsToParent(back);
    return 0;
}

// Does what a parent side does with data from the children and with the
// requests that travel down: makes or drops the local stream, installs
// parameters, and passes each request to the children.
class ParentDouble : public TVL::ParentSide {
public:
    int proc_PacketsFromChildren(std::vector<TVL::PacketPtr>& packets) override
    {
        from_children.record(packets);
        for (const TVL::PacketPtr& packet : packets)
            pass_Data(*network, packet, true);
        packets.clear();
        return 0;
    }
    TVL::StreamPtr proc_newStream(const TVL::PacketPtr& request) override
    {
        TVL::StreamPtr stream = make_RequestedStream(*network, request);
        if (!stream || network->send_PacketToChildren(request) == -1)
            return nullptr;
        return stream;
    }
    int proc_deleteStream(const TVL::PacketPtr& request) override
    {
        int32_t id = 0;
        if (request->unpack("%d", &id) != 0 || network->send_PacketToChildren(request) == -1)
            return -1;
        if (network->is_LocalNodeInternal())
            network->delete_Stream(static_cast<uint32_t>(id));
        return 0;
    }
    int proc_FilterParams(int kind, const TVL::PacketPtr& params) override
    {
        TVL::StreamPtr stream = network->find_Stream(params->get_StreamId());
        if (!stream || network->send_PacketToChildren(params) == -1)
            return -1;
        stream->set_FilterParams(static_cast<TVL::FilterKind>(kind), params);
        return 0;
    }
    int get_ListeningSocket() const override { return listening_socket; }
    int proc_deleteSubTree(const TVL::PacketPtr& request) override
    {
        delete_requests.record({request});
        return 0;
    }
    int proc_newSubTreeReport(const TVL::PacketPtr&) override { return 0; }
    int proc_SubTreeInitDoneReport(const TVL::PacketPtr&) override { return 0; }
    int proc_NewChildDataConnection(const TVL::PacketPtr&, int) override { return 0; }
    int proc_FailureReport(const TVL::PacketPtr&) override { return 0; }

    TVL::Network* network = nullptr;
    Recorder from_children;
    Recorder delete_requests;
    int listening_socket = 42;
};

// Does what a child side does with the packets from the parent: on an
// internal node the parent side handles the requests that go further down;
// a back-end makes its stream, marks it deleted or installs parameters
// itself. Anything else is data for the stream it names.
class ChildDouble : public TVL::ChildSide {
public:
    int proc_PacketsFromParent(std::vector<TVL::PacketPtr>& packets) override
    {
        from_parent.record(packets);
        for (const TVL::PacketPtr& packet : packets)
            handle(packet);
        packets.clear();
        return 0;
    }
    int ack_DeleteSubTree() override
    {
        acks_sent++;
        return to_Parent(TVL::PROT_DEL_SUBTREE_ACK);
    }
    int ack_TopologyReport() override { return to_Parent(TVL::PROT_TOPOLOGY_REPORT_ACK); }
    int send_SubTreeInitDoneReport() override
    {
        return to_Parent(TVL::PROT_SUBTREE_INITDONE_REPORT);
    }
    int init_newChildDataConnection(const TVL::PeerNodePtr&, TVL::Rank) override { return -1; }
    // An empty control packet with that tag, written to the parent.
    int to_Parent(int32_t tag)
    {
        return network->send_PacketToParent(std::make_shared<TVL::Packet>(0, tag, "")) == 0
                   ? network->flush_PacketsToParent()
                   : -1;
    }

    TVL::Network* network = nullptr;
    ParentDouble* parent_side = nullptr;
    std::atomic<int> acks_sent{0};
    Recorder from_parent;

private:
    void handle(const TVL::PacketPtr& packet)
    {
        bool internal = network->is_LocalNodeInternal();
        switch (packet->get_Tag()) {
        case TVL::PROT_NEW_STREAM:
        case TVL::PROT_NEW_STREAM_BY_ASSIGNMENT:
            internal ? parent_side->proc_newStream(packet) : make_RequestedStream(*network, packet);
            break;
        case TVL::PROT_DEL_STREAM:
            internal ? parent_side->proc_deleteStream(packet) : mark_Deleted(packet);
            break;
        case TVL::PROT_SET_FILTERPARAMS_UPSTREAM_TRANS:
            install(TVL::FILTER_UPSTREAM_TRANS, packet);
            break;
        case TVL::PROT_SET_FILTERPARAMS_UPSTREAM_SYNC:
            install(TVL::FILTER_UPSTREAM_SYNC, packet);
            break;
        case TVL::PROT_SET_FILTERPARAMS_DOWNSTREAM:
            install(TVL::FILTER_DOWNSTREAM_TRANS, packet);
            break;
        default:
            pass_Data(*network, packet, false);
        }
    }
    int mark_Deleted(const TVL::PacketPtr& request)
    {
        int32_t id = 0;
        TVL::StreamPtr stream;
        if (request->unpack("%d", &id) != 0 || !(stream = network->find_Stream(id)))
            return -1;
        stream->set_Deleted();
        return 0;
    }
    void install(TVL::FilterKind kind, const TVL::PacketPtr& params)
    {
        if (network->is_LocalNodeInternal()) {
            parent_side->proc_FilterParams(kind, params);
        } else if (TVL::StreamPtr stream = network->find_Stream(params->get_StreamId())) {
            stream->set_FilterParams(kind, params);
        }
    }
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
        parent_double.network = this;
        child_double.network = this;
        child_double.parent_side = &parent_double;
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
        if (in.has_ReadAhead() || poll(&pfd, 1, 20000) == 1) {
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
        return !in.has_ReadAhead() && poll(&pfd, 1, 0) == 0;
    }
    // One batch to the network.
    void write_Batch(const std::vector<TVL::PacketPtr>& packets)
    {
        for (const TVL::PacketPtr& packet : packets)
            out.add_packet(packet);
        EXPECT_EQ(0, out.send(far_end));
    }
    // One batch that holds a delete request or acknowledgement: the last a
    // sender writes on the connection.
    void write_LastBatch(const std::vector<TVL::PacketPtr>& packets)
    {
        for (const TVL::PacketPtr& packet : packets)
            out.add_packet(packet);
        EXPECT_EQ(TVL::MSG_SENT_LAST, out.send(far_end));
    }
    void write_Bytes(const void* bytes, size_t length)
    {
        EXPECT_EQ(static_cast<ssize_t>(length), write(far_end, bytes, length));
    }
    // What the network sent and the test did not read is taken first: a
    // socket closed on unread bytes makes the other end's read fail.
    void close_FarEnd()
    {
        if (far_end == -1)
            return;
        char unread[4096];
        while (recv(far_end, unread, sizeof(unread), MSG_DONTWAIT) > 0) {
        }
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
