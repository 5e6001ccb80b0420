#ifndef ZEPLO_MONITOR_H
#define ZEPLO_MONITOR_H

namespace Zeplo {

// One recursive lock with any number of condition variables, each named by a
// small integer registered before use.
class Monitor {
public:
    class Data {
    public:
        virtual ~Data() {}
        virtual int Lock() = 0;
        virtual int Unlock() = 0;
        virtual int RegisterCondition(int id) = 0;
        virtual int WaitOnCondition(int id) = 0;
        virtual int TimedWaitOnCondition(int id, int milliseconds) = 0;
        virtual int SignalCondition(int id) = 0;
        virtual int BroadcastCondition(int id) = 0;
    };

    Monitor();
    virtual ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    virtual int Lock();
    virtual int Unlock();
    virtual int RegisterCondition(int id);
    virtual int WaitOnCondition(int id);
    // As WaitOnCondition, for at most that long on the monotonic clock: 0
    // when woken (perhaps spuriously), 1 when the time ran out, -1 on error.
    virtual int TimedWaitOnCondition(int id, int milliseconds);
    virtual int SignalCondition(int id);
    virtual int BroadcastCondition(int id);

private:
    Data* data;
};

// A plain lock; its owner may take it again and then leaves it as often.
// A lock that many threads take for short runs may first try that many
// times before the taker sleeps, sparing a wake-up per hand-over.
class Mutex {
public:
    class Data {
    public:
        virtual ~Data() {}
        virtual int Lock() = 0;
        virtual int Unlock() = 0;
    };

    explicit Mutex(unsigned int tries_before_sleeping = 0);
    virtual ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    virtual int Lock();
    virtual int Unlock();

private:
    Data* data;
};

// One pointer-sized value per thread.
class TLSKey {
public:
    class Data {
    public:
        virtual ~Data() {}
        virtual void* Get() const = 0;
        virtual int Set(void* value) = 0;
    };

    TLSKey();
    virtual ~TLSKey();
    TLSKey(const TLSKey&) = delete;
    TLSKey& operator=(const TLSKey&) = delete;

    virtual void* Get() const;
    virtual int Set(void* value);

private:
    Data* data;
    mutable Monitor mon;
};

// Holds a monitor or a mutex for one scope, so that no return or exception
// leaves it taken.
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

typedef ScopedLock<Monitor> MonitorLock;
typedef ScopedLock<Mutex> MutexLock;

}  // namespace Zeplo

#endif
