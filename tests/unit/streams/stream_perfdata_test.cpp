/*
 * Drives a Stream's performance-data calls against StreamHostDouble, without a real network. On
 * the front-end side, a request sent down reaches a hook in the double, which puts a prepared
 * answer into the temporary collection stream before the send returns, so collect_PerformanceData
 * finds it waiting. On the back-end side, the tests call the node-level calls directly and inspect
 * the reply packet, the stream's store or the text on stderr. Collecting and printing both take
 * the series from the store, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "packets/utils.h"
#include "stream_host_double.h"
#include "streams/perfdatastore.h"
#include "tavlo/stream.h"
#include "wire/protocol.h"

using namespace TVL;

namespace {

// The recorded series of each rank.
typedef std::map<Rank, std::vector<perfdata_t>> Results;

// Runs the action at the given output level and returns what it wrote to stderr. The level is
// shared by the whole test program, so the earlier one is put back for the tests that follow.
std::string captured(int level, const std::function<void()>& action)
{
    int saved = OutputLevel.load();
    set_OutputLevel(level);
    testing::internal::CaptureStderr();
    action();
    std::string text = testing::internal::GetCapturedStderr();
    set_OutputLevel(saved);
    return text;
}

// Rebuilds a packet from a copy of its serialized bytes, so the stream under test has to decode it
// as it would one that came over a connection. The malloc'd block is not freed here; it is passed
// to the new packet.
PacketPtr wired(const Packet& sent)
{
    char* bytes = static_cast<char*>(malloc(sent.get_BufferLen()));
    memcpy(bytes, sent.get_Buffer(), sent.get_BufferLen());
    return std::make_shared<Packet>(sent.get_BufferLen(), bytes, 1);
}

// Builds a collection answer from three arrays: the ranks, the number of values for each rank, and
// all values end to end. Ranks {0, 5}, counts {1, 2} and values {3, 4, 5} mean 3 for rank 0, and 4
// and 5 for rank 5.
PacketPtr answer(uint16_t stream, std::vector<int32_t> ranks, std::vector<int32_t> counts,
                 std::vector<uint64_t> values)
{
    Packet sent(stream, PROT_COLLECT_PERFDATA, "%ad %ad %auld", ranks.data(), static_cast<int>(ranks.size()),
                counts.data(), static_cast<int>(counts.size()), values.data(), static_cast<int>(values.size()));
    return wired(sent);
}

std::vector<uint64_t> unsigned_Of(const std::vector<perfdata_t>& series)
{
    std::vector<uint64_t> values;
    for (perfdata_t v : series)
        values.push_back(v.u);
    return values;
}

// A front-end with one back-end below; the tree answers each collection
// request with what answer_With gives for the collection stream's id.
struct FrontEnd {
    // Members are initialized in this order, and the stream's constructor takes both the host and
    // the address of backend, so those two must stay above it.
    StreamHostDouble host{StreamHostDouble::FrontEnd, 0};
    Rank backend = 1;
    Stream stream{host, 3, &backend, 1, FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL};
    std::function<PacketPtr(uint16_t)> answer_With;

    FrontEnd()
    {
        host.add_Child(1);
        host.add_Stream(stream);
        // Called on the sending thread once the double has released its lock, so the hook may call
        // back into the host. It captures this, so a FrontEnd must not be copied or moved.
        host.on_SendDown = [this](const PacketPtr& p) {
            int32_t metric, context, collection;
            // Packets with other tags, such as enable and disable, pass without an answer; tests
            // that send only those can leave answer_With unset.
            if (p->get_Tag() != PROT_COLLECT_PERFDATA || p->unpack("%d %d %d", &metric, &context, &collection) != 0)
                return;
            // The request carries the id of the stream the answer must come back on, which the
            // double made and kept for the collection.
            StreamPtr aggr = host.get_Created(static_cast<uint32_t>(collection));
            ASSERT_NE(nullptr, aggr);
            aggr->add_IncomingPacket(answer_With(static_cast<uint16_t>(collection)));
        };
    }
};

// Follows one successful collection from the request to the clean-up of its temporary stream.
TEST(StreamPerfData, CollectionTakesTheAnswerAndDeletesItsStream)
{
    FrontEnd fe;
    fe.answer_With = [](uint16_t id) { return answer(id, {0, 5}, {1, 2}, {3, 4, 5}); };
    Results results;
    // Old contents for two ranks: rank 5 is in the answer and has its 99 replaced, not extended,
    // while rank 8 is not in the answer and keeps its 77.
    results[5].push_back(perfdata_t{99});
    results[8].push_back(perfdata_t{77});
    ASSERT_TRUE(fe.stream.collect_PerformanceData(results, METRIC_NUM_PACKETS, CTX_SEND, FILTER_ARRAY_CONCAT));
    EXPECT_EQ((std::vector<uint64_t>{3}), unsigned_Of(results[0]));
    EXPECT_EQ((std::vector<uint64_t>{4, 5}), unsigned_Of(results[5]));
    EXPECT_EQ((std::vector<uint64_t>{77}), unsigned_Of(results[8]));

    ASSERT_EQ(1u, fe.host.get_Params().size());
    PacketPtr params = fe.host.get_Params()[0].second;
    // The collection hands its upstream filter the metric, the context, the way to aggregate and
    // the id of the measured stream, which is 3 here.
    EXPECT_EQ(FILTER_UPSTREAM_TRANS, fe.host.get_Params()[0].first);
    int32_t metric, context, aggr, measured;
    ASSERT_EQ(0, params->unpack("%d %d %d %d", &metric, &context, &aggr, &measured));
    EXPECT_EQ(METRIC_NUM_PACKETS, metric);
    EXPECT_EQ(CTX_SEND, context);
    EXPECT_EQ(FILTER_ARRAY_CONCAT, aggr);
    EXPECT_EQ(3, measured);
    // The only stream deleted is the one the parameters were sent on, the collection stream, and
    // the host no longer holds it.
    EXPECT_EQ((std::vector<uint32_t>{params->get_StreamId()}), fe.host.get_Deleted());
    EXPECT_EQ(nullptr, fe.host.get_Created(params->get_StreamId()));
}

// Each answer has arrays that contradict one another. The whole answer must be checked before any
// result is stored, since a partial copy would already have changed the caller's map.
TEST(StreamPerfData, RefusedAnswersFailTheCollectionAndChangeNoResult)
{
    struct Case {
        const char* name;
        std::vector<int32_t> ranks;
        std::vector<int32_t> counts;
        std::vector<uint64_t> values;
    } cases[] = {
        {"more ranks than counts", {0, 1}, {1}, {3}},
        {"more counts than ranks", {0}, {1, 1}, {3, 4}},
        {"negative count", {0, 1}, {-1, 2}, {3}},
        {"counts beyond the values", {0}, {4}, {3}},
        {"counts short of the values", {0}, {1}, {3, 4}},
        {"counts that wrap", {0, 1}, {INT32_MAX, INT32_MAX}, {3, 4}},
    };
    for (const Case& c : cases) {
        FrontEnd fe;
        fe.answer_With = [&](uint16_t id) { return answer(id, c.ranks, c.counts, c.values); };
        Results results;
        results[0].push_back(perfdata_t{42});
        EXPECT_FALSE(fe.stream.collect_PerformanceData(results, METRIC_NUM_PACKETS, CTX_SEND, FILTER_ARRAY_CONCAT))
            << c.name;
        ASSERT_EQ(1u, results.size()) << c.name;
        EXPECT_EQ((std::vector<uint64_t>{42}), unsigned_Of(results[0])) << c.name;
        // The collection stream is deleted after a refusal too, so failed collections do not pile
        // up streams.
        EXPECT_EQ(1u, fe.host.get_Deleted().size()) << c.name;
    }
    FrontEnd fe;
    // An answer with the right tag but a single integer in place of the three arrays must also be
    // refused, leaving no entry in the map.
    fe.answer_With = [](uint16_t id) { return std::make_shared<Packet>(id, PROT_COLLECT_PERFDATA, "%d", 3); };
    Results results;
    EXPECT_FALSE(fe.stream.collect_PerformanceData(results, METRIC_NUM_PACKETS, CTX_SEND, FILTER_SUM));
    EXPECT_TRUE(results.empty());
}

// Bad pairs are turned away at the front-end itself: each request fails and no packet goes down
// the tree.
TEST(StreamPerfData, FrontEndRequestsRefuseWhatTheTablesLack)
{
    const std::pair<int32_t, int32_t> refused[] = {{7, CTX_SEND}, {-1, CTX_SEND}, {METRIC_NUM_BYTES, 5},
                                                   {METRIC_NUM_BYTES, INT32_MIN}};
    for (auto pair : refused) {
        FrontEnd fe;
        Results results;
        EXPECT_FALSE(fe.stream.enable_PerformanceData(pair.first, pair.second));
        EXPECT_FALSE(fe.stream.disable_PerformanceData(pair.first, pair.second));
        fe.stream.print_PerformanceData(pair.first, pair.second);
        EXPECT_FALSE(fe.stream.collect_PerformanceData(results, pair.first, pair.second, FILTER_SUM));
        EXPECT_TRUE(fe.host.get_SentDown().empty());
    }
}

TEST(StreamPerfData, OffTheFrontEndNothingIsSent)
{
    // A back-end's stream has no end points of its own, hence the null list and the count of 0.
    StreamHostDouble host(StreamHostDouble::BackEnd, 4);
    Stream stream(host, 3, nullptr, 0, FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    Results results;
    std::string text = captured(1, [&] {
        EXPECT_FALSE(stream.enable_PerformanceData(METRIC_NUM_BYTES, CTX_SEND));
        EXPECT_FALSE(stream.collect_PerformanceData(results, METRIC_NUM_BYTES, CTX_SEND, FILTER_SUM));
    });
    EXPECT_NE(std::string::npos, text.find("enable_PerformanceData() can only be used by Network front-end\n"));
    EXPECT_NE(std::string::npos, text.find("collect_PerformanceData() can only be used by Network front-end\n"));
    // The refused call must not flip the local switch either.
    EXPECT_FALSE(stream.get_PerfData().is_Enabled(METRIC_NUM_BYTES, CTX_SEND));
    EXPECT_TRUE(host.get_SentDown().empty());
}

// Enabling has two effects, one packet down the tree and the front-end's own switch, because the
// front-end records data for the stream as well.
TEST(StreamPerfData, EnableSwitchesTheTreeAndTheFrontEnd)
{
    FrontEnd fe;
    ASSERT_TRUE(fe.stream.enable_PerformanceData(METRIC_NUM_PACKETS, CTX_RECV));
    EXPECT_TRUE(fe.stream.get_PerfData().is_Enabled(METRIC_NUM_PACKETS, CTX_RECV));
    ASSERT_EQ(1u, fe.host.get_SentDown().size());
    PacketPtr sent = fe.host.get_SentDown()[0];
    EXPECT_EQ(PROT_ENABLE_PERFDATA, sent->get_Tag());
    // The request travels on the measured stream itself, id 3, not on a temporary one.
    EXPECT_EQ(3, sent->get_StreamId());
    ASSERT_TRUE(fe.stream.disable_PerformanceData(METRIC_NUM_PACKETS, CTX_RECV));
    EXPECT_FALSE(fe.stream.get_PerfData().is_Enabled(METRIC_NUM_PACKETS, CTX_RECV));
}

TEST(StreamPerfData, AnswerHoldsTheRankAndTheWholeSeries)
{
    StreamHostDouble host(StreamHostDouble::BackEnd, 4);
    Stream stream(host, 3, nullptr, 0, FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    for (uint64_t v : {5u, 6u})
        stream.get_PerfData().add_DataInstance(METRIC_NUM_PACKETS, CTX_FILTER_IN, perfdata_t{v});
    // The last argument is the stream to answer on, so the reply bears id 9 although the data
    // belongs to stream 3.
    PacketPtr reply = stream.collect_PerfData(METRIC_NUM_PACKETS, CTX_FILTER_IN, 9);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(9, reply->get_StreamId());
    EXPECT_EQ(PROT_COLLECT_PERFDATA, reply->get_Tag());
    EXPECT_STREQ("%ad %ad %auld", reply->get_FormatString());
    // The node's rank 4, then its count 2, then an array of two values, the 5 and 6 added above.
    EXPECT_EQ(4, reinterpret_cast<const int32_t*>((*reply)[0]->val.ptr)[0]);
    EXPECT_EQ(2, reinterpret_cast<const int32_t*>((*reply)[1]->val.ptr)[0]);
    EXPECT_EQ(2u, (*reply)[2]->length);
    EXPECT_TRUE(stream.get_PerfData().copy_DataSeries(METRIC_NUM_PACKETS, CTX_FILTER_IN).empty());

    // The first collection took the series, so this one has nothing to send. It still returns a
    // packet with a count of 0, and only a metric outside the table gives null.
    PacketPtr empty = stream.collect_PerfData(METRIC_NUM_PACKETS, CTX_FILTER_IN, 9);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, reinterpret_cast<const int32_t*>((*empty)[1]->val.ptr)[0]);
    EXPECT_EQ(0u, (*empty)[2]->length);

    std::string text = captured(1, [&] { EXPECT_EQ(nullptr, stream.collect_PerfData(7, CTX_SEND, 9)); });
    EXPECT_NE(std::string::npos, text.find("bad metric type\n"));
}

TEST(StreamPerfData, MemoryIsSampledOnlyWhileSwitchedOn)
{
    StreamHostDouble host(StreamHostDouble::BackEnd, 4);
    Stream stream(host, 3, nullptr, 0, FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    PacketPtr off = stream.collect_PerfData(METRIC_VIRT_MEM, CTX_NONE, 9);
    EXPECT_EQ(0u, (*off)[2]->length);
    stream.enable_PerfData(METRIC_VIRT_MEM, CTX_NONE);
    // Asked for another context, so its own series is empty, but the call still takes a sample,
    // which is stored under CTX_NONE.
    PacketPtr elsewhere = stream.collect_PerfData(METRIC_VIRT_MEM, CTX_SEND, 9);
    EXPECT_EQ(0u, (*elsewhere)[2]->length);
    PacketPtr on = stream.collect_PerfData(METRIC_VIRT_MEM, CTX_NONE, 9);
    ASSERT_EQ(2u, (*on)[2]->length) << "the sample left by the collection in another context, and this one";
    double first;
    // Memory sizes are doubles, so the element's bytes are copied into one; converting the integer
    // would give a wrong number.
    memcpy(&first, (*on)[2]->val.ptr, sizeof first);
    EXPECT_GT(first, 0);
}

// Performance lines must appear even at level 0. Each pattern is anchored at the end of the text,
// so nothing may follow the line.
TEST(StreamPerfData, PrintWritesOneLineAtEveryOutputLevel)
{
    StreamHostDouble host(StreamHostDouble::BackEnd, 4);
    Stream stream(host, 3, nullptr, 0, FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL);
    stream.get_PerfData().set_DataValue(METRIC_NUM_PACKETS, CTX_SEND, perfdata_t{3});
    std::string text = captured(0, [&] { EXPECT_EQ(0, stream.print_PerfData(METRIC_NUM_PACKETS, CTX_SEND)); });
    EXPECT_TRUE(std::regex_search(text, std::regex("PERFDATA @ T=[0-9]+\\.[0-9]{6}sec: NumPackets Send - 3 packets\n$")))
        << text;
    // Printing takes the series, just as collecting does.
    EXPECT_TRUE(stream.get_PerfData().copy_DataSeries(METRIC_NUM_PACKETS, CTX_SEND).empty());

    // The largest 64-bit unsigned value, which a signed format would print as -1.
    stream.get_PerfData().add_DataInstance(METRIC_NUM_BYTES, CTX_RECV, perfdata_t{18446744073709551615ull});
    text = captured(0, [&] { stream.print_PerfData(METRIC_NUM_BYTES, CTX_RECV); });
    EXPECT_TRUE(std::regex_search(text, std::regex("sec: NumBytes Recv - 18446744073709551615 bytes\n$"))) << text;

    perfdata_t elapsed;
    // A double must be printed through its own format: 0.25 comes out as 0.250000.
    elapsed.d = 0.25;
    stream.get_PerfData().add_DataInstance(METRIC_ELAPSED_TIME, CTX_FILTER_OUT, elapsed);
    text = captured(0, [&] { stream.print_PerfData(METRIC_ELAPSED_TIME, CTX_FILTER_OUT); });
    EXPECT_TRUE(std::regex_search(text, std::regex("sec: ElapsedTime FilterOut - 0.250000 seconds\n$"))) << text;

    // A metric outside the table prints no performance line at all.
    text = captured(0, [&] { stream.print_PerfData(7, CTX_SEND); });
    EXPECT_EQ(std::string::npos, text.find("PERFDATA"));
}

}  // namespace
