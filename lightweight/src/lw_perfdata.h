#ifndef TAVLO_LW_PERFDATA_H
#define TAVLO_LW_PERFDATA_H

#include <cstdint>

#include "lw_records.h"
#include "wire/perfdata_tables.h"

// Performance data of one stream: values recorded per (metric, context)
// while that pair is enabled, drained by collecting or printing. Numbers
// outside the tables are refused everywhere.

LwPerfData* PerfData_new();
void PerfData_delete(LwPerfData* data);

// PERFDATA_TYPE_UNKNOWN for a metric outside the table.
TVL::PerfData_Type PerfData_get_MetricType(int32_t metric);

void PerfData_enable(LwPerfData* data, int32_t metric, int32_t context);
void PerfData_disable(LwPerfData* data, int32_t metric, int32_t context);
int PerfData_is_Enabled(const LwPerfData* data, int32_t metric, int32_t context);
void PerfData_add_Datum(LwPerfData* data, int32_t metric, int32_t context, TVL::perfdata_t value);
// The metric's values become exactly this one.
void PerfData_set_Datum(LwPerfData* data, int32_t metric, int32_t context, TVL::perfdata_t value);
// The first stored value, 0 when there is none.
TVL::perfdata_t PerfData_get_Datum(const LwPerfData* data, int32_t metric, int32_t context);
// Moves the stored values into out (a fresh, possibly empty, array of
// *count values the caller frees; null when empty).
TVL::perfdata_t* PerfData_get_Data(LwPerfData* data, int32_t metric, int32_t context,
                                   uint32_t* count);
// Adds the current virtual (metric 5) or resident (metric 6) size under
// CTX_NONE.
void PerfData_collect_MemoryMetrics(LwPerfData* data, int32_t metric);
// Writes one line per stored value (whatever the output level) and drains
// them.
void PerfData_print(LwPerfData* data, int32_t metric, int32_t context);

// CPU time as a share of the elapsed time, in percent; 0 over no time.
double PerfData_get_CPUPercent(double cpu_ms, double elapsed_ms);

// The calling thread's user and system CPU times in milliseconds: 0, or -1
// (both 0).
int PerfDataSysEvent_get_ThreadTime(double* user_ms, double* sys_ms);
// The process's virtual and resident sizes in kilobytes: 0, or -1 (both 0).
int PerfDataSysEvent_get_MemUsage(double* virtual_kb, double* resident_kb);

#endif
