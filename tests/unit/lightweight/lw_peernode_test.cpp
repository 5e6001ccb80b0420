/*
 * Exercises one peer of a lightweight back-end over a local socket pair, with the test reading and
 * writing raw bytes on the far end. Sent packets are compared with a fixed batch encoding, and
 * received ones arrive in a vector. The fixture makes a new pair for each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "golden_bytes.h"
#include "lw_message.h"
#include "lw_ncio.h"
#include "lw_packet.h"
#include "lw_peernode.h"

namespace {

// The back-end's parent peer on one end of a socket pair; the test plays
// the parent on the other.
class LwPeer : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        peer = PeerNode_new(nullptr, "parent", 4000, 3, 1, 1);
        peer->data_sock = fds[0];
        parent = fds[1];
    }
    void TearDown() override
    {
        PeerNode_delete(peer);
        close(parent);
    }

    LwPeerNode* peer = nullptr;
    int parent = -1;
};

TEST_F(LwPeer, StartsAvailableWithoutSockets)
{
    LwPeerNode* fresh = PeerNode_new(nullptr, "h", 1, 2, 1, 0);
    EXPECT_EQ(-1, fresh->data_sock);
    EXPECT_EQ(-1, fresh->event_sock);
    EXPECT_EQ(1, fresh->available);
    EXPECT_EQ(2u, PeerNode_get_Rank(fresh));
    PeerNode_mark_Failed(fresh);
    EXPECT_EQ(0, fresh->available);
    PeerNode_delete(fresh);
}

TEST_F(LwPeer, SendsDirectlyAndLeavesThePacketToTheCaller)
{
    LwPacket* report = Packet_new(0, 36, "");
    ASSERT_EQ(0, PeerNode_sendDirectly(peer, report));
    // Nothing stays queued in the peer, which is why the flush has no work and the test must
    // delete the packet itself.
    EXPECT_EQ(nullptr, peer->msg_out.packet);
    EXPECT_EQ(0, PeerNode_flush(peer));
    std::string got(sizeof(Golden::Tag36Batch), '\0');
    ASSERT_EQ(static_cast<ssize_t>(got.size()), TVL_read(nullptr, parent, &got[0], got.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Golden::Tag36Batch), sizeof(Golden::Tag36Batch)), got);
    Packet_delete(report);
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, PeerNode_send(peer, nullptr));
    testing::internal::GetCapturedStderr();
}

TEST_F(LwPeer, HasDataOnceThePeerWritesOrCloses)
{
    EXPECT_EQ(0, PeerNode_has_data(peer));
    ASSERT_EQ(static_cast<ssize_t>(sizeof(Golden::Tag36Batch)),
              write(parent, Golden::Tag36Batch, sizeof(Golden::Tag36Batch)));
    EXPECT_EQ(1, PeerNode_has_data(peer));
    LwVector* packets = Vector_new();
    ASSERT_EQ(0, PeerNode_recv(peer, packets));
    ASSERT_EQ(1, packets->count);
    EXPECT_EQ(3u, static_cast<LwPacket*>(packets->items[0])->inlet_rank);
    Packet_delete(static_cast<LwPacket*>(packets->items[0]));
    Vector_delete(packets);
    EXPECT_EQ(0, PeerNode_has_data(peer));
    // End of input also counts as data, so that a reader goes on to notice the close; shutdown
    // leaves the descriptor open for TearDown.
    shutdown(parent, SHUT_WR);
    EXPECT_EQ(1, PeerNode_has_data(peer));
}

TEST_F(LwPeer, GatheredBuffersGoOutAndComeBackInOrder)
{
    char a[] = "abc", b[] = "defgh";
    NCBuf out[] = {{3, a}, {0, nullptr}, {5, b}};
    ASSERT_EQ(8, NCSend(peer->data_sock, out, 3));
    // The pieces are cut differently on the two ends: 3 + 0 + 5 bytes go out and 2 + 0 + 6 come
    // in, so the c of the first buffer opens y. A length of zero allows a null pointer.
    char x[2], y[6];
    NCBuf in[] = {{2, x}, {0, nullptr}, {6, y}};
    ASSERT_EQ(8, NCRecv(parent, in, 3));
    EXPECT_EQ("ab", std::string(x, 2));
    EXPECT_EQ("cdefgh", std::string(y, 6));
    close(peer->data_sock);
    // The descriptor is closed already; -1 keeps PeerNode_delete in TearDown from meeting a number
    // that may by then belong to another file.
    peer->data_sock = -1;
    EXPECT_EQ(-1, NCRecv(parent, in, 3));
    EXPECT_EQ(-1, NCSend(parent, out, 3));
}

}  // namespace
