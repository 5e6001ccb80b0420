/*
 * Keeps a count-down per stream and, beside it, the smallest time left, so that the waiting thread
 * can learn its next wait from one atomic read. A registration can only lower that minimum;
 * removing the smallest entry and counting down work it out again from the entries.
 */
#include "filters/timeout_table.h"

#include <algorithm>

namespace TVL {

TimeoutTable::TimeoutTable() : minimum(MaxWait) {}

bool TimeoutTable::register_Timeout(uint32_t stream_id, uint32_t ms)
{
    Zeplo::MutexLock hold(lock);
    if (!entries.emplace(stream_id, ms).second)
        return false;
    // A wait above MaxWait leaves the minimum alone: with 250 registered, it stays at 100 until
    // count-downs bring the entry lower.
    if (ms < minimum.load(std::memory_order_relaxed))
        minimum.store(ms, std::memory_order_relaxed);
    return true;
}

bool TimeoutTable::unregister_Timeout(uint32_t stream_id)
{
    Zeplo::MutexLock hold(lock);
    auto entry = entries.find(stream_id);
    if (entry == entries.end())
        return false;
    const bool was_minimum = entry->second == minimum.load(std::memory_order_relaxed);
    entries.erase(entry);
    if (was_minimum) {
        std::set<uint32_t> none_expire;
        notify_Elapsed(0, none_expire);
    }
    return true;
}

// The minimum goes back to MaxWait when no entry has less time left.
void TimeoutTable::notify_Elapsed(uint32_t elapsed, std::set<uint32_t>& expired)
{
    Zeplo::MutexLock hold(lock);
    uint32_t next_minimum = MaxWait;
    for (auto entry = entries.begin(); entry != entries.end();) {
        // An entry with exactly elapsed left expires too. With 30 and 80 left and 50 elapsed, the
        // first stream goes to expired and the second keeps 30, the new minimum.
        if (entry->second > elapsed) {
            entry->second -= elapsed;
            next_minimum = std::min(next_minimum, entry->second);
            ++entry;
        } else {
            expired.insert(entry->first);
            entry = entries.erase(entry);
        }
    }
    minimum.store(next_minimum, std::memory_order_relaxed);
}

}  // namespace TVL
