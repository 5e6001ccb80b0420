#ifndef TAVLO_LW_PEERNODE_H
#define TAVLO_LW_PEERNODE_H

#include <cstdint>

#include "lw_containers.h"
#include "lw_message.h"
#include "tavlo_lw.h"

// One connection to a peer: in practice the parent's data connection.
struct LwPeerNode {
    LwNetwork* network;
    char* hostname;
    uint16_t port;
    uint32_t rank;
    // -1 until connected.
    int data_sock;
    // Never opened by this library: -1.
    int event_sock;
    int32_t is_internal;
    int32_t is_parent;
    // 0 once the peer is taken as failed.
    int32_t available;
    LwMessage msg_out;
};

// Sockets -1, available 1, no outgoing packet.
LwPeerNode* PeerNode_new(LwNetwork* net, const char* host, uint16_t port, uint32_t rank,
                         int is_parent, int is_internal);
// Closes the sockets and releases the record.
void PeerNode_delete(LwPeerNode* peer);
uint32_t PeerNode_get_Rank(const LwPeerNode* peer);
// Connects the data socket (retrying refusals without limit): 0, or -1.
int PeerNode_connect_data_socket(LwPeerNode* peer);
// Sends the packet as a batch of its own on the data socket: 0, or -1. The
// packet stays the caller's.
int PeerNode_sendDirectly(LwPeerNode* peer, LwPacket* packet);
// Reads one batch into packets, with the peer's rank as inlet rank: 0, or -1.
int PeerNode_recv(LwPeerNode* peer, LwVector* packets);
// Every send is complete when it returns: 0.
int PeerNode_flush(LwPeerNode* peer);
// 1 when the data socket has something to read (or has closed), else 0.
int PeerNode_has_data(LwPeerNode* peer);
void PeerNode_mark_Failed(LwPeerNode* peer);
// Not for blocking sends: -1.
int PeerNode_send(LwPeerNode* peer, LwPacket* packet);

#endif
