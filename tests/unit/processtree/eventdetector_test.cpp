/*
 * Runs the event detector's thread against real sockets, with the test playing children,
 * strangers, parents and candidates for a new parent. A child first opens a data connection and
 * then an event connection; the closing of the event connection is how the other side learns of a
 * failure. The parent side is a double that records what the detector hands over, and the rest is
 * seen from closed sockets, from the peers and from a log kept in a directory of the test's own.
 * Since the detector works on its own thread, the tests wait for a result with a limit of 20 s
 * instead of expecting it at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filters/filter_support.h"
#include "packets/utils.h"
#include "processtree/backendnode.h"
#include "processtree/eventdetector.h"
#include "processtree/watched_sockets.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "test_network.h"
#include "transport/message.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "wire/batch.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

const auto Generous = std::chrono::seconds(20);

// True once the condition holds; false when it did not within 20 s.
bool eventually(const std::function<bool()>& condition)
{
    auto give_up = std::chrono::steady_clock::now() + Generous;
    // The condition is tried before the clock is read, so it is tested at least once however late
    // the thread gets to run.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process's log in a directory of the test's own, every line printed.
class OwnLog {
public:
    OwnLog()
    {
        // mkdtemp() writes the final name into this array, so it can't be a string constant.
        char name[] = "/tmp/edt_test.XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(name));
        dir = name;
        const char* before = getenv("TAVLO_DEBUG_LOG_DIRECTORY");
        saved_dir = before != nullptr ? before : "";
        setenv("TAVLO_DEBUG_LOG_DIRECTORY", name, 1);
        // The log may be open in the old directory. Closing it after the variable has changed lets
        // the following lines go to a file in the new one.
        close_DebugLogFile();
        saved_level = OutputLevel.load();
        set_OutputLevel(5);
    }
    ~OwnLog()
    {
        set_OutputLevel(saved_level);
        // The file is closed before it is unlinked, and the files go before the directory, because
        // rmdir() removes only an empty one.
        close_DebugLogFile();
        for_Files([](const std::string& path) { unlink(path.c_str()); });
        rmdir(dir.c_str());
        if (saved_dir.empty())
            unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
        else
            setenv("TAVLO_DEBUG_LOG_DIRECTORY", saved_dir.c_str(), 1);
    }
    std::string text() const
    {
        // The files are joined in the order readdir() gives, which is not sorted. Look for single
        // lines in the result and don't rely on the order of lines from different files.
        std::string all;
        for_Files([&](const std::string& path) {
            std::ifstream in(path);
            std::stringstream content;
            content << in.rdbuf();
            all += content.str();
        });
        return all;
    }
    bool shows(const std::string& line) const
    {
        // The line comes from another thread, so the files are read again until it is there or 20
        // s have passed.
        return eventually([&] { return contains(text(), line); });
    }

private:
    void for_Files(const std::function<void(const std::string&)>& action) const
    {
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* entry = readdir(d)) {
                // Skips the entries for the directory itself and its parent, which unlink() must
                // not be given.
                if (entry->d_name[0] != '.')
                    action(dir + "/" + entry->d_name);
            }
            closedir(d);
        }
    }

    std::string dir;
    std::string saved_dir;
    int saved_level;
};

// A parent side that keeps what the detector hands it; a data connection
// becomes a child peer without threads, as the real side makes one.
class RecordingParent : public ParentDouble {
public:
    int get_ListeningSocket() const override { return listening_socket; }
    int proc_newSubTreeReport(const PacketPtr& packet) override { return record(packet); }
    int proc_SubTreeInitDoneReport(const PacketPtr& packet) override { return record(packet); }
    int proc_FailureReport(const PacketPtr& packet) override { return record(packet); }
    int proc_NewChildDataConnection(const PacketPtr& packet, int sock) override
    {
        char* host = nullptr;
        char* subtree = nullptr;
        Port port = 0;
        Rank rank = 0, failed = 0;
        uint16_t count = 0;
        char internal = 0;
        EXPECT_EQ(0, packet->unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank, &count,
                                    &failed, &internal, &subtree));
        // The peer is made and given its socket before the packet is recorded. A test that waits
        // for the record can therefore look up the peer at once.
        network->create_PeerNode(host, port, rank, false, internal == 't')->set_DataSocket(sock);
        free(host);
        free(subtree);
        return record(packet);
    }

    Recorder handed;

private:
    int record(const PacketPtr& packet)
    {
        // Recorded as a batch of one, so the packets handed over can be counted one by one,
        // whichever handler took them.
        handed.record({packet});
        return 0;
    }
};

// A network of that role whose parent side records, listening on a port of
// its own when it is a parent.
struct Detected {
    explicit Detected(TestRole role, Rank rank = 1) : net(role, rank, "alpha")
    {
        recording.network = &net;
        // Stays -1 for a back-end, which doesn't listen; the destructor closes only a real socket.
        recording.listening_socket = -1;
        if (role == FrontEnd)
            net.set_FrontEnd(&recording);
        if (role == Internal)
            net.set_Internal(&recording, &net.child_double);
        if (role == FrontEnd || role == Internal) {
            // The port is open from here on, before start(). Clients may connect and write
            // already, and the system holds them until the detector's thread accepts.
            EXPECT_EQ(0, bindPort(&recording.listening_socket, &port));
            net.set_LocalPort(port);
        }
    }
    ~Detected()
    {
        // The thread watches the listening socket, so it has to end before the socket is closed
        // and its number can be used again.
        net.stop_EventDetector();
        if (recording.listening_socket != -1)
            close(recording.listening_socket);
    }
    void start() { ASSERT_TRUE(EventDetector::start(net)); }

    // Declared before net and so destroyed after it, since the network holds a pointer to it.
    RecordingParent recording;
    TestNetwork net;
    Port port = UnknownPort;
};

// The far end of one connection to a port: the test as a child or as a
// stranger.
class Client {
public:
    explicit Client(Port port)
    {
        EXPECT_EQ(0, connectHost(&sock, "127.0.0.1", port));
    }
    ~Client()
    {
        if (sock != -1)
            close(sock);
    }
    void send(const std::vector<PacketPtr>& packets)
    {
        // The packets go out as one batch, which matters where a test checks how a connection's
        // first batch is treated.
        Message out;
        for (const PacketPtr& packet : packets)
            out.add_packet(packet);
        EXPECT_EQ(0, out.send(sock));
    }
    void send_Bytes(const std::string& bytes)
    {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(sock, bytes.data(), bytes.size()));
    }
    // The connection turned readable within 20 s: what it read then, "" for
    // closed, "none" when nothing came.
    std::string next()
    {
        struct pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, 20000) != 1)
            return "none";
        char bytes[16];
        // One call returns at most 16 bytes and can leave more for the next. A failed recv, as
        // after a reset, counts as closed.
        ssize_t got = recv(sock, bytes, sizeof(bytes), 0);
        return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : "";
    }
    bool quiet()
    {
        struct pollfd pfd = {sock, POLLIN, 0};
        // With a wait of 0 this is a look at the present moment: neither data nor a close has
        // arrived so far.
        return poll(&pfd, 1, 0) == 0;
    }
    void close_Now()
    {
        close(sock);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another socket.
        sock = -1;
    }

private:
    int sock = -1;
};

PacketPtr report(int32_t tag)
{
    return std::make_shared<Packet>(0, tag, "");
}

PacketPtr data_Connection(Rank rank)
{
    return std::make_shared<Packet>(0, PROT_NEW_CHILD_DATA_CONNECTION,
                                    "%s %uhd %ud %uhd %ud %c %s", "beta", UnknownPort, rank, 1,
                                    UnknownRank, 'f', "[beta:65535:3:0]");
}

PacketPtr event_Connection(Rank rank)
{
    return std::make_shared<Packet>(0, PROT_NEW_CHILD_FD_CONNECTION, "%s %uhd %ud", "beta",
                                    UnknownPort, rank);
}

size_t count_Of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping places count too: \"aa\" is
    // found twice in \"aaa\". The log lines searched for here don't overlap.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

std::vector<int32_t> tags(const std::vector<PacketPtr>& packets)
{
    std::vector<int32_t> result;
    for (const PacketPtr& packet : packets)
        result.push_back(packet->get_Tag());
    return result;
}

// The bytes of one batch as a sender writes them.
std::string batch_Bytes(const std::vector<PacketPtr>& packets)
{
    int pair[2];
    // The batch is sent before anything is read, so it has to fit into the socket's buffer. That
    // holds for the small batches made here; a large one would block in send().
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    Message out;
    for (const PacketPtr& packet : packets)
        out.add_packet(packet);
    EXPECT_EQ(0, out.send(pair[0]));
    // With the writing end closed, the loop below gets 0 after the last byte; otherwise it would
    // wait for more.
    close(pair[0]);
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pair[1], chunk, sizeof(chunk))) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    close(pair[1]);
    return bytes;
}

// The test as a back-end's parent: its port takes the event connection.
struct ParentPort {
    ParentPort() { EXPECT_EQ(0, bindPort(&sock, &port)); }
    ~ParentPort()
    {
        if (sock != -1)
            close(sock);
    }
    // The accepted event connection, once its tag-17 packet has come.
    int take_EventConnection(std::vector<PacketPtr>& packets)
    {
        int error = 0;
        int events = get_connection(sock, &error);
        Message in;
        // The returned socket belongs to the caller. Closing it is how the tests let this parent
        // fail.
        EXPECT_EQ(0, in.recv(events, packets, UnknownRank));
        return events;
    }
    int sock = -1;
    Port port = UnknownPort;
};

PeerNodePtr store_Parent(TestNetwork& net, Port port)
{
    // The parent has rank 0, and the first true makes the peer a parent; children are created with
    // false there.
    PeerNodePtr parent = net.create_PeerNode("127.0.0.1", port, 0, true, true);
    net.store_ParentPeer(parent);
    return parent;
}

// ---- Watched sockets -------------------------------------------------------

TEST(WatchedSockets, RoomDoublesAtThe257thAndRemovalKeepsTheOrder)
{
    WatchedSockets watched;
    EXPECT_EQ(0u, watched.capacity());
    EXPECT_EQ(-1, watched.highest());
    // Plain numbers and no open sockets: adding only records them. These 256 fill the first room
    // exactly, and the 7 added next is the 257th and doubles it.
    for (int sock = 1000; sock < 1256; sock++)
        ASSERT_TRUE(watched.add(sock));
    EXPECT_EQ(256u, watched.capacity());
    ASSERT_TRUE(watched.add(7));
    EXPECT_EQ(512u, watched.capacity());
    EXPECT_EQ(257u, watched.count());
    // The highest number counts, not the last one added, which is 7.
    EXPECT_EQ(1255, watched.highest());

    EXPECT_TRUE(watched.remove(1255));
    EXPECT_EQ(1254, watched.highest());
    // 1100 stands at index 100. Taking it out moves 1101 there and leaves 1099 at 99; with 1255
    // gone as well, 255 of the 257 remain and 7 is the last, at 254.
    EXPECT_TRUE(watched.remove(1100));
    EXPECT_FALSE(watched.remove(1100));
    EXPECT_EQ(255u, watched.count());
    EXPECT_EQ(1099, watched.at(99));
    EXPECT_EQ(1101, watched.at(100));
    EXPECT_EQ(7, watched.at(254));

    // A second 7 goes to index 255. Removing one takes the record at 254, and the other moves down
    // into its place.
    EXPECT_TRUE(watched.add(7));
    EXPECT_TRUE(watched.remove(7));
    EXPECT_EQ(7, watched.at(254)) << "only the first record of a socket goes";
}

TEST(WatchedSockets, AWaitReportsTheReadableAndHungUpSocketsOnce)
{
    int a[2], b[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
    WatchedSockets watched;
    // a[0] is watched twice, but the set holds it once and the wait below counts 2, not 3.
    for (int sock : {a[0], b[0], a[0]})
        watched.add(sock);
    std::set<int> active;
    EXPECT_EQ(0, watched.wait(active, 0));
    ASSERT_EQ(1, write(a[1], "x", 1));
    // Closing the far end makes b[0] hang up, which has to be reported just like the byte waiting
    // on a[0].
    close(b[1]);
    EXPECT_EQ(2, watched.wait(active, 20000));
    EXPECT_EQ((std::set<int>{a[0], b[0]}), active);
    for (int sock : {a[0], a[1], b[0]})
        close(sock);
}

// ---- The listening port ----------------------------------------------------

TEST(EventDetector, QueuedConnectionsAreServedInOrderAndReportsReachTheParentSide)
{
    OwnLog log;
    Detected d(FrontEnd, 0);
    // The connections are made and written to before the detector runs. They queue at the port, so
    // the order of service is the order of this line.
    Client reports(d.port), child(d.port), late(d.port), unknown(d.port);
    reports.send({report(PROT_NEW_SUBTREE_RPT), report(PROT_SUBTREE_INITDONE_REPORT)});
    child.send({data_Connection(3)});
    late.send({report(PROT_SUBTREE_INITDONE_REPORT)});
    unknown.send({report(99)});
    d.start();

    // Five packets were sent and four are handed on; the one with tag 99 ends in the log instead.
    std::vector<PacketPtr> handed = d.recording.handed.wait_Received(4);
    EXPECT_EQ((std::vector<int32_t>{PROT_NEW_SUBTREE_RPT, PROT_SUBTREE_INITDONE_REPORT,
                                    PROT_NEW_CHILD_DATA_CONNECTION, PROT_SUBTREE_INITDONE_REPORT}),
              tags(handed));
    EXPECT_EQ("", reports.next()) << "a report's connection is closed";
    EXPECT_EQ("", late.next());
    EXPECT_EQ("", unknown.next());
    EXPECT_TRUE(child.quiet()) << "the data connection is the side's";
    EXPECT_TRUE(d.net.get_PeerNode(3));
    EXPECT_TRUE(log.shows("### PROTOCOL ERROR: Unexpected tag 99 ###\n"));
}

TEST(EventDetector, StrangersOnThePortBlockNobodyAndAreClosed)
{
    OwnLog log;
    Detected d(FrontEnd, 0);
    d.start();
    std::string whole = batch_Bytes({report(99)});
    char too_many[BatchCountBytes];
    // Encoding a count above the limit succeeds, so it is the receiving side that has to refuse
    // it.
    ASSERT_EQ(BATCH_OK, batch_encode_Count(BatchMaxPackets + 1, too_many));
    // Within the batch limits, but larger than any topology.
    char one[BatchCountBytes];
    ASSERT_EQ(BATCH_OK, batch_encode_Count(1, one));
    // 100 times 1048576, or 104857600 bytes, announced for a single packet. The header is well
    // formed, and the bytes behind it are just \"xyz\".
    uint32_t huge = 100u << 20;
    std::string huge_header(one, sizeof(one));
    // Makes room behind the count for one packet's length, which the next call writes in place.
    huge_header.resize(sizeof(one) + batch_LengthsBytes(1));
    ASSERT_EQ(BATCH_OK, batch_encode_Lengths(&huge, 1, &huge_header[sizeof(one)]));
    struct Stranger {
        const char* what;
        std::string bytes;
    } strangers[] = {
        {"silent", ""},
        {"garbage", "GET / HTTP/1.0\r\n\r\n"},
        {"a header past the limits", std::string(too_many, sizeof(too_many))},
        {"a batch of tag 99", whole},
        {"half a batch", whole.substr(0, whole.size() / 2)},
        {"a first batch larger than a topology", huge_header + "xyz"},
    };
    std::vector<std::unique_ptr<Client>> clients;
    // The strangers all connect before the good client, so it can be served only if none of them
    // holds up the thread.
    for (const Stranger& stranger : strangers) {
        clients.push_back(std::make_unique<Client>(d.port));
        clients.back()->send_Bytes(stranger.bytes);
    }
    Client good(d.port);
    good.send({report(PROT_SUBTREE_INITDONE_REPORT)});
    EXPECT_EQ(1u, d.recording.handed.wait_Received(1).size());
    EXPECT_TRUE(clients[0]->quiet()) << "served while a silent one is open";

    // The silent and the cut-short connection are closed after 10 s, which is within the 20 s that
    // next() waits.
    for (size_t i = 0; i < clients.size(); i++)
        EXPECT_EQ("", clients[i]->next()) << strangers[i].what;
    // Still one: no stranger's bytes have reached the parent side.
    EXPECT_EQ(1u, d.recording.handed.wait_Received(1).size());
    std::string text = log.text();
    // The six strangers add up: garbage, the count past the limit and the huge length make 3, the
    // silent and the half batch make 2, and tag 99 makes 1.
    EXPECT_EQ(3u, count_Of(text, "refused\n")) << "garbage and oversized ones at once";
    EXPECT_EQ(2u, count_Of(text, "within 10 s\n")) << "the silent and the cut short";
    EXPECT_EQ(1u, count_Of(text, "### PROTOCOL ERROR: Unexpected tag 99 ###\n"));
}

TEST(EventDetector, ADataConnectionForAConnectedRankIsRefused)
{
    Detected d(FrontEnd, 0);
    // Rank 3 is a connected child before the detector starts, so the client below is a second one
    // claiming the same rank.
    PeerLink connected(d.net, 3, false, false);
    d.start();
    Client again(d.port);
    again.send({data_Connection(3)});
    EXPECT_EQ("", again.next());
    Client next(d.port);
    next.send({report(PROT_SUBTREE_INITDONE_REPORT)});
    // The refused connection was not recorded: the report sent after it is the first and single
    // entry.
    EXPECT_EQ((std::vector<int32_t>{PROT_SUBTREE_INITDONE_REPORT}),
              tags(d.recording.handed.wait_Received(1)));
}

// A child of rank 3 whose data connection came first; its event
// connection the test holds.
struct ConnectedChild {
    explicit ConnectedChild(Detected& d, Rank rank = 3) : data(d.port), events(d.port)
    {
        // Waiting for 0 packets returns at once with what is there, which gives the count to start
        // from.
        size_t before = d.recording.handed.wait_Received(0).size();
        data.send({data_Connection(rank)});
        // The two connections are independent, so nothing else orders them. The event connection
        // counts only for a child already connected, and sending its packet before this wait could
        // get it refused.
        d.recording.handed.wait_Received(before + 1);
        events.send({event_Connection(rank)});
        EXPECT_TRUE(eventually([&] { return d.net.get_PeerNode(rank)->get_EventSocket() != -1; }));
    }
    Client data;
    Client events;
};

TEST(EventDetector, AnEventConnectionCountsOnlyForAConnectedChildWithoutOne)
{
    ParentPort up;
    Detected d(Internal, 1);
    // An internal node is both: it opens an event connection to this parent and takes those of its
    // children.
    store_Parent(d.net, up.port);
    d.start();
    std::vector<PacketPtr> packets;
    int to_parent = up.take_EventConnection(packets);
    ConnectedChild child(d);

    // Three reasons to refuse: 3 already has an event connection, 4 is no peer, and 0 is the
    // parent and not a child.
    for (Rank rank : {Rank(3), Rank(4), Rank(0)}) {
        Client refused(d.port);
        refused.send({event_Connection(rank)});
        EXPECT_EQ("", refused.next()) << rank;
    }
    // The refused second connection for rank 3 must not have cost the child its first one.
    EXPECT_TRUE(child.events.quiet());
    EXPECT_TRUE(d.net.stop_EventDetector());
    close(to_parent);
}

class ChildFailure : public testing::TestWithParam<bool> {};

TEST_P(ChildFailure, IsReportedWithRecoveryAndDroppedWithout)
{
    bool recovery = GetParam();
    OwnLog log;
    Detected d(FrontEnd, 0);
    recovery ? d.net.enable_FailReco() : d.net.disable_FailReco();
    d.start();
    ConnectedChild child(d);
    // Only the event connection closes. The data connection stays open, so the failure can't have
    // been noticed there.
    child.events.close_Now();

    EXPECT_TRUE(log.shows("Child[3] failure detected ...\n"));
    if (recovery) {
        // The first record is the child's data connection, so the failure report is the second.
        std::vector<PacketPtr> handed = d.recording.handed.wait_Received(2);
        ASSERT_EQ(2u, handed.size());
        EXPECT_EQ(PROT_FAILURE_REPORT, handed[1]->get_Tag());
        Rank failed = 0;
        EXPECT_EQ(0, handed[1]->unpack("%ud", &failed));
        EXPECT_EQ(3u, failed);
    } else {
        // Without recovery the detector drops the peer itself and hands no report to the parent
        // side; the record still holds just the data connection.
        EXPECT_TRUE(eventually([&] { return !d.net.get_PeerNode(3); }));
        EXPECT_EQ(1u, d.recording.handed.wait_Received(1).size());
    }
}

INSTANTIATE_TEST_SUITE_P(Recovery, ChildFailure, testing::Bool());

// ---- A child's parent ------------------------------------------------------

TEST(EventDetector, ABackEndOpensItsEventConnectionAndEndsWhenItsParentFails)
{
    OwnLog log;
    ParentPort up;
    Detected d(BackEnd, 6);
    // With recovery on, a child that finds no new parent ends the process, as the death test below
    // shows.
    d.net.disable_FailReco();
    store_Parent(d.net, up.port);
    d.start();

    std::vector<PacketPtr> packets;
    int events = up.take_EventConnection(packets);
    ASSERT_EQ(1u, packets.size());
    EXPECT_EQ(PROT_NEW_CHILD_FD_CONNECTION, packets[0]->get_Tag());
    char* host = nullptr;
    Port port = 0;
    Rank rank = 0;
    ASSERT_EQ(0, packets[0]->unpack("%s %uhd %ud", &host, &port, &rank));
    EXPECT_STREQ("alpha", host);
    EXPECT_EQ(UnknownPort, port);
    EXPECT_EQ(6u, rank);
    free(host);

    // A back-end has no listening socket, so the parent's event connection was the last thing to
    // watch and the thread ends.
    close(events);
    EXPECT_TRUE(log.shows("No more sockets to watch, bye!\n"));
    // Needs no wait: this line is logged before the one just waited for.
    EXPECT_TRUE(contains(log.text(), "NOT recovering from parent failure ...\n"));
    EXPECT_TRUE(d.net.stop_EventDetector());
}

// Stands in for the pause between attempts to connect, so a refused connection is given up without
// delay.
void no_Sleep(unsigned int) {}

// A port bound without listening refuses every connection, and no other
// test can listen on it meanwhile.
struct RefusingPort {
    RefusingPort()
    {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, getPortFromSocket(sock, &port));
    }
    ~RefusingPort() { close(sock); }
    int sock;
    Port port = 0;
};

TEST(EventDetector, AParentThatCannotBeReachedHasFailed)
{
    OwnLog log;
    // The function pointer is shared by the whole process, so it is kept here and put back at the
    // end of the test.
    ConnectSleepFunction saved = connectHost_Sleep;
    connectHost_Sleep = no_Sleep;
    RefusingPort gone;
    Detected d(BackEnd, 6);
    d.net.disable_FailReco();
    store_Parent(d.net, gone.port);
    d.start();
    EXPECT_TRUE(log.shows("No more sockets to watch, bye!\n"));
    EXPECT_TRUE(contains(log.text(), "init_NewChildFDConnection() failed\n"));
    EXPECT_TRUE(d.net.stop_EventDetector());
    connectHost_Sleep = saved;
}

TEST(EventDetectorDeathTest, AChildWhoseParentFailsWithRecoveryOnEndsWithStatusMinusOne)
{
    OwnLog log;
    ParentPort up;
    // The block runs in a process of its own, where the detector's thread ends the process while
    // the main thread sleeps in pause(). A status of -1 is seen as 255, since only its low eight
    // bits are kept.
    EXPECT_EXIT(
        {
            Detected d(BackEnd, 6);
            store_Parent(d.net, up.port);
            d.start();
            std::vector<PacketPtr> packets;
            close(up.take_EventConnection(packets));
            for (;;)
                pause();
        },
        testing::ExitedWithCode(255), "");
    // The log directory was set before the other process began, so its lines can be read here
    // after it has ended.
    EXPECT_TRUE(log.shows("Can't find new parent! Exiting ...\n"));
}

// ---- Recovery --------------------------------------------------------------

namespace {

// A new-parent candidate that the test plays on a port of its own.
struct Candidate {
    Candidate() { EXPECT_EQ(0, bindPort(&listener, &port, false)); }
    ~Candidate()
    {
        for (int sock : {data, events, listener})
            if (sock != -1)
                close(sock);
    }
    // The next connection, within 20 s; -1 when none came.
    int take_Connection()
    {
        struct pollfd pfd = {listener, POLLIN, 0};
        int error = 0;
        return poll(&pfd, 1, 20000) == 1 ? get_connection(listener, &error) : -1;
    }
    std::vector<PacketPtr> read_Batch(int sock)
    {
        // Stays empty when nothing came within 20 s, so callers check the size before they use a
        // packet.
        std::vector<PacketPtr> packets;
        struct pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, 20000) == 1) {
            EXPECT_EQ(0, in.recv(sock, packets, UnknownRank));
        }
        return packets;
    }
    std::string at(Rank rank) const
    {
        return "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(rank) + ":1";
    }
    // The orphan's data connection and the first batch on it.
    std::vector<PacketPtr> take_Child()
    {
        data = take_Connection();
        return read_Batch(data);
    }
    // The topology for the orphan, then its event connection.
    void adopt_Child(const std::string& topology)
    {
        // The topology goes first: the orphan opens its event connection only once it has one, and
        // waiting for that connection earlier would run into the time limit.
        ASSERT_EQ(0, Network::send_RawTopology(data, topology));
        events = take_Connection();
        EXPECT_EQ(1u, read_Batch(events).size());
    }

    int listener = -1;
    Port port = 0;
    int data = -1;
    int events = -1;
    Message in;
};

// The first of the candidates to be connected to, within 20 s.
Candidate* first_Contacted(Candidate (&candidates)[2])
{
    // Which candidate is tried first is the node's choice, so the test has to find out. If both
    // have a connection waiting, the first of the array is given.
    struct pollfd pfds[2] = {{candidates[0].listener, POLLIN, 0}, {candidates[1].listener, POLLIN, 0}};
    if (poll(pfds, 2, 20000) < 1)
        return nullptr;
    return &candidates[(pfds[0].revents & POLLIN) != 0 ? 0 : 1];
}

PacketPtr upward(int32_t tag)
{
    // The tag is also the packet's value, and it tells the queued packets apart when they are read
    // back.
    return std::make_shared<Packet>(3, tag, "%d", tag);
}

}  // namespace

// A back-end whose parent fails has two candidates; the first it tries
// hangs up in the first exchange, after another thread queued packets on
// it. They reach the second after its first packet, before what that thread
// queued there, and a flush asked for meanwhile ends once they are written.
TEST(EventDetector, PacketsQueuedOnACandidateThatFailsGoToTheNextOne)
{
    ParentPort up;
    Candidate candidates[2];
    TestNetwork net(NoRole, 1, "beta");
    auto made = std::make_unique<BackEndNode>(net, "beta", 1, "127.0.0.1", up.port, 5);
    net.set_BackEnd(made.get());
    net.adopt_LocalNode(std::move(made));
    const std::string failed = "127.0.0.1:" + std::to_string(up.port) + ":5:1";
    // Rank 5 is the parent that fails, with beta below it. The candidates are its own parent, rank
    // 0, and its sibling, rank 2.
    net.set_Topology("[" + candidates[0].at(0) + "[" + failed + "[beta:65535:1:0]][" +
                     candidates[1].at(2) + "]]");
    ASSERT_TRUE(EventDetector::start(net));
    std::vector<PacketPtr> first;
    // Taking the event connection and closing it at once is the parent's failure; recovery starts
    // here.
    close(up.take_EventConnection(first));

    Candidate* failing = first_Contacted(candidates);
    ASSERT_NE(nullptr, failing);
    Candidate& adopting = failing == &candidates[0] ? candidates[1] : candidates[0];
    // The orphan's first packet has arrived, so this candidate is in the parent slot and the two
    // packets sent next are queued on it.
    ASSERT_EQ(1u, failing->take_Child().size());
    EXPECT_EQ(0, net.send_PacketToParent(upward(101)));
    EXPECT_EQ(0, net.send_PacketToParent(upward(102)));
    StreamPtr stream = net.make_Stream(3, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    auto flushed = std::async(std::launch::async, [&] { return stream->flush(); });
    close(failing->data);
    // Closed already; the -1 keeps the destructor from closing that number again.
    failing->data = -1;

    std::vector<PacketPtr> announced = adopting.take_Child();
    ASSERT_EQ(1u, announced.size());
    EXPECT_EQ(PROT_NEW_CHILD_DATA_CONNECTION, announced[0]->get_Tag());
    // Sent before the second candidate has answered, so 103 joins the queue behind the 101 and 102
    // carried over from the first.
    EXPECT_EQ(0, net.send_PacketToParent(upward(103)));
    adopting.adopt_Child(net.get_TopologyString());
    std::vector<int32_t> queued;
    // How the three packets are spread over batches depends on timing, so batches are read until
    // three have come. An empty one means that 20 s passed, and the comparison below then fails.
    while (queued.size() < 3) {
        std::vector<PacketPtr> batch = adopting.read_Batch(adopting.data);
        if (batch.empty())
            break;
        for (const PacketPtr& packet : batch)
            queued.push_back(packet->get_Tag());
    }
    EXPECT_EQ((std::vector<int32_t>{101, 102, 103}), queued);
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(0, flushed.get());
    EXPECT_TRUE(net.stop_EventDetector());
}

// A flush that waits on the parent when it fails flushes the new parent
// once there is one: the application learns of no failure.
TEST(EventDetector, AFlushWaitingOnTheFailedParentFlushesTheNewOne)
{
    ParentPort up;
    Candidate adopting;
    TestNetwork net(NoRole, 1, "beta");
    auto made = std::make_unique<BackEndNode>(net, "beta", 1, "127.0.0.1", up.port, 5);
    net.set_BackEnd(made.get());
    net.adopt_LocalNode(std::move(made));
    net.set_Topology("[" + adopting.at(0) + "[127.0.0.1:" + std::to_string(up.port) +
                     ":5:1[beta:65535:1:0]]]");
    // The parent's data connection, whose far end reads nothing.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    PeerNodePtr failing = net.wait_ParentPeer();
    failing->set_DataSocket(pair[0]);
    ASSERT_EQ(0, failing->start_CommunicationThreads());
    ASSERT_TRUE(EventDetector::start(net));
    std::vector<PacketPtr> first;
    int events = up.take_EventConnection(first);
    // 16777216 characters are more than the socket's buffers take. As the far end reads nothing,
    // the sending thread gets stuck in the write and the flush has to wait.
    const std::string big(16u << 20, 'x');
    EXPECT_EQ(0, net.send_PacketToParent(std::make_shared<Packet>(3, 200, "%s", big.c_str())));
    StreamPtr stream = net.make_Stream(3, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    auto flushed = std::async(std::launch::async, [&] { return stream->flush(); });
    EXPECT_EQ(std::future_status::timeout, flushed.wait_for(std::chrono::milliseconds(200)))
        << "the flush waits for the wire";

    // The failure shows on the event connection alone: the far end of the data connection stays
    // open, so the stuck write doesn't end by itself.
    close(events);
    EXPECT_EQ(1u, adopting.take_Child().size());
    adopting.adopt_Child(net.get_TopologyString());
    ASSERT_EQ(std::future_status::ready, flushed.wait_for(Generous));
    EXPECT_EQ(0, flushed.get());
    // The flush gave 0 for the new parent, which must now be the one in the parent slot.
    EXPECT_EQ(adopting.port, net.wait_ParentPeer()->get_Port());
    close(pair[1]);
    EXPECT_TRUE(net.stop_EventDetector());
}

namespace {

// The threads of the process. ThreadSanitizer starts one of its own with
// the first thread the process makes, so one is made first.
size_t thread_Count()
{
    std::thread([] {}).join();
    size_t count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(d))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return count;
}

// The far end of the connection closed within 20 s.
bool closed_By_Peer(int sock)
{
    struct pollfd pfd = {sock, POLLIN, 0};
    char byte = 0;
    // A close is readable and gives 0 bytes. Data that arrived instead, or an error such as a
    // reset, makes the answer false.
    return poll(&pfd, 1, 20000) == 1 && recv(sock, &byte, 1, 0) == 0;
}

}  // namespace

// A back-end's application ends its network while recovery waits on a
// candidate that took the orphan's first packet and answers nothing:
// recovery gives up, the candidate is never started nor sent its event
// connection, senders find it failed in the parent slot, and every thread
// the network started ends.
TEST(EventDetector, AShutdownDuringRecoveryMakesRecoveryGiveUp)
{
    OwnLog log;
    // Taken before the network exists. The block below destroys the network before the threads are
    // counted again.
    const size_t threads_before = thread_Count();
    ParentPort up;
    Candidate stalling;
    {
        TestNetwork net(NoRole, 1, "beta");
        auto made = std::make_unique<BackEndNode>(net, "beta", 1, "127.0.0.1", up.port, 5);
        net.set_BackEnd(made.get());
        net.adopt_LocalNode(std::move(made));
        net.set_Topology("[" + stalling.at(0) + "[127.0.0.1:" + std::to_string(up.port) +
                         ":5:1[beta:65535:1:0]]]");
        ASSERT_TRUE(EventDetector::start(net));
        std::vector<PacketPtr> first;
        close(up.take_EventConnection(first));
        // From here the candidate stays silent, so recovery is waiting for a topology when the
        // shutdown begins.
        ASSERT_EQ(1u, stalling.take_Child().size());

        auto ended = std::async(std::launch::async, [&] { net.shutdown_LocalNode(); });
        ASSERT_EQ(std::future_status::ready, ended.wait_for(Generous));
        EXPECT_TRUE(closed_By_Peer(stalling.data));
        struct pollfd more = {stalling.listener, POLLIN, 0};
        // A wait of 0 is enough: the data connection is closed by now, and a connection attempt
        // would already be in the listener's queue.
        EXPECT_EQ(0, poll(&more, 1, 0)) << "no event connection";
        EXPECT_EQ(stalling.port, net.wait_ParentPeer()->get_Port());
        EXPECT_EQ(-1, net.flush_PacketsToParent());
    }
    // A thread that has been joined can stay listed in /proc for a moment, so the count is tried
    // repeatedly.
    EXPECT_TRUE(eventually([&] { return thread_Count() == threads_before; }));
    EXPECT_TRUE(contains(log.text(), "Shutting down: recovery given up\n"));
}

// ---- Stop ------------------------------------------------------------------

TEST(EventDetector, StopEndsTheThreadAndAParentsPeersSeeIt)
{
    ParentPort up;
    Detected d(Internal, 1);
    store_Parent(d.net, up.port);
    d.start();
    std::vector<PacketPtr> packets;
    int to_parent = up.take_EventConnection(packets);
    ConnectedChild child(d);

    EXPECT_TRUE(d.net.stop_EventDetector());
    // A stop sends one byte of value 1 before it closes, and both the child and the parent get it.
    // A failure is a close without that byte.
    EXPECT_EQ(std::string(1, '\1'), child.events.next());
    EXPECT_EQ("", child.events.next());
    char byte = 0;
    EXPECT_EQ(1, read(to_parent, &byte, 1));
    EXPECT_EQ(1, byte);
    close(to_parent);
    // The child is still a peer after the stop; just its event socket is gone.
    EXPECT_EQ(-1, d.net.get_PeerNode(3)->get_EventSocket());
    EXPECT_TRUE(d.net.stop_EventDetector()) << "a second stop has nothing to do";
}

TEST(EventDetector, StopEndsABackEndsThread)
{
    ParentPort up;
    Detected d(BackEnd, 6);
    store_Parent(d.net, up.port);
    d.start();
    std::vector<PacketPtr> packets;
    int to_parent = up.take_EventConnection(packets);
    EXPECT_TRUE(d.net.stop_EventDetector());
    EXPECT_TRUE(d.net.get_PeerNode(0)) << "the parent stays";
    // Stopping a back-end's detector leaves the socket to the parent open; this call closes it.
    d.net.close_PeerSockets();
    char byte = 0;
    // Reading 0 at once shows that no byte came before the close, unlike the stop of an internal
    // node above.
    EXPECT_EQ(0, read(to_parent, &byte, 1)) << "the network closes a child's event socket";
    close(to_parent);
}

// ---- Time-outs -------------------------------------------------------------

TEST(EventDetector, TheWaitsCountTheStreamTimeOutsDown)
{
    Detected d(FrontEnd, 0);
    d.net.set_Topology("[alpha:7000:0:1[beta:65535:3:0][beta:65535:5:0][beta:65535:9:0]]");
    StreamPtr stream = d.net.make_Stream(7, nullptr, 0, FILTER_SUM, SYNC_TIME_OUT, FILTER_NULL);
    // The stream expects three children, but rank 9 never sends. The sum can therefore come only
    // from the time-out and not from a complete round.
    for (Rank child : {3, 5, 9})
        stream->add_Peer(child);
    stream->set_FilterParams(FILTER_UPSTREAM_SYNC,
                             std::make_shared<Packet>(7, PROT_SET_FILTERPARAMS_UPSTREAM_SYNC, "%ud", 30));
    d.start();
    EXPECT_EQ(0, pass_Data(d.net, from_Child(3, 30, 7), true));
    EXPECT_EQ(0, pass_Data(d.net, from_Child(5, 50, 7), true));

    // Nothing in the test moves the clock on: the detector's own waits have to count the time-out
    // down and release what has come.
    ASSERT_TRUE(eventually([&] { return stream->has_Data(); }));
    int32_t tag = 0;
    PacketPtr sum;
    ASSERT_EQ(1, stream->recv(&tag, sum, false));
    int value = 0;
    EXPECT_EQ(0, sum->unpack("%d", &value));
    // The 30 from rank 3 and the 50 from rank 5, without a share for rank 9.
    EXPECT_EQ(80, value);
}

}  // namespace
