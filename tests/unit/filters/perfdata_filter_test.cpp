/*
 * Runs the performance data filter on answers built by hand and checks the merged answer it gives.
 * An answer holds three arrays: ranks, the number of values for each rank, and the values of these
 * series one after another. The filter's parameters choose the metric, the context, the way of
 * merging and the stream that was measured; the filter adds the process's own data from that
 * stream to what the children sent. Process sets up the node, its stream and the parameters, and
 * read unpacks the result for comparison.
 */
#include "filters/perfdata_filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../fake_topology_host.h"
#include "../streams/stream_host_double.h"
#include "filter_support.h"
#include "tavlo/stream.h"
#include "streams/perfdatastore.h"
#include "topology/networktopology.h"
#include "wire/protocol.h"

using namespace TVL;

namespace {

// Two streams are involved: the answers travel on Collection, while the data was gathered on
// Measured. Different ids show up a mix-up of the two.
const uint32_t Measured = 3;
const uint16_t Collection = 7;

// A packet as it arrives from a peer: decoded from its bytes, owning them.
PacketPtr wired(const Packet& sent)
{
    // The bytes are copied because sent and its buffer go when the helper that built it returns,
    // while the new packet lives on.
    char* bytes = static_cast<char*>(malloc(sent.get_BufferLen()));
    memcpy(bytes, sent.get_Buffer(), sent.get_BufferLen());
    return std::make_shared<Packet>(sent.get_BufferLen(), bytes, 1);
}

// Ranks {1, 3}, counts {1, 2} and values {5, 6, 7} mean 5 from rank 1, and 6 and 7 from rank 3. A
// negative rank marks a series already combined from that many processes, so -3 stands for three.
// The arrays may disagree in length, which the tests of refused answers use.
PacketPtr answer(std::vector<int32_t> ranks, std::vector<int32_t> counts, std::vector<uint64_t> values,
                 const char* fmt = "%ad %ad %auld")
{
    Packet sent(Collection, PROT_COLLECT_PERFDATA, fmt, ranks.data(), static_cast<int>(ranks.size()),
                counts.data(), static_cast<int>(counts.size()), values.data(), static_cast<int>(values.size()));
    return wired(sent);
}

PacketPtr double_Answer(std::vector<int32_t> ranks, std::vector<int32_t> counts, std::vector<double> values)
{
    Packet sent(Collection, PROT_COLLECT_PERFDATA, "%ad %ad %alf", ranks.data(), static_cast<int>(ranks.size()),
                counts.data(), static_cast<int>(counts.size()), values.data(), static_cast<int>(values.size()));
    return wired(sent);
}

struct Read {
    std::vector<int32_t> ranks;
    std::vector<int32_t> counts;
    std::vector<uint64_t> values;
    std::vector<double> doubles;
};

// The type has to match the one the answer was packed with, or reading it fails. The arrays are
// copied, so the result does not depend on the packet.
Read read(const PacketPtr& p, PerfData_Type type = PERFDATA_TYPE_UINT64)
{
    PerfDataAnswer a;
    EXPECT_TRUE(read_PerfDataAnswer(*p, type, a));
    Read r;
    r.ranks.assign(a.ranks, a.ranks + a.num_entries);
    r.counts.assign(a.counts, a.counts + a.num_entries);
    for (uint32_t i = 0; i < a.num_values; i++) {
        // Both members are taken for each value, and a test compares the one that fits its
        // metric's type.
        r.values.push_back(a.value(i).u);
        r.doubles.push_back(a.value(i).d);
    }
    return r;
}

// The process the filter runs in (rank 0), with the measured stream.
struct Process {
    // Members are built in the order they are declared. The topology takes the address of net, and
    // the measured stream takes stream_host, so these two must stay ahead of their users.
    FakeTopologyHost net{"fe", 1, 0};
    NetworkTopology topo{&net, "fe", 1, 0, false};
    StreamHostDouble stream_host{StreamHostDouble::FrontEnd, 0};
    StreamPtr measured = std::make_shared<Stream>(stream_host, Measured, nullptr, 0, FILTER_NULL,
                                                  SYNC_WAIT_FOR_ALL, FILTER_NULL);

    // Makes the stream known to the host, where the filter looks it up by the id in its
    // parameters.
    Process() { net.put_Stream(Measured, measured); }

    // Each value becomes a data instance of its own, so {3, 4} is a series of length two. The
    // context matches the one that run puts in the parameters.
    void own(int32_t metric, std::vector<uint64_t> values)
    {
        for (uint64_t v : values) {
            perfdata_t d;
            d.u = v;
            measured->get_PerfData().add_DataInstance(metric, CTX_SEND, d);
        }
    }

    Wave run(Wave input, int32_t aggr, int32_t metric = METRIC_NUM_PACKETS, bool with_params = true)
    {
        // A new filter for each call keeps parameters from an earlier call out of this one.
        Filter filter(FILTER_PERF_DATA);
        if (with_params)
            filter.set_FilterParams(std::make_shared<Packet>(Collection, PROT_SET_FILTERPARAMS_UPSTREAM_TRANS,
                                                             "%d %d %d %d", metric, int32_t(CTX_SEND), aggr,
                                                             int32_t(Measured)));
        Wave output, reverse;
        // The view points at node 0, the process itself, whose rank then labels its own series in
        // a concatenation.
        TopologyLocalInfo view(&topo, topo.find_Node(0));
        EXPECT_EQ(0, filter.push_packets(input, output, reverse, view));
        EXPECT_TRUE(reverse.empty());
        return output;
    }
};

TEST(PerfDataFilter, BackEndPassesItsOwnAnswerOn)
{
    Process p;
    p.net.set_BackEnd();
    PacketPtr own = answer({4}, {1}, {9});
    // No parameters are set: on a back end the answer passes through without them, and as the same
    // object, not a rebuilt one.
    Wave out = p.run({own}, FILTER_SUM, METRIC_NUM_PACKETS, false);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(own.get(), out[0].get());
}

TEST(PerfDataFilter, ConcatenationPutsTheOwnSeriesFirstAndLeavesEmptyOnesOut)
{
    Process p;
    p.own(METRIC_NUM_PACKETS, {3});
    // Rank 0 contributes {3} ahead of the children, and rank 2 disappears because its count is 0.
    // The rest keep the order in which they came in.
    Wave out = p.run({answer({1}, {1}, {5}), answer({2}, {0}, {}), answer({3}, {2}, {6, 7})}, FILTER_ARRAY_CONCAT);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(Collection, out[0]->get_StreamId());
    EXPECT_EQ(PROT_COLLECT_PERFDATA, out[0]->get_Tag());
    Read r = read(out[0]);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 3}), r.ranks);
    EXPECT_EQ((std::vector<int32_t>{1, 1, 2}), r.counts);
    EXPECT_EQ((std::vector<uint64_t>{3, 5, 6, 7}), r.values);
    // Merging takes the series out of the stream, so the same data cannot be reported by a later
    // collection.
    EXPECT_TRUE(p.measured->get_PerfData().copy_DataSeries(METRIC_NUM_PACKETS, CTX_SEND).empty());
}

// The rank of a combined series is minus the number of processes in it. In the average case rank 1
// weighs 1 and rank -3 weighs 3, so the first value is (10 + 3 x 40) / 4 = 32 after integer
// division, the second is (20 + 3 x 50) / 4 = 42, and the new rank is -4.
TEST(PerfDataFilter, CombinationsWeighEachAnswer)
{
    struct Case {
        const char* name;
        int32_t aggr;
        // An empty own series adds no weight: two answers then give -2, and with own data they
        // give -3. A short series adds nothing beyond its end but still counts in the divisor, so
        // averaging {8, 8} with {4} gives (8 + 4) / 2 = 6 and 8 / 2 = 4.
        std::vector<uint64_t> own;
        Wave input;
        std::vector<int32_t> ranks;
        std::vector<uint64_t> values;
    } cases[] = {
        {"sum", FILTER_SUM, {}, {answer({1}, {1}, {10}), answer({2}, {1}, {20})}, {-2}, {30}},
        {"average", FILTER_AVG, {}, {answer({1}, {2}, {10, 20}), answer({-3}, {2}, {40, 50})}, {-4}, {32, 42}},
        {"longest series", FILTER_SUM, {100}, {answer({1}, {3}, {1, 2, 3}), answer({2}, {1}, {10})}, {-3},
         {111, 2, 3}},
        {"average over lengths", FILTER_AVG, {}, {answer({1}, {2}, {8, 8}), answer({2}, {1}, {4})}, {-2}, {6, 4}},
        {"minimum", FILTER_MIN, {}, {answer({1}, {1}, {7}), answer({2}, {1}, {9})}, {-2}, {7}},
        {"maximum", FILTER_MAX, {5}, {answer({1}, {1}, {7}), answer({2}, {1}, {9})}, {-3}, {9}},
        {"no combination", FILTER_NULL, {}, {answer({1}, {2}, {7, 8}), answer({2}, {1}, {9})}, {-2}, {0, 0}},
    };
    for (const Case& c : cases) {
        Process p;
        p.own(METRIC_NUM_PACKETS, c.own);
        Wave out = p.run(c.input, c.aggr);
        ASSERT_EQ(1u, out.size()) << c.name;
        Read r = read(out[0]);
        EXPECT_EQ(c.ranks, r.ranks) << c.name;
        // Whatever the number of answers, one series comes out, as long as the longest that went
        // in.
        EXPECT_EQ((std::vector<int32_t>{static_cast<int32_t>(c.values.size())}), r.counts) << c.name;
        EXPECT_EQ(c.values, r.values) << c.name;
    }
}

TEST(PerfDataFilter, MinimumOfDoubles)
{
    Process p;
    // Elapsed time is a metric of doubles, so the comparison must be made on doubles and the
    // result read back as such.
    Wave out = p.run({double_Answer({1}, {1}, {2.5}), double_Answer({2}, {1}, {1.5})}, FILTER_MIN,
                     METRIC_ELAPSED_TIME);
    ASSERT_EQ(1u, out.size());
    Read r = read(out[0], PERFDATA_TYPE_DOUBLE);
    EXPECT_EQ((std::vector<double>{1.5}), r.doubles);
}

TEST(PerfDataFilter, WithoutUsableParametersNothingComesOut)
{
    Process p;
    Wave out;
    std::string text = captured(0, [&] { out = p.run({answer({1}, {1}, {5})}, FILTER_SUM, 0, false); });
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(contains(text, "ERROR: configuration params not set\n")) << text;
    // These values lie on both sides of the valid metrics, including the lowest an int32_t can
    // hold.
    for (int32_t metric : {7, -1, INT32_MIN}) {
        text = captured(0, [&] { out = p.run({answer({1}, {1}, {5})}, FILTER_SUM, metric); });
        EXPECT_TRUE(out.empty()) << metric;
        EXPECT_TRUE(contains(text, "ERROR: bad metric type\n")) << text;
    }
}

TEST(PerfDataFilter, MissingMeasuredStreamGivesNothing)
{
    Process p;
    // The id stays known to the parameters but now leads to no stream. Without it the child's
    // answer is not passed on either.
    p.net.put_Stream(Measured, nullptr);
    Wave out;
    std::string text = captured(1, [&] { out = p.run({answer({1}, {1}, {5})}, FILTER_SUM); });
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(contains(text, "stream 3 lookup failed\n")) << text;
}

// What a hostile or broken peer may answer: each is left out with a line,
// the others are merged.
TEST(PerfDataFilter, RefusedAnswersAreLeftOut)
{
    // In some cases the total of the counts looks right: {-1, 2} adds up to 1 and one value is
    // there, and the same holds for {1, 0}. Comparing totals is therefore not enough; the sign of
    // each count and the lengths of the arrays matter too.
    struct Case {
        const char* name;
        PacketPtr bad;
    } cases[] = {
        {"more ranks than counts", answer({1, 2}, {1}, {50})},
        {"more counts than ranks", answer({1}, {1, 0}, {50})},
        {"negative count", answer({1, 2}, {-1, 2}, {50})},
        {"counts beyond the values", answer({1}, {3}, {50, 60})},
        {"values beyond the counts", answer({1}, {1}, {50, 60})},
        {"counts that wrap to the values", answer({1, 2}, {INT32_MAX, INT32_MAX}, {50, 60})},
        {"another value type", double_Answer({1}, {1}, {50.0})},
        {"not an answer", std::make_shared<Packet>(Collection, PROT_COLLECT_PERFDATA, "%d", 50)},
    };
    for (const Case& c : cases) {
        // Concatenating and combining must both leave the bad answer out. It comes first in the
        // input, so the good one has to survive a refusal before it.
        for (int32_t aggr : {FILTER_ARRAY_CONCAT, FILTER_SUM}) {
            Process p;
            Wave out;
            std::string text = captured(1, [&] { out = p.run({c.bad, answer({2}, {1}, {7})}, aggr); });
            ASSERT_EQ(1u, out.size()) << c.name;
            Read r = read(out[0]);
            EXPECT_EQ((std::vector<uint64_t>{7}), r.values) << c.name;
            EXPECT_TRUE(contains(text, "refused")) << c.name << text;
        }
    }
}

TEST(PerfDataFilter, TheLargestWeightIsTakenWithoutOverflow)
{
    Process p;
    // INT32_MIN stands for 2147483648 processes, a number that int32_t cannot hold once the sign
    // is turned.
    Wave out = p.run({answer({INT32_MIN}, {1}, {1}), answer({2}, {1}, {2147483650ull})}, FILTER_AVG);
    ASSERT_EQ(1u, out.size());
    Read r = read(out[0]);
    // The total weight of 2147483649 does not fit a negative int32_t, so the rank stays at the
    // lowest value.
    EXPECT_EQ((std::vector<int32_t>{INT32_MIN}), r.ranks);
    // (1 * 2147483648 + 2147483650) / 2147483649
    EXPECT_EQ((std::vector<uint64_t>{2}), r.values);
}

}  // namespace
