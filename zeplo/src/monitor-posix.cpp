/*
 * Implements the monitor, mutex and thread-local key on POSIX threads. The public classes own a
 * data object and forward to it, which keeps pthread types out of their header. A monitor pairs
 * one robust recursive mutex with condition variables found by id in a map, and its waits release
 * and retake that mutex. A plain mutex is recursive but not robust, and may spin before it blocks.
 * The key guards its data pointer with a monitor of its own, while the stored value belongs to the
 * calling thread.
 */
#include "zeplo/monitor.h"

#include <pthread.h>
#include <time.h>
#include <cerrno>
#include <map>
#include <memory>

#include "zeplo/assert.h"

namespace Zeplo {

namespace {

// The owner may take the lock again. Robust, so that a lock left behind by
// a thread that ended while holding it is reported once and then usable.
bool InitRecursiveMutex(pthread_mutex_t* mutex, bool robust)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // The chain stops at the first failure, so the mutex is initialised exactly when the result is
    // true; callers use that to decide whether it may be used or destroyed.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              (!robust || pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0) &&
              pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Taking a lock whose owner died hands it over in a usable state, but the
// data it guards may be half changed: that is reported as a failure.
int TakeRobust(int rc, pthread_mutex_t* mutex)
{
    // Despite the -1 the caller now holds the mutex and must still unlock it. Unlocking without
    // marking it consistent would make it unusable for good. After other errors the result is also
    // -1.
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(mutex);
        return -1;
    }
    return rc == 0 ? 0 : -1;
}

// Timed waits measure on the monotonic clock: a change of the time of day
// must not lengthen or cut them.
bool InitMonotonicCondition(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

class PosixMonitorData : public Monitor::Data {
public:
    // A failed initialisation is only remembered here; the first operation on the monitor then
    // aborts.
    PosixMonitorData() : mutexReady(InitRecursiveMutex(&mutex, true)) {}

    ~PosixMonitorData() override
    {
        // No thread may still be waiting on a condition at this point.
        for (auto& entry : conditions)
            pthread_cond_destroy(&entry.second->cond);
        if (mutexReady)
            pthread_mutex_destroy(&mutex);
    }

    int Lock() override
    {
        ZEPLO_ASSERT(mutexReady);
        return TakeRobust(pthread_mutex_lock(&mutex), &mutex);
    }

    int Unlock() override
    {
        ZEPLO_ASSERT(mutexReady);
        pthread_mutex_unlock(&mutex);
        return 0;
    }

    int RegisterCondition(int id) override
    {
        ZEPLO_ASSERT(mutexReady);
        // A second registration is refused, since replacing the entry would free a condition
        // variable that threads may be waiting on. The map isn't locked here, so register before
        // other threads use the monitor, or while holding it.
        if (conditions.count(id) != 0)
            return -1;
        // Allocated separately because an initialised pthread_cond_t must stay at its address. It
        // enters the map only after initialisation succeeds, so the destructor never meets an
        // unready one.
        std::unique_ptr<ConditionVariable> cv(new ConditionVariable);
        if (!InitMonotonicCondition(&cv->cond))
            return -1;
        conditions[id] = std::move(cv);
        return 0;
    }

    // Called holding the monitor exactly once: the wait gives up that one
    // hold and takes it back.
    int WaitOnCondition(int id) override
    {
        ZEPLO_ASSERT(mutexReady);
        ConditionVariable* cv = Find(id);
        // Waiting on an unregistered id aborts, whereas signalling one returns -1.
        ZEPLO_ASSERT(cv != nullptr);
        // Retaking the mutex can also reveal a dead owner, hence the same check as in Lock.
        // Wake-ups may be spurious, so callers test their condition again.
        return TakeRobust(pthread_cond_wait(&cv->cond, &mutex), &mutex);
    }

    int TimedWaitOnCondition(int id, int milliseconds) override
    {
        ZEPLO_ASSERT(mutexReady);
        ConditionVariable* cv = Find(id);
        ZEPLO_ASSERT(cv != nullptr);
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // A negative time counts as zero.
        long ms = milliseconds > 0 ? milliseconds : 0;
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (ms % 1000) * 1000000L;
        // The nanoseconds must stay below one second or the wait fails with EINVAL. For 1500 ms
        // from 10 s + 700000000 ns, the sums are 11 s and 1200000000 ns, carried to 12 s and
        // 200000000 ns. One carry suffices, as both parts are below a second.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc = pthread_cond_timedwait(&cv->cond, &mutex, &deadline);
        // The mutex is held again after a time-out too, so the caller unlocks as usual.
        if (rc == ETIMEDOUT)
            return 1;
        return TakeRobust(rc, &mutex);
    }

    int SignalCondition(int id) override
    {
        ZEPLO_ASSERT(mutexReady);
        ConditionVariable* cv = Find(id);
        if (cv == nullptr)
            return -1;
        // A signal with no waiter is not remembered; the state waited for must be kept under the
        // monitor.
        return pthread_cond_signal(&cv->cond) == 0 ? 0 : -1;
    }

    // Every woken waiter queues for the monitor, which the caller still
    // holds; they take it one after another once it is released.
    int BroadcastCondition(int id) override
    {
        ZEPLO_ASSERT(mutexReady);
        ConditionVariable* cv = Find(id);
        if (cv == nullptr)
            return -1;
        return pthread_cond_broadcast(&cv->cond) == 0 ? 0 : -1;
    }

private:
    struct ConditionVariable {
        pthread_cond_t cond;
    };

    ConditionVariable* Find(int id)
    {
        auto it = conditions.find(id);
        return it == conditions.end() ? nullptr : it->second.get();
    }

    pthread_mutex_t mutex;
    bool mutexReady;
    std::map<int, std::unique_ptr<ConditionVariable>> conditions;
};

class PosixMutexData : public Mutex::Data {
public:
    explicit PosixMutexData(unsigned int tries_)
        : tries(tries_), ready(InitRecursiveMutex(&mutex, false))
    {
        // Checked once here, so unlike the monitor the later operations need no test.
        ZEPLO_ASSERT(ready);
    }
    ~PosixMutexData() override { pthread_mutex_destroy(&mutex); }

    int Lock() override
    {
        // With zero tries this goes straight to the blocking lock. The pauses between tries ease
        // the load on the processor while another thread holds the mutex. An owner locking again
        // succeeds at its first try.
        for (unsigned int i = 0; i < tries; i++) {
            if (pthread_mutex_trylock(&mutex) == 0)
                return 0;
            for (int pause = 0; pause < 8; pause++)
                __builtin_ia32_pause();
        }
        pthread_mutex_lock(&mutex);
        return 0;
    }

    int Unlock() override
    {
        pthread_mutex_unlock(&mutex);
        return 0;
    }

private:
    const unsigned int tries;
    pthread_mutex_t mutex;
    bool ready;
};

class PosixTLSKeyData : public TLSKey::Data {
public:
    // No destructor is registered with the key, so a value still set when a thread ends is not
    // freed.
    PosixTLSKeyData() : valid(pthread_key_create(&key, nullptr) == 0) {}
    ~PosixTLSKeyData() override
    {
        if (valid)
            pthread_key_delete(key);
    }

    void* Get() const override { return valid ? pthread_getspecific(key) : nullptr; }

    int Set(void* value) override
    {
        if (!valid)
            return -1;
        int rc = pthread_setspecific(key, value);
        if (rc != 0) {
            // pthread calls return their error instead of setting errno, so it is copied there for
            // the caller.
            errno = rc;
            return -1;
        }
        return 0;
    }

private:
    pthread_key_t key;
    bool valid;
};

}  // namespace

Monitor::Monitor() : data(new PosixMonitorData) {}
Monitor::~Monitor() { delete data; }

int Monitor::Lock() { return data ? data->Lock() : -1; }
int Monitor::Unlock() { return data ? data->Unlock() : 0; }
int Monitor::RegisterCondition(int id) { return data ? data->RegisterCondition(id) : -1; }
int Monitor::WaitOnCondition(int id) { return data ? data->WaitOnCondition(id) : -1; }
int Monitor::TimedWaitOnCondition(int id, int milliseconds)
{
    return data ? data->TimedWaitOnCondition(id, milliseconds) : -1;
}
int Monitor::SignalCondition(int id) { return data ? data->SignalCondition(id) : -1; }
int Monitor::BroadcastCondition(int id) { return data ? data->BroadcastCondition(id) : -1; }

Mutex::Mutex(unsigned int tries_before_sleeping) : data(new PosixMutexData(tries_before_sleeping)) {}
Mutex::~Mutex() { delete data; }

int Mutex::Lock() { return data ? data->Lock() : 0; }
int Mutex::Unlock() { return data ? data->Unlock() : 0; }

TLSKey::TLSKey() : data(new PosixTLSKeyData) {}

TLSKey::~TLSKey()
{
    // Keeps the deletion from overlapping a Get or Set in progress. The hold ends with this body,
    // before the member mon is itself destroyed.
    MonitorLock hold(mon);
    delete data;
    data = nullptr;
}

void* TLSKey::Get() const
{
    MonitorLock hold(mon);
    return data ? data->Get() : nullptr;
}

int TLSKey::Set(void* value)
{
    MonitorLock hold(mon);
    return data ? data->Set(value) : 0;
}

}  // namespace Zeplo
