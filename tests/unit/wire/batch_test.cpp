/*
 * Checks the batch format first as bare bytes and then through BatchWriter and BatchReader over
 * in-memory channels. A batch is a count block, a lengths block and the packets' bytes end to end;
 * the reader needs the count to size the lengths and the lengths to size the packet buffers. Most
 * tests use packets of 16, 22 and 30 bytes, which give blocks of 5, 13 and 68 bytes, 86 in all.
 * The writer borrows its callers' buffers, while the reader allocates its own and hands them over
 * on take.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "memory_channel.h"
#include "wire/batch.h"
#include "wire/batch_io.h"

using namespace TVL;

namespace {

std::vector<unsigned char> bytes(const char* buf, size_t len)
{
    return std::vector<unsigned char>(buf, buf + len);
}

// Encoding must succeed even for lengths that decoding refuses, because the limit tests build
// their bad input here. The string may hold zero bytes, so its size counts, not a terminator.
std::string encoded_Lengths(std::vector<uint32_t> lengths)
{
    std::string buf(batch_LengthsBytes(static_cast<uint32_t>(lengths.size())), '\0');
    EXPECT_EQ(BATCH_OK, batch_encode_Lengths(lengths.data(), static_cast<uint32_t>(lengths.size()),
                                             &buf[0]));
    return buf;
}

}  // namespace

TEST(BatchHeader, ThreePacketHeaderGoldenBytes)
{
    char count_buf[BatchCountBytes];
    ASSERT_EQ(BATCH_OK, batch_encode_Count(3, count_buf));
    // The first byte gives the byte order and the number follows in four bytes: 0 means low byte
    // first, so 3 is 03 00 00 00. The lengths block has one such order byte for all its numbers,
    // so three lengths take 1 + 3 * 4 = 13 bytes.
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0x03, 0x00, 0x00, 0x00}),
              bytes(count_buf, sizeof(count_buf)));

    std::string lengths = encoded_Lengths({16, 22, 30});
    EXPECT_EQ((std::vector<unsigned char>{0x00, 0x10, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00,
                                          0x1E, 0x00, 0x00, 0x00}),
              bytes(lengths.data(), lengths.size()));
}

TEST(BatchHeader, DecodesWhatItEncodes)
{
    char count_buf[BatchCountBytes];
    batch_encode_Count(3, count_buf);
    uint32_t count = 0;
    ASSERT_EQ(BATCH_OK, batch_decode_Count(count_buf, &count));
    EXPECT_EQ(3u, count);

    std::string buf = encoded_Lengths({16, 22, 30});
    uint32_t lengths[3];
    uint64_t total = 0;
    ASSERT_EQ(BATCH_OK, batch_decode_Lengths(&buf[0], 3, lengths, &total));
    EXPECT_EQ(16u, lengths[0]);
    EXPECT_EQ(30u, lengths[2]);
    EXPECT_EQ(68u, total);
}

TEST(BatchHeader, SwappedCountDecodes)
{
    // An order byte of 1 means high byte first, so 00 00 00 03 is again 3.
    char count_buf[BatchCountBytes] = {1, 0, 0, 0, 3};
    uint32_t count = 0;
    ASSERT_EQ(BATCH_OK, batch_decode_Count(count_buf, &count));
    EXPECT_EQ(3u, count);
}

TEST(BatchHeader, CountsPastTheLimitAreRefused)
{
    struct Case {
        uint32_t count;
        int result;
    } cases[] = {
        {0, BATCH_OK},
        {BatchWarnPackets + 1, BATCH_OK},
        {BatchMaxPackets, BATCH_OK},
        {BatchMaxPackets + 1, BATCH_TOO_MANY_PACKETS},
        {0xFFFFFFFFu, BATCH_TOO_MANY_PACKETS},
    };
    // Passing BatchWarnPackets alone is no error; the refusals start at one above BatchMaxPackets.
    for (const Case& c : cases) {
        char count_buf[BatchCountBytes];
        batch_encode_Count(c.count, count_buf);
        uint32_t count = 0;
        EXPECT_EQ(c.result, batch_decode_Count(count_buf, &count)) << c.count;
    }
}

TEST(BatchHeader, LengthsPastTheLimitsAreRefused)
{
    // Four packets of the largest size are still accepted, and one byte more in a fifth is
    // refused, so the limit of a whole batch is four times that of a packet. A length of zero is
    // refused even between good ones.
    const uint32_t quarter = BatchMaxPacketBytes;
    struct Case {
        std::vector<uint32_t> lengths;
        int result;
    } cases[] = {
        {{16, BatchMaxPacketBytes}, BATCH_OK},
        {{16, 0, 22}, BATCH_BAD_PACKET_SIZE},
        {{BatchMaxPacketBytes + 1}, BATCH_BAD_PACKET_SIZE},
        {{0xFFFFFFFFu}, BATCH_BAD_PACKET_SIZE},
        {{quarter, quarter, quarter, quarter}, BATCH_OK},
        {{quarter, quarter, quarter, quarter, 1}, BATCH_TOO_LARGE},
    };
    for (const Case& c : cases) {
        std::string buf = encoded_Lengths(c.lengths);
        std::vector<uint32_t> lengths(c.lengths.size());
        uint64_t total = 0;
        EXPECT_EQ(c.result, batch_decode_Lengths(&buf[0], static_cast<uint32_t>(lengths.size()),
                                                 lengths.data(), &total))
            << c.lengths.size() << " lengths";
    }
}

namespace {

// Three packets' worth of bytes, as their encodings would be.
struct ThreeBuffers {
    std::string parts[3] = {std::string(16, 'a'), std::string(22, 'b'), std::string(30, 'c')};

    // The writer keeps only pointers to the parts, so this object must outlive the write. The cast
    // is needed because NCBuf holds a non-const pointer.
    void add_To(BatchWriter& writer) const
    {
        Zeplo::NCBuf* bufs = writer.buffers(3);
        for (int i = 0; i < 3; i++)
            bufs[i] = Zeplo::NCBuf{static_cast<uint32_t>(parts[i].size()),
                                   const_cast<char*>(parts[i].data())};
    }
    std::string joined() const { return parts[0] + parts[1] + parts[2]; }
};

std::string taken(BatchReader& reader, uint32_t i)
{
    char* buf = reader.take(i);
    std::string bytes(buf, reader.length(i));
    // A taken buffer belongs to the caller and is released with free, not delete.
    free(buf);
    return bytes;
}

}  // namespace

TEST(BatchWriter, WritesCountLengthsAndThePacketsOwnBuffersInOneGatheringWrite)
{
    ThreeBuffers three;
    BatchWriter writer;
    three.add_To(writer);
    MemoryChannel channel;
    ASSERT_EQ(BATCH_OK, writer.write(channel));

    EXPECT_EQ((std::vector<uint64_t>{5 + 13 + 68}), channel.write_calls);
    ASSERT_EQ(5u, channel.gathered.size());
    EXPECT_EQ(5u, channel.gathered[0].len);
    EXPECT_EQ(13u, channel.gathered[1].len);
    // Equal addresses, not just equal bytes, show that the packets were handed to the channel
    // without a copy.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(three.parts[i].data(), channel.gathered[2 + i].buf) << "packet " << i << " copied";
    // The explicit length is needed because the literal starts with a zero byte and would
    // otherwise end there.
    EXPECT_EQ(std::string("\x00\x03\x00\x00\x00", 5), channel.written.substr(0, 5));
    EXPECT_EQ(encoded_Lengths({16, 22, 30}), channel.written.substr(5, 13));
    EXPECT_EQ(three.joined(), channel.written.substr(18));

    // The next batch holds only its own buffers.
    writer.buffers(1)[0] = Zeplo::NCBuf{22, const_cast<char*>(three.parts[1].data())};
    MemoryChannel next;
    ASSERT_EQ(BATCH_OK, writer.write(next));
    // One packet needs a lengths block of 1 + 4 = 5 bytes, so this batch has 32 bytes.
    EXPECT_EQ((std::vector<uint64_t>{5 + 5 + 22}), next.write_calls);
}

TEST(BatchReader, ReadsWhatTheWriterWroteIntoOneBufferPerPacket)
{
    ThreeBuffers three;
    BatchWriter writer;
    MemoryChannel out;
    three.add_To(writer);
    ASSERT_EQ(BATCH_OK, writer.write(out));
    std::string two_batches = out.written + out.written;

    MemoryChannel in(two_batches.data(), two_batches.size());
    BatchReader reader;
    for (int batch = 0; batch < 2; batch++) {
        ASSERT_EQ(BATCH_OK, reader.read(in)) << batch;
        ASSERT_EQ(3u, reader.count());
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(three.parts[i], taken(reader, i));
    }
    // The input ends exactly between batches, which counts as a close and not as a batch cut
    // short.
    EXPECT_EQ(BATCH_CLOSED, reader.read(in));
}

// Buffers not taken, or of a batch that failed, are freed by the reader (the
// sanitizer builds' leak check sees any that are not).
TEST(BatchReader, ShortBatchesFailAndKeepNothing)
{
    ThreeBuffers three;
    BatchWriter writer;
    MemoryChannel out;
    three.add_To(writer);
    ASSERT_EQ(BATCH_OK, writer.write(out));
    const std::string& whole = out.written;

    // The cuts fall at each stage of the 86 bytes: before anything, inside the count, right after
    // it, 7 bytes into the lengths, after the first packet, and one byte before the end. Only the
    // first is a close.
    struct Case {
        size_t bytes;
        int result;
    } cases[] = {
        {0, BATCH_CLOSED},
        {3, BATCH_CUT_SHORT},
        {5, BATCH_CUT_SHORT},
        {12, BATCH_CUT_SHORT},
        {18 + 16, BATCH_CUT_SHORT},
        {whole.size() - 1, BATCH_CUT_SHORT},
    };
    for (const Case& c : cases) {
        MemoryChannel in(whole.data(), c.bytes);
        BatchReader reader;
        EXPECT_EQ(c.result, reader.read(in)) << c.bytes << " bytes";
    }

    MemoryChannel in(whole.data(), whole.size());
    BatchReader reader;
    ASSERT_EQ(BATCH_OK, reader.read(in));
    // Packets 0 and 2 are left untaken on purpose, so the reader has buffers to free when it is
    // destroyed.
    EXPECT_EQ(three.parts[1], taken(reader, 1));
}
