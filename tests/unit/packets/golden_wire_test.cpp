// The full library against the bytes both libraries share: it reads what
// the lightweight library writes and writes what that one reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_bytes.h"
#include "tavlo/packet.h"
#include "wire/batch.h"
#include "wire/batch_io.h"
#include "wire/perfdata_tables.h"
#include "wire/protocol.h"
#include "wire/update_records.h"
#include "wire/memory_channel.h"

using namespace TVL;

namespace {

// Gives the packet a heap copy of the golden bytes, because the packet takes over its buffer and
// frees it, which must not happen to an array that malloc never returned. N comes from the array's
// type, so the length passed on is exactly the array's size.
template <size_t N>
Packet decoded(const unsigned char (&bytes)[N])
{
    char* copy = static_cast<char*>(malloc(N));
    memcpy(copy, bytes, N);
    return Packet(N, copy, 9);
}

template <size_t N>
std::string text_Of(const unsigned char (&bytes)[N])
{
    // The explicit length keeps the zero bytes, where a plain C string would stop.
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

std::string bytes_Of(const Packet& p)
{
    return std::string(p.get_Buffer(), p.get_BufferLen());
}

TEST(GoldenWire, ReadsTheSubtreeReportBatch)
{
    MemoryChannel channel(reinterpret_cast<const char*>(Golden::Tag36Batch), sizeof(Golden::Tag36Batch));
    BatchReader reader;
    ASSERT_EQ(BATCH_OK, reader.read(channel));
    ASSERT_EQ(1u, reader.count());
    ASSERT_EQ(sizeof(Golden::Tag36Packet), reader.length(0));
    // take(0) hands the batch's buffer to the packet. Both reader calls are arguments of one
    // constructor, so C++ may run them in either order, and length(0) has to give the same answer
    // before and after take(0).
    Packet p(reader.length(0), reader.take(0), 9);
    EXPECT_FALSE(p.has_Error());
    EXPECT_EQ(PROT_SUBTREE_INITDONE_REPORT, p.get_Tag());
    EXPECT_EQ(0, p.get_StreamId());
    EXPECT_EQ(UnknownRank, p.get_SourceRank());
    EXPECT_EQ(0, p.unpack(""));
}

TEST(GoldenWire, ReadsTheNewDataConnectionPacket)
{
    Packet p = decoded(Golden::Tag18Packet);
    char* host = nullptr;
    char* subtree = nullptr;
    uint16_t port = 0, count = 0;
    uint32_t rank = 0, failed = 0;
    char internal = 0;
    // No token here is an array, so each of the seven takes one pointer and no count. The two
    // strings come back as malloc'd copies that the test frees.
    ASSERT_EQ(0, p.unpack(NewChildDataConnectionFormat, &host, &port, &rank, &count, &failed, &internal, &subtree));
    EXPECT_EQ(PROT_NEW_CHILD_DATA_CONNECTION, p.get_Tag());
    EXPECT_STREQ("be1", host);
    EXPECT_EQ(UnknownPort, port);
    EXPECT_EQ(3u, rank);
    EXPECT_EQ(1, count);
    EXPECT_EQ(UnknownRank, failed);
    EXPECT_EQ('f', internal);
    EXPECT_STREQ("[be1:65535:3:0]", subtree);
    free(host);
    free(subtree);
}

TEST(GoldenWire, ReadsTheOneRecordUpdate)
{
    Packet p = decoded(Golden::UpdatePacket);
    EXPECT_EQ(PROT_TOPOLOGY_UPDATE, p.get_Tag());
    EXPECT_EQ(TOPOLOGY_UPDATE_STREAM, p.get_StreamId());
    std::vector<UpdateRecord> records;
    ASSERT_TRUE(read_UpdateRecords(p.get_DataElement(0), p.get_NumDataElements(), records));
    EXPECT_EQ((std::vector<UpdateRecord>{{UPDATE_ADD_BACKEND, 0, 3, "be1", UnknownPort}}), records);
}

TEST(GoldenWire, ReadsTheCollectionReply)
{
    Packet p = decoded(Golden::CollectReplyPacket);
    EXPECT_EQ(PROT_COLLECT_PERFDATA, p.get_Tag());
    EXPECT_EQ(7, p.get_StreamId());
    int32_t *ranks = nullptr, *counts = nullptr;
    uint64_t* values = nullptr;
    uint32_t num_ranks = 0, num_counts = 0, num_values = 0;
    // Each array token takes two pointers, one for the malloc'd array and one for its count, so
    // three tokens fill six arguments.
    ASSERT_EQ(0, p.unpack(perfdata_AnswerFormat(PERFDATA_TYPE_UINT64), &ranks, &num_ranks, &counts, &num_counts,
                          &values, &num_values));
    // Fatal checks, so that an empty array ends the test before index 0 is read.
    ASSERT_EQ(1u, num_ranks);
    ASSERT_EQ(1u, num_counts);
    ASSERT_EQ(1u, num_values);
    EXPECT_EQ(3, ranks[0]);
    EXPECT_EQ(1, counts[0]);
    EXPECT_EQ(3u, values[0]);
    free(ranks);
    free(counts);
    free(values);
}

TEST(GoldenWire, WritesTheIntPacket)
{
    EXPECT_EQ(text_Of(Golden::IntPacket), bytes_Of(Packet(5, 100, "%d", 7)));
}

TEST(GoldenWire, WritesTheThreePacketBatch)
{
    int32_t array[] = {3, 4};
    Packet first(5, 100, "%d", 1);
    Packet second(5, 101, "%s", "two");
    Packet third(6, 102, "%ad", array, 2);
    const Packet* packets[] = {&first, &second, &third};
    BatchWriter writer;
    Zeplo::NCBuf* bufs = writer.buffers(3);
    // The slots point into the three packets instead of copying them, so the packets must stay
    // alive until write returns. The cast is needed because the slot's pointer is not const.
    for (int i = 0; i < 3; i++)
        bufs[i] = Zeplo::NCBuf{packets[i]->get_BufferLen(), const_cast<char*>(packets[i]->get_Buffer())};
    MemoryChannel channel;
    ASSERT_EQ(BATCH_OK, writer.write(channel));
    EXPECT_EQ(text_Of(Golden::ThreePacketBatch), channel.written);
}

TEST(GoldenWire, ReadsTheOtherByteOrder)
{
    Packet p = decoded(Golden::ByteOrderOnePacket);
    int32_t d = 0;
    uint32_t ud = 0;
    uint16_t* array = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, p.unpack("%d %ud %auhd", &d, &ud, &array, &count));
    EXPECT_EQ(5, p.get_StreamId());
    EXPECT_EQ(100, p.get_Tag());
    // The values are ones that show a missed swap: -2 would come out as -16777217, and 258, which
    // is 0x0102, as 513.
    EXPECT_EQ(-2, d);
    EXPECT_EQ(7u, ud);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(1, array[0]);
    EXPECT_EQ(258, array[1]);
    free(array);
}

}  // namespace
