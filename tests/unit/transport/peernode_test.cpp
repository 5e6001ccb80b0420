#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "wire/batch.h"
#include "tavlo/packet.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "packets/utils.h"

using namespace TVL;
using namespace std::chrono_literals;

namespace {

// Host names are taken as given, and log files go to a directory of the
// test's own.
const std::string& log_Dir()
{
    static const std::string dir = [] {
        setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
        char tmpl[] = "/tmp/peernode_test.XXXXXX";
        std::string made = mkdtemp(tmpl);
        setenv("TAVLO_DEBUG_LOG_DIRECTORY", made.c_str(), 1);
        return made;
    }();
    return dir;
}

// Takes the log files and their directory away at the end.
struct LogDirCleanup : testing::Environment {
    void TearDown() override
    {
        close_DebugLogFile();
        std::string dir = log_Dir();
        DIR* d = opendir(dir.c_str());
        while (struct dirent* entry = readdir(d))
            unlink((dir + "/" + entry->d_name).c_str());
        closedir(d);
        rmdir(dir.c_str());
    }
};
testing::Environment* const log_dir_cleanup = testing::AddGlobalTestEnvironment(new LogDirCleanup);

bool wait_Until(const std::function<bool()>& done, std::chrono::seconds limit = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Stands in for the network: holds the peers by rank and keeps what the
// receiving threads hand over.
class FakeHost : public PeerHost {
public:
    FakeHost(const std::string& host, Rank rank) : host(host), rank(rank) {}

    void add_Peer(const PeerNodePtr& peer)
    {
        std::lock_guard<std::mutex> guard(lock);
        peers[peer->get_Rank()] = peer;
    }
    void drop_Peers()
    {
        std::lock_guard<std::mutex> guard(lock);
        peers.clear();
    }
    std::string get_LocalHostName() const override { return host; }
    Rank get_LocalRank() const override { return rank; }
    int proc_PacketsFromParent(std::vector<PacketPtr>& packets) override
    {
        return take(packets, "parent");
    }
    int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) override
    {
        return take(packets, "child");
    }

    void set_Parent(const PeerNodePtr& peer)
    {
        std::lock_guard<std::mutex> guard(lock);
        parent = peer;
    }
    // The test stores the parent before it gives a peer up.
    PeerNodePtr wait_ParentPeer() override
    {
        std::lock_guard<std::mutex> guard(lock);
        return parent;
    }

    void receive_Stage(const PeerNode&, ReceiveStage stage) override
    {
        std::lock_guard<std::mutex> guard(lock);
        stages.push_back(stage);
        arrived.notify_all();
    }

    bool wait_Packets(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, 20s, [&] { return received.size() >= count; });
    }
    bool wait_Stages(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, 20s, [&] { return stages.size() >= count; });
    }

    // Runs on the receiving thread after each batch, outside the lock.
    std::function<void()> on_Batch;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<PacketPtr> received;
    std::vector<size_t> batch_sizes;
    std::vector<std::string> origins;
    std::vector<std::string> thread_names;
    std::vector<ReceiveStage> stages;

private:
    int take(std::vector<PacketPtr>& packets, const char* origin)
    {
        ThreadInfo* info = static_cast<ThreadInfo*>(ThreadInfoKey.Get());
        {
            std::lock_guard<std::mutex> guard(lock);
            received.insert(received.end(), packets.begin(), packets.end());
            batch_sizes.push_back(packets.size());
            origins.push_back(origin);
            thread_names.push_back(info ? info->thread_name : "");
            packets.clear();
            arrived.notify_all();
        }
        if (on_Batch)
            on_Batch();
        return 0;
    }

    std::string host;
    Rank rank;
    std::map<Rank, PeerNodePtr> peers;
    PeerNodePtr parent;
};

// A parent alpha:0 and its child beta:3, each with its peer of the other,
// over one loopback data connection.
struct Connection {
    Connection()
    {
        log_Dir();
        Port port = 0;
        EXPECT_EQ(0, bindPort(&listen_sock, &port, false));
        to_parent = std::make_shared<PeerNode>(&child, "127.0.0.1", port, 0, true, true);
        child.add_Peer(to_parent);
        EXPECT_EQ(0, to_parent->connect_DataSocket());
        int err = 0;
        to_child = std::make_shared<PeerNode>(&parent, "beta", UnknownPort, 3, false, false);
        to_child->set_DataSocket(get_connection(listen_sock, &err));
        clear_RecvTimeout(to_child->get_DataSocket());
        parent.add_Peer(to_child);
    }
    // At once: some tests leave a batch queued that the other side never
    // reads.
    void stop_Threads()
    {
        for (const PeerNodePtr& peer : {to_parent, to_child}) {
            peer->stop_CommunicationThreadsNow();
            peer->join_CommunicationThreads();
        }
    }
    ~Connection()
    {
        stop_Threads();
        for (const PeerNodePtr& peer : {to_parent, to_child})
            if (peer->get_DataSocket() != -1)
                close(peer->get_DataSocket());
        close(listen_sock);
        parent.drop_Peers();
        child.drop_Peers();
    }

    FakeHost parent{"alpha", 0};
    FakeHost child{"beta", 3};
    int listen_sock = -1;
    PeerNodePtr to_parent;
    PeerNodePtr to_child;
};

PacketPtr small_Packet(int tag = 100)
{
    return PacketPtr(new Packet(1, tag, "%d", tag));
}

// Several times what the socket buffers hold: its batch stays on the way
// until the other side reads.
struct BigPacket {
    BigPacket() : data(16u << 20, 'x') { packet = PacketPtr(new Packet(1, 200, "%s", data.c_str())); }
    std::string data;
    PacketPtr packet;
};

void close_ParentEnd(Connection& conn)
{
    close(conn.to_child->get_DataSocket());
    conn.to_child->set_DataSocket(-1);
}

// The peer's threads each hold a handle on it while they run.
bool wait_Handles(const PeerNodePtr& peer, long count)
{
    return wait_Until([&] { return peer.use_count() == count; });
}

// The result of flush(false) from another thread; one that waits past the
// limit fails the test and is released by marking the peer failed.
int flush_Within(const PeerNodePtr& peer, std::chrono::seconds limit = 20s)
{
    auto flushed = std::async(std::launch::async, [&] { return peer->flush(false); });
    if (flushed.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the flush still waits";
        peer->mark_Failed();
    }
    return flushed.get();
}

std::vector<PacketPtr> read_Batch(const PeerNodePtr& peer)
{
    std::vector<PacketPtr> packets;
    EXPECT_EQ(0, peer->recv(packets));
    return packets;
}

}  // namespace

TEST(PeerNode, PacketsQueuedByAnyThreadReachTheOtherSideInBatches)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());

    // The child writes three packets at once from its own thread.
    conn.to_parent->send(small_Packet(101));
    conn.to_parent->send(small_Packet(102));
    ASSERT_EQ(0, conn.to_parent->sendDirectly(small_Packet(103)));
    ASSERT_TRUE(conn.parent.wait_Packets(3));
    std::lock_guard<std::mutex> guard(conn.parent.lock);
    EXPECT_EQ(std::vector<size_t>{3}, conn.parent.batch_sizes);
    EXPECT_EQ("child", conn.parent.origins[0]);
    EXPECT_EQ(102, conn.parent.received[1]->get_Tag());
    EXPECT_EQ(3u, conn.parent.received[2]->get_InletRank());
}

// A parent candidate given up before its threads ran: what was queued on it
// goes ahead of what the next candidate holds, and what is sent or flushed
// there later goes to the next one too. A flush on a candidate waits for
// its threads.
TEST(PeerNode, AParentGivenUpHandsItsQueueToTheNextParent)
{
    Connection conn;
    PeerNodePtr given_up = std::make_shared<PeerNode>(&conn.child, "127.0.0.1", 1, 7, true, true);
    given_up->become_Candidate({});
    conn.to_parent->become_Candidate({});
    EXPECT_EQ(0, given_up->send(small_Packet(101)));
    EXPECT_EQ(0, given_up->send(small_Packet(102)));
    auto flushed = std::async(std::launch::async, [&] { return given_up->flush(false); });
    conn.child.set_Parent(conn.to_parent);
    EXPECT_EQ(0, conn.to_parent->send(small_Packet(103)));
    given_up->pass_FlushesOn();
    conn.to_parent->become_Candidate(given_up->give_Up());
    EXPECT_EQ(0, given_up->send(small_Packet(104)));
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    EXPECT_EQ(0, flushed.get());
    ASSERT_TRUE(conn.parent.wait_Packets(4));
    std::lock_guard<std::mutex> guard(conn.parent.lock);
    std::vector<int32_t> tags;
    for (const PacketPtr& packet : conn.parent.received)
        tags.push_back(packet->get_Tag());
    EXPECT_EQ((std::vector<int32_t>{101, 102, 103, 104}), tags);
}

TEST(PeerNode, PacketQueuedWhileABatchIsWrittenGoesOutInTheNextBatch)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    BigPacket big;
    conn.to_child->send(big.packet);
    // The batch's first bytes have arrived: the sending thread is inside its
    // write, which the big packet keeps waiting for the reader.
    ASSERT_TRUE(wait_Until([&] { return conn.to_parent->has_data(); }));

    auto queued = std::async(std::launch::async, [&] { return conn.to_child->send(small_Packet()); });
    ASSERT_EQ(std::future_status::ready, queued.wait_for(20s)) << "queueing waited for the wire";

    std::vector<PacketPtr> first = read_Batch(conn.to_parent);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(200, first[0]->get_Tag());
    std::vector<PacketPtr> second = read_Batch(conn.to_parent);
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(100, second[0]->get_Tag());
}

TEST(PeerNode, FlushReturnsOnceTheSendingThreadWroteEverything)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    BigPacket big;
    conn.to_child->send(big.packet);
    conn.to_child->send(small_Packet());

    auto flushed = std::async(std::launch::async, [&] { return conn.to_child->flush(false); });
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(200ms));
    size_t received = read_Batch(conn.to_parent).size();
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    EXPECT_EQ(0, flushed.get());
    // The sending thread may have found both packets queued at once.
    if (received < 2)
        received += read_Batch(conn.to_parent).size();
    EXPECT_EQ(2u, received);
}

TEST(PeerNode, MarkFailedReleasesFlushWaitersWithMinusOne)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    BigPacket big;
    conn.to_child->send(big.packet);

    auto flushed = std::async(std::launch::async, [&] { return conn.to_child->flush(false); });
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(200ms));
    conn.to_child->mark_Failed();
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    EXPECT_EQ(-1, flushed.get());
    EXPECT_EQ(-1, conn.to_child->flush(false));
}

// A small packet flushed to a peer that stopped reading waits where a
// failure mark reaches it, not inside a write.
TEST(PeerNode, MarkFailedReleasesAFlushToAFullSocket)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    char filler[4096] = {};
    while (send(conn.to_child->get_DataSocket(), filler, sizeof(filler), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    conn.to_child->send(small_Packet());

    auto flushed = std::async(std::launch::async, [&] { return conn.to_child->flush(false); });
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(200ms));
    conn.to_child->mark_Failed();
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(20s));
    EXPECT_EQ(-1, flushed.get());
}

// The network may drop a peer (a failure, a shutdown) as soon as its
// threads are started: they serve it on their own handles.
TEST(PeerNode, ThreadsServeAPeerTheNetworkNoLongerHolds)
{
    Connection conn;
    conn.parent.drop_Peers();
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    // The test's handle and the threads' own.
    EXPECT_TRUE(wait_Handles(conn.to_child, 3));

    conn.to_child->send(small_Packet(101));
    std::vector<PacketPtr> packets = read_Batch(conn.to_parent);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(101, packets[0]->get_Tag());
    ASSERT_EQ(0, conn.to_parent->sendDirectly(small_Packet(102)));
    ASSERT_TRUE(conn.parent.wait_Packets(1));
}

TEST(PeerNode, DeleteSubtreeAcknowledgementEndsTheSendingThread)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    // The test, the host's map and both threads.
    ASSERT_TRUE(wait_Handles(conn.to_parent, 4));

    conn.to_parent->send(small_Packet(4));
    std::vector<PacketPtr> packets = read_Batch(conn.to_child);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(4, packets[0]->get_Tag());
    EXPECT_TRUE(wait_Handles(conn.to_parent, 3)) << "the sending thread goes on";
    EXPECT_EQ(0, conn.to_parent->flush(false));
}

// What is queued once the sending thread has ended is never written.
TEST(PeerNode, FlushAfterTheSendingThreadEndedFailsAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(Connection&)> end_Sending;
        long handles_left;
    } cases[] = {
        {"after a delete-subtree acknowledgement",
         [](Connection& conn) {
             conn.to_parent->send(small_Packet(4));
             read_Batch(conn.to_child);
         },
         3},
        {"after a stop", [](Connection& conn) { conn.to_parent->stop_CommunicationThreads(); },
         2},
    };
    for (const Case& c : cases) {
        Connection conn;
        ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
        ASSERT_TRUE(wait_Handles(conn.to_parent, 4));
        c.end_Sending(conn);
        ASSERT_TRUE(wait_Handles(conn.to_parent, c.handles_left)) << c.name;

        conn.to_parent->send(small_Packet());
        EXPECT_EQ(-1, flush_Within(conn.to_parent)) << c.name;
    }
}

TEST(PeerNode, ClosedDataSocketEndsTheReceivingThreadWithoutMarkingThePeerFailed)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    ASSERT_TRUE(wait_Handles(conn.to_parent, 4));

    close_ParentEnd(conn);
    EXPECT_TRUE(wait_Handles(conn.to_parent, 3)) << "the receiving thread goes on";
    EXPECT_EQ(0, conn.to_parent->flush(false));
}

TEST(PeerNode, FailedSendEndsTheSendingThreadAndMarksThePeerFailed)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    ASSERT_TRUE(wait_Handles(conn.to_parent, 4));
    close_ParentEnd(conn);

    // The first batches may still be taken in before the reset arrives.
    int result = 0;
    for (int i = 0; i < 1000 && result == 0; i++) {
        conn.to_parent->send(small_Packet());
        result = conn.to_parent->flush(false);
    }
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(wait_Handles(conn.to_parent, 2));
}

TEST(PeerNode, BatchPastTheLimitsMarksThePeerFailed)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    ASSERT_TRUE(wait_Handles(conn.to_parent, 4));

    char count_buf[BatchCountBytes];
    batch_encode_Count(0xFFFFFFFFu, count_buf);
    testing::internal::CaptureStderr();
    ASSERT_EQ(5, write_All(conn.to_child->get_DataSocket(), count_buf, sizeof(count_buf)));
    EXPECT_TRUE(wait_Handles(conn.to_parent, 3));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, conn.to_parent->flush(false));
}

TEST(PeerNode, StopLetsTheSendingThreadWriteWhatIsQueuedFirst)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    // Several times what the socket buffers hold.
    const std::string data(1u << 20, 'x');
    for (int i = 0; i < 8; i++)
        conn.to_child->send(PacketPtr(new Packet(1, 200 + i, "%s", data.c_str())));
    conn.to_child->stop_CommunicationThreads();

    // Batches until the stop shuts the connection down.
    std::vector<PacketPtr> packets;
    while (conn.to_parent->recv(packets) == 0) {
    }
    ASSERT_EQ(8u, packets.size());
    EXPECT_EQ(207, packets[7]->get_Tag());
    conn.to_child->join_CommunicationThreads();
    EXPECT_EQ(0, conn.to_child->flush(false)) << "the peer was marked failed";
}

TEST(PeerNode, StopNowEndsBothThreadsWithoutWritingTheQueue)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    ASSERT_TRUE(wait_Handles(conn.to_child, 4));
    BigPacket big;  // never read by the other side
    conn.to_child->send(big.packet);
    conn.to_child->stop_CommunicationThreadsNow();
    EXPECT_TRUE(wait_Handles(conn.to_child, 2)) << "a thread goes on";
}

// No sender writes a batch of no packets; one from a peer is skipped and the
// next batch read.
TEST(PeerNode, BatchOfNoPacketsIsSkipped)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    ASSERT_TRUE(wait_Handles(conn.to_parent, 4));

    const char no_packets[BatchCountBytes + 1] = {};
    ASSERT_EQ(6, write_All(conn.to_child->get_DataSocket(), no_packets, sizeof(no_packets)));
    ASSERT_EQ(0, conn.to_child->sendDirectly(small_Packet(101)));
    ASSERT_TRUE(conn.child.wait_Packets(1));
    {
        std::lock_guard<std::mutex> guard(conn.child.lock);
        EXPECT_EQ(std::vector<size_t>{1}, conn.child.batch_sizes);
    }
    EXPECT_EQ(0, conn.to_parent->flush(false));
}

// A reader that saw the socket readable waits for what it saw to be dealt
// with: every batch is told of as it arrives and once handled, the empty one
// too, and so is the end of the connection; a batch's count arriving alone
// is told of at once.
TEST(PeerNode, HostHearsWhereTheReceivingThreadIs)
{
    Connection conn;
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    const char no_packets[BatchCountBytes + 1] = {};
    ASSERT_EQ(6, write_All(conn.to_child->get_DataSocket(), no_packets, sizeof(no_packets)));
    ASSERT_TRUE(conn.child.wait_Stages(2));
    ASSERT_EQ(0, conn.to_child->sendDirectly(small_Packet(101)));
    ASSERT_TRUE(conn.child.wait_Stages(4));
    ASSERT_EQ(5, write_All(conn.to_child->get_DataSocket(), no_packets, BatchCountBytes));
    ASSERT_TRUE(conn.child.wait_Stages(5));
    close_ParentEnd(conn);
    ASSERT_TRUE(conn.child.wait_Stages(6));
    std::lock_guard<std::mutex> guard(conn.child.lock);
    typedef PeerHost H;
    EXPECT_EQ((std::vector<H::ReceiveStage>{H::BATCH_ARRIVING, H::BATCH_HANDLED, H::BATCH_ARRIVING,
                                            H::BATCH_HANDLED, H::BATCH_ARRIVING,
                                            H::RECEIVING_ENDED}),
              conn.child.stages);
    EXPECT_EQ(1u, conn.child.received.size());
}

static std::string read_LogFiles(const std::string& dir)
{
    std::string all;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* entry = readdir(d)) {
        std::ifstream in(dir + "/" + entry->d_name);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    closedir(d);
    return all;
}

TEST(PeerNode, ConnectionThreadsAreNamedAfterBothEnds)
{
    Connection conn;
    close_DebugLogFile();
    set_OutputLevel(TVL_DBG_FUNC);
    ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
    ASSERT_EQ(0, conn.to_parent->start_CommunicationThreads());
    conn.to_parent->send(small_Packet());
    conn.to_child->send(small_Packet());
    ASSERT_TRUE(conn.parent.wait_Packets(1));
    ASSERT_TRUE(conn.child.wait_Packets(1));
    ASSERT_EQ(0, conn.to_child->flush(false));
    // No connection thread may print once the file is closed: a line with a
    // rank would open it again, emptying it.
    conn.stop_Threads();
    set_OutputLevel(TVL_DBG_FAIL);
    close_DebugLogFile();

    {
        std::lock_guard<std::mutex> guard(conn.parent.lock);
        EXPECT_EQ("FROMCHILD(alpha:0<-beta:3)", conn.parent.thread_names[0]);
    }
    {
        std::lock_guard<std::mutex> guard(conn.child.lock);
        EXPECT_EQ("FROMPARENT(beta:3<-127.0.0.1:0)", conn.child.thread_names[0]);
    }
    std::string log = read_LogFiles(log_Dir());
    EXPECT_NE(std::string::npos, log.find("TOCHILD(alpha:0<-beta:3)"));
    EXPECT_NE(std::string::npos, log.find("TOPARENT(beta:3<-127.0.0.1:0)"));
}

TEST(PeerNode, HasDataTellsWhetherTheDataSocketHoldsUnreadBytes)
{
    Connection conn;
    EXPECT_FALSE(conn.to_parent->has_data());
    ASSERT_EQ(0, conn.to_child->sendDirectly(small_Packet()));
    EXPECT_TRUE(wait_Until([&] { return conn.to_parent->has_data(); }));
    EXPECT_EQ(1u, read_Batch(conn.to_parent).size());
}

TEST(PeerNode, ConnectionFailureIsRecordedAsSystemError)
{
    log_Dir();
    FakeHost host("beta", 3);
    PeerNode peer(&host, "no-such-host.invalid", 1, 0, true, false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, peer.connect_DataSocket());
    EXPECT_EQ(-1, peer.connect_EventSocket());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ERR_SYSTEM, peer.get_Error());
    EXPECT_EQ(-1, peer.get_DataSocket());
    EXPECT_EQ(-1, peer.get_EventSocket());
}

// A child's first batch may let the application send to it at once (a
// parent that waited for its children's reports): a peer can be flushed
// from the moment its receiving thread runs.
TEST(PeerNode, FlushFromTheFirstBatchOnWritesThePacket)
{
    for (int round = 0; round < 20; round++) {
        Connection conn;
        std::promise<int> flushed;
        bool first = true;
        conn.parent.on_Batch = [&] {
            if (!first)
                return;
            first = false;
            conn.to_child->send(small_Packet(102));
            flushed.set_value(conn.to_child->flush(false));
        };
        ASSERT_EQ(0, conn.to_parent->sendDirectly(small_Packet(101)));
        std::future<int> result = flushed.get_future();
        ASSERT_EQ(0, conn.to_child->start_CommunicationThreads());
        ASSERT_EQ(std::future_status::ready, result.wait_for(20s)) << "the flush still waits";
        ASSERT_EQ(0, result.get()) << "round " << round;
        std::vector<PacketPtr> answer = read_Batch(conn.to_parent);
        ASSERT_EQ(1u, answer.size());
        EXPECT_EQ(102, answer[0]->get_Tag());
    }
}
