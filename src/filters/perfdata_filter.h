#ifndef TAVLO_FILTERS_PERFDATA_FILTER_H
#define TAVLO_FILTERS_PERFDATA_FILTER_H

#include <cstdint>
#include <vector>

#include "filters/filter.h"
#include "wire/perfdata_tables.h"

namespace TVL {

// A collection answer read in place: entry i says that the next counts[i]
// values belong to ranks[i]; a negative rank is a combined answer that
// stands for that many processes.
struct PerfDataAnswer {
    const int32_t* ranks = nullptr;
    const int32_t* counts = nullptr;
    uint32_t num_entries = 0;
    const char* values = nullptr;
    uint32_t num_values = 0;

    perfdata_t value(uint32_t i) const;
};

// Answers come from peers: false for one that is not of the type's format,
// whose rank and count arrays differ in length, or whose counts are
// negative or do not add up to its values.
bool read_PerfDataAnswer(const Packet& packet, PerfData_Type type, PerfDataAnswer& answer);

// Merges a wave of collection answers, with the local process's own series
// first, into one answer: concatenated (FILTER_ARRAY_CONCAT) or combined
// value by value (FILTER_SUM, FILTER_AVG, FILTER_MAX, FILTER_MIN), as the
// parameters "%d %d %d %d" (metric, context, aggregation filter id,
// measured stream id) ask. Answers that are refused are left out.
void tfilter_PerfDataAggr(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                          std::vector<PacketPtr>&, void*&, PacketPtr& params, const TopologyLocalInfo& view);

}  // namespace TVL

#endif
