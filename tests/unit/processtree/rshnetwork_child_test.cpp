/*
 * Checks how a back-end process builds its network from its command line and joins its parent.
 * Each joining test starts a FakeParent, puts that parent's port among the arguments and calls
 * CreateNetworkBE on the test's own thread, while a second thread accepts the child, reads its
 * report and sends the topology. The remaining tests cover too few arguments and a parent that
 * stays silent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packets/utils.h"
#include "processtree/fake_parent.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

// The pointers lead into the caller's strings, so words must outlive the result and stay
// unchanged. The closing null makes the result one longer than words, which is why callers pass
// words.size() as the count.
std::vector<char*> vector_Of(std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

TEST(CreateNetworkBE, FiveArgumentsOrFewerGiveNoNetwork)
{
    std::vector<std::string> words = {"e2e_back", "127.0.0.1", "1", "0", "beta"};
    std::vector<char*> argv = vector_Of(words);
    for (int count = 0; count <= 5; count++)
        EXPECT_EQ(nullptr, Network::CreateNetworkBE(count, argv.data())) << count;
}

TEST(CreateNetworkBE, ReadsOnlyTheLastFiveArguments)
{
    use_HostNamesAsGiven();
    setenv("TAVLO_STARTUP_TIMEOUT", "5", 1);
    FakeParent parent;
    // Eight words, of which the last five count: parent host, parent port, parent rank 0, own host
    // beta and own rank 3. The two after the program name belong to the application and must not
    // shift the others.
    std::vector<std::string> words = {"e2e_back", "a b", "it's", "127.0.0.1",
                                      std::to_string(parent.port), "0", "beta", "3"};
    std::vector<char*> argv = vector_Of(words);
    std::string host;
    Rank rank = 0;
    // CreateNetworkBE does not succeed before the topology arrives, so the parent's side has to
    // run on another thread.
    std::thread answering([&] {
        if (!parent.accept_Child())
            return;
        std::vector<PacketPtr> first = parent.read_Batch();
        if (first.size() != 1)
            return;
        char* sent_host = nullptr;
        char* subtree = nullptr;
        uint16_t port = 0, count = 0;
        Rank failed = 0;
        char internal = 0;
        // The strings come back allocated and are freed here, after the host has been copied for
        // the checks below.
        if (first[0]->unpack("%s %uhd %ud %uhd %ud %c %s", &sent_host, &port, &rank, &count,
                             &failed, &internal, &subtree) == 0) {
            host = sent_host;
            free(sent_host);
            free(subtree);
        }
        parent.answer_Topology("[127.0.0.1:" + std::to_string(parent.port) +
                               ":0:1[beta:65535:3:0]]");
        parent.read_Packets(1);
    });
    std::unique_ptr<Network> network(
        Network::CreateNetworkBE(static_cast<int>(words.size()), argv.data()));
    // Joined before host and rank are read, which the thread writes, and before an assertion can
    // return: destroying a joinable thread would terminate the process.
    answering.join();
    ASSERT_NE(nullptr, network);
    EXPECT_FALSE(network->has_Error());
    EXPECT_TRUE(network->is_LocalNodeBackEnd());
    EXPECT_EQ(3u, network->get_LocalRank());
    EXPECT_EQ("beta", host);
    EXPECT_EQ(3u, rank);
    network.reset();
    unsetenv("TAVLO_STARTUP_TIMEOUT");
}

TEST(CreateNetworkBE, TheApplicationThreadIsNamedAfterTheShortHostAndRank)
{
    use_HostNamesAsGiven();
    setenv("TAVLO_STARTUP_TIMEOUT", "5", 1);
    FakeParent parent;
    std::vector<std::string> words = {"e2e_back", "127.0.0.1", std::to_string(parent.port), "0",
                                      "beta.example.org", "3"};
    std::vector<char*> argv = vector_Of(words);
    std::thread answering([&] {
        if (!parent.accept_Child() || parent.read_Batch().size() != 1)
            return;
        parent.answer_Topology("[127.0.0.1:" + std::to_string(parent.port) +
                               ":0:1[beta.example.org:65535:3:0]]");
        parent.read_Packets(1);
    });
    std::unique_ptr<Network> network(
        Network::CreateNetworkBE(static_cast<int>(words.size()), argv.data()));
    answering.join();
    ASSERT_NE(nullptr, network);
    EXPECT_FALSE(network->has_Error());
    ThreadInfo* info = static_cast<ThreadInfo*>(ThreadInfoKey.Get());
    ASSERT_NE(nullptr, info);
    // The host is cut at its first dot: beta.example.org with rank 3 gives BE(beta:3).
    EXPECT_EQ("BE(beta:3)", info->thread_name);
    EXPECT_EQ(BE_NODE, info->node_type);
    network.reset();
    unsetenv("TAVLO_STARTUP_TIMEOUT");
}

TEST(CreateNetworkBE, ParentThatNeverAnswersGivesAFailedNetwork)
{
    use_HostNamesAsGiven();
    setenv("TAVLO_STARTUP_TIMEOUT", "1", 1);
    FakeParent parent;
    std::vector<std::string> words = {"e2e_back", "127.0.0.1", std::to_string(parent.port), "0",
                                      "beta", "3"};
    std::vector<char*> argv = vector_Of(words);
    std::unique_ptr<Network> network(
        Network::CreateNetworkBE(static_cast<int>(words.size()), argv.data()));
    // A failed join still returns an object, with its error set; null is the answer to too few
    // arguments.
    ASSERT_NE(nullptr, network);
    EXPECT_TRUE(network->has_Error());
    unsetenv("TAVLO_STARTUP_TIMEOUT");
}
