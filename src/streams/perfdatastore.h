#ifndef TAVLO_PERFDATASTORE_H
#define TAVLO_PERFDATASTORE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/perfdata_tables.h"
#include "zeplo/monitor.h"

namespace TVL {

// One stream's measurements in one process: per context, which metrics are
// recorded, and per context and metric the series of recorded values.
// Metric and context numbers may come from a peer: a pair outside the tables
// is never enabled, records nothing and reads as an empty series.
class PerfDataStore {
public:
    PerfDataStore() = default;
    PerfDataStore(const PerfDataStore&) = delete;
    PerfDataStore& operator=(const PerfDataStore&) = delete;

    // The switches are read on every send and receive, so they take no
    // lock; a switch read while it changes reads either way.
    void enable(int32_t metric, int32_t context);
    void disable(int32_t metric, int32_t context);
    bool is_Enabled(int32_t metric, int32_t context) const;

    void add_DataInstance(int32_t metric, int32_t context, perfdata_t value);
    // The series becomes that one value.
    void set_DataValue(int32_t metric, int32_t context, perfdata_t value);
    // The first value of the series; 0 when it is empty.
    perfdata_t get_DataValue(int32_t metric, int32_t context) const;
    // Adds to an unsigned running total (a series of at most one value) in
    // one locked step, so that two threads sending on one stream lose no
    // count.
    void add_ToDataValue(int32_t metric, int32_t context, uint64_t amount);

    // The series, which is emptied.
    std::vector<perfdata_t> get_DataSeries(int32_t metric, int32_t context);
    // The series, left in place.
    std::vector<perfdata_t> copy_DataSeries(int32_t metric, int32_t context) const;
    // Takes the series and prints one line per value, whatever the output
    // level; a metric outside the table prints "bad metric type\n" only.
    void print_DataSeries(int32_t metric, int32_t context);
    // Samples the process's memory sizes and appends the one the metric asks
    // for (virtual or resident) in CTX_NONE; other metrics append nothing.
    void collect_MemoryMetrics(int32_t metric);

    // The table texts; empty for a number outside the table.
    static std::string get_MetricName(int32_t metric);
    static std::string get_MetricUnits(int32_t metric);
    static std::string get_MetricDescription(int32_t metric);
    static std::string get_ContextName(int32_t context);
    // PERFDATA_TYPE_UNKNOWN for a number outside the table.
    static PerfData_Type get_MetricType(int32_t metric);

private:
    static bool in_Tables(int32_t metric, int32_t context)
    {
        return is_PerfDataMetric(metric) && is_PerfDataContext(context);
    }
    // Null outside the tables; the caller holds the lock.
    std::vector<perfdata_t>* find_Series(int32_t metric, int32_t context);
    const std::vector<perfdata_t>* find_Series(int32_t metric, int32_t context) const;

    // Bit n of a context's byte enables metric n there.
    std::atomic<uint8_t> enabled[CTX_COUNT] = {};
    // Guards the series, not the switches.
    mutable Zeplo::Mutex lock;
    std::vector<perfdata_t> series[CTX_COUNT][METRIC_COUNT];
};

}  // namespace TVL

#endif
