#ifndef TAVLO_FILTERS_BUILTIN_FILTERS_H
#define TAVLO_FILTERS_BUILTIN_FILTERS_H

#include <vector>

#include "filters/filter.h"

namespace TVL {

class FilterRegistry;

// Enters the built-in filters into a registry being made.
void register_BuiltInFilters(FilterRegistry& registry);

// The transformation filters reduce a wave to at most one packet with the
// stream id and tag of its first packet. A wave whose packets do not all
// carry the format the filter takes gives nothing and prints the filter's
// invalid-type line for the first packet that does not, whatever the
// output level.

// One scalar per packet.
void tfilter_Sum(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                 void*&, PacketPtr&, const TopologyLocalInfo&);
void tfilter_Max(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                 void*&, PacketPtr&, const TopologyLocalInfo&);
void tfilter_Min(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                 void*&, PacketPtr&, const TopologyLocalInfo&);
// (average, count) pairs give the average weighted by the counts and the
// counts' total; a total of 0 gives (0, 0).
void tfilter_Avg(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                 void*&, PacketPtr&, const TopologyLocalInfo&);

// Joins the wave's arrays of one array format in input order; "%as"
// strings are copied. The output owns its array.
void tfilter_ArrayConcat(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                         void*&, PacketPtr&, const TopologyLocalInfo&);
// Merges equivalence classes, "%aud %aud %aud": class values, a member
// count per class, and the members class after class. The output lists the
// values in ascending order, each with its members in arrival order, and
// owns its arrays.
void tfilter_IntEqClass(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output, std::vector<PacketPtr>&,
                        void*&, PacketPtr&, const TopologyLocalInfo&);

}  // namespace TVL

#endif
