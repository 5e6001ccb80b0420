/*
 * Walks a Tokenizer over whole strings and compares the start and length of each token with a
 * table. The walk ends at the first -1, where the length must be 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zeplo/tokenizer.h"

namespace {

typedef std::vector<std::pair<ssize_t, size_t>> Tokens;

Tokens AllTokens(const std::string& s, const char* delimiters)
{
    Zeplo::Tokenizer tok(s);
    Tokens found;
    // Starts non-zero so that the 0 checked after the loop must come from the tokenizer.
    size_t len = 99;
    for (ssize_t start; (start = tok.GetNextToken(len, delimiters)) != -1;)
        found.push_back({start, len});
    EXPECT_EQ(0u, len);
    EXPECT_EQ(-1, tok.GetNextToken(len, delimiters)) << "the end stays the end";
    return found;
}

TEST(Tokenizer, Table)
{
    // Runs of delimiters give no empty tokens: "%s%uld %af" yields "s" at 1, "uld" at 3 and "af"
    // at 8.
    const char* format = " \t\n%";
    struct Case {
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"%d %d %d", {{1, 1}, {4, 1}, {7, 1}}},
        {"%s%uld %af", {{1, 1}, {3, 3}, {8, 2}}},
        {"", {}},
        {" %\t\n%% ", {}},
        {"abc", {{0, 3}}},
        {"%d %lf", {{1, 1}, {4, 2}}},
        {"  x\ny  ", {{2, 1}, {4, 1}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.tokens, AllTokens(c.text, format)) << "text: \"" << c.text << "\"";
}

}  // namespace
