#ifndef TAVLO_SCOPED_LOCK_H
#define TAVLO_SCOPED_LOCK_H

#include "zeplo/monitor.h"

namespace TVL {

// Holds a Zeplo lock (monitor or mutex) for one scope.
template <class Lockable>
class ScopedLock {
public:
    explicit ScopedLock(Lockable& lockable) : lock(lockable) { lock.Lock(); }
    ~ScopedLock() { lock.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& lock;
};

typedef ScopedLock<Zeplo::Monitor> MonitorLock;

}  // namespace TVL

#endif
