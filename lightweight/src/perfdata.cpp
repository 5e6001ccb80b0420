// Performance data of a stream, and the process figures it samples.
#include "lw_perfdata.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "lw_assert.h"
#include "lw_containers.h"
#include "lw_debug.h"

using TVL::perfdata_t;

namespace {

// Taken off the seconds before they are narrowed to int for printing: 1277800005 is shown as T=5.
const int64_t PrintEpochSeconds = 1277800000;

// Guards the code below, where metric is a table index and a bit number and context is an array
// index. Callers must pass this test before they use either.
bool is_Known(int32_t metric, int32_t context)
{
    return TVL::is_PerfDataMetric(metric) && TVL::is_PerfDataContext(context);
}

// Values are kept in the vector's pointer-sized slots.
static_assert(sizeof(void*) == sizeof(perfdata_t), "a value fits a vector slot");

// Copies the bits without converting them, so doubles survive unchanged. The slot is no real
// address: it must not be followed or freed.
void* slot_Of(perfdata_t value)
{
    void* slot;
    std::memcpy(&slot, &value, sizeof slot);
    return slot;
}

perfdata_t value_Of(void* slot)
{
    perfdata_t value;
    std::memcpy(&value, &slot, sizeof value);
    return value;
}

// The metric's list in the context, created and stored when there is none.
LwVector* values_Of(LwPerfData* data, int32_t metric, int32_t context)
{
    // There is no range check here, so callers test is_Known first. A list created here stays in
    // the map, even if it remains empty, until PerfData_delete.
    LwMap* map = data->context_data[context];
    LwVector* values = static_cast<LwVector*>(Map_get(map, metric));
    if (values == nullptr) {
        values = Vector_new();
        Map_insert(map, metric, values);
    }
    return values;
}

// For example, 2 s and 500000 us give 2000.0 + 500.0 = 2500.0.
double milliseconds_Of(const struct timeval& tv)
{
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

}  // namespace

// Makes one map per context, while the lists inside appear on first use. The zeroed flags mean
// that every metric starts disabled.
LwPerfData* PerfData_new()
{
    LwPerfData* data = static_cast<LwPerfData*>(calloc(1, sizeof(LwPerfData)));
    lw_assert(data != nullptr);
    for (int context = 0; context < TVL::CTX_COUNT; context++)
        data->context_data[context] = Map_new();
    return data;
}

// The lists are reachable only through their map, so they go before it. The slots hold plain
// values and need no release of their own.
void PerfData_delete(LwPerfData* data)
{
    for (int context = 0; context < TVL::CTX_COUNT; context++) {
        LwMap* map = data->context_data[context];
        for (int32_t i = 0; i < Map_size(map); i++)
            Vector_delete(static_cast<LwVector*>(Map_get(map, Map_key(map, i))));
        Map_delete(map);
    }
    free(data);
}

TVL::PerfData_Type PerfData_get_MetricType(int32_t metric)
{
    return TVL::is_PerfDataMetric(metric) ? TVL::PerfDataMetrics[metric].type
                                          : TVL::PERFDATA_TYPE_UNKNOWN;
}

// Each context has a mask with one bit per metric: metric 2 sets 1 << 2 = 4. The cast keeps bits 0
// to 7, so a metric numbered 8 or more would get no flag. The flag does not stop
// PerfData_add_Datum or PerfData_set_Datum; callers ask PerfData_is_Enabled themselves.
void PerfData_enable(LwPerfData* data, int32_t metric, int32_t context)
{
    if (is_Known(metric, context))
        data->enabled[context] |= static_cast<uint8_t>(1u << metric);
}

void PerfData_disable(LwPerfData* data, int32_t metric, int32_t context)
{
    // For metric 2 the mask is 251, which clears bit 2 and keeps the others.
    if (is_Known(metric, context))
        data->enabled[context] &= static_cast<uint8_t>(~(1u << metric));
}

int PerfData_is_Enabled(const LwPerfData* data, int32_t metric, int32_t context)
{
    return is_Known(metric, context) && (data->enabled[context] & (1u << metric)) != 0;
}

void PerfData_add_Datum(LwPerfData* data, int32_t metric, int32_t context, perfdata_t value)
{
    if (is_Known(metric, context))
        Vector_push(values_Of(data, metric, context), slot_Of(value));
}

// Replaces the whole list by this one value, where PerfData_add_Datum appends to it.
void PerfData_set_Datum(LwPerfData* data, int32_t metric, int32_t context, perfdata_t value)
{
    if (!is_Known(metric, context))
        return;
    LwVector* values = values_Of(data, metric, context);
    Vector_clear(values);
    Vector_push(values, slot_Of(value));
}

// Returns the oldest stored value, not the latest. Without one it returns zero, which looks the
// same as a stored zero. It asks the map directly rather than through values_Of, so reading
// creates no list.
perfdata_t PerfData_get_Datum(const LwPerfData* data, int32_t metric, int32_t context)
{
    perfdata_t none;
    none.u = 0;
    if (!is_Known(metric, context))
        return none;
    LwVector* values = static_cast<LwVector*>(Map_get(data->context_data[context], metric));
    return values != nullptr && values->count > 0 ? value_Of(values->items[0]) : none;
}

// Moves the values out, oldest first: the caller gets an array to release with free, and the list
// is left empty. A second call in a row therefore returns null with a count of 0, as does an
// unknown metric or context.
perfdata_t* PerfData_get_Data(LwPerfData* data, int32_t metric, int32_t context, uint32_t* count)
{
    *count = 0;
    if (!is_Known(metric, context))
        return nullptr;
    LwVector* values = values_Of(data, metric, context);
    if (values->count == 0)
        return nullptr;
    perfdata_t* out = static_cast<perfdata_t*>(malloc(sizeof(perfdata_t) * values->count));
    lw_assert(out != nullptr);
    for (int32_t i = 0; i < values->count; i++)
        out[i] = value_Of(values->items[i]);
    *count = static_cast<uint32_t>(values->count);
    Vector_clear(values);
    return out;
}

// Samples both figures but records just the one that metric names, under CTX_NONE; other metrics
// record nothing.
void PerfData_collect_MemoryMetrics(LwPerfData* data, int32_t metric)
{
    double virtual_kb = 0, resident_kb = 0;
    PerfDataSysEvent_get_MemUsage(&virtual_kb, &resident_kb);
    lw_printf(LW_DBG_DETAIL, "print_PerfData vsize %f psize %f\n", virtual_kb, resident_kb);
    perfdata_t value;
    if (metric == TVL::METRIC_VIRT_MEM) {
        value.d = virtual_kb;
        PerfData_add_Datum(data, metric, TVL::CTX_NONE, value);
    } else if (metric == TVL::METRIC_PHYS_MEM) {
        value.d = resident_kb;
        PerfData_add_Datum(data, metric, TVL::CTX_NONE, value);
    }
}

// Prints through PerfData_get_Data, so the values are gone from the list afterwards. All lines of
// one call carry the same time.
void PerfData_print(LwPerfData* data, int32_t metric, int32_t context)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    uint32_t count = 0;
    perfdata_t* values = PerfData_get_Data(data, metric, context, &count);
    int64_t seconds = 0, microseconds = 0;
    lw_time_of_day(&seconds, &microseconds);
    // A count above 0 proves that metric passed is_Known, so only then may it index the table.
    const TVL::PerfDataMetricInfo* info = count > 0 ? &TVL::PerfDataMetrics[metric] : nullptr;
    for (uint32_t i = 0; i < count; i++) {
        char value[64];
        // The metric's type decides which union member holds the value; reading another one would
        // print unrelated bits.
        if (info->type == TVL::PERFDATA_TYPE_UINT64)
            snprintf(value, sizeof value, "%" PRIu64, values[i].u);
        else if (info->type == TVL::PERFDATA_TYPE_INT64)
            snprintf(value, sizeof value, "%" PRId64, values[i].i);
        else
            snprintf(value, sizeof value, "%lf", values[i].d);
        // The microseconds are padded to six digits, so 5 s and 42 us print as 5.000042 and not as
        // 5.42.
        lw_printf_always("PERFDATA @ T=%d.%06dsec: %s %s - %s %s\n",
                         static_cast<int>(seconds - PrintEpochSeconds),
                         static_cast<int>(microseconds), info->name,
                         TVL::PerfDataContextNames[context], value, info->units);
    }
    free(values);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
}

// 50 ms of CPU time in 200 ms give 25.0. An elapsed time of 0 or less gives 0.0 instead of a
// division by zero.
double PerfData_get_CPUPercent(double cpu_ms, double elapsed_ms)
{
    return elapsed_ms > 0 ? cpu_ms / elapsed_ms * 100.0 : 0.0;
}

// RUSAGE_THREAD limits the figures to the calling thread, so this must run on the thread being
// measured. Both outputs are 0 on failure.
int PerfDataSysEvent_get_ThreadTime(double* user_ms, double* sys_ms)
{
    *user_ms = 0;
    *sys_ms = 0;
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        perror("getrusage()");
        return -1;
    }
    *user_ms = milliseconds_Of(usage.ru_utime);
    *sys_ms = milliseconds_Of(usage.ru_stime);
    return 0;
}

int PerfDataSysEvent_get_MemUsage(double* virtual_kb, double* resident_kb)
{
    *virtual_kb = 0;
    *resident_kb = 0;
    // Asked once and kept for later calls. With pages of 4096 bytes it is 4, so 250 pages come to
    // 1000 kB.
    static const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
    // The first two numbers of statm are the total and the resident size, both in pages. The "e"
    // closes the file in a program started by exec.
    FILE* file = fopen("/proc/self/statm", "re");
    if (file == nullptr) {
        perror("fopen()");
        return -1;
    }
    long virtual_pages = 0, resident_pages = 0;
    bool parsed = fscanf(file, "%ld %ld", &virtual_pages, &resident_pages) == 2;
    // Closed before the result is tested, so a failed parse does not leak the file.
    fclose(file);
    if (!parsed) {
        lw_printf(LW_DBG_FAIL, "parse /proc/stat failed\n");
        fflush(stdout);
        return -1;
    }
    *virtual_kb = static_cast<double>(virtual_pages * page_kb);
    *resident_kb = static_cast<double>(resident_pages * page_kb);
    lw_printf(LW_DBG_DETAIL, "file=%s \n vpages=%ld ppages=%ld pagesize=%ld \n vsize=%lf psize=%lf\n",
              "/proc/self/statm", virtual_pages, resident_pages, page_kb, *virtual_kb,
              *resident_kb);
    return 0;
}
