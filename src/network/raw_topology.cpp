// The topology a parent writes raw on a child's new data connection.
#include "tavlo/network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "packets/utils.h"
#include "topology/serialgraph.h"
#include "transport/sockets.h"
#include "zeplo/ncio.h"

namespace TVL {

namespace {

typedef std::chrono::steady_clock Clock;

// The text grows as its bytes arrive: a length that lies reserves little.
const size_t ReadPiece = 1u << 20;

// Exactly length bytes before the deadline: true, or false when the peer
// closed first, a receive failed or the time ran out.
bool read_Within(int sock, char* bytes, size_t length, Clock::time_point deadline)
{
    while (length > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            tvl_printf(TVL_DBG_FAIL, "no raw topology within the start-up time-out\n");
            return false;
        }
        struct pollfd pfd = {sock, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready == -1)
            return false;
        if (ready == 0)
            continue;
        ssize_t got = ::recv(sock, bytes, length, MSG_DONTWAIT);
        if (got == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            tvl_printf(TVL_DBG_FAIL, "raw topology read failed: %s\n",
                       got == 0 ? "connection closed" : strerror(errno));
            return false;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// The text of the announced length, read a piece at a time; false when it
// did not come whole or could not be held.
bool read_Text(int sock, size_t length, Clock::time_point deadline, std::string& text)
{
    try {
        while (text.size() < length) {
            size_t have = text.size();
            size_t piece = std::min(ReadPiece, length - have);
            text.resize(have + piece);
            if (!read_Within(sock, &text[have], piece, deadline))
                return false;
        }
    } catch (const std::bad_alloc&) {
        tvl_printf(TVL_DBG_FAIL, "no memory for a raw topology of %zu bytes\n", length);
        return false;
    }
    return true;
}

// A child that never reads, or reads slowly, holds the sender (the parent's
// event-detection thread) no longer than the start-up time-out: each send
// may wait only for what is left of it. The connection's sends are unbounded
// again afterwards.
class SendDeadline {
public:
    SendDeadline(int sock, int seconds)
        : sock(sock), deadline(Clock::now() + std::chrono::seconds(seconds))
    {
    }
    ~SendDeadline() { limit_Sends(std::chrono::microseconds(0)); }
    SendDeadline(const SendDeadline&) = delete;
    SendDeadline& operator=(const SendDeadline&) = delete;

    // False once the time is up.
    bool limit_NextSend()
    {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        limit_Sends(left);
        return true;
    }

private:
    void limit_Sends(std::chrono::microseconds limit)
    {
        struct timeval value = {static_cast<time_t>(limit.count() / 1000000),
                                static_cast<suseconds_t>(limit.count() % 1000000)};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    }
    int sock;
    Clock::time_point deadline;
};

}  // namespace

int Network::send_RawTopology(int sock, const std::string& text)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    tvl_printf(TVL_DBG_DETAIL, "sending topology=%s\n", text.c_str());
    if (text.size() > std::numeric_limits<uint32_t>::max())
        return -1;
    SendDeadline deadline(sock, startup_TimeoutSeconds());
    uint32_t length = static_cast<uint32_t>(text.size());
    Zeplo::NCBuf bufs[2] = {{sizeof length, reinterpret_cast<char*>(&length)},
                            {length, const_cast<char*>(text.data())}};
    size_t total = sizeof length + length, sent = 0;
    while (sent < total) {
        unsigned int first = sent < sizeof length ? 0 : 1;
        size_t skip = first == 0 ? sent : sent - sizeof length;
        Zeplo::NCBuf rest[2] = {bufs[0], bufs[1]};
        rest[first].buf += skip;
        rest[first].len -= static_cast<uint32_t>(skip);
        ssize_t n = deadline.limit_NextSend() ? Zeplo::NCSend(sock, rest + first, 2 - first) : -1;
        if (n <= 0) {
            tvl_printf(TVL_DBG_FAIL, "send of the raw topology failed\n");
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

std::unique_ptr<SerialGraph> Network::recv_RawTopology(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(startup_TimeoutSeconds());
    uint32_t length = 0;
    if (!read_Within(sock, reinterpret_cast<char*>(&length), sizeof(length), deadline))
        return nullptr;
    tvl_printf(TVL_DBG_DETAIL, "read topo len=%u\n", length);
    if (length > SerialGraph::MaxTextSize) {
        tvl_printf(TVL_DBG_FAIL, "raw topology of %u bytes refused\n", length);
        return nullptr;
    }
    std::string text;
    if (!read_Text(sock, length, deadline, text))
        return nullptr;
    tvl_printf(TVL_DBG_DETAIL, "read topo=%s\n", text.c_str());
    return std::make_unique<SerialGraph>(text);
}

}  // namespace TVL
