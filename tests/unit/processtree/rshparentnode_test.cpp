/*
 * Tests the parent's half of building the tree: composing a child's command line, starting
 * children, waiting for their reports, answering a child that asks for its subtree, and exchanging
 * ports. Most tests set up a FrontEndTree and call its node directly, with PeerLinks standing in
 * for connected children. The last group goes through CreateNetworkFE and checks the whole
 * start-up, including the error left in the network. Environment variables choose the remote
 * shell, the log and dump files and the time-out, so they are set before the call that depends on
 * them.
 */
#include "processtree/rshparentnode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/rsh_standin_log.h"
#include "parent_support.h"
#include "tavlo/network.h"
#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;
using namespace parenttest;
using namespace std::chrono_literals;

namespace {

typedef std::vector<std::string> Strings;

// The process id keeps test programs running side by side apart; within one process the same word
// gives the same path, so a test has to remove its file itself.
std::string temp_Path(const std::string& what)
{
    return testing::TempDir() + "rshparent_" + std::to_string(getpid()) + "_" + what;
}

// The arguments argv_dump was started with, once its record is whole.
Strings dumped_Arguments(const std::string& path)
{
    // The child writes the file on its own time, so it is reopened every 10 ms, for at least 20
    // seconds in all. An empty result means no complete record turned up.
    for (int tries = 0; tries < 2000; tries++) {
        std::ifstream in(path, std::ios::binary);
        Strings fields;
        for (std::string field; std::getline(in, field, '\0');)
            fields.push_back(field);
        if (!fields.empty()) {
            size_t count = std::stoul(fields[0]);
            // A record is a count, that many arguments and further fields, the last starting with
            // "stdin". Seeing that last field shows that the writer got to the end. With the
            // fields 2, x, y and so on up to stdin, the result is x and y.
            if (fields.size() > count && fields.back().rfind("stdin", 0) == 0)
                return Strings(fields.begin() + 1, fields.begin() + 1 + static_cast<long>(count));
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

// The %as format takes two values, the array and its length, so the length is passed as an int
// after the pointer. An empty list goes out with length 0.
PacketPtr new_Subtree(const std::string& tree, const char* backend,
                      const std::vector<const char*>& arguments)
{
    return std::make_shared<Packet>(0, PROT_NEW_SUBTREE, "%s%s%s%as", tree.c_str(), "commnode",
                                    backend, const_cast<const char**>(arguments.data()),
                                    static_cast<int>(arguments.size()));
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line;
    return all;
}

}  // namespace

// Program, its arguments, then parent host, port and rank, child host and
// rank; the same locally and through the remote shell, which gets one
// quoted command and is not used for a local child.
TEST(ChildCommandLine, EveryElementAsTheChildGetsIt)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    const std::string dump = temp_Path("argv"), log = temp_Path("rsh");
    ScopedEnv dump_to("ARGV_DUMP_FILE", dump.c_str());
    ScopedEnv rsh("ZEPLO_RSH", RSH_STANDIN_PATH);
    ScopedEnv rsh_log("RSH_STANDIN_LOG", log.c_str());
    const Strings arguments = {"a b", "it's", "$HOME"};
    const std::string port = std::to_string(fe.net.get_LocalPort());
    // The first address is started directly and the second through the remote shell; the same
    // argument list is expected from both.
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        // Without this the second round could read the record left by the first.
        std::remove(dump.c_str());
        ASSERT_EQ(0, fe.node->launch_application(host, 7, ARGV_DUMP_PATH, arguments)) << host;
        const Strings expected = {ARGV_DUMP_PATH, "a b", "it's", "$HOME", "alpha", port, "0", host, "7"};
        EXPECT_EQ(expected, fe.node->child_Arguments(ARGV_DUMP_PATH, arguments, host, 7));
        EXPECT_EQ(expected, dumped_Arguments(dump)) << host;
    }
    std::vector<RshStandIn::Arguments> starts;
    ASSERT_TRUE(RshStandIn::ReadStarts(log, starts));
    // Two children were started but the shell was used once, for 127.0.0.2.
    ASSERT_EQ(1u, starts.size());
    // Each word stands in single quotes, so the far shell keeps the blank in "a b" and does not
    // expand $HOME. A quote inside a word closes the quoting, adds an escaped quote and opens it
    // again: it's becomes 'it'\''s'.
    const std::string quoted = std::string("'") + ARGV_DUMP_PATH +
                               "' 'a b' 'it'\\''s' '$HOME' 'alpha' '" + port + "' '0' '127.0.0.2' '7'";
    EXPECT_EQ((RshStandIn::Arguments{"127.0.0.2", quoted}), starts[0]);
    std::remove(dump.c_str());
    std::remove(log.c_str());
}

TEST(ChildCommandLine, WithoutBackEndProgramEveryLeafIsAnInternalNode)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    // With no arguments given, the parent's host follows the program name directly.
    EXPECT_EQ((Strings{"commnode", "alpha", std::to_string(fe.net.get_LocalPort()), "0", "beta", "3"}),
              fe.node->child_Arguments("commnode", {}, "beta", 3));
}

// A child that cannot be started fails, and so do those after it, which
// are not started: the wait names them all and waits for none.
TEST(NewSubTree, AFailedStartFailsTheChildrenAfterIt)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    // With a minute allowed, a wait for any of the three children would hold the test up
    // noticeably.
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    const std::string tree = "[alpha:" + std::to_string(fe.net.get_LocalPort()) +
                             ":0:1[127.0.0.1:65535:1:0][127.0.0.1:65535:2:0][127.0.0.1:65535:3:0]]";
    // Only rank 1 is tried, and its program does not exist. Ranks 2 and 3 are then recorded as
    // failed too, so the wait below has nothing outstanding and returns false at once.
    EXPECT_EQ(-1, fe.node->proc_newSubTree(new_Subtree(tree, "/nonexistent/program", {"x"})));
    EXPECT_EQ(ERR_SYSTEM, fe.node->get_Error());
    EXPECT_FALSE(fe.node->waitfor_SubTreeReports());
    const std::string lines = joined(fe.node->get_JoinFailures());
    for (int rank : {1, 2, 3})
        EXPECT_NE(std::string::npos,
                  lines.find("process " + std::to_string(rank) +
                             " on 127.0.0.1 did not join the tree: start failed\n"))
            << lines;
}

// Through the remote shell a host that cannot be reached ends the shell
// with status 255 before the child could report.
TEST(NewSubTree, AnUnreachableHostEndsTheStartWithItsStatus)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    // Long enough that the shell's exit ends the wait, not the time-out, which would give a
    // different message.
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    ScopedEnv rsh("ZEPLO_RSH", RSH_STANDIN_PATH);
    ScopedEnv unreachable("RSH_STANDIN_UNREACHABLE", "127.0.0.3");
    const std::string tree = "[alpha:" + std::to_string(fe.net.get_LocalPort()) +
                             ":0:1[127.0.0.3:65535:1:0]]";
    // Returns 0 because the shell itself was started; that the host is out of reach comes to light
    // only in the wait, through the exit status.
    EXPECT_EQ(0, fe.node->proc_newSubTree(new_Subtree(tree, "true", {})));
    EXPECT_FALSE(fe.node->waitfor_SubTreeReports());
    EXPECT_EQ("process 1 on 127.0.0.3 did not join the tree: ended with status 255\n",
              joined(fe.node->get_JoinFailures()));
}

TEST(NewSubTree, ARequestThatDoesNotUnpackStartsNothing)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    // The request needs three strings and an array, so one string fails to unpack. No child is
    // recorded, and the wait below succeeds with nobody to wait for.
    EXPECT_EQ(-1, fe.node->proc_newSubTree(std::make_shared<Packet>(0, PROT_NEW_SUBTREE, "%s", "x")));
    EXPECT_TRUE(fe.node->waitfor_SubTreeReports());
}

// A child's request for its part of the tree is answered on its own
// connection with the kept request, this node's port filled in.
TEST(SubTreeInfoRequest, TheAskingChildGetsTheKeptRequest)
{
    FrontEndTree fe("[alpha:%p:0:1[beta:5001:1:1]]");
    // The port 65535 in the request is replaced by the node's real port in the answer checked
    // below.
    const std::string tree = "[alpha:65535:0:1]";
    ASSERT_EQ(0, fe.node->proc_newSubTree(new_Subtree(tree, "", {})));
    // The link plays rank 1, and the answer is read back from that same link.
    PeerLink child(fe.net, 1, false, true);
    child.write_Batch({std::make_shared<Packet>(0, PROT_SUBTREE_INFO_REQ, "%ud", 42u)});
    std::vector<PacketPtr> answer = child.read_Batch();
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(PROT_NEW_SUBTREE, answer[0]->get_Tag());
    char *topology = nullptr, *commnode = nullptr, *backend = nullptr;
    char** arguments = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, answer[0]->unpack("%s%s%s%as", &topology, &commnode, &backend, &arguments, &count));
    EXPECT_EQ("[alpha:" + std::to_string(fe.net.get_LocalPort()) + ":0:1]", std::string(topology));
    EXPECT_STREQ("commnode", commnode);
    EXPECT_EQ(0u, count);
    // unpack allocates each string and the array, and the caller frees them. With a count of 0
    // there are no elements to free besides the array.
    free(topology);
    free(commnode);
    free(backend);
    free(arguments);
}

// ---- Port update ----------------------------------------------------------------

// Stream 2 is used up all the same: the application's streams start at 3.
TEST(PortUpdate, AFrontEndWithoutChildrenWaitsForNothing)
{
    FrontEndTree fe("[alpha:%p:0:1]");
    ScopedEnv longer("TAVLO_STARTUP_TIMEOUT", "60");
    fe.net.fill_BroadcastCommunicator();
    // Takes the first stream id, so that the port exchange comes to id 2 and the stream created
    // after it gets 3.
    ASSERT_NE(nullptr, fe.net.create_Stream(fe.net.get_BroadcastCommunicator(), FILTER_NULL,
                                            SYNC_DONT_WAIT, FILTER_NULL));
    EXPECT_EQ(0, fe.node->proc_PortUpdates(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")));
    EXPECT_EQ(nullptr, fe.net.find_Stream(2));
    StreamPtr next = fe.net.create_Stream(fe.net.get_BroadcastCommunicator(), FILTER_NULL,
                                          SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(3u, next->get_Id());
}

// The answers are waited for no longer than the time-out; stream 2 goes
// either way, and the children are told of it.
TEST(PortUpdate, SilentChildrenEndTheExchangeWithAFailure)
{
    FrontEndTree fe("[alpha:%p:0:1[beta:5001:1:0]]");
    fe.net.fill_BroadcastCommunicator();
    // The child is connected but never answers, so the exchange can end only by its time-out.
    PeerLink child(fe.net, 1, false, false);
    EXPECT_EQ(-1, fe.node->proc_PortUpdates(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")));
    EXPECT_EQ(nullptr, fe.net.find_Stream(2));
    std::vector<PacketPtr> told = child.read_Packets(3);
    ASSERT_EQ(3u, told.size());
    // The order matters: a child that gets the port update before it knows stream 2 fails to look
    // the stream up and cannot answer. The deletion comes last, after the wait has ended.
    EXPECT_EQ(PROT_NEW_STREAM, told[0]->get_Tag());
    EXPECT_EQ(PROT_PORT_UPDATE, told[1]->get_Tag());
    EXPECT_EQ(PROT_DEL_STREAM, told[2]->get_Tag());
}

// Without back-ends the leaves are the ones that answer.
TEST(PortUpdate, WithoutBackEndsTheLeavesAreStreamTwosEndPoints)
{
    // The last field is 1 for every node, so none is a back-end. Beta (1) has delta (3) below it,
    // which leaves gamma (2) and delta as the leaves.
    FrontEndTree fe("[alpha:%p:0:1[beta:5001:1:1[delta:5003:3:1]][gamma:5002:2:1]]");
    fe.net.fill_BroadcastCommunicator();
    PeerLink one(fe.net, 1, false, true), two(fe.net, 2, false, true);
    // Nobody answers here either, hence -1; the test is about the stream announcement sent before
    // the wait.
    EXPECT_EQ(-1, fe.node->proc_PortUpdates(std::make_shared<Packet>(0, PROT_PORT_UPDATE, "")));
    std::vector<PacketPtr> told = one.read_Packets(1);
    // At least one packet is required, since later ones may have been read along with it.
    ASSERT_LE(1u, told.size());
    ASSERT_EQ(PROT_NEW_STREAM, told[0]->get_Tag());
    int32_t id = 0, up = 0, sync = 0, down = 0;
    int32_t* ranks = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, told[0]->unpack("%d %ad %d %d %d", &id, &ranks, &count, &up, &sync, &down));
    // Compared as sets, because the order of the end points does not matter.
    EXPECT_EQ((std::set<int32_t>{2, 3}), std::set<int32_t>(ranks, ranks + count));
    EXPECT_EQ(FILTER_TOPO_UPDATE, up);
    free(ranks);
}

// ---- Start-up from a topology -----------------------------------------------------

// A root without children is a parent all the same, and starts and ends
// cleanly.
TEST(FrontEndStartUp, TheRootAloneStartsAsAParent)
{
    use_HostNamesAsGiven();
    // Port 0 asks for any free port; the topology string below must show the one really obtained.
    std::unique_ptr<Network> net(
        Network::CreateNetworkFE("127.0.0.1:0;", "backend", nullptr, nullptr, true, true));
    ASSERT_FALSE(net->has_Error());
    EXPECT_EQ("[127.0.0.1:" + std::to_string(net->get_LocalPort()) + ":0:1]",
              net->get_TopologyString());
    // Stream 1 stays after start-up while stream 2 was used for the port exchange and is gone, so
    // the application's first stream is 3.
    ASSERT_NE(nullptr, net->find_Stream(1));
    EXPECT_EQ(nullptr, net->find_Stream(2));
    StreamPtr first = net->create_Stream(net->get_BroadcastCommunicator(), FILTER_NULL,
                                         SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(3u, first->get_Id());
}

TEST(FrontEndStartUp, ATopologyThatCannotBeUsedIsTheNetworksError)
{
    use_HostNamesAsGiven();
    // One case for each stage: a file that cannot be opened, text with no child after the arrow,
    // and text that parses but in which nodes 1 and 2 are each other's parent.
    struct Case {
        const char* topology;
        bool is_text;
        int error;
    } cases[] = {
        {"/nonexistent/topology", false, ERR_SYSTEM},
        {"127.0.0.1:0 => ;", true, ERR_TOPOLOGY_FORMAT},
        {"127.0.0.1:0 => 127.0.0.1:1; 127.0.0.1:1 => 127.0.0.1:2; 127.0.0.1:2 => 127.0.0.1:1;",
         true, ERR_TOPOLOGY_CYCLE},
    };
    for (const Case& c : cases) {
        // Captured only to keep the expected messages out of the test's output; the text is
        // dropped.
        testing::internal::CaptureStderr();
        std::unique_ptr<Network> net(
            Network::CreateNetworkFE(c.topology, "backend", nullptr, nullptr, true, c.is_text));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.error, net->get_Error()) << c.topology;
    }
}

// A start-up whose child cannot join ends with the network's error, the
// cause on standard error, and no wait past the time-out.
TEST(FrontEndStartUp, AChildThatDoesNotJoinEndsStartUpNamingIt)
{
    use_HostNamesAsGiven();
    ScopedEnv timeout("TAVLO_STARTUP_TIMEOUT", "1");
    ScopedEnv rsh("ZEPLO_RSH", RSH_STANDIN_PATH);
    ScopedEnv unreachable("RSH_STANDIN_UNREACHABLE", "127.0.0.3");
    // Four ways not to join: the program cannot be started, it ends with status 1, the remote
    // shell ends with 255, or it ends with status 0 without reporting. Status 0 does not count as
    // a failed start, so the last case runs until the time-out of 1 s.
    struct Case {
        const char* topology;
        const char* backend;
        const char* line;
    } cases[] = {
        {"127.0.0.1:0 => 127.0.0.1:1;", "/nonexistent/program",
         "process 1 on 127.0.0.1 did not join the tree: start failed\n"},
        {"127.0.0.1:0 => 127.0.0.1:1;", "false",
         "process 1 on 127.0.0.1 did not join the tree: ended with status 1\n"},
        {"127.0.0.1:0 => 127.0.0.3:1;", "true",
         "process 1 on 127.0.0.3 did not join the tree: ended with status 255\n"},
        {"127.0.0.1:0 => 127.0.0.1:1;", "true",
         "process 1 on 127.0.0.1 did not join the tree: no report within 1 s\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Network> net;
        std::string printed = captured([&] {
            // The network is assigned inside the capture so that everything start-up prints is
            // collected, and it outlives the capture for the checks that follow.
            net.reset(Network::CreateNetworkFE(c.topology, c.backend, nullptr, nullptr, false, true));
        });
        EXPECT_EQ(ERR_INTERNAL, net->get_Error()) << c.backend;
        EXPECT_NE(std::string::npos, printed.find(c.line)) << printed;
        EXPECT_NE(std::string::npos, printed.find("waitfor_SubTreeReports() failed")) << printed;
        // Start-up stops at the failed wait, before stream 1 is created.
        EXPECT_EQ(nullptr, net->find_Stream(1)) << c.backend;
        EXPECT_EQ(std::string::npos, printed.find("is not local host")) << printed;
    }
}
