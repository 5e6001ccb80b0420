// Performance data over all of the network's streams.
#include "tavlo/network.h"

#include "packets/utils.h"
#include "zeplo/monitor.h"

namespace TVL {

namespace {

bool in_Tables(int32_t metric, int32_t context)
{
    // Both values arrive as plain integers from the caller, so each must pass its check before a
    // stream is given them.
    return is_PerfDataMetric(metric) && is_PerfDataContext(context);
}

}  // namespace

// Switching only queues requests for the children: the walk may hold the
// streams monitor.
bool Network::enable_PerformanceData(int32_t metric, int32_t context)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Rejected before the monitor is taken, so a bad pair leaves the streams untouched.
    if (!in_Tables(metric, context))
        return false;
    Zeplo::MonitorLock hold(*streams_monitor);
    // Iterators are used because the rollback needs the place where the walk stopped.
    for (auto entry = streams.begin(); entry != streams.end(); ++entry) {
        if (entry->second->enable_PerformanceData(metric, context))
            continue;
        tvl_printf(TVL_DBG_FAIL, "strm->enable_PerformanceData() failed, cancelling prior enables\n");
        // Undoes the streams before the failing one, in map order. If streams 1, 2 and 3 exist and
        // 3 fails, 1 and 2 are disabled again and 3 is left alone.
        for (auto before = streams.begin(); before != entry; ++before)
            before->second->disable_PerformanceData(metric, context);
        return false;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

bool Network::disable_PerformanceData(int32_t metric, int32_t context)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (!in_Tables(metric, context))
        return false;
    bool all = true;
    Zeplo::MonitorLock hold(*streams_monitor);
    for (const auto& entry : streams) {
        // Unlike enabling, a failure does not end the walk: the remaining streams are still
        // switched off, and the result tells whether all of them agreed.
        if (entry.second->disable_PerformanceData(metric, context))
            continue;
        tvl_printf(TVL_DBG_FAIL, "strm->disable_PerformanceData() failed for strm %u\n", entry.first);
        all = false;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return all;
}

// A collection waits for the answer, which a connection thread queues under
// the streams monitor: the walk goes over a copy.
bool Network::collect_PerformanceData(std::map<uint32_t, std::map<Rank, std::vector<perfdata_t>>>& results,
                                      int32_t metric, int32_t context, FilterId aggr_filter_id)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (!in_Tables(metric, context))
        return false;
    bool all = true;
    for (const auto& entry : copy_Streams()) {
        // Indexing results creates the stream's entry before the collection runs, so a stream that
        // fails still has one, possibly empty. Callers should go by the return value, not by the
        // presence of a key.
        if (entry.second->collect_PerformanceData(results[entry.first], metric, context, aggr_filter_id))
            continue;
        tvl_printf(TVL_DBG_FAIL, "strm->collect_PerformanceData() failed for strm %u\n", entry.first);
        all = false;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return all;
}

void Network::print_PerformanceData(int32_t metric, int32_t context)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (!in_Tables(metric, context))
        return;
    // Held for the whole walk so that no stream is added or removed under the iterator.
    Zeplo::MonitorLock hold(*streams_monitor);
    for (const auto& entry : streams)
        entry.second->print_PerformanceData(metric, context);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

}  // namespace TVL
