/*
 * Checks two text helpers against tables of inputs: one decides whether a string may stand as a
 * host name, the other reads a decimal prefix and clamps it to a given maximum. Names made of
 * digits split on the leading zero: "007" is taken, while "12" and "0" are not. A name may hold
 * 255 characters but not 256.
 */
#include "topology/topology_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using TVL::is_TopologyHostName;

TEST(TopologyNames, HostNamesEveryReaderTakes)
{
    const struct {
        std::string name;
        bool taken;
    } cases[] = {
        {"node7", true},
        {"compute-1.cluster_a", true},
        {"a\"b", true},
        {"007", true},
        {"12a", true},
        {std::string(255, 'h'), true},
        {"", false},
        {"12", false},
        {"0", false},
        {"-node", false},
        {".node", false},
        {"a[b", false},
        {"a]b", false},
        {"a:b", false},
        {"a b", false},
        {"a;b", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'h'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_TopologyHostName(c.name), c.taken) << c.name;
}

TEST(TopologyNames, DecimalsSaturateAtTheirMaximum)
{
    const struct {
        std::string text;
        uint64_t max;
        uint64_t value;
        // Digits consumed, counting leading zeros and those read after the overflow: "0042:" gives
        // 4 and the 23 nines give 23.
        size_t digits;
        bool overflow;
    } cases[] = {
        {"", UINT32_MAX, 0, 0, false},
        {"x1", UINT32_MAX, 0, 0, false},
        {"0042:", UINT32_MAX, 42, 4, false},
        {"4294967295", UINT32_MAX, UINT32_MAX, 10, false},
        {"4294967296", UINT32_MAX, UINT32_MAX, 10, true},
        {"99999999999999999999999", UINT32_MAX, UINT32_MAX, 23, true},
        {"65535", 65535, 65535, 5, false},
        {"65536", 65535, 65535, 5, true},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX, 20, false},
        {"18446744073709551616", UINT64_MAX, UINT64_MAX, 20, true},
        {"7", 5, 5, 1, true},
    };
    for (const auto& c : cases) {
        // No case expects 1, so the two inputs without digits prove that 0 is really written.
        uint64_t value = 1;
        TVL::DecimalRead read = TVL::read_Decimal(c.text.data(), c.text.size(), c.max, value);
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(read.digits, c.digits) << c.text;
        EXPECT_EQ(read.overflow, c.overflow) << c.text;
    }
}

TEST(TopologyNames, DecimalReadStopsAtTheGivenLength)
{
    uint64_t value;
    // Two more digits follow in the buffer, so 123 shows that the length ends the read.
    TVL::DecimalRead read = TVL::read_Decimal("12345", 3, UINT32_MAX, value);
    EXPECT_EQ(value, 123u);
    EXPECT_EQ(read.digits, 3u);
}
