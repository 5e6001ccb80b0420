#ifndef TAVLO_PROCESSTREE_STREAM_TIMEOUTS_H
#define TAVLO_PROCESSTREE_STREAM_TIMEOUTS_H

#include <chrono>
#include <cstdint>

namespace TVL {

class Network;
class TimeoutTable;

// One count-down of the event-detection thread, after a wait for socket
// activity that ended by time-out: takes elapsed_ms from the table and
// pushes the empty packet up through the filters of every stream whose time
// ran out, in ascending id; a stream deleted meanwhile is skipped. What the
// filters release goes to the parent, or to the application on the
// front-end; what turns back goes to the children, or to the application on
// a back-end.
void handle_Timeout(Network& network, TimeoutTable& table, uint32_t elapsed_ms);

// The milliseconds a wait that ended by time-out passes to the table: the
// time the monotonic clock measured, truncated, and 1 when it measured less
// than a millisecond, so that every such wait counts down.
uint32_t countdown_Milliseconds(std::chrono::steady_clock::duration waited);

}  // namespace TVL

#endif
