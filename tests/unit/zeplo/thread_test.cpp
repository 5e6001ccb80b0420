/*
 * Runs small thread functions through Zeplo::Thread and checks identities, exit codes,
 * cancellation and the live count. Where threads must meet or be held back, they wait on condition
 * 0 of a shared monitor, and the test joins them before the struct that holds it goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "zeplo/monitor.h"
#include "zeplo/thread.h"

namespace {

// Two threads stay alive until both have recorded their own identity.
struct Meeting {
    Zeplo::Monitor mon;
    int arrived = 0;
    Meeting() { mon.RegisterCondition(0); }
};

struct Seat {
    Meeting* meeting;
    Zeplo::Thread::Id self;
};

// Stores the thread's own identity, then waits for the other one. The first arrival makes arrived
// 1 and waits; the second makes it 2 and its broadcast lets both leave.
uint32_t RecordSelf(void* arg)
{
    Seat* seat = static_cast<Seat*>(arg);
    Meeting* m = seat->meeting;
    m->mon.Lock();
    seat->self = Zeplo::Thread::GetId();
    m->arrived++;
    m->mon.BroadcastCondition(0);
    // An identity may be reused once its thread has ended, so an early leaver could make the two
    // equal. The loop rechecks the count because a wake-up alone does not prove that the other has
    // arrived.
    while (m->arrived < 2)
        m->mon.WaitOnCondition(0);
    m->mon.Unlock();
    return 0;
}

TEST(Thread, LiveThreadsHaveDistinctIdentitiesEqualToWhatCreateStored)
{
    Meeting meeting;
    Seat seats[2] = {{&meeting, {}}, {&meeting, {}}};
    Zeplo::Thread::Id ids[2];
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(0, Zeplo::Thread::Create(RecordSelf, &seats[i], &ids[i]));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(0, Zeplo::Thread::Join(ids[i], nullptr));
    EXPECT_TRUE(Zeplo::Thread::Equal(seats[0].self, ids[0]));
    EXPECT_TRUE(Zeplo::Thread::Equal(seats[1].self, ids[1]));
    EXPECT_FALSE(Zeplo::Thread::Equal(ids[0], ids[1]));
    EXPECT_FALSE(Zeplo::Thread::Equal(ids[0], Zeplo::Thread::GetId()));
}

// Carries the code in the pointer itself and keeps its low 32 bits, so 0xFFFFFFFF comes back
// whole.
uint32_t ReturnArg(void* arg) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); }

[[noreturn]] uint32_t ExitSeven(void*) { Zeplo::Thread::Exit(7); }

uint32_t SleepForever(void*)
{
    // pause() is a cancellation point, which lets Cancel() end this thread; the loop resumes the
    // wait after a handled signal.
    for (;;)
        pause();
}

TEST(Thread, JoinReportsTheExitCode)
{
    struct Case {
        Zeplo::Thread::Function func;
        void* arg;
        uint32_t code;
    } cases[] = {
        {ExitSeven, nullptr, 7},
        {ReturnArg, reinterpret_cast<void*>(uintptr_t{42}), 42},
        {ReturnArg, reinterpret_cast<void*>(uintptr_t{0xFFFFFFFF}), 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        Zeplo::Thread::Id id;
        ASSERT_EQ(0, Zeplo::Thread::Create(c.func, c.arg, &id));
        // No case expects this value, so a Join that stores nothing is caught.
        uint32_t code = 12345;
        EXPECT_EQ(0, Zeplo::Thread::Join(id, &code));
        EXPECT_EQ(c.code, code);
    }
}

TEST(Thread, JoinWithoutAPlaceJustWaits)
{
    Zeplo::Thread::Id id;
    ASSERT_EQ(0, Zeplo::Thread::Create(ExitSeven, nullptr, &id));
    EXPECT_EQ(0, Zeplo::Thread::Join(id, nullptr));
}

TEST(Thread, CancelledThreadEndsWithCodeZero)
{
    Zeplo::Thread::Id id;
    ASSERT_EQ(0, Zeplo::Thread::Create(SleepForever, nullptr, &id));
    EXPECT_EQ(0, Zeplo::Thread::Cancel(id));
    uint32_t code = 12345;
    EXPECT_EQ(0, Zeplo::Thread::Join(id, &code));
    EXPECT_EQ(0u, code);
}

// A thread that waits until it is let go.
struct Gate {
    Zeplo::Monitor mon;
    bool open = false;
    Gate() { mon.RegisterCondition(0); }
};

uint32_t WaitAtGate(void* arg)
{
    Gate* gate = static_cast<Gate*>(arg);
    Zeplo::MonitorLock hold(gate->mon);
    while (!gate->open)
        gate->mon.WaitOnCondition(0);
    return 0;
}

TEST(Thread, LiveCountFollowsThreadsHoweverTheyEnd)
{
    const int before = Zeplo::Thread::LiveCount();
    Gate gate;
    Zeplo::Thread::Id waiting, sleeping, exiting;
    ASSERT_EQ(0, Zeplo::Thread::Create(WaitAtGate, &gate, &waiting));
    ASSERT_EQ(0, Zeplo::Thread::Create(SleepForever, nullptr, &sleeping));
    // Both must count as soon as Create returns, whether or not they have run yet.
    EXPECT_EQ(before + 2, Zeplo::Thread::LiveCount());

    {
        // WaitAtGate tests open under this same lock, so the signal cannot fall between its test
        // and its wait.
        Zeplo::MonitorLock hold(gate.mon);
        gate.open = true;
        gate.mon.SignalCondition(0);
    }
    ASSERT_EQ(0, Zeplo::Thread::Join(waiting, nullptr));
    // The count must have dropped by the time Join returns; the same holds below after a cancel
    // and an Exit.
    EXPECT_EQ(before + 1, Zeplo::Thread::LiveCount());
    ASSERT_EQ(0, Zeplo::Thread::Cancel(sleeping));
    ASSERT_EQ(0, Zeplo::Thread::Join(sleeping, nullptr));
    ASSERT_EQ(0, Zeplo::Thread::Create(ExitSeven, nullptr, &exiting));
    ASSERT_EQ(0, Zeplo::Thread::Join(exiting, nullptr));
    EXPECT_EQ(before, Zeplo::Thread::LiveCount());
}

TEST(ThreadDeathTest, CreateWithoutAPlaceForTheIdentityIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Zeplo::Thread::Create(ReturnArg, nullptr, nullptr), "id != NULL");
}

}  // namespace
