#ifndef TAVLO_FILTER_H
#define TAVLO_FILTER_H

// What a filter writer needs: the filter ids and the two function types a
// filter is made of. A loadable filter is a shared object that links tavlo
// and exports, with C linkage, its FilterFunc under a name, a variable
// `const char* <name>_format_string` and optionally a FilterStateFunc
// `<name>_get_state`.

#include <cstdint>
#include <vector>

#include "tavlo/types.h"

namespace TVL {

// The view of the tree every filter call gets: local rank, children,
// descendants, distance to the root. Filters that ask it include the
// library's topology headers.
class TopologyLocalInfo;

typedef uint16_t FilterId;

// Transformation filters.
constexpr FilterId FILTER_NULL = 0;
constexpr FilterId FILTER_SUM = 1;
constexpr FilterId FILTER_AVG = 2;
constexpr FilterId FILTER_MAX = 3;
constexpr FilterId FILTER_MIN = 4;
constexpr FilterId FILTER_ARRAY_CONCAT = 5;
constexpr FilterId FILTER_TOPO_UPDATE = 6;
constexpr FilterId FILTER_TOPO_UPDATE_DOWN = 7;
constexpr FilterId FILTER_INT_EQ_CLASS = 8;
constexpr FilterId FILTER_PERF_DATA = 9;
// Synchronization filters.
constexpr FilterId SYNC_DONT_WAIT = 50;
constexpr FilterId SYNC_WAIT_FOR_ALL = 51;
constexpr FilterId SYNC_TIME_OUT = 52;
// Filters loaded at run time take ids from here on.
constexpr FilterId FIRST_DYNAMIC_FILTER_ID = 100;

// Transforms one wave: appends to output what goes on in the direction of
// travel and to reverse_output what turns back. state is null at the first
// call and kept from one call to the next; the filter owns what it puts
// there. params is the filter's parameter packet, Packet::NullPacket while
// none was set. The input comes from peers: check its formats before
// reading values.
typedef void (*FilterFunc)(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                           std::vector<PacketPtr>& reverse_output, void*& state, PacketPtr& params,
                           const TopologyLocalInfo& view);

// The filter's state for one stream as a packet, or Packet::NullPacket.
typedef PacketPtr (*FilterStateFunc)(void*& state, int32_t stream_id);

}  // namespace TVL

#endif
