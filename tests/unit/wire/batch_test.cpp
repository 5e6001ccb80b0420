#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/batch.h"

using namespace TVL;

namespace {

std::vector<unsigned char> bytes(const char* buf, size_t len)
{
    return std::vector<unsigned char>(buf, buf + len);
}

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
    for (const Case& c : cases) {
        char count_buf[BatchCountBytes];
        batch_encode_Count(c.count, count_buf);
        uint32_t count = 0;
        EXPECT_EQ(c.result, batch_decode_Count(count_buf, &count)) << c.count;
    }
}

TEST(BatchHeader, LengthsPastTheLimitsAreRefused)
{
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
