#ifndef TAVLO_LW_NETWORK_H
#define TAVLO_LW_NETWORK_H

#include <cstdint>

#include "lw_records.h"
#include "lw_serialgraph.h"
#include "tavlo_lw.h"

// The network side of a back-end: creation, the connection to the parent,
// the receive loop and recovery. The public operations are in tavlo_lw.h.

// Connect attempts to a new parent chosen in a recovery (sleeps of 1 s and
// 2 s between them); start-up retries without limit.
const int RecoveryConnectAttempts = 3;

// A network record with no back-end node yet.
LwNetwork* Network_new();
// The network with its back-end node, connected and announced; null when
// the first connection fails.
LwNetwork* Network_new_BackEnd(const char* parent_host, uint16_t parent_port,
                               uint32_t parent_rank, const char* own_host, uint32_t own_rank);

int Network_is_LocalNodeBackEnd(const LwNetwork* net);
void Network_set_ParentNode(LwNetwork* net, LwPeerNode* peer);
// Only a connected parent is read from or written to: null when there is
// none.
LwPeerNode* Network_get_ConnectedParent(LwNetwork* net);
// A parent becomes the network's parent peer, any other peer a child.
LwPeerNode* Network_new_PeerNode(LwNetwork* net, const char* host, uint16_t port, uint32_t rank,
                                 int is_parent, int is_internal);
// Drops the rank's peer, its topology node and its stream end points; 1.
int Network_delete_PeerNode(LwNetwork* net, uint32_t rank);
// 1 when done, else 0.
int Network_change_Parent(LwNetwork* net, uint32_t child_rank, uint32_t parent_rank);

// An id already present keeps its stream, which is returned.
LwStream* Network_new_Stream(LwNetwork* net, uint16_t id, const int32_t* backends,
                             uint32_t num_backends, int32_t us_filter_id, int32_t sync_filter_id,
                             int32_t ds_filter_id);

// The packet Network_recv or Stream_recv delivered last is released at the
// next receive; the application's copy refers to it until then.
void Network_release_Delivered(LwNetwork* net);
// Gives the application a copy of the packet's record, keeping the packet.
void Network_deliver_Packet(LwNetwork* net, LwPacket* packet, int* tag, LwPacket* record);

// Sends to the parent, recovering once from a failed send: 0, or -1.
int Network_send_PacketToParent(LwNetwork* net, LwPacket* packet);
// Reads and handles one batch from the parent, recovering once from a
// failed read: 1, or -1.
int Network_recv_FromParent(LwNetwork* net);

int Network_recover_FromFailures(const LwNetwork* net);
void Network_enable_FailureRecovery(LwNetwork* net);
void Network_disable_FailureRecovery(LwNetwork* net);
// 1, or 0 when the text is refused (the topology stays as it was).
int Network_reset_Topology(LwNetwork* net, const char* text);
// Empties the topology and sets the shut-down flag; 0.
int Network_shutdown(LwNetwork* net);
// malloc'd.
char* Network_get_LocalSubTreeString(LwNetwork* net);

// The topology a parent writes on a new data connection: a 4-byte length
// in host order, then the text. Null when it did not come whole, is longer
// than the limit of every topology text or holds a NUL; the caller's reset
// checks the text itself.
LwSerialGraph* Network_recv_RawTopology(int sock);

// Re-attaches to a new parent after the parent failed: 0, or -1. Ends the
// process when no candidate is left.
int Network_recover_FromParentFailure(LwNetwork* net);

// The back-end role, connected to its parent and announced; null when the
// connection failed.
LwBackEndNode* BackEndNode_new(LwNetwork* net, const char* own_host, uint32_t own_rank,
                               const char* parent_host, uint16_t parent_port,
                               uint32_t parent_rank);
void BackEndNode_delete(LwBackEndNode* node);
// Connects to the peer (without limit at start-up, RecoveryConnectAttempts
// times in a recovery: failed_rank names the failed parent), sends tag 18
// and takes the parent's topology: 0, or -1.
int ChildNode_init_newChildDataConnection(LwBackEndNode* node, LwPeerNode* peer,
                                          uint32_t failed_rank);
// A packet of the empty format to the parent: 1, or 0 after the failure
// line or send_failure.
int ChildNode_send_Empty(LwBackEndNode* node, int tag, const char* send_failure);
// Tag 36 to the parent: 1, or 0.
int ChildNode_send_SubTreeInitDoneReport(LwBackEndNode* node);

#endif
