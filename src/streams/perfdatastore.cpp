/*
 * Holds a stream's measurements as switches and series. The switches are atomic bytes read without
 * a lock, while the series are reached through find_Series with the mutex held. Values are
 * appended, replaced or summed there, and later copied, or taken out by swapping, which is how
 * printing and collecting start afresh each time. The metric tables supply the names, units and
 * the type that says which member of a value to read.
 */
#include "streams/perfdatastore.h"

#include <cstdio>
#include <sys/time.h>

#include "packets/utils.h"
#include "streams/cputimes.h"

namespace TVL {

void PerfDataStore::enable(int32_t metric, int32_t context)
{
    // fetch_or changes one bit in a single atomic step, so threads switching other metrics of the
    // same context do not undo each other. Metric 2 sets the mask 1 << 2 = 4.
    if (in_Tables(metric, context))
        enabled[context].fetch_or(uint8_t(1u << metric), std::memory_order_relaxed);
}

void PerfDataStore::disable(int32_t metric, int32_t context)
{
    if (in_Tables(metric, context))
        enabled[context].fetch_and(uint8_t(~(1u << metric)), std::memory_order_relaxed);
}

bool PerfDataStore::is_Enabled(int32_t metric, int32_t context) const
{
    // The range test must come first, since it keeps a bad context from being used as an index.
    // The shift binds before the &: a byte of 4 gives 4 >> 2 & 1 = 1 for metric 2.
    return in_Tables(metric, context) &&
           (enabled[context].load(std::memory_order_relaxed) >> metric & 1u) != 0;
}

const std::vector<perfdata_t>* PerfDataStore::find_Series(int32_t metric, int32_t context) const
{
    return in_Tables(metric, context) ? &series[context][metric] : nullptr;
}

std::vector<perfdata_t>* PerfDataStore::find_Series(int32_t metric, int32_t context)
{
    // Dropping const is allowed because this overload runs on a store that is not const.
    return const_cast<std::vector<perfdata_t>*>(
        static_cast<const PerfDataStore*>(this)->find_Series(metric, context));
}

// Recording does not look at the switches; a caller that wants them respected asks is_Enabled()
// first.
void PerfDataStore::add_DataInstance(int32_t metric, int32_t context, perfdata_t value)
{
    Zeplo::MutexLock hold(lock);
    if (std::vector<perfdata_t>* values = find_Series(metric, context))
        values->push_back(value);
}

void PerfDataStore::set_DataValue(int32_t metric, int32_t context, perfdata_t value)
{
    Zeplo::MutexLock hold(lock);
    if (std::vector<perfdata_t>* values = find_Series(metric, context))
        values->assign(1, value);
}

perfdata_t PerfDataStore::get_DataValue(int32_t metric, int32_t context) const
{
    Zeplo::MutexLock hold(lock);
    const std::vector<perfdata_t>* values = find_Series(metric, context);
    if (values == nullptr || values->empty())
        return perfdata_t{0};
    return values->front();
}

void PerfDataStore::add_ToDataValue(int32_t metric, int32_t context, uint64_t amount)
{
    Zeplo::MutexLock hold(lock);
    std::vector<perfdata_t>* values = find_Series(metric, context);
    if (values == nullptr)
        return;
    perfdata_t total;
    // An empty series counts as 0. Only the first value is carried over: a series of 5 and 7 plus
    // an amount of 3 becomes the single value 8.
    total.u = (values->empty() ? 0 : values->front().u) + amount;
    values->assign(1, total);
}

std::vector<perfdata_t> PerfDataStore::get_DataSeries(int32_t metric, int32_t context)
{
    std::vector<perfdata_t> taken;
    Zeplo::MutexLock hold(lock);
    // The swap hands over the storage without copying, so the lock is held briefly, and leaves an
    // empty series behind.
    if (std::vector<perfdata_t>* values = find_Series(metric, context))
        taken.swap(*values);
    return taken;
}

std::vector<perfdata_t> PerfDataStore::copy_DataSeries(int32_t metric, int32_t context) const
{
    Zeplo::MutexLock hold(lock);
    const std::vector<perfdata_t>* values = find_Series(metric, context);
    return values == nullptr ? std::vector<perfdata_t>() : *values;
}

namespace {

// Print lines count seconds from this moment, as the debug printer does.
const long PrintTimeBase = 1277800000;

// The value as its metric's type reads it, without a length limit.
std::string value_Text(PerfData_Type type, perfdata_t value)
{
    switch (type) {
    case PERFDATA_TYPE_UINT64:
        return std::to_string(value.u);
    case PERFDATA_TYPE_INT64:
        return std::to_string(value.i);
    default: {
        // The first call only measures. A large double can need over 300 characters in this
        // format, so no small fixed buffer would do.
        int length = snprintf(nullptr, 0, "%lf", value.d);
        std::string text(static_cast<size_t>(length), '\0');
        // The extra 1 is for the terminating null, which lands on the string's own; without it the
        // last digit would be cut off.
        snprintf(&text[0], text.size() + 1, "%lf", value.d);
        return text;
    }
    }
}

}  // namespace

void PerfDataStore::print_DataSeries(int32_t metric, int32_t context)
{
    if (!is_PerfDataMetric(metric)) {
        tvl_printf(TVL_DBG_FAIL, "bad metric type\n");
        return;
    }
    // The values are taken before printing, so the lock is not held during output and a second
    // print shows only what was recorded since. A context outside the tables gives no values and
    // no lines.
    std::vector<perfdata_t> values = get_DataSeries(metric, context);
    struct timeval now;
    gettimeofday(&now, nullptr);
    const PerfDataMetricInfo& info = PerfDataMetrics[metric];
    std::string prefix = "PERFDATA @ T=" + std::to_string(now.tv_sec - PrintTimeBase) + ".";
    char micros[8];
    // Padded to six digits, so that 42 us reads as .000042 and not as .42.
    snprintf(micros, sizeof micros, "%06d", static_cast<int>(now.tv_usec));
    prefix += std::string(micros) + "sec: " + info.name + " " + get_ContextName(context) + " -";
    for (perfdata_t value : values)
        tvl_printf_always("%s %s %s\n", prefix.c_str(), value_Text(info.type, value).c_str(), info.units);
}

void PerfDataStore::collect_MemoryMetrics(int32_t metric)
{
    MemoryUsage usage = get_MemoryUsage();
    tvl_printf(TVL_DBG_DETAIL, "print_PerfData vsize %f psize %f \n", usage.virtual_kb, usage.resident_kb);
    perfdata_t value;
    if (metric == METRIC_VIRT_MEM)
        value.d = usage.virtual_kb;
    else if (metric == METRIC_PHYS_MEM)
        value.d = usage.resident_kb;
    else
        return;
    // Memory belongs to the whole process, so the sample goes under CTX_NONE and is found only by
    // a reader that asks for that context.
    add_DataInstance(metric, CTX_NONE, value);
}

std::string PerfDataStore::get_MetricName(int32_t metric)
{
    return is_PerfDataMetric(metric) ? PerfDataMetrics[metric].name : "";
}

std::string PerfDataStore::get_MetricUnits(int32_t metric)
{
    return is_PerfDataMetric(metric) ? PerfDataMetrics[metric].units : "";
}

std::string PerfDataStore::get_MetricDescription(int32_t metric)
{
    return is_PerfDataMetric(metric) ? PerfDataMetrics[metric].description : "";
}

std::string PerfDataStore::get_ContextName(int32_t context)
{
    return is_PerfDataContext(context) ? PerfDataContextNames[context] : "";
}

PerfData_Type PerfDataStore::get_MetricType(int32_t metric)
{
    return is_PerfDataMetric(metric) ? PerfDataMetrics[metric].type : PERFDATA_TYPE_UNKNOWN;
}

}  // namespace TVL
