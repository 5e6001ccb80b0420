/*
 * Checks how format strings are split into tokens and how each token maps to a type code, along
 * with the array, element and size queries on those codes. Unknown tokens give DT_UNKNOWN, whose
 * size is 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/datatype.h"

using namespace TVL;

namespace {

std::vector<std::string> tokens(const char* fmt)
{
    std::vector<std::string> out;
    FormatTokenizer tokenizer(fmt);
    const char* token;
    size_t len;
    // A token points into the format string and has no terminator of its own, so its length must
    // be used.
    while (tokenizer.next(token, len))
        out.emplace_back(token, len);
    return out;
}

TEST(DataType, EveryTokenHasItsCode)
{
    // The order matters: the token at index 0 has code 1, and the last has code 22.
    const char* table[] = {"c",  "uc", "ac", "auc", "s",    "as", "hd",  "uhd", "ahd", "auhd", "d",
                           "ud", "ad", "aud", "ld", "uld", "ald", "auld", "f",  "lf",  "af",  "alf"};
    for (int code = 1; code <= 22; code++)
        EXPECT_EQ(code, Fmt2Type(table[code - 1])) << table[code - 1];
    for (const char* other : {"", "x", "dd", "%d", "D", "a", "u", "ss", "us", "uf", "ulf", "aas", "aauc",
                              "auldd", "uhdx"})
        EXPECT_EQ(DT_UNKNOWN, Fmt2Type(other)) << other;
}

TEST(DataType, ArrayTypesAndSizes)
{
    EXPECT_TRUE(is_ArrayType(DT_STRING_ARRAY));
    EXPECT_TRUE(is_ArrayType(DT_UCHAR_ARRAY));
    EXPECT_FALSE(is_ArrayType(DT_STRING));
    EXPECT_FALSE(is_ArrayType(DT_UNKNOWN));
    EXPECT_EQ(DT_STRING, element_Type(DT_STRING_ARRAY));
    EXPECT_EQ(DT_UINT16, element_Type(DT_UINT16_ARRAY));
    EXPECT_EQ(sizeof(char*), memory_Size(DT_STRING));
    EXPECT_EQ(8u, memory_Size(DT_INT64));
    EXPECT_EQ(4u, memory_Size(DT_FLOAT));
    EXPECT_EQ(0u, memory_Size(DT_UNKNOWN));
}

TEST(DataType, TokensSplitAtBlanksTabsNewlinesAndPercent)
{
    EXPECT_EQ((std::vector<std::string>{"ad", "aud", "aud", "as", "auhd"}),
              tokens("%ad %aud %aud %as %auhd"));
    // Runs of separators, and one at the end, give no empty tokens.
    EXPECT_EQ((std::vector<std::string>{"d", "s", "lf"}), tokens("  %d%s\t\n%%lf%"));
    EXPECT_TRUE(tokens("").empty());
    EXPECT_TRUE(tokens(" % \t").empty());
}

}  // namespace
