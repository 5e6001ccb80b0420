#ifndef TAVLO_LW_DISPATCHER_H
#define TAVLO_LW_DISPATCHER_H

#include "lw_records.h"

// The child side's handling of what the parent sends: control tags change
// the streams, the topology copy, performance data or the state; every
// other tag is data for a stream.

// Handles every packet of a batch, in order, and releases them: 0, or -1
// when any failed (the others are still handled).
int ChildNode_proc_Packets(LwBackEndNode* node, LwVector* packets);
// 0, or -1. Takes the packet over: a control packet is released after its
// handler, a data packet is queued for the application.
int ChildNode_proc_PacketFromParent(LwBackEndNode* node, LwPacket* packet);

// Tag 4 and tag 23 to the parent: 1, or 0.
int ChildNode_ack_DeleteSubTree(LwBackEndNode* node);
int ChildNode_ack_TopologyReport(LwBackEndNode* node);

#endif
