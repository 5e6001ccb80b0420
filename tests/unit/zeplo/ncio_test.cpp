/*
 * Runs the gathering send and scattering receive over local socket pairs. A receive goes on until
 * all its buffers are full and fails if the peer closes earlier, while a send that is cut short
 * returns the bytes it managed. Descriptor 0 of a pair is the writing side and descriptor 1 the
 * reading side.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zeplo/ncio.h"

namespace {

// Owns both descriptors. A value of -1 marks one that a test has already closed, so the destructor
// does not close that number a second time.
struct SocketPair {
    int fd[2];
    explicit SocketPair(int type) { EXPECT_EQ(0, socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd)); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void CloseWriter()
    {
        close(fd[0]);
        fd[0] = -1;
    }
};

// Points into the string's own storage: the string must outlive the buffer and not be resized
// while it is in use.
Zeplo::NCBuf Buf(std::string& s) { return Zeplo::NCBuf{static_cast<uint32_t>(s.size()), &s[0]}; }

TEST(NCRecv, ScattersPiecesThatArriveAtOtherBoundaries)
{
    // Each record is one receive: the bytes arrive as 3, 6 and 3.
    SocketPair sp(SOCK_SEQPACKET);
    const std::string data = "abcdefghijkl";
    for (auto piece : {std::make_pair(0, 3), std::make_pair(3, 6), std::make_pair(9, 3)})
        ASSERT_EQ(piece.second, write(sp.fd[0], data.data() + piece.first, piece.second));

    // The second record crosses a buffer boundary: after "abc", its "de" completes first and
    // "fghi" goes to last, skipping the empty buffer. This socket type drops what does not fit a
    // receive, so the remaining buffers must be offered together.
    std::string first(5, '.'), empty, last(7, '.');
    Zeplo::NCBuf bufs[] = {Buf(first), Buf(empty), Buf(last)};
    EXPECT_EQ(12, Zeplo::NCRecv(sp.fd[1], bufs, 3));
    EXPECT_EQ("abcde", first);
    EXPECT_EQ("fghijkl", last);
    EXPECT_EQ(5u, bufs[0].len) << "the caller's buffer list is left as it was";
}

TEST(NCRecv, PeerClosingPartWayFails)
{
    SocketPair sp(SOCK_STREAM);
    ASSERT_EQ(4, write(sp.fd[0], "abcd", 4));
    // Only 4 of the 12 wanted bytes are there before the end of the stream. The result is -1, not
    // 4.
    sp.CloseWriter();
    std::string a(5, '.'), b(7, '.');
    Zeplo::NCBuf bufs[] = {Buf(a), Buf(b)};
    EXPECT_EQ(-1, Zeplo::NCRecv(sp.fd[1], bufs, 2));
}

TEST(NCRecv, NothingToReceiveIsNoFailure)
{
    // Nothing is ever written, so a receive that went to the socket would block for good.
    SocketPair sp(SOCK_STREAM);
    std::string empty;
    Zeplo::NCBuf bufs[] = {Buf(empty)};
    EXPECT_EQ(0, Zeplo::NCRecv(sp.fd[1], bufs, 1));
}

TEST(NCSend, GathersBuffersInOrder)
{
    SocketPair sp(SOCK_STREAM);
    std::string a = "hello", empty, b = " world!";
    Zeplo::NCBuf bufs[] = {Buf(a), Buf(empty), Buf(b)};
    EXPECT_EQ(12, Zeplo::NCSend(sp.fd[0], bufs, 3));
    char got[13] = {};
    ASSERT_EQ(12, read(sp.fd[1], got, 12));
    EXPECT_STREQ("hello world!", got);
}

// More buffers than one system call takes: both sides go on past the limit.
TEST(NCSendRecv, ManyBuffersRoundTrip)
{
    SocketPair sp(SOCK_STREAM);
    // Well above the 1024 buffers that Linux takes in one call, so at least three calls are needed
    // on each side.
    const int n = 3000;
    std::vector<std::string> out(n), in(n, std::string(3, '.'));
    std::vector<Zeplo::NCBuf> outBufs, inBufs;
    for (int i = 0; i < n; i++) {
        // Numbers from 100 to 999 have three digits, matching the three-character strings being
        // filled.
        out[i] = std::to_string(100 + i % 900);
        outBufs.push_back(Buf(out[i]));
        inBufs.push_back(Buf(in[i]));
    }
    ssize_t received = 0;
    // Receiving runs alongside the send, so the sender does not depend on the socket holding all
    // 9000 bytes.
    std::thread reader([&] { received = Zeplo::NCRecv(sp.fd[1], inBufs.data(), n); });
    EXPECT_EQ(3 * n, Zeplo::NCSend(sp.fd[0], outBufs.data(), n));
    reader.join();
    EXPECT_EQ(3 * n, received);
    EXPECT_EQ(out, in);
}

TEST(NCSend, SendCutShortReturnsTheShortCount)
{
    SocketPair sp(SOCK_STREAM);
    // Nobody reads from this pair, so without the 200 ms limit the send would block forever once
    // the socket is full. The 16 MiB string is meant to be more than it can hold.
    timeval timeout = {0, 200 * 1000};
    ASSERT_EQ(0, setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout));
    std::string big(16 << 20, 'x');
    Zeplo::NCBuf bufs[] = {Buf(big)};
    ssize_t sent = Zeplo::NCSend(sp.fd[0], bufs, 1);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<ssize_t>(big.size()));
}

TEST(NCSend, ClosedPeerIsAnErrorNotASignal)
{
    SocketPair sp(SOCK_STREAM);
    close(sp.fd[1]);
    sp.fd[1] = -1;
    std::string a = "data";
    Zeplo::NCBuf bufs[] = {Buf(a)};
    // By default, writing to a closed peer raises SIGPIPE and ends the process, so reaching the
    // next line is part of the check.
    EXPECT_EQ(-1, Zeplo::NCSend(sp.fd[0], bufs, 1));
    EXPECT_EQ(EPIPE, errno);
}

}  // namespace
