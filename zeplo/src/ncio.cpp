#include "zeplo/ncio.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <climits>
#include <vector>

namespace Zeplo {

namespace {

// The system's buffer list: on the stack for the usual few buffers, so that
// single-packet transfers allocate nothing.
class IovecList {
public:
    IovecList(const NCBuf* bufs, unsigned int count) : n(count), total(0)
    {
        if (count > InPlace) {
            large.resize(count);
            v = large.data();
        } else {
            v = small;
        }
        for (unsigned int i = 0; i < count; i++) {
            v[i].iov_base = bufs[i].buf;
            v[i].iov_len = bufs[i].len;
            total += bufs[i].len;
        }
    }

    IovecList(const IovecList&) = delete;
    IovecList& operator=(const IovecList&) = delete;

    size_t size() const { return n; }
    size_t Total() const { return total; }
    iovec& operator[](size_t i) { return v[i]; }
    iovec* data() { return v; }

private:
    static const unsigned int InPlace = 16;
    iovec small[InPlace];
    std::vector<iovec> large;
    iovec* v;
    size_t n;
    size_t total;
};

// Moves past exactly `done` bytes: used-up buffers (and empty ones) are
// skipped, a partly used one starts later and is shorter.
void Advance(IovecList& iov, size_t& first, size_t done)
{
    while (first < iov.size() && (done > 0 || iov[first].iov_len == 0)) {
        iovec& v = iov[first];
        if (v.iov_len <= done) {
            done -= v.iov_len;
            v.iov_len = 0;
            first++;
        } else {
            v.iov_base = static_cast<char*>(v.iov_base) + done;
            v.iov_len -= done;
            done = 0;
        }
    }
}

// One transfer of the buffers from `first` on (at most IOV_MAX of them),
// repeated when a signal interrupts it.
template <typename Transfer>
ssize_t TransferOnce(IovecList& iov, size_t first, Transfer transfer)
{
    msghdr msg = {};
    msg.msg_iov = iov.data() + first;
    size_t left = iov.size() - first;
    msg.msg_iovlen = left < IOV_MAX ? left : IOV_MAX;
    ssize_t n;
    do {
        n = transfer(&msg);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

// Goes on after a short send, so that only a failing socket cuts the total
// short; the bytes that did go out are then reported (or -1 for none).
ssize_t NCSend(int sock, const NCBuf* bufs, unsigned int count)
{
    IovecList iov(bufs, count);
    const size_t total = iov.Total();
    size_t first = 0, sent = 0;
    Advance(iov, first, 0);
    while (sent < total) {
        ssize_t n = TransferOnce(iov, first, [sock](msghdr* m) { return sendmsg(sock, m, MSG_NOSIGNAL); });
        if (n < 0)
            return sent > 0 ? static_cast<ssize_t>(sent) : -1;
        sent += static_cast<size_t>(n);
        Advance(iov, first, static_cast<size_t>(n));
    }
    return static_cast<ssize_t>(sent);
}

ssize_t NCRecv(int sock, NCBuf* bufs, unsigned int count)
{
    IovecList iov(bufs, count);
    const size_t total = iov.Total();
    size_t first = 0, received = 0;
    Advance(iov, first, 0);
    while (received < total) {
        ssize_t n = TransferOnce(iov, first, [sock](msghdr* m) { return recvmsg(sock, m, 0); });
        if (n <= 0)
            return -1;
        received += static_cast<size_t>(n);
        Advance(iov, first, static_cast<size_t>(n));
    }
    return static_cast<ssize_t>(received);
}

}  // namespace Zeplo
