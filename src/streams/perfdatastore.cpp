#include "streams/perfdatastore.h"

namespace TVL {

void PerfDataStore::enable(int32_t metric, int32_t context)
{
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
    return in_Tables(metric, context) &&
           (enabled[context].load(std::memory_order_relaxed) >> metric & 1u) != 0;
}

const std::vector<perfdata_t>* PerfDataStore::find_Series(int32_t metric, int32_t context) const
{
    return in_Tables(metric, context) ? &series[context][metric] : nullptr;
}

std::vector<perfdata_t>* PerfDataStore::find_Series(int32_t metric, int32_t context)
{
    return const_cast<std::vector<perfdata_t>*>(
        static_cast<const PerfDataStore*>(this)->find_Series(metric, context));
}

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
    total.u = (values->empty() ? 0 : values->front().u) + amount;
    values->assign(1, total);
}

std::vector<perfdata_t> PerfDataStore::get_DataSeries(int32_t metric, int32_t context)
{
    std::vector<perfdata_t> taken;
    Zeplo::MutexLock hold(lock);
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
