/*
 * Keeps the record of one peer: its address, its rank and its two sockets. A new peer has no
 * connection; PeerNode_connect_data_socket opens the data socket, which sending, receiving and the
 * check for data then share. PeerNode_delete closes whatever is open and frees the record.
 */
#include "lw_peernode.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "lw_assert.h"
#include "lw_debug.h"
#include "lw_error.h"
#include "lw_netutils.h"
#include "lw_records.h"

// Copies host, so the caller's string may go afterwards; net is only referenced.
LwPeerNode* PeerNode_new(LwNetwork* net, const char* host, uint16_t port, uint32_t rank, int is_parent,
                         int is_internal)
{
    LwPeerNode* peer = static_cast<LwPeerNode*>(calloc(1, sizeof(LwPeerNode)));
    lw_assert(peer != NULL);
    peer->network = net;
    peer->hostname = strdup(host);
    lw_assert(peer->hostname != NULL);
    peer->port = port;
    peer->rank = rank;
    // calloc leaves 0, which is a valid descriptor, so -1 has to be set to mean "no socket".
    // Otherwise PeerNode_delete would close descriptor 0.
    peer->data_sock = -1;
    peer->event_sock = -1;
    peer->is_internal = is_internal;
    peer->is_parent = is_parent;
    peer->available = 1;
    peer->msg_out.packet = nullptr;
    return peer;
}

void PeerNode_delete(LwPeerNode* peer)
{
    if (peer == nullptr)
        return;
    if (peer->data_sock != -1)
        close(peer->data_sock);
    if (peer->event_sock != -1)
        close(peer->event_sock);
    free(peer->hostname);
    free(peer);
}

uint32_t PeerNode_get_Rank(const LwPeerNode* peer)
{
    return peer->rank;
}

// A peer without a network is allowed here: the error is then reported under the unknown rank.
int PeerNode_connect_data_socket(LwPeerNode* peer)
{
    lw_printf(LW_DBG_FUNC, "Creating data conection to (%s:%d) ...\n", peer->hostname, peer->port);
    if (connectHost(&peer->data_sock, peer->hostname, peer->port, -1) == -1) {
        lw_error(ERR_SYSTEM, peer->network != nullptr ? peer->network->local_rank : LW_UNKNOWN_RANK,
                 "connectHost() failed");
        lw_printf(LW_DBG_FAIL, "connectHost() failed\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "new data socket %d\n", peer->data_sock);
    return 0;
}

// msg_out refers to the packet only while Message_send runs. It is cleared before the result is
// tested, so no stale pointer stays behind after a failure either.
int PeerNode_sendDirectly(LwPeerNode* peer, LwPacket* packet)
{
    peer->msg_out.packet = packet;
    lw_printf(LW_DBG_FUNC, "node[%u].msg(%p).add_packet()\n", peer->rank, static_cast<void*>(&peer->msg_out));
    int result = Message_send(peer->network, &peer->msg_out, peer->data_sock);
    peer->msg_out.packet = nullptr;
    if (result == -1) {
        lw_printf(LW_DBG_FAIL, "Message_send() failed\n");
        return -1;
    }
    return 0;
}

int PeerNode_recv(LwPeerNode* peer, LwVector* packets)
{
    return Message_recv(peer->network, peer->data_sock, packets, peer->rank);
}

// Has nothing to do, as PeerNode_sendDirectly hands each packet to Message_send at once and keeps
// none back.
int PeerNode_flush(LwPeerNode*)
{
    return 0;
}

// The zero timeout makes poll return at once. A hangup or socket error also counts as ready, so 1
// means that a read has something to report, not that bytes are waiting. poll skips a descriptor
// of -1, so an unconnected peer gives 0, as does a failed poll.
int PeerNode_has_data(LwPeerNode* peer)
{
    pollfd watched = {peer->data_sock, POLLIN, 0};
    int ready = poll(&watched, 1, 0);
    if (ready < 0) {
        lw_printf(LW_DBG_FAIL, "select() failed\n");
        return 0;
    }
    if (ready > 0) {
        lw_printf(LW_DBG_DETAIL, "select(): data to be read.\n");
        return 1;
    }
    lw_printf(LW_DBG_FUNC, "Leaving PeerNode_has_data(). No data available\n");
    return 0;
}

// Only clears the flag; the sockets stay open until PeerNode_delete.
void PeerNode_mark_Failed(LwPeerNode* peer)
{
    peer->available = 0;
}

int PeerNode_send(LwPeerNode*, LwPacket*)
{
    lw_printf(LW_DBG_FAIL, "PeerNode_send is not intended for blocking send\n");
    return -1;
}
