#ifndef TESTS_FAKE_PARENT_H
#define TESTS_FAKE_PARENT_H

// The parent a child process connects to, played by the test on a
// listening socket of its own: it takes the child's first packet and answers
// with the raw topology, or with what a hostile parent would.

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tavlo/network.h"
#include "transport/message.h"
#include "transport/sockets.h"

namespace testnet {

class FakeParent {
public:
    FakeParent() { EXPECT_EQ(0, TVL::bindPort(&listener, &port, false)); }
    ~FakeParent()
    {
        if (conn != -1)
            close(conn);
        close(listener);
    }
    FakeParent(const FakeParent&) = delete;
    FakeParent& operator=(const FakeParent&) = delete;

    // The child's connection, within 20 s; false when none came.
    bool accept_Child()
    {
        struct pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 20000) != 1)
            return false;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return conn != -1;
    }
    // The next batch the child wrote; empty when none came within 20 s.
    std::vector<TVL::PacketPtr> read_Batch()
    {
        std::vector<TVL::PacketPtr> packets;
        struct pollfd pfd = {conn, POLLIN, 0};
        if (in.has_ReadAhead() || poll(&pfd, 1, 20000) == 1)
            in.recv(conn, packets, 1);
        return packets;
    }
    // The next packets, skipping none, until count have come.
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
    void answer_Topology(const std::string& text)
    {
        EXPECT_EQ(0, TVL::Network::send_RawTopology(conn, text));
    }
    void write_Bytes(const void* bytes, size_t count)
    {
        EXPECT_EQ(static_cast<ssize_t>(count), write(conn, bytes, count));
    }
    void hang_Up()
    {
        close(conn);
        conn = -1;
    }

    int listener = -1;
    TVL::Port port = 0;
    int conn = -1;

private:
    TVL::Message in;
};

}  // namespace testnet

#endif
