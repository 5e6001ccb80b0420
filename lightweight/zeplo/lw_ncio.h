#ifndef TAVLO_LW_NCIO_H
#define TAVLO_LW_NCIO_H

#include <cstdint>
#include <sys/types.h>

// One buffer of a gathering send or scattering receive; converted to the
// socket library's iovec, never cast.
struct NCBuf {
    uint32_t len;
    char* buf;
};

NCBuf* NCBuf_new();
// Sends all buffers in order, over partial sends and EINTR: the bytes sent
// (all of them), or -1.
ssize_t NCSend(int sock, const NCBuf* bufs, unsigned int count);
// Receives until every buffer is full: the total, or -1 on a socket error or
// when the peer closes the connection first.
ssize_t NCRecv(int sock, NCBuf* bufs, unsigned int count);

#endif
