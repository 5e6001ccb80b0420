/*
 * Runs the built-in filters on waves of packets and compares what comes out with packets built by
 * hand. Helpers build packets from pointers to values, and pass array packets through an encode
 * and decode step so that they hold their own data. Table functions list waves with their expected
 * result or error line, and the tests walk those tables. Separate tests cover string ownership,
 * unreadable arrays, results too big for one packet and the printed trace.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "filter_support.h"
#include "packets/utils.h"

using namespace TVL;

namespace {

// A packet of values given by pointer, as the built-in filters build them.
PacketPtr values(const char* fmt, std::initializer_list<const void*> data, uint16_t stream = 3,
                 int32_t tag = 100)
{
    // Each scalar is passed as the address of its value, while an array takes two entries: the
    // address of its first element and the address of its uint32_t length. The list must match fmt
    // in order and number, because the packet is not told how many pointers there are.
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
    // The length is passed explicitly so that a zero byte in the encoding does not end the string.
    return std::string(p->get_Buffer(), p->get_BufferLen());
}

// The packet as a peer would send it: decoded from its own bytes, so that
// its arrays live in the packet.
PacketPtr received(const PacketPtr& sent)
{
    char* buf = static_cast<char*>(malloc(sent->get_BufferLen()));
    memcpy(buf, sent->get_Buffer(), sent->get_BufferLen());
    return std::make_shared<Packet>(sent->get_BufferLen(), buf, 5);
}

template <typename T>
PacketPtr array(const char* fmt, std::vector<T> vs)
{
    // vs dies when this function returns, and the packet from values is built on pointers into it.
    // received encodes and decodes it while vs is still alive, so the returned packet has its own
    // elements.
    uint32_t n = static_cast<uint32_t>(vs.size());
    return received(values(fmt, {vs.data(), &n}));
}

PacketPtr strings(std::vector<const char*> vs)
{
    return array("%as", vs);
}

typedef std::vector<uint32_t> U32s;

// Builds three parallel arrays: class values, number of members per class, and all members in one
// run, grouped in class order. For example, classes({9, 2}, {1, 2}, {4, 5, 6}) says that class 9
// has member 4 and class 2 has members 5 and 6. The sizes are not checked against each other,
// which lets the hostile table build packets that disagree.
PacketPtr classes(U32s vals, U32s counts, U32s members)
{
    uint32_t nv = static_cast<uint32_t>(vals.size()), nc = static_cast<uint32_t>(counts.size()),
             nm = static_cast<uint32_t>(members.size());
    return received(values("%aud %aud %aud", {vals.data(), &nv, counts.data(), &nc, members.data(), &nm}));
}

struct Golden {
    std::string name;
    FilterId id;
    Wave input;
    // Null when the wave gives nothing.
    PacketPtr expected;
};

// Comparing whole encodings covers stream id, tag and format too, so a right value under a wrong
// tag still fails. The ASSERT leaves only this helper, so a test that loops over a table goes on
// to its next case.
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

const uint32_t Zero = 0, One = 1;

template <typename T>
using Limits = std::numeric_limits<T>;

// Sums wrap in the width of the format: for %c, 100 + 50 - 3 is 147, which becomes 147 - 256 =
// -109, and for %ud, 4500000000 - 4294967296 gives 205032704. Max and Min compare in the format's
// own signedness, so 200 stays the larger value for %uc.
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

// Each packet holds an average and the count behind it; the result is the sum of value times
// count, divided by the total count. For %c, 100 with count 3 and 20 with count 1 give 320 / 4 =
// 80, though 320 does not fit in int8_t. Integer division drops the fraction: 10 once and 4 three
// times give 22 / 4 = 5. The count is narrowed last: with a total of 2147483648 the average is
// still 1, and only the sent count wraps to the int32_t minimum.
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
    // The products add up to four times the int64_t maximum, so a 64-bit running sum would already
    // have wrapped before the division by 4.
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
    // Floating point follows the same rule and gives 0 with count 0, not the NaN that 0.0 / 0
    // would produce.
    avg("float total 0", {pair<float>("%f %d", 1.0f, 0)}, pair<float>("%f %d", 0.0f, 0));
    avg("%uld total 0", {pair<uint64_t>("%uld %d", 5, 0)}, pair<uint64_t>("%uld %d", 0, 0));
    // The smallest value divided by -1 wraps to itself.
    avg("%d minimum over -1", {pair<int32_t>("%d %d", Limits<int32_t>::min(), 1), pair<int32_t>("%d %d", 0, -2)},
        pair<int32_t>("%d %d", Limits<int32_t>::min(), -1));
    avg("%ld minimum over -1", {pair<int64_t>("%ld %d", Limits<int64_t>::min(), 1), pair<int64_t>("%ld %d", 0, -2)},
        pair<int64_t>("%ld %d", Limits<int64_t>::min(), -1));
    // The counts 1 and -2 total -1, so the quotient is 128, one more than int8_t can hold, and it
    // comes back as -128.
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
    // These checks confirm what the cases using this helper rely on: the format string still
    // matches, so a filter that compared formats alone would accept the packet and then look for
    // elements that are not there.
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

// One bad packet spoils the whole wave here, even behind good ones, and the error line names the
// first that does not fit: in the mixed Sum wave that is the third packet, %ud, not the %c after
// it. A wave of no packets is no error and prints nothing.
std::vector<Hostile> hostile_Table()
{
    // The size rows for IntEqClass break one rule each: as many counts as values, and counts that
    // add up to no more than the members present. Counts 1 and 2 ask for 3 members where 2 are
    // there. Counts 0xFFFFFFFF and 2 add up to 4294967297, which is 1 in 32 bits and would seem to
    // match the single member, so the sum has to be kept wider.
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
        {"ArrayConcat of no packets", FILTER_ARRAY_CONCAT, {}, ""},
        {"ArrayConcat of scalars", FILTER_ARRAY_CONCAT, {packet("%d", 1)},
         "ERROR: tfilter_ArrayConcat() - invalid packet type: 11 (%d)\n"},
        {"ArrayConcat of strings", FILTER_ARRAY_CONCAT, {packet("%s", "x")},
         "ERROR: tfilter_ArrayConcat() - invalid packet type: 5 (%s)\n"},
        {"ArrayConcat of two arrays a packet", FILTER_ARRAY_CONCAT, {packet("%ad %ad", nullptr, 0, nullptr, 0)},
         "ERROR: tfilter_ArrayConcat() - invalid packet type: 0 (%ad %ad)\n"},
        {"ArrayConcat of mixed formats", FILTER_ARRAY_CONCAT, {array<int32_t>("%ad", {1}), array<uint32_t>("%aud", {2})},
         "ERROR: tfilter_ArrayConcat() - invalid packet type: 14 (%aud)\n"},
        {"IntEqClass of no packets", FILTER_INT_EQ_CLASS, {}, ""},
        {"IntEqClass of signed arrays", FILTER_INT_EQ_CLASS, {packet("%ad %ad %ad", nullptr, 0, nullptr, 0, nullptr, 0)},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%ad %ad %ad)\n"},
        {"IntEqClass of two arrays", FILTER_INT_EQ_CLASS, {packet("%aud %aud", nullptr, 0, nullptr, 0)},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud)\n"},
        {"IntEqClass with fewer counts than values", FILTER_INT_EQ_CLASS,
         {classes({1}, {1}, {5}), classes({1, 2}, {1}, {5, 6})},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud %aud)\n"},
        {"IntEqClass with more counts than values", FILTER_INT_EQ_CLASS, {classes({1}, {1, 1}, {5, 6})},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud %aud)\n"},
        {"IntEqClass with counts past the members", FILTER_INT_EQ_CLASS, {classes({1, 2}, {1, 2}, {5, 6})},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud %aud)\n"},
        {"IntEqClass with counts that wrap in 32 bits", FILTER_INT_EQ_CLASS,
         {classes({1, 2}, {0xFFFFFFFFu, 2}, {5})},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud %aud)\n"},
        {"IntEqClass with a packet cut short", FILTER_INT_EQ_CLASS,
         {classes({1}, {1}, {5}), cut_Short(classes({1}, {1}, {5}))},
         "ERROR: tfilter_IntEqClass() - invalid packet type: 0 (%aud %aud %aud)\n"},
        {"Avg with a packet cut short", FILTER_AVG, {packet("%lf %d", 1.0, 2), cut_Short(packet("%lf %d", 1.0, 2))},
         "ERROR: tfilter_Avg() - invalid packet type: 20 (%lf %d)\n"},
    };
}

TEST(BuiltInFilters, HostileWavesGiveNothingAndSayWhyAtEveryLevel)
{
    for (const Hostile& h : hostile_Table()) {
        SCOPED_TRACE(h.name);
        Outputs out;
        std::string text = captured(0, [&] { out = run(h.id, h.input); });
        EXPECT_TRUE(out.output.empty());
        EXPECT_TRUE(out.reverse.empty());
        // Only the end of the output is compared, because other text may stand before the error
        // line. If the output is shorter than the line, the start is 0, since the unsigned
        // subtraction would wrap and substr would throw out_of_range.
        if (h.line.empty())
            EXPECT_EQ("", text);
        else
            EXPECT_EQ(h.line, text.substr(text.size() < h.line.size() ? 0 : text.size() - h.line.size()));
    }
}

// [1, 2] and [3] joined, and an empty array and [4].
template <typename T>
void add_Joins(std::vector<Golden>& t, const char* fmt)
{
    t.push_back({std::string("ArrayConcat ") + fmt, FILTER_ARRAY_CONCAT,
                 {array<T>(fmt, {1, 2}), array<T>(fmt, {3})}, array<T>(fmt, {1, 2, 3})});
    // The empty array comes first, so a leading packet without elements must not blank the result.
    t.push_back({std::string("ArrayConcat empty ") + fmt, FILTER_ARRAY_CONCAT,
                 {array<T>(fmt, {}), array<T>(fmt, {4})}, array<T>(fmt, {4})});
}

std::vector<Golden> array_Table()
{
    std::vector<Golden> t;
    add_Joins<int8_t>(t, "%ac");
    add_Joins<uint8_t>(t, "%auc");
    add_Joins<int16_t>(t, "%ahd");
    add_Joins<uint16_t>(t, "%auhd");
    add_Joins<int32_t>(t, "%ad");
    add_Joins<uint32_t>(t, "%aud");
    add_Joins<int64_t>(t, "%ald");
    add_Joins<uint64_t>(t, "%auld");
    add_Joins<float>(t, "%af");
    add_Joins<double>(t, "%alf");
    t.push_back({"ArrayConcat %as", FILTER_ARRAY_CONCAT, {strings({"a", "bc"}), strings({}), strings({"", "d"})},
                 strings({"a", "bc", "", "d"})});
    t.push_back({"ArrayConcat single", FILTER_ARRAY_CONCAT, {array<int64_t>("%ald", {-1, 7})},
                 array<int64_t>("%ald", {-1, 7})});
    t.push_back({"ArrayConcat of empty arrays", FILTER_ARRAY_CONCAT, {array<double>("%alf", {}), array<double>("%alf", {})},
                 array<double>("%alf", {})});
    // The first packet is an empty array, yet its stream id 8 and tag 300 must appear on the
    // result. The temporary vector holding 5 lives until the whole push_back statement ends, by
    // which time received has made its own copy.
    t.push_back({"ArrayConcat keeps the first packet's stream and tag", FILTER_ARRAY_CONCAT,
                 {received(values("%ad", {nullptr, &Zero}, 8, 300)), array<int32_t>("%ad", {5})},
                 received(values("%ad", {std::vector<int32_t>{5}.data(), &One}, 8, 300))});

    // The output is sorted by class value, and the members of a class keep the order in which the
    // packets brought them: 5 with 10 and 11, then 3 with 20 and 5 with 12, gives 3 with 20 and 5
    // with 10, 11, 12.
    t.push_back({"IntEqClass merge", FILTER_INT_EQ_CLASS,
                 {classes({5}, {2}, {10, 11}), classes({3, 5}, {1, 1}, {20, 12})},
                 classes({3, 5}, {1, 3}, {20, 10, 11, 12})});
    t.push_back({"IntEqClass single", FILTER_INT_EQ_CLASS, {classes({9, 2}, {1, 2}, {4, 5, 6})},
                 classes({2, 9}, {2, 1}, {5, 6, 4})});
    // The first count covers only 7, so 99 is dropped. Member 7 arrives twice and is kept twice,
    // giving class 1 a count of 2, and class 4 stays in the result although it has no members.
    t.push_back({"IntEqClass keeps members twice and ignores members past the counts", FILTER_INT_EQ_CLASS,
                 {classes({1}, {1}, {7, 99}), classes({1, 4}, {1, 0}, {7})}, classes({1, 4}, {2, 0}, {7, 7})});
    t.push_back({"IntEqClass of no classes", FILTER_INT_EQ_CLASS, {classes({}, {}, {}), classes({}, {}, {})},
                 classes({}, {}, {})});
    return t;
}

TEST(BuiltInFilters, ArrayConcatAndIntEqClass)
{
    for (const Golden& g : array_Table())
        expect_Result(g);
}

TEST(BuiltInFilters, ConcatenatedStringsAreTheOutputsOwnCopies)
{
    Wave input = {strings({"one", "two"}), strings({"three"})};
    std::vector<const char*> sent;
    for (const PacketPtr& p : input)
        for (uint32_t i = 0; i < (*p)[0]->length; i++)
            sent.push_back(reinterpret_cast<char* const*>((*p)[0]->val.ptr)[i]);
    Wave output = run(FILTER_ARRAY_CONCAT, input).output;
    // The test lets go of the input before it reads the output, so a result that still pointed
    // into the input packets would be reading released memory.
    input.clear();
    ASSERT_EQ(1u, output.size());
    const DataElement& joined = *(*output[0])[0];
    ASSERT_EQ(3u, joined.length);
    char* const* got = reinterpret_cast<char* const*>(joined.val.ptr);
    const char* expected[] = {"one", "two", "three"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(expected[i], got[i]);
        // Equal text at a different address shows that the filter copied the string instead of
        // passing on the input's pointer.
        EXPECT_NE(sent[i], got[i]);
    }
    char** copy = nullptr;
    uint32_t n = 0;
    // unpack hands the caller the array and the strings in it as separate heap blocks, so the loop
    // frees each string and the array goes last.
    ASSERT_EQ(0, output[0]->unpack("%as", &copy, &n));
    ASSERT_EQ(3u, n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_STREQ(expected[i], copy[i]);
        free(copy[i]);
    }
    free(copy);
}

// ArrayConcat skips a packet whose format matches but whose data cannot be read, and joins the
// rest, whereas Min, Avg and IntEqClass refuse the whole wave for it, as the hostile table shows.
// The broken packet stands between two good ones, so the expected 1, 2 shows that work goes on
// after it.
TEST(BuiltInFilters, ArrayThatCannotBeReadIsLeftOut)
{
    Wave input = {array<int32_t>("%ad", {1}), cut_Short(array<int32_t>("%ad", {8, 9})), array<int32_t>("%ad", {2})};
    Wave output;
    std::string text = captured(0, [&] { output = run(FILTER_ARRAY_CONCAT, input).output; });
    EXPECT_TRUE(contains(text, "ERROR: tfilter_ArrayConcat() - unpack(%ad) failure\n")) << text;
    ASSERT_EQ(1u, output.size());
    EXPECT_EQ(bytes(array<int32_t>("%ad", {1, 2})), bytes(output[0]));
}

// 17 times the same 16 MiB packet: each packet is well within the limit,
// their values together are not.
TEST(BuiltInFilters, WaveThatOnePacketCannotCarryGivesNothing)
{
    // 16u << 20 is 16777216 one-byte elements, so 17 packets make 285212672. The class packet
    // carries a quarter as many uint32_t members, 4194304, and 17 times that is 71303168.
    const uint32_t n = 16u << 20;
    std::vector<char> chars(n, 'x');
    std::vector<uint32_t> members(n / 4, 0);
    uint32_t one = 1, quarter = n / 4, value = 7;
    PacketPtr big_Array = values("%ac", {chars.data(), &n});
    // The wave repeats the same single class 7, so the merge ends with one class and only its
    // member list grows.
    PacketPtr big_Class = values("%aud %aud %aud", {&value, &one, &quarter, &one, members.data(), &quarter});
    struct Case {
        FilterId id;
        PacketPtr packet;
        const char* line;
    } cases[] = {
        {FILTER_ARRAY_CONCAT, big_Array,
         "ERROR: tfilter_ArrayConcat() - 285212672 elements in 285212676 bytes do not fit one packet\n"},
        {FILTER_INT_EQ_CLASS, big_Class,
         "ERROR: tfilter_IntEqClass() - 1 classes of 71303168 members do not fit one packet\n"},
    };
    for (const Case& c : cases) {
        // Each packet has to be valid alone, so that the refusal below points to the joined size.
        ASSERT_FALSE(c.packet->has_Error());
        Wave output;
        std::string text = captured(0, [&] { output = run(c.id, Wave(17, c.packet)).output; });
        EXPECT_TRUE(output.empty());
        EXPECT_TRUE(contains(text, c.line)) << text;
    }
}

// Each input packet holds one class and prints it as class 0. The line for class 1 can therefore
// come only from the merged result, where 3 sorts before 5. The lines are searched for one by one,
// so their order is not checked.
TEST(BuiltInFilters, IntEqClassPrintsTheClassesAtLevelThree)
{
    Wave input = {classes({5}, {2}, {10, 11}), classes({3}, {1}, {20})};
    std::string text = captured(3, [&] { run(FILTER_INT_EQ_CLASS, input); });
    for (const char* line : {"\tclass 0: val = 5, nMems = 2, mems = 10 11 \n", "\tclass 0: val = 3, nMems = 1, mems = 20 \n",
                             "tfilter_IntEqClass: returning\n", "\tclass 1: val = 5, nMems = 2, mems = 10 11 \n"})
        EXPECT_TRUE(contains(text, line)) << line << text;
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
