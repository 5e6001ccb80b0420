#ifndef TAVLO_FILTERS_TOPOLOGY_UPDATE_FILTERS_H
#define TAVLO_FILTERS_TOPOLOGY_UPDATE_FILTERS_H

#include <vector>

#include "filters/filter.h"

namespace TVL {

// The transformation filters of stream 1, and the upward one of stream 2.
// Each applies the update records of a wave to the local topology, in input
// order, and passes them on as one packet of the first packet's stream and
// tag where they travel further: on stream 2 always, upward everywhere but
// on the front-end, downward everywhere but on a back-end. A packet that
// does not hold the five arrays of the update format, all of one length, is
// left out. On stream 2 an internal node with children adds the record of
// its own listening port.

// Upward: on the front-end the records are queued to go down again and told
// to the application.
void tfilter_TopoUpdate(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                        std::vector<PacketPtr>&, void*&, PacketPtr&, const TopologyLocalInfo& view);
// Downward: the front-end applied the records on their way up and passes
// them on as they are.
void tfilter_TopoUpdateDown(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                            std::vector<PacketPtr>&, void*&, PacketPtr&, const TopologyLocalInfo& view);

}  // namespace TVL

#endif
