#ifndef TAVLO_PROCESSTREE_WATCHED_SOCKETS_H
#define TAVLO_PROCESSTREE_WATCHED_SOCKETS_H

#include <cstdint>
#include <poll.h>
#include <set>
#include <vector>

namespace TVL {

// The sockets the event-detection thread waits on for readability, in the
// order they were added. Room for 256 comes with the first, and doubles
// whenever it runs out.
class WatchedSockets {
public:
    static const uint32_t FirstCapacity = 256;

    // A socket already watched is added again. False when there is no room
    // and none can be had.
    bool add(int sock);
    // Takes out the first record of the socket, keeping the order of the
    // others; false when it is not watched.
    bool remove(int sock);

    // Waits at most timeout_ms (-1 without limit, 0 polls once) until some
    // socket is readable, has hung up or failed, and adds each such socket
    // to active: how many there are, 0 on time-out, -1 on failure.
    int wait(std::set<int>& active, int timeout_ms);

    uint32_t count() const { return static_cast<uint32_t>(records.size()); }
    uint32_t capacity() const { return static_cast<uint32_t>(records.capacity()); }
    // The largest watched socket, -1 when none is.
    int highest() const { return highest_socket; }
    int at(uint32_t index) const { return records[index].fd; }

private:
    std::vector<struct pollfd> records;
    int highest_socket = -1;
};

}  // namespace TVL

#endif
