/*
 * Checks PerfDataStore, which keeps an on/off switch and a series of values for each pair of
 * metric and context. The tests change the store through its public calls, then scan the whole
 * table with enabled_Pairs or recorded_Pairs, so a change that lands on a wrong pair is seen as
 * well as one that is missing. Pairs outside the table must be ignored on writing and read as
 * empty or 0. One test runs several threads against a single store, and the last checks the fixed
 * texts and types of the tables.
 */
#include "streams/perfdatastore.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using TVL::PerfDataStore;
using TVL::perfdata_t;

namespace {

perfdata_t u(uint64_t value)
{
    perfdata_t v;
    v.u = value;
    return v;
}

perfdata_t d(double value)
{
    perfdata_t v;
    v.d = value;
    return v;
}

std::vector<uint64_t> unsigned_Values(const std::vector<perfdata_t>& series)
{
    std::vector<uint64_t> values;
    for (perfdata_t v : series)
        values.push_back(v.u);
    return values;
}

// The (metric, context) pairs that are enabled.
std::vector<std::pair<int, int>> enabled_Pairs(const PerfDataStore& store)
{
    // Filled by metric first and context second, so expected lists must be written in that order.
    std::vector<std::pair<int, int>> pairs;
    for (int metric = 0; metric < TVL::METRIC_COUNT; metric++)
        for (int context = 0; context < TVL::CTX_COUNT; context++)
            if (store.is_Enabled(metric, context))
                pairs.emplace_back(metric, context);
    return pairs;
}

// Every series that holds a value.
std::vector<std::pair<int, int>> recorded_Pairs(const PerfDataStore& store)
{
    // Looks through copy_DataSeries, which leaves the values in place; get_DataSeries would empty
    // each series it examined.
    std::vector<std::pair<int, int>> pairs;
    for (int metric = 0; metric < TVL::METRIC_COUNT; metric++)
        for (int context = 0; context < TVL::CTX_COUNT; context++)
            if (!store.copy_DataSeries(metric, context).empty())
                pairs.emplace_back(metric, context);
    return pairs;
}

// Pairs outside the tables, as a peer may send them.
const std::pair<int32_t, int32_t> OutOfRange[] = {
    {-1, TVL::CTX_SEND},
    {INT32_MIN, TVL::CTX_SEND},
    {7, TVL::CTX_SEND},
    {8, TVL::CTX_SEND},
    {INT32_MAX, TVL::CTX_NONE},
    {TVL::METRIC_NUM_BYTES, -1},
    {TVL::METRIC_NUM_BYTES, INT32_MIN},
    {TVL::METRIC_NUM_BYTES, 5},
    {TVL::METRIC_PHYS_MEM, INT32_MAX},
    {7, 5},
    {-1, -1},
};

// Turns on one pair at a time and expects the scan to find exactly that pair. Two pairs sharing
// one switch would show up as an extra entry.
TEST(PerfDataStoreTest, EachSwitchIsItsOwn)
{
    PerfDataStore store;
    EXPECT_TRUE(enabled_Pairs(store).empty());
    for (int metric = 0; metric < TVL::METRIC_COUNT; metric++)
        for (int context = 0; context < TVL::CTX_COUNT; context++) {
            store.enable(metric, context);
            EXPECT_EQ((std::vector<std::pair<int, int>>{{metric, context}}), enabled_Pairs(store));
            store.disable(metric, context);
            EXPECT_TRUE(enabled_Pairs(store).empty());
        }
}

// Run from both sides: with all switches off, a bad enable must turn nothing on, and with all
// switches on, a bad disable must turn nothing off. A context of 5 is the telling case, because in
// a flat table without a range check it would fall on the next metric's first context.
TEST(PerfDataStoreTest, SwitchesOutsideTheTablesAreIgnored)
{
    PerfDataStore store;
    for (const auto& p : OutOfRange) {
        store.enable(p.first, p.second);
        EXPECT_FALSE(store.is_Enabled(p.first, p.second)) << p.first << "/" << p.second;
    }
    EXPECT_TRUE(enabled_Pairs(store).empty());
    for (int metric = 0; metric < TVL::METRIC_COUNT; metric++)
        for (int context = 0; context < TVL::CTX_COUNT; context++)
            store.enable(metric, context);
    for (const auto& p : OutOfRange)
        store.disable(p.first, p.second);
    // The full count shows that no valid switch was cleared by the calls above.
    EXPECT_EQ(size_t(TVL::METRIC_COUNT * TVL::CTX_COUNT), enabled_Pairs(store).size());
}

TEST(PerfDataStoreTest, SeriesAreTakenOrCopied)
{
    PerfDataStore store;
    // 3 goes in before 1 so that a series kept in sorted order, not in order of arrival, would
    // fail the checks below.
    store.add_DataInstance(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN, u(3));
    store.add_DataInstance(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN, u(1));
    store.add_DataInstance(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_OUT, u(9));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN},
                                                {TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_OUT}}),
              recorded_Pairs(store));
    // The copy comes first and the taking call after it: both must give {3, 1}, which shows that
    // copying removed nothing. The second taking call then finds the series empty.
    EXPECT_EQ((std::vector<uint64_t>{3, 1}),
              unsigned_Values(store.copy_DataSeries(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN)));
    EXPECT_EQ((std::vector<uint64_t>{3, 1}),
              unsigned_Values(store.get_DataSeries(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN)));
    EXPECT_TRUE(store.get_DataSeries(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_IN).empty());
    // Taking one context's series leaves the other context of the same metric alone.
    EXPECT_EQ((std::vector<uint64_t>{9}),
              unsigned_Values(store.copy_DataSeries(TVL::METRIC_NUM_PACKETS, TVL::CTX_FILTER_OUT)));
    // Recording does not depend on the switches: the callers test them.
    EXPECT_TRUE(enabled_Pairs(store).empty());
}

TEST(PerfDataStoreTest, RunningTotalsKeepOneValue)
{
    PerfDataStore store;
    // A series with no values reads as 0 and not as an error.
    EXPECT_EQ(0u, store.get_DataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND).u);
    store.add_ToDataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, 40);
    store.add_ToDataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, 2);
    // 40 and 2 are summed into a single element; they are not appended as two.
    EXPECT_EQ((std::vector<uint64_t>{42}),
              unsigned_Values(store.copy_DataSeries(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND)));
    // Appending 7 makes the series {42, 7}. The next addition works on the first element, 42 + 1 =
    // 43, and cuts the series back to that one value, so the 7 is dropped and not summed.
    store.add_DataInstance(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, u(7));
    store.add_ToDataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, 1);
    EXPECT_EQ((std::vector<uint64_t>{43}),
              unsigned_Values(store.copy_DataSeries(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND)));
    // Setting replaces what is there: after 0.25 and then 1.5, one value remains and it is 1.5.
    store.set_DataValue(TVL::METRIC_ELAPSED_TIME, TVL::CTX_FILTER_OUT, d(0.25));
    store.set_DataValue(TVL::METRIC_ELAPSED_TIME, TVL::CTX_FILTER_OUT, d(1.5));
    EXPECT_EQ(1u, store.copy_DataSeries(TVL::METRIC_ELAPSED_TIME, TVL::CTX_FILTER_OUT).size());
    EXPECT_EQ(1.5, store.get_DataValue(TVL::METRIC_ELAPSED_TIME, TVL::CTX_FILTER_OUT).d);
    // Taking a total starts it again from 0.
    store.get_DataSeries(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND);
    store.add_ToDataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND, 5);
    // 5 and not 48: the 43 left with the series that was taken.
    EXPECT_EQ(5u, store.get_DataValue(TVL::METRIC_NUM_BYTES, TVL::CTX_SEND).u);
}

// Tries each of the three ways of writing on each bad pair, then each way of reading. The final
// scan shows that no write was redirected into a valid series, which the reads of the bad pair
// itself could not reveal.
TEST(PerfDataStoreTest, SeriesOutsideTheTablesRecordNothing)
{
    PerfDataStore store;
    for (const auto& p : OutOfRange) {
        store.add_DataInstance(p.first, p.second, u(1));
        store.set_DataValue(p.first, p.second, u(2));
        store.add_ToDataValue(p.first, p.second, 3);
        EXPECT_EQ(0u, store.get_DataValue(p.first, p.second).u);
        EXPECT_TRUE(store.copy_DataSeries(p.first, p.second).empty());
        EXPECT_TRUE(store.get_DataSeries(p.first, p.second).empty());
    }
    EXPECT_TRUE(recorded_Pairs(store).empty());
}

// Four threads add 1 to the same total 5000 times each while the main thread flips a switch they
// read. If an addition were not atomic, two threads could read the same old total and one step
// would be lost, leaving less than 20000.
TEST(PerfDataStoreTest, SendersAndSwitchersShareAStore)
{
    const int Threads = 4, PerThread = 5000;
    PerfDataStore store;
    std::vector<std::thread> senders;
    for (int t = 0; t < Threads; t++)
        senders.emplace_back([&] {
            // Reads a switch that another thread flips, as a sender does.
            int seen_on = 0;
            for (int i = 0; i < PerThread; i++) {
                // Adds 1 when the switch is seen on and 0 otherwise. How often that happens
                // depends on timing, so only the upper bound can be checked; the point is to read
                // while another thread writes.
                seen_on += store.is_Enabled(TVL::METRIC_NUM_PACKETS, TVL::CTX_RECV);
                store.add_ToDataValue(TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND, 1);
            }
            EXPECT_LE(seen_on, PerThread);
        });
    for (int i = 0; i < PerThread; i++) {
        store.enable(TVL::METRIC_NUM_PACKETS, TVL::CTX_RECV);
        store.disable(TVL::METRIC_NUM_PACKETS, TVL::CTX_RECV);
    }
    // All senders must finish before the total is read, and before the store and the other locals
    // they capture by reference go away.
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(uint64_t(Threads * PerThread),
              store.get_DataValue(TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND).u);
}

// Pins the exact texts and value types, which the printed performance lines are built from.
// Metrics outside the table give empty texts and the unknown type.
TEST(PerfDataStoreTest, TableTexts)
{
    struct Case {
        int32_t metric;
        const char *name, *units, *description;
        TVL::PerfData_Type type;
    } cases[] = {
        {TVL::METRIC_NUM_BYTES, "NumBytes", "bytes", "number of bytes", TVL::PERFDATA_TYPE_UINT64},
        {TVL::METRIC_NUM_PACKETS, "NumPackets", "packets", "number of packets",
         TVL::PERFDATA_TYPE_UINT64},
        {TVL::METRIC_ELAPSED_TIME, "ElapsedTime", "seconds", "elapsed time",
         TVL::PERFDATA_TYPE_DOUBLE},
        {TVL::METRIC_CPU_SYS, "CPU-Sys", "%cpu", "system cpu utilization",
         TVL::PERFDATA_TYPE_DOUBLE},
        {TVL::METRIC_CPU_USER, "CPU-User", "%cpu", "user cpu utilization",
         TVL::PERFDATA_TYPE_DOUBLE},
        {TVL::METRIC_VIRT_MEM, "VirtMem", "kilobytes", "virtual memory size",
         TVL::PERFDATA_TYPE_DOUBLE},
        {TVL::METRIC_PHYS_MEM, "PhysMem", "kilobytes", "resident memory size",
         TVL::PERFDATA_TYPE_DOUBLE},
        {7, "", "", "", TVL::PERFDATA_TYPE_UNKNOWN},
        {-1, "", "", "", TVL::PERFDATA_TYPE_UNKNOWN},
        {INT32_MIN, "", "", "", TVL::PERFDATA_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.name, PerfDataStore::get_MetricName(c.metric));
        EXPECT_EQ(c.units, PerfDataStore::get_MetricUnits(c.metric));
        EXPECT_EQ(c.description, PerfDataStore::get_MetricDescription(c.metric));
        EXPECT_EQ(c.type, PerfDataStore::get_MetricType(c.metric)) << c.metric;
    }
    // Indexed by context number, so the order matters and the list needs an entry for each number
    // below CTX_COUNT.
    const char* contexts[] = {"Send", "Recv", "FilterIn", "FilterOut", "NoContext"};
    for (int32_t context = 0; context < TVL::CTX_COUNT; context++)
        EXPECT_EQ(contexts[context], PerfDataStore::get_ContextName(context));
    // The first number past the end and the first below the start, where a missing range check
    // would read outside the table.
    EXPECT_EQ("", PerfDataStore::get_ContextName(5));
    EXPECT_EQ("", PerfDataStore::get_ContextName(-1));
}

}  // namespace
