#ifndef ZEPLO_NCIO_H
#define ZEPLO_NCIO_H

#include <cstdint>
#include <sys/types.h>

namespace Zeplo {

struct NCBuf {
    uint32_t len;
    char* buf;
};

// One gathering send of all buffers; the bytes sent (possibly short) or -1.
ssize_t NCSend(int sock, const NCBuf* bufs, unsigned int count);
// Receives until every buffer is full; the total, or -1 on error or close.
ssize_t NCRecv(int sock, NCBuf* bufs, unsigned int count);

}  // namespace Zeplo

#endif
