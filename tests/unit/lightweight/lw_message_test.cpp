/*
 * Drives the lightweight message layer over a local socket pair, with raw batch bytes on one end
 * and Message_send or Message_recv on the other. The helpers build a batch as a packet count, then
 * the lengths, then the packet bodies, and the fixture holds both descriptors and the vector that
 * receives decoded packets. Everything runs on one thread, so a test writes all its bytes before
 * it reads, and closes the parent end wherever a read would otherwise wait for more.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "alloc_watch.h"
#include "golden_bytes.h"
#include "lw_message.h"
#include "lw_packet.h"
#include "wire/batch.h"

namespace {

// N is deduced from the array, so zero bytes inside the golden data are kept, where a plain C
// string conversion would stop at the first one.
template <size_t N>
std::string text_Of(const unsigned char (&bytes)[N])
{
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

std::string encoded_Count(uint32_t count)
{
    char buf[TVL::BatchCountBytes];
    TVL::batch_encode_Count(count, buf);
    return std::string(buf, sizeof(buf));
}

std::string encoded_Lengths(std::vector<uint32_t> lengths)
{
    std::string buf(TVL::batch_LengthsBytes(static_cast<uint32_t>(lengths.size())), '\0');
    TVL::batch_encode_Lengths(lengths.data(), static_cast<uint32_t>(lengths.size()), &buf[0]);
    return buf;
}

std::string batch_Of(const std::vector<std::string>& packets)
{
    std::vector<uint32_t> lengths;
    std::string body;
    for (const std::string& p : packets) {
        lengths.push_back(static_cast<uint32_t>(p.size()));
        body += p;
    }
    return encoded_Count(static_cast<uint32_t>(packets.size())) + encoded_Lengths(lengths) + body;
}

// The back-end's end of a connection and the parent's, over a socket pair.
class LwBatch : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        own = fds[0];
        parent = fds[1];
        packets = Vector_new();
    }
    void TearDown() override
    {
        // Deleting the vector does not stand in for deleting its packets, so they go first, while
        // the vector can still be indexed.
        for (int32_t i = 0; i < packets->count; i++)
            Packet_delete(packet(i));
        Vector_delete(packets);
        close(own);
        if (parent != -1)
            close(parent);
    }

    void parent_Sends(const std::string& bytes)
    {
        // Nobody reads while this write runs, so the bytes have to fit in the socket buffer or the
        // test would block here.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(parent, bytes.data(), bytes.size()));
    }
    void parent_Closes()
    {
        close(parent);
        parent = -1;
    }
    std::string parent_Reads(size_t n)
    {
        std::string got(n, '\0');
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(static_cast<ssize_t>(n), TVL_read(nullptr, parent, &got[0], n));
        return got;
    }
    // The 6 is the rank stamped on received packets, which ThreePacketsArriveInOrderFromTheParent
    // checks as inlet_rank.
    int receive() { return Message_recv(nullptr, own, packets, 6); }
    LwPacket* packet(int32_t i) { return static_cast<LwPacket*>(packets->items[i]); }

    int own = -1;
    // Set back to -1 by parent_Closes, so that TearDown does not close the same descriptor twice.
    int parent = -1;
    LwVector* packets = nullptr;
};

TEST_F(LwBatch, SendsEachPacketAsABatchOfOne)
{
    LwPacket* report = Packet_new(0, 36, "");
    LwMessage message = {report};
    ASSERT_EQ(0, Message_send(nullptr, &message, own));
    EXPECT_EQ(text_Of(Golden::Tag36Batch), parent_Reads(sizeof(Golden::Tag36Batch)));
    Packet_delete(report);
}

TEST_F(LwBatch, MessageWithoutPacketSendsNothing)
{
    LwMessage message = {nullptr};
    EXPECT_EQ(0, Message_send(nullptr, &message, own));
    // The marker byte shows that nothing was sent before it: send returns 1, and the parent's
    // first byte must be this one.
    EXPECT_EQ(0, send(own, "!", 1, 0) - 1);
    EXPECT_EQ("!", parent_Reads(1));
}

// The failure has to come back as -1; a SIGPIPE from the write would end the whole test program.
TEST_F(LwBatch, SendToAClosedPeerFails)
{
    parent_Closes();
    LwPacket* report = Packet_new(0, 36, "");
    LwMessage message = {report};
    EXPECT_EQ(-1, Message_send(nullptr, &message, own));
    Packet_delete(report);
}

TEST_F(LwBatch, EmptyBatchReadsItsSixBytesOnly)
{
    // The extra byte belongs to no batch, so it must still be in the socket after the read.
    parent_Sends(batch_Of({}) + "!");
    ASSERT_EQ(0, receive());
    EXPECT_EQ(0, packets->count);
    char next = 0;
    EXPECT_EQ(1, read(own, &next, 1));
    EXPECT_EQ('!', next);
}

TEST_F(LwBatch, ThreePacketsArriveInOrderFromTheParent)
{
    parent_Sends(text_Of(Golden::ThreePacketBatch));
    ASSERT_EQ(0, receive());
    ASSERT_EQ(3, packets->count);
    const int expected_tags[] = {100, 101, 102};
    for (int32_t i = 0; i < 3; i++) {
        EXPECT_EQ(expected_tags[i], packet(i)->tag);
        EXPECT_EQ(6u, packet(i)->inlet_rank);
    }
    char* two = nullptr;
    ASSERT_EQ(0, Packet_unpack(packet(1), "%s", &two));
    EXPECT_STREQ("two", two);
    free(two);
}

TEST_F(LwBatch, WholeQueuesOfAFullParentAreRead)
{
    const std::string one = text_Of(Golden::IntPacket);
    parent_Sends(batch_Of(std::vector<std::string>(2000, one)));
    ASSERT_EQ(0, receive());
    EXPECT_EQ(2000, packets->count);
}

// Only headers are sent and the parent stays open, so each case must be refused from the header
// alone. A reader that waited for the announced bodies would block here.
TEST_F(LwBatch, HeadersPastTheSharedLimitsFailTheRead)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"count above a million", encoded_Count(TVL::BatchMaxPackets + 1)},
        {"length 0", encoded_Count(2) + encoded_Lengths({22, 0})},
        {"packet over 256 MiB", encoded_Count(1) + encoded_Lengths({TVL::BatchMaxPacketBytes + 1})},
        {"batch over 1 GiB", encoded_Count(5) + encoded_Lengths(std::vector<uint32_t>(5, 250u << 20))},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        // A refused batch can leave bytes in the socket, so each case starts with a new pair and
        // an empty vector. The fixture's own TearDown then cleans up after the last case.
        TearDown();
        SetUp();
        parent_Sends(c.bytes);
        EXPECT_EQ(-1, receive()) << c.what;
        EXPECT_EQ(0, packets->count) << c.what;
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(LwBatch, ClosingInsideABatchFailsItAndKeepsNothing)
{
    const std::string one = text_Of(Golden::IntPacket);
    const std::string whole = batch_Of({one, one});
    // The cuts run from nothing sent to one byte short. At whole.size() - one.size() the first
    // packet is complete and the second absent, and even that complete packet must not be kept.
    for (size_t cut : {size_t(0), size_t(3), size_t(7), whole.size() - one.size(), whole.size() - 1}) {
        TearDown();
        SetUp();
        parent_Sends(whole.substr(0, cut));
        parent_Closes();
        EXPECT_EQ(-1, receive()) << cut;
        EXPECT_EQ(0, packets->count) << cut;
    }
}

TEST_F(LwBatch, PacketThatDoesNotDecodeIsDroppedAndTheBatchGoesOn)
{
    const std::string one = text_Of(Golden::IntPacket);
    std::string broken = one;
    // Changing a byte in place keeps the packet's size, so the batch lengths stay right and the
    // third packet is still found where it should be.
    broken[16] = 'q';
    testing::internal::CaptureStderr();
    parent_Sends(batch_Of({one, broken, one}));
    ASSERT_EQ(0, receive());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, packets->count);
}

TEST_F(LwBatch, LyingLengthsReserveLittleMoreThanArrived)
{
    if (!AllocWatch::available())
        GTEST_SKIP() << "needs the sanitizer allocator's hooks";
    AllocWatch watch;
    // 200 MiB is under the 256 MiB packet limit, so the length itself is accepted, yet only 100
    // bytes follow. The largest single allocation must stay under 1 MiB, which rules out reserving
    // the announced size up front.
    parent_Sends(encoded_Count(1) + encoded_Lengths({200u << 20}) + std::string(100, 'x'));
    // Without the close the read would wait for the rest of the 200 MiB.
    parent_Closes();
    EXPECT_EQ(-1, receive());
    EXPECT_LT(watch.largest(), size_t(1) << 20);
}

}  // namespace
