#ifndef TAVLO_PERFDATA_TABLES_H
#define TAVLO_PERFDATA_TABLES_H

// The performance metrics and the contexts they are measured in. Their
// numbers travel in the enable, disable, collect and print requests, so both
// libraries read them from here.

#include <cstdint>

namespace TVL {

enum PerfData_Metric : int32_t {
    METRIC_NUM_BYTES = 0,
    METRIC_NUM_PACKETS,
    METRIC_ELAPSED_TIME,
    METRIC_CPU_SYS,
    METRIC_CPU_USER,
    METRIC_VIRT_MEM,
    METRIC_PHYS_MEM,
    METRIC_COUNT
};

enum PerfData_Context : int32_t {
    CTX_SEND = 0,
    CTX_RECV,
    CTX_FILTER_IN,
    CTX_FILTER_OUT,
    CTX_NONE,
    CTX_COUNT
};

// How a metric's 8-byte values read. PERFDATA_TYPE_UNKNOWN is the answer for
// a number outside the metric table; no answer or print is built for it.
enum PerfData_Type : int32_t {
    PERFDATA_TYPE_UINT64 = 0,
    PERFDATA_TYPE_INT64 = 1,
    PERFDATA_TYPE_DOUBLE = 2,
    PERFDATA_TYPE_UNKNOWN = 3
};

// One measured value, read as its metric's type says.
union perfdata_t {
    uint64_t u;
    int64_t i;
    double d;
};
static_assert(sizeof(perfdata_t) == 8, "a value travels as 8 bytes");

struct PerfDataMetricInfo {
    const char* name;
    const char* units;
    const char* description;
    PerfData_Type type;
};

// Indexed by PerfData_Metric.
inline constexpr PerfDataMetricInfo PerfDataMetrics[METRIC_COUNT] = {
    {"NumBytes", "bytes", "number of bytes", PERFDATA_TYPE_UINT64},
    {"NumPackets", "packets", "number of packets", PERFDATA_TYPE_UINT64},
    {"ElapsedTime", "seconds", "elapsed time", PERFDATA_TYPE_DOUBLE},
    {"CPU-Sys", "%cpu", "system cpu utilization", PERFDATA_TYPE_DOUBLE},
    {"CPU-User", "%cpu", "user cpu utilization", PERFDATA_TYPE_DOUBLE},
    {"VirtMem", "kilobytes", "virtual memory size", PERFDATA_TYPE_DOUBLE},
    {"PhysMem", "kilobytes", "resident memory size", PERFDATA_TYPE_DOUBLE},
};

// Indexed by PerfData_Context.
inline constexpr const char* PerfDataContextNames[CTX_COUNT] = {
    "Send", "Recv", "FilterIn", "FilterOut", "NoContext",
};

// Numbers from a peer may be anything: only these index the tables.
constexpr bool is_PerfDataMetric(int32_t metric)
{
    return metric >= 0 && metric < METRIC_COUNT;
}

constexpr bool is_PerfDataContext(int32_t context)
{
    return context >= 0 && context < CTX_COUNT;
}

// The collection request (tag 28 on the stream it concerns): metric,
// context, the collection stream's id.
const char PerfDataCollectFormat[] = "%d %d %d";

// The answer format of a value type: ranks, value counts, values; null for a
// type outside the table.
constexpr const char* perfdata_AnswerFormat(PerfData_Type type)
{
    switch (type) {
    case PERFDATA_TYPE_UINT64:
        return "%ad %ad %auld";
    case PERFDATA_TYPE_INT64:
        return "%ad %ad %ald";
    case PERFDATA_TYPE_DOUBLE:
        return "%ad %ad %alf";
    default:
        return nullptr;
    }
}

}  // namespace TVL

#endif
