#ifndef TAVLO_LW_STREAM_H
#define TAVLO_LW_STREAM_H

#include <cstdint>

#include "lw_records.h"
#include "tavlo_lw.h"

// Streams of a back-end: the packets queued for the application, the
// filter step on the way up and down, and performance data.

LwStream* Stream_new(LwNetwork* net, uint16_t id, int32_t us_filter_id, int32_t sync_filter_id,
                     int32_t ds_filter_id);
// Releases the stream with the packets still queued on it.
void Stream_delete(LwStream* stream);

// Filters the packet upstream and sends what comes out to the parent: 0, or
// -1. The packet is released either way.
int Stream_send_aux(LwStream* stream, LwPacket* packet);
// Runs the filter step between timers on the packet, which it takes over;
// what it puts out goes to output (LwPacket*, the caller's). 0.
int Stream_push_Packet(LwStream* stream, LwPacket* packet, LwVector* output, int upstream);
// The oldest queued packet, or null.
LwPacket* Stream_get_IncomingPacket(LwStream* stream);
// The stream owns the packet until it is delivered.
int Stream_add_IncomingPacket(LwStream* stream, LwPacket* packet);

// Filter-assignment strings are not interpreted here: 0, the id unchanged.
int Stream_find_FilterAssignment(const char* assignment, uint32_t rank, int32_t* filter_id);
// Hands the parameters to a filter slot, which has none: no effect.
void Stream_set_FilterParams(LwStream* stream, int upstream, const LwPacket* packet);
int Stream_remove_Node(LwStream* stream, uint32_t rank);

// 1; a metric or context outside the tables changes nothing.
int Stream_enable_PerfData(LwStream* stream, int32_t metric, int32_t context);
int Stream_disable_PerfData(LwStream* stream, int32_t metric, int32_t context);
// The tag-28 reply on the aggregation stream, or null.
LwPacket* Stream_collect_PerfData(LwStream* stream, int32_t metric, int32_t context,
                                  uint16_t aggr_stream_id);
// 0; a metric or context outside the tables prints nothing.
int Stream_print_PerfData(LwStream* stream, int32_t metric, int32_t context);

// The filter step, which takes the packet over: stream 1 applies update
// records to the topology, every other stream passes the packet through. 0.
int Filter_push_packets(LwPacket* packet, LwVector* output, LwTopologyLocalInfo* view,
                        int upstream);
// Applies the packet's update records to the view's topology; upstream the
// packet goes on. A packet that holds no records is dropped. 0.
int tfilter_TopoUpdate(LwPacket* packet, LwVector* output, LwTopologyLocalInfo* view,
                       int upstream);

#endif
