/*
 * Keeps the watched sockets in one vector of poll records that goes to poll() as it stands, so
 * adding, removing and waiting share the same storage. The largest descriptor is tracked beside
 * it.
 */
#include "processtree/watched_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "packets/utils.h"

namespace TVL {

bool WatchedSockets::add(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (records.size() == records.capacity()) {
        // Room is reserved here, not left to push_back, so that a failed allocation is caught and
        // the records stay as they were. A full 256 grows to 512.
        size_t room = records.empty() ? FirstCapacity : 2 * records.capacity();
        if (records.empty())
            tvl_printf(TVL_DBG_DETAIL, "allocating %u slots for pollfds\n", FirstCapacity);
        try {
            records.reserve(room);
        } catch (const std::bad_alloc&) {
            tvl_printf(TVL_DBG_DETAIL, "can't add, already have %u pollfds and realloc failed\n",
                       capacity());
            return false;
        }
    }
    records.push_back(pollfd{sock, POLLIN, 0});
    highest_socket = std::max(highest_socket, sock);
    tvl_printf(TVL_DBG_DETAIL, "added fd %d\n", sock);
    return true;
}

bool WatchedSockets::remove(int sock)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    auto found = std::find_if(records.begin(), records.end(),
                              [sock](const struct pollfd& record) { return record.fd == sock; });
    if (found == records.end())
        return false;
    records.erase(found);
    // The socket taken out may have been the largest, or may still be there as a duplicate, so the
    // maximum is taken afresh.
    highest_socket = -1;
    for (const struct pollfd& record : records)
        highest_socket = std::max(highest_socket, record.fd);
    return true;
}

int WatchedSockets::wait(std::set<int>& active, int timeout_ms)
{
    tvl_printf(TVL_DBG_DETAIL, "waiting on %u fds\n", count());
    int ready = poll(records.data(), records.size(), timeout_ms < 0 ? -1 : timeout_ms);
    tvl_printf(TVL_DBG_DETAIL, "poll() returned %d\n", ready);
    // A wait interrupted by a signal returns -1 too, but is not reported as an error.
    if (ready == -1 && errno != EINTR)
        perror("select() or poll()");
    if (ready <= 0)
        return ready;
    for (const struct pollfd& record : records) {
        // revents also carries hang-ups and errors, which poll() reports unasked.
        if (record.revents != 0 && active.insert(record.fd).second)
            tvl_printf(TVL_DBG_DETAIL, "activity on fd %d\n", record.fd);
    }
    return static_cast<int>(active.size());
}

}  // namespace TVL
