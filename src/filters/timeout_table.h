#ifndef TAVLO_FILTERS_TIMEOUT_TABLE_H
#define TAVLO_FILTERS_TIMEOUT_TABLE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "zeplo/monitor.h"

namespace TVL {

// The milliseconds each stream whose synchronization filter releases a wave
// after a time-out may still wait. The time-out filter registers its stream
// when packets reach it; the event-detection thread waits no longer than the
// smallest time left, counts the table down by what it waited and runs the
// filters of the streams whose time ran out.
class TimeoutTable {
public:
    // The longest the event-detection thread waits between count-downs.
    static constexpr uint32_t MaxWait = 100;

    TimeoutTable();
    TimeoutTable(const TimeoutTable&) = delete;
    TimeoutTable& operator=(const TimeoutTable&) = delete;

    // False, and the entry stays as it was, when the stream has one.
    bool register_Timeout(uint32_t stream_id, uint32_t ms);
    // False when the stream has no entry.
    bool unregister_Timeout(uint32_t stream_id);
    // The smallest time left, at most MaxWait.
    uint32_t get_Timeout() const { return minimum.load(std::memory_order_relaxed); }
    // Takes elapsed from every entry; the streams whose time ran out leave
    // the table and are added to expired.
    void notify_Elapsed(uint32_t elapsed, std::set<uint32_t>& expired);

private:
    // Read without the lock by the waiting thread.
    std::atomic<uint32_t> minimum;
    std::map<uint32_t, uint32_t> entries;
    Zeplo::Mutex lock;
};

}  // namespace TVL

#endif
