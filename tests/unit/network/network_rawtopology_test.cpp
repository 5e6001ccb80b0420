/*
 * Exercises sending and receiving a topology's text over a socket, where a four-byte length comes
 * before the text. Tests put bytes on one end of a Link, through send_RawTopology or by hand, and
 * read the other with recv_RawTopology, which answers a null graph on failure. Transfers that come
 * in pieces or may outgrow the socket's buffer are written on a second thread while the test
 * reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "tavlo/network.h"
#include "topology/serialgraph.h"

namespace {

// Both ends of a connection; the test writes on one and reads on the other.
struct Link {
    Link()
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        // Environment variables belong to the whole process, so the destructor unsets this one to
        // keep the short timeout from later tests.
        setenv("TAVLO_STARTUP_TIMEOUT", "2", 1);
    }
    ~Link()
    {
        close_Writer();
        close(fds[0]);
        unsetenv("TAVLO_STARTUP_TIMEOUT");
    }
    void write_Length(uint32_t length) { write_Bytes(&length, sizeof(length)); }
    void write_Bytes(const void* bytes, size_t count)
    {
        ASSERT_EQ(static_cast<ssize_t>(count), write(fds[1], bytes, count));
    }
    void close_Writer()
    {
        // The -1 left by an earlier close keeps the destructor from closing a descriptor number
        // that may have been reused.
        if (fds[1] != -1)
            close(fds[1]);
        fds[1] = -1;
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

// Adds numbered records, "[h0:1:2:0]" and then "[h10:1:2:0]", until the text is long enough, and
// cuts it to the exact length. The cut may split a record, so the result need not be a well-formed
// topology.
std::string text_Of(size_t length)
{
    std::string text;
    while (text.size() < length)
        text += "[h" + std::to_string(text.size()) + ":1:2:0]";
    text.resize(length);
    return text;
}

}  // namespace

TEST(RawTopology, EmptyTextIsALengthOfZeroAndReadsAsAnEmptyTopology)
{
    Link link;
    ASSERT_EQ(0, TVL::Network::send_RawTopology(link.writer(), ""));
    // Room for more than the four bytes expected, so extra bytes would show. MSG_PEEK leaves the
    // length in place for recv_RawTopology.
    char bytes[8];
    ASSERT_EQ(4, recv(link.reader(), bytes, sizeof(bytes), MSG_PEEK));
    EXPECT_EQ(0, memcmp(bytes, "\0\0\0\0", 4));
    std::unique_ptr<TVL::SerialGraph> graph = TVL::Network::recv_RawTopology(link.reader());
    ASSERT_NE(nullptr, graph);
    EXPECT_TRUE(graph->is_Empty());
}

TEST(RawTopology, TextInPiecesIsReadWhole)
{
    Link link;
    const std::string text = "[alpha:5000:0:1[beta:65535:1:0]]";
    std::thread writer([&] {
        uint32_t length = static_cast<uint32_t>(text.size());
        const char* head = reinterpret_cast<const char*>(&length);
        for (size_t i = 0; i < sizeof(length); i++)
            link.write_Bytes(head + i, 1);
        for (char c : text)
            link.write_Bytes(&c, 1);
    });
    std::unique_ptr<TVL::SerialGraph> graph = TVL::Network::recv_RawTopology(link.reader());
    // Joined before the assertion: returning from the test with a joinable thread would end the
    // process.
    writer.join();
    ASSERT_NE(nullptr, graph);
    EXPECT_EQ(text, graph->get_ByteArray());
}

TEST(RawTopology, MillionBytesArriveComplete)
{
    Link link;
    const std::string text = text_Of(1000000);
    std::thread writer([&] { EXPECT_EQ(0, TVL::Network::send_RawTopology(link.writer(), text)); });
    std::unique_ptr<TVL::SerialGraph> graph = TVL::Network::recv_RawTopology(link.reader());
    writer.join();
    ASSERT_NE(nullptr, graph);
    EXPECT_EQ(text, graph->get_ByteArray());
}

TEST(RawTopology, LengthOverTheLimitIsRefusedBeforeAnyText)
{
    Link link;
    // No text follows, so the length alone must cause the refusal.
    link.write_Length(static_cast<uint32_t>(TVL::SerialGraph::MaxTextSize + 1));
    EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(link.reader()));
    link.write_Length(0xFFFFFFFFu);
    EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(link.reader()));
}

TEST(RawTopology, ShortTextOrLengthFails)
{
    {
        Link link;
        link.write_Length(100);
        link.write_Bytes("[a:1:2:0]", 9);
        link.close_Writer();
        EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(link.reader()));
    }
    {
        Link link;
        link.write_Bytes("\x05\x00", 2);
        link.close_Writer();
        EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(link.reader()));
    }
}

TEST(RawTopology, SilentParentFailsWithinTheStartupTimeout)
{
    Link link;
    // The writer stays open, so the reader sees no end of data and only the timeout can end its
    // wait.
    link.write_Length(10);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(link.reader()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // No length at all.
    Link silent;
    EXPECT_EQ(nullptr, TVL::Network::recv_RawTopology(silent.reader()));
}

TEST(RawTopology, SendToAClosedPeerFailsWithoutSignal)
{
    Link link;
    close(link.fds[0]);
    // Gives the destructor a descriptor of its own to close, as the old number is already closed.
    link.fds[0] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(-1, TVL::Network::send_RawTopology(link.writer(), text_Of(300000)));
}

TEST(RawTopology, SendToAPeerThatNeverReadsEndsWithinTheStartupTimeout)
{
    Link link;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, TVL::Network::send_RawTopology(link.writer(), text_Of(8u << 20)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // The connection's later sends are not limited.
    struct timeval limit = {1, 1};
    socklen_t size = sizeof limit;
    ASSERT_EQ(0, getsockopt(link.writer(), SOL_SOCKET, SO_SNDTIMEO, &limit, &size));
    // Zero means no send timeout; limit started as {1, 1}, so the zeros come from getsockopt.
    EXPECT_EQ(0, limit.tv_sec);
    EXPECT_EQ(0, limit.tv_usec);
}
