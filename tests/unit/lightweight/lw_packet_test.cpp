/*
 * Checks the lightweight packet functions in both directions: packets built from a format and
 * values must equal fixed byte sequences, and packets decoded from bytes must give back the
 * values. The helpers at the top turn byte arrays and packets into strings, so that whole
 * encodings compare in one step, and give decoding a heap copy of its input. Failure tests expect
 * a null packet or -1 from unpacking, with stderr captured.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "golden_bytes.h"
#include "lw_packet.h"
#include "wire/perfdata_tables.h"
#include "wire/protocol.h"

namespace {

// N comes from the array type, so the string holds the whole array with its zero bytes; a
// conversion that stopped at the first zero would cut an encoding short.
template <size_t N>
std::string text_Of(const unsigned char (&bytes)[N])
{
    return std::string(reinterpret_cast<const char*>(bytes), N);
}

std::string bytes_Of(const LwPacket* p)
{
    return std::string(p->buf, p->buf_len);
}

// The copy comes from malloc and is passed on to Packet_new_Buffer; no test here frees it, whether
// decoding succeeds or gives a null packet.
char* copy_Of(const std::string& bytes)
{
    char* copy = static_cast<char*>(malloc(bytes.size()));
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

LwPacket* decoded(const std::string& bytes, uint32_t inlet = 4)
{
    return Packet_new_Buffer(static_cast<uint32_t>(bytes.size()), copy_Of(bytes), inlet);
}

TEST(LwPacket, SubtreeReportIsSixteenBytesFromAnUnknownSource)
{
    LwPacket* p = Packet_new(0, TVL::PROT_SUBTREE_INITDONE_REPORT, "");
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(text_Of(Golden::Tag36Packet), bytes_Of(p));
    EXPECT_EQ(LW_UNKNOWN_RANK, p->src_rank);
    EXPECT_EQ(0, Packet_unpack(p, ""));
    Packet_delete(p);
}

TEST(LwPacket, WritesWhatTheFullLibraryReads)
{
    LwPacket* report = Packet_new(0, TVL::PROT_NEW_CHILD_DATA_CONNECTION, TVL::NewChildDataConnectionFormat, "be1",
                                  LW_UNKNOWN_PORT, 3u, 1, LW_UNKNOWN_RANK, 'f', "[be1:65535:3:0]");
    // Each %a token takes a pointer and a count, so the update passes five arrays of one entry
    // each. They live on the stack, which works because these packets are never told to destroy
    // their data.
    int32_t kinds[] = {TVL::UPDATE_ADD_BACKEND};
    uint32_t parents[] = {0}, children[] = {3};
    const char* hosts[] = {"be1"};
    uint16_t ports[] = {LW_UNKNOWN_PORT};
    LwPacket* update = Packet_new(TVL::TOPOLOGY_UPDATE_STREAM, TVL::PROT_TOPOLOGY_UPDATE, "%ad %aud %aud %as %auhd",
                                  kinds, 1, parents, 1, children, 1, hosts, 1, ports, 1);
    int32_t ranks[] = {3}, counts[] = {1};
    uint64_t values[] = {3};
    LwPacket* reply = Packet_new(7, TVL::PROT_COLLECT_PERFDATA, TVL::perfdata_AnswerFormat(TVL::PERFDATA_TYPE_UINT64),
                                 ranks, 1, counts, 1, values, 1);
    ASSERT_NE(nullptr, report);
    ASSERT_NE(nullptr, update);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(text_Of(Golden::Tag18Packet), bytes_Of(report));
    EXPECT_EQ(text_Of(Golden::UpdatePacket), bytes_Of(update));
    EXPECT_EQ(text_Of(Golden::CollectReplyPacket), bytes_Of(reply));
    Packet_delete(report);
    Packet_delete(update);
    Packet_delete(reply);
}

TEST(LwPacket, ReadsTheFullLibrarysIntPacket)
{
    LwPacket* p = decoded(text_Of(Golden::IntPacket));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(5, Packet_get_StreamId(p));
    EXPECT_EQ(100, Packet_get_Tag(p));
    EXPECT_EQ(LW_UNKNOWN_RANK, p->src_rank);
    EXPECT_EQ(4u, p->inlet_rank);
    EXPECT_STREQ("%d", Packet_get_FormatString(p));
    int32_t value = 0;
    EXPECT_EQ(0, Packet_unpack(p, "%d", &value));
    EXPECT_EQ(7, value);
    Packet_delete(p);
}

TEST(LwPacket, ReadsTheOtherByteOrder)
{
    LwPacket* p = decoded(text_Of(Golden::ByteOrderOnePacket));
    ASSERT_NE(nullptr, p);
    int32_t d = 0;
    uint32_t ud = 0;
    uint16_t* array = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(0, Packet_unpack(p, "%d %ud %auhd", &d, &ud, &array, &count));
    EXPECT_EQ(100, p->tag);
    EXPECT_EQ(-2, d);
    EXPECT_EQ(7u, ud);
    ASSERT_EQ(2u, count);
    // 258 is 0x0102 and would come out as 513 (0x0201) if its two bytes were taken in the wrong
    // order; likewise 1 would come out as 256.
    EXPECT_EQ(1, array[0]);
    EXPECT_EQ(258, array[1]);
    free(array);
    Packet_delete(p);
}

TEST(LwPacket, EveryTypeRoundTrips)
{
    const char* fmt = "%c %uc %hd %uhd %d %ud %ld %uld %f %lf %s %ad %as %alf";
    int32_t ints[] = {-1, 2};
    const char* strings[] = {"x", "yz"};
    double doubles[] = {0.5};
    // Variadic arguments carry no types, so each must have the width its token reads: the casts
    // make -5 and 6 eight bytes wide, while the small integers travel as int and 1.5 as double.
    // 65000 and 4000000000 exceed the signed range of their widths, so a signed read would change
    // them.
    LwPacket* built = Packet_new(9, 101, fmt, 'a', 200, -3, 65000, -4, 4000000000u, int64_t(-5), uint64_t(6), 1.5,
                                 2.25, "text", ints, 2, strings, 2, doubles, 1);
    ASSERT_NE(nullptr, built);
    LwPacket* p = decoded(bytes_Of(built));
    Packet_delete(built);
    ASSERT_NE(nullptr, p);
    char c = 0;
    unsigned char uc = 0;
    int16_t hd = 0;
    uint16_t uhd = 0;
    int32_t d = 0;
    uint32_t ud = 0;
    int64_t ld = 0;
    uint64_t uld = 0;
    float f = 0;
    double lf = 0;
    char* s = nullptr;
    int32_t* ad = nullptr;
    char** as = nullptr;
    double* alf = nullptr;
    uint32_t nad = 0, nas = 0, nalf = 0;
    ASSERT_EQ(0, Packet_unpack(p, fmt, &c, &uc, &hd, &uhd, &d, &ud, &ld, &uld, &f, &lf, &s, &ad, &nad, &as, &nas,
                               &alf, &nalf));
    EXPECT_EQ('a', c);
    EXPECT_EQ(200, uc);
    EXPECT_EQ(-3, hd);
    EXPECT_EQ(65000, uhd);
    EXPECT_EQ(-4, d);
    EXPECT_EQ(4000000000u, ud);
    EXPECT_EQ(-5, ld);
    EXPECT_EQ(6u, uld);
    EXPECT_EQ(1.5f, f);
    EXPECT_EQ(2.25, lf);
    EXPECT_STREQ("text", s);
    ASSERT_EQ(2u, nad);
    EXPECT_EQ(2, ad[1]);
    ASSERT_EQ(2u, nas);
    EXPECT_STREQ("yz", as[1]);
    ASSERT_EQ(1u, nalf);
    EXPECT_EQ(0.5, alf[0]);
    // Unpacked strings and arrays belong to the caller; an array of strings needs one free for
    // each string and one for the array.
    free(s);
    free(ad);
    free(as[0]);
    free(as[1]);
    free(as);
    free(alf);
    Packet_delete(p);
}

// The whole format is compared before a target is touched: "%d %s %d" begins like the packet's
// format, and still d keeps 99 and s stays null. With "%s %d" the pointers even have the wrong
// types, so an early write could damage the locals.
TEST(LwPacket, UnpackWithAnotherFormatWritesNothing)
{
    LwPacket* p = Packet_new(1, 100, "%d %s", 3, "x");
    ASSERT_NE(nullptr, p);
    int32_t d = 99;
    char* s = nullptr;
    testing::internal::CaptureStderr();
    for (const char* wrong : {"%d", "%ud %s", "%d %s %d", "%s %d"})
        EXPECT_EQ(-1, Packet_unpack(p, wrong, &d, &s, &d)) << wrong;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(99, d);
    EXPECT_EQ(nullptr, s);
    Packet_delete(p);
}

TEST(LwPacket, VaListFormBuildsTheSameBytes)
{
    struct Build {
        static LwPacket* via_VaList(const char* fmt, ...)
        {
            va_list args;
            va_start(args, fmt);
            LwPacket* p = Packet_new_VaList(5, 100, fmt, args);
            va_end(args);
            return p;
        }
    };
    LwPacket* p = Build::via_VaList("%d", 7);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(text_Of(Golden::IntPacket), bytes_Of(p));
    EXPECT_EQ(LW_UNKNOWN_RANK, p->src_rank);
    Packet_delete(p);
}

TEST(LwPacket, ValuesThatCannotBeEncodedGiveNoPacket)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, Packet_new(1, 100, "%s", static_cast<const char*>(nullptr)));
    EXPECT_EQ(nullptr, Packet_new(1, 100, "%ad", static_cast<int32_t*>(nullptr), 3));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("pdr_packet() failed"));
}

TEST(LwPacket, BytesThatDoNotDecodeGiveNoPacket)
{
    std::string good = text_Of(Golden::IntPacket);
    std::string unknown_token = good;
    // Index 16 is the letter d of the format text "%d" and index 17 its terminating zero. The two
    // shortened inputs end inside the value, at 21 bytes, and inside the leading fields, at 3.
    unknown_token[16] = 'q';
    std::string unterminated = good;
    unterminated[17] = 'x';
    testing::internal::CaptureStderr();
    for (const std::string& bad : {good.substr(0, 21), good.substr(0, 3), unknown_token, unterminated})
        EXPECT_EQ(nullptr, decoded(bad)) << bad.size();
    EXPECT_EQ(nullptr, Packet_new_Buffer(0, nullptr, 4));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("pdr_packet() failed"));
}

TEST(LwPacket, DestroyDataReleasesTheValuesOfABuiltPacket)
{
    int32_t* values = static_cast<int32_t*>(malloc(2 * sizeof(int32_t)));
    values[0] = 1;
    values[1] = 2;
    LwPacket* p = Packet_new(1, 100, "%ad", values, 2);
    ASSERT_NE(nullptr, p);
    // The flag has to be set before Packet_delete and suits only malloc memory such as this array:
    // deleting the packet then frees the array too, so the test has no free of its own.
    Packet_set_DestroyData(p, 1);
    // The leak check of the sanitizer build sees the array go here.
    Packet_delete(p);
}

}  // namespace
