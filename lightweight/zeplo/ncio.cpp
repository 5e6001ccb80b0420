/*
 * Moves a list of buffers through a socket until no byte is left, in either direction. NCSend and
 * NCRecv share one scheme: a cursor copies the caller's list into iovecs, then each round makes
 * one transfer and advances the cursor by the count it returned. Progress lives in the cursor
 * alone, so the caller's NCBuf records stay unchanged.
 */
#include "lw_ncio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

#include "lw_assert.h"

NCBuf* NCBuf_new()
{
    NCBuf* buf = static_cast<NCBuf*>(calloc(1, sizeof(NCBuf)));
    lw_assert(buf != NULL);
    return buf;
}

namespace {

// The buffers as the system's list, consumed from the front as bytes move.
class IovecCursor {
public:
    IovecCursor(const NCBuf* bufs, unsigned int count) : iov(count), first(0), left(0)
    {
        for (unsigned int i = 0; i < count; i++) {
            iov[i].iov_base = bufs[i].buf;
            iov[i].iov_len = bufs[i].len;
            left += bufs[i].len;
        }
        // Drops empty buffers at the front, so that a transfer asks for at least one byte; NCRecv
        // relies on this when it takes 0 for a closed connection.
        advance(0);
    }

    size_t bytes_Left() const { return left; }

    // One transfer of what is left (at most IOV_MAX buffers), repeated when a
    // signal interrupts it.
    template <typename Transfer>
    ssize_t transfer(Transfer call)
    {
        msghdr msg = {};
        msg.msg_iov = iov.data() + first;
        size_t buffers = iov.size() - first;
        // The system refuses a longer list; buffers beyond the limit go in later rounds.
        msg.msg_iovlen = buffers < IOV_MAX ? buffers : IOV_MAX;
        ssize_t n;
        do {
            n = call(&msg);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    // Moves past done bytes, skipping used-up and empty buffers.
    void advance(size_t done)
    {
        left -= done;
        // With lengths 3, 0, 5 and done = 4, the first is used up, the empty one is passed, and
        // the third keeps 4 bytes, starting one byte further on.
        while (first < iov.size() && (done > 0 || iov[first].iov_len == 0)) {
            iovec& v = iov[first];
            size_t step = done < v.iov_len ? done : v.iov_len;
            v.iov_base = static_cast<char*>(v.iov_base) + step;
            v.iov_len -= step;
            done -= step;
            if (v.iov_len == 0)
                first++;
        }
    }

private:
    std::vector<iovec> iov;
    size_t first;
    size_t left;
};

}  // namespace

ssize_t NCSend(int sock, const NCBuf* bufs, unsigned int count)
{
    IovecCursor cursor(bufs, count);
    size_t sent = 0;
    while (cursor.bytes_Left() > 0) {
        // With MSG_NOSIGNAL a closed peer gives the error EPIPE instead of raising SIGPIPE.
        ssize_t n = cursor.transfer([sock](msghdr* m) { return sendmsg(sock, m, MSG_NOSIGNAL); });
        if (n < 0)
            return -1;
        sent += static_cast<size_t>(n);
        cursor.advance(static_cast<size_t>(n));
    }
    return static_cast<ssize_t>(sent);
}

ssize_t NCRecv(int sock, NCBuf* bufs, unsigned int count)
{
    IovecCursor cursor(bufs, count);
    size_t received = 0;
    while (cursor.bytes_Left() > 0) {
        ssize_t n = cursor.transfer([sock](msghdr* m) { return recvmsg(sock, m, 0); });
        if (n <= 0)
            return -1;
        received += static_cast<size_t>(n);
        cursor.advance(static_cast<size_t>(n));
    }
    return static_cast<ssize_t>(received);
}
