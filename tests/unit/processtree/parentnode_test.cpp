#include "processtree/parentnode.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "parent_support.h"
#include "processtree/frontendnode.h"
#include "processtree/rshparentnode.h"
#include "tavlo/network.h"
#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;
using namespace parenttest;
using namespace std::chrono_literals;

namespace {

const char TwoBackEnds[] = "[alpha:%p:0:1[beta:5001:1:0][gamma:5002:2:0]]";

PacketPtr control(int32_t tag)
{
    return std::make_shared<Packet>(0, tag, "");
}

PacketPtr failure_Of(Rank rank)
{
    return std::make_shared<Packet>(0, PROT_FAILURE_REPORT, "%ud", rank);
}

// A data packet on stream 3 that the stream hands straight to the
// application: seeing it queued shows the batches before it were handled.
PacketPtr marker(int32_t tag = 100)
{
    return std::make_shared<Packet>(3, tag, "%d", tag);
}

StreamPtr direct_Stream(Network& net)
{
    static const Rank backends[2] = {1, 2};
    return net.make_Stream(3, backends, 2, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
}

// The tags of the packets queued on the stream, once count are there.
std::vector<int32_t> queued_Tags(const StreamPtr& stream, size_t count)
{
    std::vector<int32_t> tags;
    for (size_t i = 0; i < count; i++) {
        int32_t tag = 0;
        PacketPtr packet;
        if (stream->recv_Within(&tag, packet, 20000) != 1)
            break;
        tags.push_back(tag);
    }
    return tags;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line;
    return all;
}

}  // namespace

// Tags without a handler here are data for the stream they name, tag 0
// included where no remote-shell dispatcher takes it.
TEST(ParentDispatch, TagsWithoutHandlerAreDataForTheirStream)
{
    FrontEndTree fe(TwoBackEnds);
    StreamPtr stream = direct_Stream(fe.net);
    PeerLink child(fe.net, 1, false, false);
    const std::vector<int32_t> data_tags = {14, 15, 25, 30, 31, 32, 35, 37, 100};
    std::vector<PacketPtr> batch;
    for (int32_t tag : data_tags)
        batch.push_back(marker(tag));
    child.write_Batch(batch);
    EXPECT_EQ(data_tags, queued_Tags(stream, data_tags.size()));
}

TEST(ParentDispatch, TagZeroIsDataWithoutTheRemoteShellDispatcher)
{
    struct PlainFrontEnd : FrontEndNode, LocalNode {
        PlainFrontEnd(Network& net)
            : CommunicationNode("alpha", UnknownPort, 0),
              ParentNode(net, "alpha", 0, -1, UnknownPort),
              FrontEndNode(net, "alpha", 0)
        {
        }
    };
    TestNetwork net(NoRole, 0, "alpha");
    net.adopt_LocalNode(std::make_unique<PlainFrontEnd>(net));
    net.set_Topology("[alpha:1:0:1[beta:5001:1:0]]");
    StreamPtr stream = direct_Stream(net);
    PeerLink child(net, 1, false, false);
    child.write_Batch({marker(PROT_SUBTREE_INFO_REQ)});
    EXPECT_EQ(std::vector<int32_t>{PROT_SUBTREE_INFO_REQ}, queued_Tags(stream, 1));
    net.replace_Topology("");
}

// Each child's report counts once, by the rank of the connection it came
// on; reports twice, from ranks not awaited, and a stray acknowledgement
// count nothing, and the child never heard from is named.
TEST(ParentCounting, StartUpReportsCountByRankOnly)
{
    FrontEndTree fe(TwoBackEnds);
    StreamPtr stream = direct_Stream(fe.net);
    fe.node->skip_Child(9, "nowhere");  // a failure known before the wait
    ASSERT_EQ(0, fe.node->start_Child(1, "127.0.0.1", {"true"}));
    ASSERT_EQ(0, fe.node->start_Child(2, "127.0.0.1", {"true"}));
    PeerLink one(fe.net, 1, false, false), stray(fe.net, 7, false, false);
    one.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT), control(PROT_SUBTREE_INITDONE_REPORT),
                     marker()});
    stray.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT), marker()});
    EXPECT_EQ((std::vector<int32_t>{100, 100}), queued_Tags(stream, 2));
    PeerLink acking(fe.net, 8, false, false);
    acking.write_LastBatch({control(PROT_DEL_SUBTREE_ACK)});

    EXPECT_FALSE(fe.node->waitfor_SubTreeReports());
    std::string lines = joined(fe.node->get_JoinFailures());
    EXPECT_NE(std::string::npos,
              lines.find("process 2 on 127.0.0.1 did not join the tree: no report within 1 s\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("process 9 on nowhere did not join the tree: start failed\n"))
        << lines;
    EXPECT_EQ(std::string::npos, lines.find("process 1 ")) << lines;
}

TEST(ParentCounting, TheWaitEndsOnceEveryAwaitedChildReported)
{
    FrontEndTree fe(TwoBackEnds);
    ASSERT_EQ(0, fe.node->start_Child(1, "127.0.0.1", {"true"}));
    ASSERT_EQ(0, fe.node->start_Child(2, "127.0.0.1", {"true"}));
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    auto waiting = std::async(std::launch::async, [&] { return fe.node->waitfor_SubTreeReports(); });
    PeerLink one(fe.net, 1, false, false), two(fe.net, 2, false, false);
    one.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT)});
    two.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT)});
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(20s));
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(fe.node->get_JoinFailures().empty());
}

// Children of this process still running that program with that argument.
static int running_Children(const std::string& program, const std::string& argument)
{
    int count = 0;
    const std::string wanted = program + '\0' + argument + '\0';
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        std::string base = std::string("/proc/") + entry->d_name;
        std::ifstream stat(base + "/stat"), cmdline(base + "/cmdline");
        std::string line, command;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        std::getline(cmdline, command, '\n');
        if (rest >> state >> ppid && ppid == getpid() && state != 'Z' && command == wanted)
            count++;
    }
    if (proc != nullptr)
        closedir(proc);
    return count;
}

// A child given up on is sent SIGTERM.
TEST(ParentCounting, ASilentChildIsEndedWhenGivenUpOn)
{
    FrontEndTree fe(TwoBackEnds);
    ASSERT_EQ(0, fe.node->start_Child(1, "127.0.0.1", {"sleep", "61"}));
    EXPECT_FALSE(fe.node->waitfor_SubTreeReports());
    bool gone = false;
    for (int tries = 0; tries < 2000 && !gone; tries++) {
        gone = running_Children("sleep", "61") == 0;
        if (!gone)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

// A child that fails during start-up has not joined; a failure reported
// from below a joining child means that child's subtree did not join.
TEST(ParentCounting, FailuresDuringStartUpNameTheirCause)
{
    FrontEndTree fe("[alpha:%p:0:1[beta:5001:1:1[delta:5003:3:0]][gamma:5002:2:0]]");
    ASSERT_EQ(0, fe.node->start_Child(1, "127.0.0.1", {"true"}));
    ASSERT_EQ(0, fe.node->start_Child(2, "127.0.0.1", {"true"}));
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    PeerLink one(fe.net, 1, false, true);
    one.write_Batch({failure_Of(3), control(PROT_SUBTREE_INITDONE_REPORT)});
    EXPECT_EQ(0, fe.node->proc_FailureReport(failure_Of(2)));
    ASSERT_FALSE(fe.node->waitfor_SubTreeReports());
    std::string lines = joined(fe.node->get_JoinFailures());
    EXPECT_NE(std::string::npos, lines.find("process 1 on 127.0.0.1 did not join the tree: failed below\n"))
        << lines;
    EXPECT_NE(std::string::npos,
              lines.find("process 2 on 127.0.0.1 did not join the tree: connection failed\n"))
        << lines;
    EXPECT_EQ(nullptr, fe.net.get_NetworkTopology()->find_Node(2));
}

TEST(ParentCounting, ChildrenThatEndBeforeReportingHaveFailed)
{
    FrontEndTree fe("[alpha:%p:0:1[beta:5001:1:0][gamma:5002:2:0][eps:5004:4:0]]");
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    ASSERT_EQ(0, fe.node->start_Child(1, "127.0.0.1", {"sh", "-c", "exit 3"}));
    ASSERT_EQ(0, fe.node->start_Child(2, "127.0.0.1", {"sh", "-c", "kill -KILL $$"}));
    ASSERT_NE(0, fe.node->start_Child(4, "127.0.0.1", {"/nonexistent/program"}));
    ASSERT_FALSE(fe.node->waitfor_SubTreeReports());
    std::string lines = joined(fe.node->get_JoinFailures());
    EXPECT_NE(std::string::npos, lines.find("process 1 on 127.0.0.1 did not join the tree: ended with status 3\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("process 2 on 127.0.0.1 did not join the tree: ended by signal 9\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("process 4 on 127.0.0.1 did not join the tree: start failed\n"))
        << lines;
}

// The acknowledgement ends its connection's receiving thread: what follows
// it in the batch is never handled.
TEST(ParentDeletion, EveryChildAcknowledgesThenItsReceivingEnds)
{
    FrontEndTree fe(TwoBackEnds);
    StreamPtr stream = direct_Stream(fe.net);
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    PeerLink one(fe.net, 1, false, false), two(fe.net, 2, false, false);
    auto deleting = std::async(std::launch::async, [&] {
        return fe.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'));
    });
    for (PeerLink* child : {&one, &two}) {
        std::vector<PacketPtr> request = child->read_Batch();
        ASSERT_EQ(1u, request.size());
        EXPECT_EQ(PROT_DEL_SUBTREE, request[0]->get_Tag());
    }
    one.write_LastBatch({control(PROT_DEL_SUBTREE_ACK), marker(101)});
    two.write_LastBatch({control(PROT_DEL_SUBTREE_ACK), marker(102)});
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(20s));
    EXPECT_EQ(0, deleting.get());
    EXPECT_FALSE(stream->has_Data());
    EXPECT_FALSE(fe.net.recover_FromFailures());
}

// A child that dies before acknowledging counts as acknowledged; one that
// stays silent is waited for no longer than the time-out.
TEST(ParentDeletion, AFailedChildCountsAsAcknowledged)
{
    FrontEndTree fe(TwoBackEnds);
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    PeerLink one(fe.net, 1, false, false), two(fe.net, 2, false, false);
    auto deleting = std::async(std::launch::async, [&] {
        return fe.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'));
    });
    ASSERT_EQ(1u, one.read_Batch().size());
    ASSERT_EQ(1u, two.read_Batch().size());
    one.write_LastBatch({control(PROT_DEL_SUBTREE_ACK)});
    EXPECT_EQ(0, fe.node->proc_FailureReport(failure_Of(2)));
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(20s));
}

TEST(ParentDeletion, ASilentChildIsWaitedForOnlyUntilTheTimeOut)
{
    FrontEndTree fe(TwoBackEnds);
    PeerLink one(fe.net, 1, false, false);
    auto deleting = std::async(std::launch::async, [&] {
        fe.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'));
        return fe.node->waitfor_DeleteSubTreeAcks();
    });
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(20s));
    EXPECT_FALSE(deleting.get());
}

// A back-end that shut itself down acknowledged unasked: the deletion does
// not wait for it.
TEST(ParentDeletion, AChildThatLeftOnItsOwnIsNotWaitedFor)
{
    FrontEndTree fe(TwoBackEnds);
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    StreamPtr stream = direct_Stream(fe.net);
    PeerLink one(fe.net, 1, false, false), two(fe.net, 2, false, false);
    two.write_Batch({marker()});
    EXPECT_EQ(std::vector<int32_t>{100}, queued_Tags(stream, 1));
    two.write_LastBatch({control(PROT_DEL_SUBTREE_ACK)});
    auto deleting = std::async(std::launch::async, [&] {
        fe.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'));
        return fe.node->waitfor_DeleteSubTreeAcks();
    });
    ASSERT_EQ(1u, one.read_Batch().size());
    one.write_LastBatch({control(PROT_DEL_SUBTREE_ACK)});
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(20s));
    EXPECT_TRUE(deleting.get());
}

TEST(ParentDeletion, WithoutChildrenNothingIsAwaited)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    EXPECT_EQ(0, fe.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't')));
    EXPECT_TRUE(fe.node->waitfor_TopologyReportAcks());
}

// ---- A child's data connection ------------------------------------------------

namespace {

struct DataConnection {
    DataConnection()
    {
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        near_end = fds[0];
        far_end = fds[1];
    }
    ~DataConnection() { close(far_end); }
    // The parent's first message (its length, then that many bytes), or what
    // it wrote until it closed or stopped writing. Nothing after the first
    // message is read: a batch the parent wrote right after it stays for the
    // test to receive.
    std::string read_All()
    {
        std::string bytes;
        char buf[4096];
        size_t wanted = 4;
        struct pollfd pfd = {far_end, POLLIN, 0};
        while (bytes.size() < wanted && poll(&pfd, 1, 20000) == 1) {
            ssize_t n = read(far_end, buf, std::min(sizeof buf, wanted - bytes.size()));
            if (n <= 0)
                break;
            bytes.append(buf, static_cast<size_t>(n));
            if (wanted == 4 && bytes.size() == 4)
                wanted += *reinterpret_cast<const uint32_t*>(bytes.data());
        }
        return bytes;
    }
    int near_end;
    int far_end;
};

PacketPtr announce(const char* subtree, const char* format = "%s %uhd %ud %uhd %ud %c %s")
{
    return std::make_shared<Packet>(0, PROT_NEW_CHILD_DATA_CONNECTION, format, "beta",
                                    static_cast<uint16_t>(5001), 1u, static_cast<uint16_t>(1),
                                    UnknownRank, 'f', subtree);
}

}  // namespace

// The child gets the topology as it was before its subtree went in, and is
// then a child whose packets are read.
TEST(ParentDataConnection, ARegisteredChildGetsTheTopologyBeforeItsMerge)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    const std::string before = fe.net.get_TopologyString();
    DataConnection conn;
    ASSERT_EQ(0, fe.node->proc_NewChildDataConnection(announce("[beta:5001:1:0]"), conn.near_end));
    std::string bytes = conn.read_All();
    ASSERT_EQ(4 + before.size(), bytes.size());
    EXPECT_EQ(before, bytes.substr(4));
    EXPECT_EQ(1u, fe.net.get_ChildPeers().size());
    EXPECT_NE(nullptr, fe.net.get_NetworkTopology()->find_Node(1));
}

// A child whose announcement does not unpack or whose subtree cannot go in
// is not registered: its socket is closed with nothing written, and
// flushing the children does not wait for it.
TEST(ParentDataConnection, AChildThatCannotBeMergedIsClosedUnwritten)
{
    struct Case {
        const char* what;
        PacketPtr announcement;
    } cases[] = {
        {"another format", std::make_shared<Packet>(0, PROT_NEW_CHILD_DATA_CONNECTION, "%s", "beta")},
        {"a subtree that is no tree", announce("[beta:5001:1:0")},
        {"a subtree holding this process", announce("[beta:5001:1:1[alpha:1:0:0]]")},
    };
    for (const Case& c : cases) {
        FrontEndTree fe("[alpha:%p:0:1]");
        DataConnection conn;
        EXPECT_EQ(-1, fe.node->proc_NewChildDataConnection(c.announcement, conn.near_end)) << c.what;
        EXPECT_EQ("", conn.read_All()) << c.what;
        EXPECT_TRUE(fe.net.get_ChildPeers().empty()) << c.what;
        EXPECT_EQ(0, fe.net.flush_PacketsToChildren()) << c.what;
    }
}

namespace {

// The packet holds the text given, which must outlive it.
PacketPtr joining(Rank rank, const std::string& subtree)
{
    return std::make_shared<Packet>(0, PROT_NEW_CHILD_DATA_CONNECTION, "%s %uhd %ud %uhd %ud %c %s",
                                    "joiner", static_cast<uint16_t>(7000), rank,
                                    static_cast<uint16_t>(1), UnknownRank, 'f', subtree.c_str());
}

// The report that ends what the test passes on names no node, and the
// failed parent of every report is none either.
const Rank LastReport = 99999;
const Rank NoFailedParent = 99998;

PacketPtr recovery_Report(Rank child, Rank new_parent)
{
    return std::make_shared<Packet>(0, PROT_RECOVERY_REPORT, "%ud %ud %ud", child, NoFailedParent,
                                    new_parent);
}

// What a joined child learns: the topology it is sent, with the recovery
// reports that follow it applied, up to the last one.
std::unique_ptr<NetworkTopology> learned_Topology(DataConnection& conn)
{
    std::string bytes = conn.read_All();
    auto learned = std::make_unique<NetworkTopology>(nullptr, bytes.size() > 4 ? bytes.substr(4) : "");
    Message in;
    struct pollfd pfd = {conn.far_end, POLLIN, 0};
    while (poll(&pfd, 1, 20000) == 1) {
        std::vector<PacketPtr> packets;
        if (in.recv(conn.far_end, packets, 0) != 0)
            break;
        for (const PacketPtr& report : packets) {
            Rank child = 0, failed = 0, new_parent = 0;
            EXPECT_EQ(0, report->unpack("%ud %ud %ud", &child, &failed, &new_parent));
            if (child == LastReport)
                return learned;
            learned->set_Parent(child, new_parent, false);
        }
    }
    ADD_FAILURE() << "the last report did not come";
    return learned;
}

struct JoinedChild {
    DataConnection conn;
    std::future<std::unique_ptr<NetworkTopology>> learned;
};

}  // namespace

// Children join while another thread passes recovery reports on, each
// moving one back-end under the internal node 1: every joined child learns
// every move, made before it joined or after, in its topology or after it.
// Their large subtrees keep each join long enough for reports to pass
// meanwhile.
TEST(ParentDataConnection, ReportsPassedOnWhileAChildJoinsReachIt)
{
    const Rank first_moved = 1000, moved = 500, below_joiner = 2000;
    const size_t joins = 5;
    std::string tree = "[alpha:%p:0:1[inner:5001:1:1]";
    for (Rank rank = first_moved; rank < first_moved + moved; rank++)
        tree += "[moved:6000:" + std::to_string(rank) + ":0]";
    FrontEndTree fe(tree + "]");
    std::atomic<Rank> reported{0};
    std::thread reporter([&] {
        for (Rank rank = first_moved; rank < first_moved + moved; rank++) {
            fe.node->proc_RecoveryReport(recovery_Report(rank, 1));
            reported++;
        }
    });
    std::vector<std::unique_ptr<JoinedChild>> joined;
    for (size_t i = 0; i < joins; i++) {
        while (reported < moved * (i + 1) / (joins + 2))
            std::this_thread::yield();
        Rank rank = static_cast<Rank>(10000 * (i + 1));
        std::string subtree = "[joiner:7000:" + std::to_string(rank) + ":1";
        for (Rank leaf = rank + 1; leaf <= rank + below_joiner; leaf++)
            subtree += "[leaf:7001:" + std::to_string(leaf) + ":0]";
        subtree += "]";
        joined.push_back(std::make_unique<JoinedChild>());
        JoinedChild& child = *joined.back();
        child.learned = std::async(std::launch::async, learned_Topology, std::ref(child.conn));
        EXPECT_EQ(0, fe.node->proc_NewChildDataConnection(joining(rank, subtree), child.conn.near_end));
    }
    reporter.join();
    fe.node->proc_RecoveryReport(recovery_Report(LastReport, 1));
    for (size_t i = 0; i < joins; i++) {
        std::unique_ptr<NetworkTopology> learned = joined[i]->learned.get();
        size_t missed = 0;
        for (Rank rank = first_moved; rank < first_moved + moved; rank++)
            missed += learned->get_ParentRank(rank) == 1 ? 0 : 1;
        EXPECT_EQ(0u, missed) << "child " << i;
    }
}

// ---- At an internal node ------------------------------------------------------------

namespace {

// The parent side of an internal node of rank 1 below the test's parent
// (rank 0); its child side is the test network's double.
class InternalParent : public RSHParentNode, public LocalNode {
public:
    explicit InternalParent(TestNetwork& net)
        : CommunicationNode("beta", 5001, 1),
          ParentNode(net, "beta", 1, -1, UnknownPort),
          RSHParentNode(net, "beta", 1)
    {
        net.set_Internal(this, &net.child_double);
    }
    int proc_DataFromChildren(const PacketPtr& packet) override
    {
        return pass_Data(network, packet, true);
    }
    int proc_NewParentReport(const PacketPtr&) override { return 0; }
    using ParentNode::start_Child;
};

struct InternalTree {
    InternalTree()
    {
        auto made = std::make_unique<InternalParent>(net);
        node = made.get();
        net.adopt_LocalNode(std::move(made));
        net.set_Topology("[alpha:1:0:1[beta:5001:1:1[gamma:5002:2:0][delta:5003:3:0]]]");
    }
    ~InternalTree() { net.replace_Topology(""); }

    ScopedEnv timeout{"TAVLO_STARTUP_TIMEOUT", "60"};
    TestNetwork net{NoRole, 1, "beta"};
    InternalParent* node = nullptr;
    PeerLink up{net, 0, true, true, "alpha"};
};

}  // namespace

// A child's failure goes up before the node's own report; a report that
// comes after the count was complete is passed up as well.
TEST(InternalParentSide, FailuresAndLateReportsGoUp)
{
    InternalTree in;
    ASSERT_EQ(0, in.node->start_Child(2, "127.0.0.1", {"true"}));
    ASSERT_EQ(0, in.node->start_Child(3, "127.0.0.1", {"true"}));
    PeerLink two(in.net, 2, false, false, "gamma");
    EXPECT_EQ(0, in.node->proc_FailureReport(failure_Of(3)));
    std::vector<PacketPtr> up = in.up.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_FAILURE_REPORT, up[0]->get_Tag());
    two.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT)});
    EXPECT_FALSE(in.node->waitfor_SubTreeReports());
    two.write_Batch({control(PROT_SUBTREE_INITDONE_REPORT)});
    up = in.up.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, up[0]->get_Tag());
}

// The deletion is acknowledged upward first, then waited for below, and
// then the node's shutdown is signalled.
TEST(InternalParentSide, DeletionAcknowledgesUpwardFirst)
{
    InternalTree in;
    PeerLink two(in.net, 2, false, false, "gamma");
    auto deleting = std::async(std::launch::async, [&] {
        return in.node->proc_deleteSubTree(std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", 't'));
    });
    std::vector<PacketPtr> up = in.up.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_DEL_SUBTREE_ACK, up[0]->get_Tag());
    ASSERT_EQ(1u, two.read_Batch().size());
    two.write_LastBatch({control(PROT_DEL_SUBTREE_ACK)});
    ASSERT_EQ(std::future_status::ready, deleting.wait_for(20s));
    EXPECT_EQ(0, in.net.wait_ShutDown());
}

// A topology report goes down, and up once the children acknowledged it.
TEST(InternalParentSide, ATopologyReportIsAcknowledgedOnceTheChildrenDid)
{
    InternalTree in;
    PeerLink two(in.net, 2, false, false, "gamma");
    auto reporting = std::async(std::launch::async, [&] {
        return in.node->proc_TopologyReport(
            std::make_shared<Packet>(0, PROT_TOPOLOGY_REPORT, "%s", "[alpha:1:0:0]"));
    });
    std::vector<PacketPtr> down = two.read_Batch();
    ASSERT_EQ(1u, down.size());
    EXPECT_EQ(PROT_TOPOLOGY_REPORT, down[0]->get_Tag());
    two.write_Batch({control(PROT_TOPOLOGY_REPORT_ACK), control(PROT_TOPOLOGY_REPORT_ACK)});
    ASSERT_EQ(std::future_status::ready, reporting.wait_for(20s));
    EXPECT_EQ(0, reporting.get());
    std::vector<PacketPtr> up = in.up.read_Packets(1);
    ASSERT_EQ(1u, up.size());
    EXPECT_EQ(PROT_TOPOLOGY_REPORT_ACK, up[0]->get_Tag());
}

// Once its children have joined, an internal node routes to them.
TEST(InternalParentSide, JoinedChildrenAreRouted)
{
    InternalTree in;
    ASSERT_EQ(0, in.node->start_Child(2, "127.0.0.1", {"true"}));
    DataConnection conn;
    PacketPtr announcement = std::make_shared<Packet>(
        0, PROT_NEW_CHILD_DATA_CONNECTION, "%s %uhd %ud %uhd %ud %c %s", "gamma",
        static_cast<uint16_t>(5002), 2u, static_cast<uint16_t>(1), UnknownRank, 'f',
        "[gamma:5002:2:0]");
    ASSERT_EQ(0, in.node->proc_NewChildDataConnection(announcement, conn.near_end));
    conn.read_All();
    Message report;
    report.add_packet(control(PROT_SUBTREE_INITDONE_REPORT));
    ASSERT_EQ(0, report.send(conn.far_end));
    ASSERT_TRUE(in.node->waitfor_SubTreeReports());
    PeerNodePtr outlet = in.net.get_OutletNode(2);
    ASSERT_NE(nullptr, outlet);
    EXPECT_EQ(2u, outlet->get_Rank());
}

// ---- Requests and reports ---------------------------------------------------------

// A stream is closed once every child that leads to it has closed it: the
// front-end's receivers then stop waiting.
TEST(ParentRequests, TheLastChildToCloseAStreamReleasesItsReceivers)
{
    FrontEndTree fe(TwoBackEnds);
    PeerLink one(fe.net, 1, false, false), two(fe.net, 2, false, false);
    fe.net.get_NetworkTopology()->update_Router();
    StreamPtr stream = direct_Stream(fe.net);
    ASSERT_EQ((std::set<Rank>{1, 2}), stream->get_Peers());
    auto receive = [&] {
        return std::async(std::launch::async, [&] {
            int32_t tag = 0;
            PacketPtr packet;
            return stream->recv(&tag, packet, true);
        });
    };
    PacketPtr close_request = std::make_shared<Packet>(3, PROT_CLOSE_STREAM, "%d", 3);
    auto first = receive();
    one.write_Batch({close_request, marker()});
    ASSERT_EQ(std::future_status::ready, first.wait_for(20s));
    EXPECT_EQ(1, first.get());
    EXPECT_FALSE(stream->is_Closed());
    auto second = receive();
    two.write_Batch({close_request});
    ASSERT_EQ(std::future_status::ready, second.wait_for(20s));
    EXPECT_EQ(-1, second.get());
}

// A child that connects again after losing its parent is reported to every
// child, itself included.
TEST(ParentRequests, AReattachedChildIsReportedToEveryChild)
{
    FrontEndTree fe(TwoBackEnds);
    DataConnection conn;
    PacketPtr again = std::make_shared<Packet>(
        0, PROT_NEW_CHILD_DATA_CONNECTION, "%s %uhd %ud %uhd %ud %c %s", "beta",
        static_cast<uint16_t>(5001), 1u, static_cast<uint16_t>(2), 7u, 'f', "[beta:5001:1:0]");
    ASSERT_EQ(0, fe.node->proc_NewChildDataConnection(again, conn.near_end));
    conn.read_All();
    std::vector<PacketPtr> told;
    Message in;
    ASSERT_EQ(0, in.recv(conn.far_end, told, 0));
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(PROT_RECOVERY_REPORT, told[0]->get_Tag());
    Rank child = 0, old_parent = 0, new_parent = 9;
    ASSERT_EQ(0, told[0]->unpack("%ud %ud %ud", &child, &old_parent, &new_parent));
    EXPECT_EQ((std::vector<Rank>{1, 7, 0}), (std::vector<Rank>{child, old_parent, new_parent}));
}

// Requests that travel down reach the children; assignment strings that
// give the local rank no filter leave the defaults.
TEST(ParentRequests, ANewStreamByAssignmentReachesTheChildren)
{
    FrontEndTree fe(TwoBackEnds);
    PeerLink one(fe.net, 1, false, false);
    static const int32_t backends[1] = {1};
    PacketPtr request = std::make_shared<Packet>(0, PROT_NEW_STREAM_BY_ASSIGNMENT, "%d %ad %s %s %s", 4,
                                                 backends, 1, "5=>7;", "5=>7;", "5=>7;");
    StreamPtr stream = fe.node->proc_newStream(request);
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(std::set<Rank>{1}, stream->get_EndPoints());
    std::vector<PacketPtr> told = one.read_Packets(1);
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(PROT_NEW_STREAM_BY_ASSIGNMENT, told[0]->get_Tag());
    EXPECT_EQ(nullptr, fe.node->proc_newStream(std::make_shared<Packet>(0, PROT_NEW_STREAM, "%d", 5)));
}
