#ifndef TAVLO_LW_MESSAGE_H
#define TAVLO_LW_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "lw_containers.h"
#include "tavlo_lw.h"

// Batches on the data connection: every packet this library sends is a
// batch of its own (count 1, in three writes); a received batch may hold any
// count within the shared batch limits.

// The packet being sent; null when there is none.
struct LwMessage {
    LwPacket* packet;
};

// Sends the message's packet as a batch of one; 0 (also without a packet),
// or -1. The packet stays the caller's.
int Message_send(LwNetwork* net, LwMessage* message, int sock);
// Reads one batch and appends its packets, decoded, to packets (LwPacket*
// entries the caller then owns). A packet that does not decode is dropped
// and the rest of the batch read. 0, or -1 when the batch could not be read
// (nothing of it is appended then).
int Message_recv(LwNetwork* net, int sock, LwVector* packets, uint32_t inlet_rank);

// Writes all len bytes, over partial sends and EINTR: len, or -1.
ssize_t TVL_write(int sock, const void* bytes, size_t len);
// Reads exactly len (at least 1) bytes: len, or -1 when the peer closed the
// connection first or a receive failed.
ssize_t TVL_read(LwNetwork* net, int sock, void* buf, size_t len);

#endif
