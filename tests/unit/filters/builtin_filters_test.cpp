#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "filter_waves.h"
#include "packets/utils.h"

using namespace TVL;

namespace {

// A packet of values given by pointer, as the built-in filters build them.
PacketPtr values(const char* fmt, std::initializer_list<const void*> data, uint16_t stream = 3,
                 int32_t tag = 100)
{
    return std::make_shared<Packet>(stream, tag, const_cast<const void**>(data.begin()), fmt);
}

template <typename T>
PacketPtr scalar(const char* fmt, T v, uint16_t stream = 3, int32_t tag = 100)
{
    return values(fmt, {&v}, stream, tag);
}

template <typename T>
PacketPtr pair(const char* fmt, T v, int32_t count)
{
    return values(fmt, {&v, &count});
}

template <typename T>
Wave scalars(const char* fmt, std::initializer_list<T> vs)
{
    Wave wave;
    for (T v : vs)
        wave.push_back(scalar(fmt, v));
    return wave;
}

// A packet's whole encoding: stream id, tag, format and values.
std::string bytes(const PacketPtr& p)
{
    return std::string(p->get_Buffer(), p->get_BufferLen());
}

struct Golden {
    std::string name;
    FilterId id;
    Wave input;
    // Null when the wave gives nothing.
    PacketPtr expected;
};

void expect_Result(const Golden& g)
{
    SCOPED_TRACE(g.name);
    Outputs out = run(g.id, g.input);
    EXPECT_TRUE(out.reverse.empty());
    if (g.expected == Packet::NullPacket) {
        EXPECT_TRUE(out.output.empty());
        return;
    }
    ASSERT_EQ(1u, out.output.size());
    EXPECT_FALSE(out.output[0]->has_Error());
    EXPECT_EQ(bytes(g.expected), bytes(out.output[0]));
}

// Sum, Max and Min of one wave.
template <typename T>
void add_Folds(std::vector<Golden>& table, const char* fmt, std::initializer_list<T> vs, T sum, T max, T min)
{
    std::string name = std::string(fmt) + " " + std::to_string(vs.size()) + " values";
    table.push_back({"Sum " + name, FILTER_SUM, scalars(fmt, vs), scalar(fmt, sum)});
    table.push_back({"Max " + name, FILTER_MAX, scalars(fmt, vs), scalar(fmt, max)});
    table.push_back({"Min " + name, FILTER_MIN, scalars(fmt, vs), scalar(fmt, min)});
}

template <typename T>
using Limits = std::numeric_limits<T>;

std::vector<Golden> scalar_Table()
{
    std::vector<Golden> t;
    add_Folds<int8_t>(t, "%c", {100, 50, -3}, -109, 100, -3);
    add_Folds<uint8_t>(t, "%uc", {200, 100}, 44, 200, 100);
    add_Folds<int16_t>(t, "%hd", {30000, 10000, -5}, -25541, 30000, -5);
    add_Folds<uint16_t>(t, "%uhd", {65535, 2}, 1, 65535, 2);
    add_Folds<int32_t>(t, "%d", {-7, 4, 0}, -3, 4, -7);
    add_Folds<int32_t>(t, "%d", {Limits<int32_t>::max(), 1}, Limits<int32_t>::min(), Limits<int32_t>::max(), 1);
    add_Folds<uint32_t>(t, "%ud", {4000000000u, 500000000u}, 205032704u, 4000000000u, 500000000u);
    // Past the top and back below it.
    add_Folds<int64_t>(t, "%ld", {Limits<int64_t>::max(), 2, -9}, Limits<int64_t>::max() - 7, Limits<int64_t>::max(), -9);
    add_Folds<uint64_t>(t, "%uld", {Limits<uint64_t>::max(), 3}, 2, Limits<uint64_t>::max(), 3);
    add_Folds<float>(t, "%f", {-1.5f, -2.5f}, -4.0f, -1.5f, -2.5f);
    add_Folds<double>(t, "%lf", {0.5, 1.25, -3.0}, -1.25, 1.25, -3.0);
    // A single packet gives its own value.
    add_Folds<int16_t>(t, "%hd", {-42}, -42, -42, -42);

    // The result carries the first packet's stream id and tag.
    t.push_back({"Sum keeps the first packet's stream and tag", FILTER_SUM,
                 {scalar<int32_t>("%d", 1, 9, 77), scalar<int32_t>("%d", 2), scalar<int32_t>("%d", 3, 4, 5)},
                 scalar<int32_t>("%d", 6, 9, 77)});
    return t;
}

std::vector<Golden> average_Table()
{
    std::vector<Golden> t;
    auto avg = [&](const std::string& name, Wave in, PacketPtr expected) {
        t.push_back({"Avg " + name, FILTER_AVG, in, expected});
    };
    // The products and their sum do not wrap in the values' width.
    avg("%c %d", {pair<int8_t>("%c %d", 100, 3), pair<int8_t>("%c %d", 20, 1)}, pair<int8_t>("%c %d", 80, 4));
    avg("%uc %d", {pair<uint8_t>("%uc %d", 250, 2), pair<uint8_t>("%uc %d", 10, 2)},
        pair<uint8_t>("%uc %d", 130, 4));
    avg("%hd %d", {pair<int16_t>("%hd %d", 30000, 3), pair<int16_t>("%hd %d", -30000, 1)},
        pair<int16_t>("%hd %d", 15000, 4));
    avg("%uhd %d", {pair<uint16_t>("%uhd %d", 60000, 2), pair<uint16_t>("%uhd %d", 1000, 2)},
        pair<uint16_t>("%uhd %d", 30500, 4));
    avg("%d %d", {pair<int32_t>("%d %d", 10, 1), pair<int32_t>("%d %d", 4, 3)}, pair<int32_t>("%d %d", 5, 4));
    avg("%d %d wide", {pair<int32_t>("%d %d", 2000000000, 2), pair<int32_t>("%d %d", 2000000000, 2)},
        pair<int32_t>("%d %d", 2000000000, 4));
    avg("%ud %d", {pair<uint32_t>("%ud %d", 4000000000u, 2), pair<uint32_t>("%ud %d", 0, 2)},
        pair<uint32_t>("%ud %d", 2000000000u, 4));
    avg("%ld %d", {pair<int64_t>("%ld %d", Limits<int64_t>::max(), 2), pair<int64_t>("%ld %d", Limits<int64_t>::max(), 2)},
        pair<int64_t>("%ld %d", Limits<int64_t>::max(), 4));
    avg("%uld %d",
        {pair<uint64_t>("%uld %d", Limits<uint64_t>::max(), 3), pair<uint64_t>("%uld %d", Limits<uint64_t>::max(), 1)},
        pair<uint64_t>("%uld %d", Limits<uint64_t>::max(), 4));
    avg("%f %d", {pair<float>("%f %d", 1.5f, 2), pair<float>("%f %d", 3.0f, 2)}, pair<float>("%f %d", 2.25f, 4));
    avg("%lf %d", {pair<double>("%lf %d", 0.5, 3), pair<double>("%lf %d", 2.5, 1)}, pair<double>("%lf %d", 1.0, 4));
    avg("single", {pair<int16_t>("%hd %d", -7, 3)}, pair<int16_t>("%hd %d", -7, 3));
    // Counts that total 0 have no average.
    avg("total 0", {pair<int32_t>("%d %d", 7, 2), pair<int32_t>("%d %d", 9, -2)}, pair<int32_t>("%d %d", 0, 0));
    avg("float total 0", {pair<float>("%f %d", 1.0f, 0)}, pair<float>("%f %d", 0.0f, 0));
    avg("%uld total 0", {pair<uint64_t>("%uld %d", 5, 0)}, pair<uint64_t>("%uld %d", 0, 0));
    // The smallest value divided by -1 wraps to itself.
    avg("%d minimum over -1", {pair<int32_t>("%d %d", Limits<int32_t>::min(), 1), pair<int32_t>("%d %d", 0, -2)},
        pair<int32_t>("%d %d", Limits<int32_t>::min(), -1));
    avg("%ld minimum over -1", {pair<int64_t>("%ld %d", Limits<int64_t>::min(), 1), pair<int64_t>("%ld %d", 0, -2)},
        pair<int64_t>("%ld %d", Limits<int64_t>::min(), -1));
    avg("%c minimum over -1", {pair<int8_t>("%c %d", -128, 1), pair<int8_t>("%c %d", 0, -2)},
        pair<int8_t>("%c %d", -128, -1));
    // A total past 32 bits wraps in the count.
    avg("count past 32 bits", {pair<int32_t>("%d %d", 1, Limits<int32_t>::max()), pair<int32_t>("%d %d", 1, 1)},
        pair<int32_t>("%d %d", 1, Limits<int32_t>::min()));
    return t;
}

// The packet as a peer's bytes cut short by one: its format arrives, its
// values do not.
PacketPtr cut_Short(const PacketPtr& whole)
{
    uint32_t len = whole->get_BufferLen() - 1;
    char* buf = static_cast<char*>(malloc(len));
    memcpy(buf, whole->get_Buffer(), len);
    PacketPtr p = std::make_shared<Packet>(len, buf, 5);
    EXPECT_TRUE(p->has_Error());
    EXPECT_STREQ(whole->get_FormatString(), p->get_FormatString());
    EXPECT_EQ(0u, p->get_NumDataElements());
    return p;
}

struct Hostile {
    std::string name;
    FilterId id;
    Wave input;
    // Printed whatever the output level; empty for a wave that says nothing.
    std::string line;
};

std::vector<Hostile> hostile_Table()
{
    return {
        {"Sum of no packets", FILTER_SUM, {}, ""},
        {"Max of no packets", FILTER_MAX, {}, ""},
        {"Min of no packets", FILTER_MIN, {}, ""},
        {"Avg of no packets", FILTER_AVG, {}, ""},
        {"Sum of strings", FILTER_SUM, {packet("%s", "1")}, "ERROR: tfilter_Sum() - invalid packet type: 5 (%s)\n"},
        {"Max of arrays", FILTER_MAX, {packet("%ad", nullptr, 0)},
         "ERROR: tfilter_Max() - invalid packet type: 13 (%ad)\n"},
        {"Min of pairs", FILTER_MIN, {packet("%d %d", 1, 2)}, "ERROR: tfilter_Min() - invalid packet type: 0 (%d %d)\n"},
        {"Sum of a format without its %", FILTER_SUM, {packet("d", 1)},
         "ERROR: tfilter_Sum() - invalid packet type: 0 (d)\n"},
        {"Sum of mixed formats", FILTER_SUM, {packet("%d", 1), packet("%d", 2), packet("%ud", 3u), packet("%c", 4)},
         "ERROR: tfilter_Sum() - invalid packet type: 12 (%ud)\n"},
        {"Max of mixed widths", FILTER_MAX, {packet("%f", 1.0), packet("%lf", 2.0)},
         "ERROR: tfilter_Max() - invalid packet type: 20 (%lf)\n"},
        {"Min with a packet cut short", FILTER_MIN, {packet("%d", 1), cut_Short(packet("%d", 2))},
         "ERROR: tfilter_Min() - invalid packet type: 11 (%d)\n"},
        {"Avg without counts", FILTER_AVG, {packet("%d", 1)}, "ERROR: tfilter_Avg() - invalid packet type: 0 (%d)\n"},
        {"Avg of arrays", FILTER_AVG, {packet("%ad %d", nullptr, 0, 1)},
         "ERROR: tfilter_Avg() - invalid packet type: 0 (%ad %d)\n"},
        {"Avg of triples", FILTER_AVG, {packet("%d %d %d", 1, 2, 3)},
         "ERROR: tfilter_Avg() - invalid packet type: 0 (%d %d %d)\n"},
        {"Avg with an unsigned count", FILTER_AVG, {packet("%d %ud", 1, 2u)},
         "ERROR: tfilter_Avg() - invalid packet type: 0 (%d %ud)\n"},
        {"Avg of mixed formats", FILTER_AVG, {packet("%d %d", 1, 2), packet("%ud %d", 1u, 2)},
         "ERROR: tfilter_Avg() - invalid packet type: 12 (%ud %d)\n"},
        {"Avg with a packet cut short", FILTER_AVG, {packet("%lf %d", 1.0, 2), cut_Short(packet("%lf %d", 1.0, 2))},
         "ERROR: tfilter_Avg() - invalid packet type: 20 (%lf %d)\n"},
    };
}

TEST(BuiltInFilters, HostileWavesGiveNothingAndSayWhyAtEveryLevel)
{
    int saved = OutputLevel.load();
    set_OutputLevel(0);
    for (const Hostile& h : hostile_Table()) {
        SCOPED_TRACE(h.name);
        testing::internal::CaptureStderr();
        Outputs out = run(h.id, h.input);
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(out.output.empty());
        EXPECT_TRUE(out.reverse.empty());
        if (h.line.empty())
            EXPECT_EQ("", text);
        else
            EXPECT_EQ(h.line, text.substr(text.size() < h.line.size() ? 0 : text.size() - h.line.size()));
    }
    set_OutputLevel(saved);
}

TEST(BuiltInFilters, SumMaxMinOverTheScalarCodes)
{
    for (const Golden& g : scalar_Table())
        expect_Result(g);
}

TEST(BuiltInFilters, AvgOverItsFormats)
{
    for (const Golden& g : average_Table())
        expect_Result(g);
}

}  // namespace
