/*
 * Raises errors on a fresh error object while stderr is captured, and compares what was printed,
 * what was recorded and what the error table holds. The table is checked from two sides: each code
 * must stand at the index equal to its value, and its rows must match a separately kept expected
 * table. Printing depends on the code, so a code can be recorded without a word on stderr.
 */
#include <gtest/gtest.h>

#include <string>

#include "error_table_expected.h"
#include "tavlo/error.h"

namespace {

using TVL::Error;

std::string report_Of(int code, const char* fmt, const char* text)
{
    Error e;
    testing::internal::CaptureStderr();
    e.error(code, TVL::UnknownRank, fmt, text);
    return testing::internal::GetCapturedStderr();
}

struct PrintCase {
    int code;
    const char* text;
    const char* expected;
};

TEST(TVLErrorTest, PrintsByResponse)
{
    // One newline is added after the text whatever it ends with, so a text with its own newline
    // gives two.
    const PrintCase cases[] = {
        {TVL::ERR_FORMATSTR_MISMATCH, "bad fmt", "Format string mismatch: bad fmt\n"},
        {TVL::ERR_PACKING, "pdr_packet() failed\n",
         "Packet encoding/decoding failure: pdr_packet() failed\n\n"},
        {TVL::ERR_SYSTEM, "x", "System/library call failure: x\n"},
        {TVL::ERR_TOPOLOGY_CYCLE, "y", "Topology error: cycle exists: y\n"},
        {TVL::ERR_NONE, "silent", ""},
        {TVL::ERR_BAD_CODE, "silent", ""},
    };
    for (const PrintCase& c : cases)
        EXPECT_EQ(report_Of(c.code, "%s", c.text), c.expected) << "code " << c.code;
}

TEST(TVLErrorTest, SilentCodeIsStillRecorded)
{
    Error e;
    EXPECT_FALSE(e.has_Error());
    e.error(TVL::ERR_BAD_CODE, 0, "%s", "x");
    EXPECT_TRUE(e.has_Error());
    EXPECT_EQ(e.get_Error(), TVL::ERR_BAD_CODE);
    // Raising ERR_NONE clears the record left by the earlier code.
    e.error(TVL::ERR_NONE, 0, "%s", "");
    EXPECT_FALSE(e.has_Error());
}

TEST(TVLErrorTest, LongReportIsCutAt1023Characters)
{
    // The limit covers the formatted text alone: the 18 characters of prefix and the newline come
    // on top, so 3000 characters give 1042 on stderr.
    std::string text(3000, 'a');
    std::string out = report_Of(TVL::ERR_INTERNAL, "%s", text.c_str());
    EXPECT_EQ(out, "Internal failure: " + std::string(1023, 'a') + "\n");
}

TEST(TVLErrorTest, TableMatchesCodes)
{
    for (int code = TVL::ERR_NONE; code <= TVL::ERR_BAD_CODE; code++)
        EXPECT_EQ(TVL::ErrorTable[code].code, code);
    EXPECT_STREQ(TVL::ErrorTable[TVL::ERR_TOPOLOGY_NOTCONNECTED].msg,
                 "Topology error: not fully connected");
}

TEST(TVLErrorTest, TableIsTheExpectedOne)
{
    for (int row = 0; row < Expected::FullRows; row++) {
        const Expected::ErrorRow& expected = Expected::ErrorTable[row];
        EXPECT_EQ(TVL::ErrorTable[row].code, expected.code);
        EXPECT_EQ(TVL::ErrorTable[row].level, expected.level) << "row " << row;
        EXPECT_EQ(TVL::ErrorTable[row].response, expected.response) << "row " << row;
        EXPECT_STREQ(TVL::ErrorTable[row].msg, expected.msg);
    }
}

}  // namespace
