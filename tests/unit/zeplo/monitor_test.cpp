/*
 * Checks the monitor, mutex and per-thread key with real threads. In the condition tests a waiter
 * loops on a flag guarded by the monitor, and the other side sets that flag and signals while
 * holding it, so a wake-up cannot be lost. Several tests let a thread try to get in during a short
 * sleep and then check that it was kept out. Results in plain variables are read after joining the
 * threads that wrote them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zeplo/monitor.h"
#include "zeplo/thread.h"

namespace {

// Ids have to be registered with a monitor before use. The tests below use 3 as an id that was not
// registered.
enum { WAKE = 0, READY = 1 };

// State shared between a test and its WaitForGo threads. The fields after the monitor are plain
// variables, so they are touched only with it held, or once the threads have been joined.
struct Waiters {
    Zeplo::Monitor mon;
    int waiting = 0;
    bool go = false;
    int holders = 0;
    int woken = 0;
    bool overlapped = false;

    Waiters()
    {
        mon.RegisterCondition(WAKE);
        mon.RegisterCondition(READY);
    }
};

// Reports itself as waiting, sleeps until go is set, then records whether it had the monitor to
// itself on the way out.
uint32_t WaitForGo(void* arg)
{
    Waiters* w = static_cast<Waiters*>(arg);
    w->mon.Lock();
    w->waiting++;
    // The starter cannot act on this signal until the wait below gives the monitor up, so it
    // cannot set go between the count and the wait.
    w->mon.SignalCondition(READY);
    // The flag is tested again after each wake-up, as a wait may also end without go having been
    // set.
    while (!w->go)
        w->mon.WaitOnCondition(WAKE);
    // Back from the wait: this thread alone must hold the monitor now.
    if (++w->holders != 1)
        w->overlapped = true;
    // Gives the other woken threads a chance to run while holders is 1, which would expose two of
    // them inside at once.
    std::this_thread::yield();
    w->holders--;
    w->woken++;
    w->mon.Unlock();
    return 0;
}

TEST(Monitor, BroadcastWakesEveryWaiterEachReturningWithTheMonitorInTurn)
{
    Waiters w;
    std::vector<Zeplo::Thread::Id> ids(3);
    for (auto& id : ids)
        ASSERT_EQ(0, Zeplo::Thread::Create(WaitForGo, &w, &id));

    w.mon.Lock();
    // A waiter counted here has given the monitor up inside its wait.
    while (w.waiting < 3)
        w.mon.WaitOnCondition(READY);
    w.go = true;
    EXPECT_EQ(0, w.mon.BroadcastCondition(WAKE));
    // Time for a woken waiter to run if the broadcast wrongly let one through. The monitor is
    // still held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, w.woken) << "a woken waiter ran while the broadcaster held the monitor";
    w.mon.Unlock();

    for (auto& id : ids)
        EXPECT_EQ(0, Zeplo::Thread::Join(id, nullptr));
    EXPECT_EQ(3, w.woken);
    EXPECT_FALSE(w.overlapped);
}

TEST(Monitor, TwiceLockedIsFreeForOthersOnlyAfterTheSecondUnlock)
{
    Zeplo::Monitor mon;
    // Atomic because the test reads it while the other thread may be writing it.
    std::atomic<bool> taken{false};
    ASSERT_EQ(0, mon.Lock());
    ASSERT_EQ(0, mon.Lock());
    // Started after both locks are taken, so it must block until the count of locks is back to
    // zero.
    std::thread other([&] {
        mon.Lock();
        taken = true;
        mon.Unlock();
    });
    EXPECT_EQ(0, mon.Unlock());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    EXPECT_EQ(0, mon.Unlock());
    other.join();
    EXPECT_TRUE(taken);
}

TEST(Monitor, SecondRegistrationFailsAndTheFirstStillWorks)
{
    Waiters w;
    // The Waiters constructor has already registered WAKE. The rest of the test shows that the
    // refused call did not damage that registration.
    EXPECT_EQ(-1, w.mon.RegisterCondition(WAKE));
    Zeplo::Thread::Id id;
    ASSERT_EQ(0, Zeplo::Thread::Create(WaitForGo, &w, &id));
    w.mon.Lock();
    while (w.waiting < 1)
        w.mon.WaitOnCondition(READY);
    w.go = true;
    EXPECT_EQ(0, w.mon.SignalCondition(WAKE));
    w.mon.Unlock();
    EXPECT_EQ(0, Zeplo::Thread::Join(id, nullptr));
    EXPECT_EQ(1, w.woken);
}

TEST(Monitor, UnregisteredIdsFail)
{
    Zeplo::Monitor mon;
    mon.Lock();
    EXPECT_EQ(-1, mon.SignalCondition(3));
    EXPECT_EQ(-1, mon.BroadcastCondition(3));
    mon.Unlock();
}

TEST(MonitorDeathTest, WaitOnUnregisteredIdIsAnAssertion)
{
    // This style runs the test binary afresh for the child, which avoids forking a process that
    // may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Zeplo::Monitor mon;
    EXPECT_DEATH(
        {
            mon.Lock();
            mon.WaitOnCondition(3);
        },
        "Assertion failed");
}

// Ends its thread with the monitor still locked, leaving a lock whose owner is gone.
uint32_t LockAndEnd(void* arg)
{
    static_cast<Zeplo::Monitor*>(arg)->Lock();
    Zeplo::Thread::Exit(0);
}

TEST(Monitor, LockLeftByAnEndedThreadIsReportedOnceThenUsable)
{
    Zeplo::Monitor mon;
    Zeplo::Thread::Id id;
    ASSERT_EQ(0, Zeplo::Thread::Create(LockAndEnd, &mon, &id));
    ASSERT_EQ(0, Zeplo::Thread::Join(id, nullptr));
    // Although it returns -1, this call does take the monitor: the Unlock after it succeeds, and
    // is needed before the next Lock can succeed normally.
    EXPECT_EQ(-1, mon.Lock());
    EXPECT_EQ(0, mon.Unlock());
    EXPECT_EQ(0, mon.Lock());
    EXPECT_EQ(0, mon.Unlock());
}

TEST(Mutex, OwnerMayTakeItAgain)
{
    Zeplo::Mutex mutex;
    std::atomic<bool> taken{false};
    EXPECT_EQ(0, mutex.Lock());
    EXPECT_EQ(0, mutex.Lock());
    std::thread other([&] {
        mutex.Lock();
        taken = true;
        mutex.Unlock();
    });
    EXPECT_EQ(0, mutex.Unlock());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(taken);
    EXPECT_EQ(0, mutex.Unlock());
    other.join();
    EXPECT_TRUE(taken);
}

// Taken by threads at once, as a filter's lock is: a lock that tries before
// its takers sleep keeps them apart and lets its owner take it again.
TEST(Mutex, TryingBeforeSleepingStillKeepsThreadsApart)
{
    Zeplo::Mutex mutex(40);
    long count = 0;
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; t++)
        takers.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // Two nested holds by the same thread, released in reverse order at the end of
                // each pass. The counter is a plain long, so threads getting in together could
                // lose additions and end below 4 * 20000 = 80000.
                Zeplo::MutexLock hold(mutex);
                Zeplo::MutexLock again(mutex);
                count++;
            }
        });
    for (std::thread& taker : takers)
        taker.join();
    EXPECT_EQ(80000, count);
}

TEST(TLSKey, ValuesBelongToTheirThread)
{
    Zeplo::TLSKey key;
    int mine = 1, theirs = 2;
    EXPECT_EQ(nullptr, key.Get());
    ASSERT_EQ(0, key.Set(&mine));
    // Starts non-null, so the null seen later must come from the key.
    void* seenBeforeSet = &mine;
    void* seenAfterSet = nullptr;
    std::thread other([&] {
        seenBeforeSet = key.Get();
        key.Set(&theirs);
        seenAfterSet = key.Get();
    });
    other.join();
    EXPECT_EQ(nullptr, seenBeforeSet);
    EXPECT_EQ(&theirs, seenAfterSet);
    EXPECT_EQ(&mine, key.Get());
}

}  // namespace

// A wait returns 1 when its time runs out and 0 when it is signalled; a time of 0 is allowed and
// counts as run out.
TEST(Monitor, TimedWaitEndsWhenTheTimeRunsOutOrWhenSignalled)
{
    Zeplo::Monitor mon;
    ASSERT_EQ(0, mon.RegisterCondition(WAKE));
    {
        Zeplo::MonitorLock hold(mon);
        EXPECT_EQ(1, mon.TimedWaitOnCondition(WAKE, 20));
        EXPECT_EQ(1, mon.TimedWaitOnCondition(WAKE, 0));
    }
    bool go = false;
    std::thread signaller([&] {
        Zeplo::MonitorLock hold(mon);
        go = true;
        mon.SignalCondition(WAKE);
    });
    {
        Zeplo::MonitorLock hold(mon);
        int result = 0;
        // If the signaller got in first, go is already set and no wait takes place. Otherwise the
        // long limit leaves the signal as the expected way out, with result still 0.
        while (!go && result == 0)
            result = mon.TimedWaitOnCondition(WAKE, 60000);
        EXPECT_TRUE(go);
        EXPECT_EQ(0, result);
    }
    signaller.join();
}
