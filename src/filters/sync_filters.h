#ifndef TAVLO_FILTERS_SYNC_FILTERS_H
#define TAVLO_FILTERS_SYNC_FILTERS_H

#include <vector>

#include "filters/filter.h"

namespace TVL {

// The synchronization filters run first on every packet that travels up a
// stream and gather the packets of the stream's children into waves: a wave
// holds at most one packet per child, in ascending child rank, and a child's
// later packets wait for the next wave. A packet of the local process alone
// passes at once; packets of failed children are dropped, and what a child
// that failed since left held is discarded.

// Releases a wave once every peer of the stream that has not closed it has
// a packet held.
void syncfilter_WaitAll(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                        std::vector<PacketPtr>&, void*& state, PacketPtr&, const TopologyLocalInfo& view);
// The same, and in addition, when the time-out of its "%ud" parameter (in
// milliseconds) runs out, one packet of each child that has one. Without a
// parameter, or with 0, every packet passes at once. The wait is registered
// with the network's time-out table by the first packets after a release;
// the time-out reaches the filter as an empty input.
void syncfilter_Timeout(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                        std::vector<PacketPtr>&, void*& state, PacketPtr& params, const TopologyLocalInfo& view);

// Free the filters' states, held packets included.
void release_WaitAllState(void* state);
void release_TimeoutState(void* state);

}  // namespace TVL

#endif
