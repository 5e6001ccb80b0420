#include "zeplo/thread.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "zeplo/assert.h"

namespace Zeplo {
namespace Thread {

namespace {

std::atomic<int> live_threads(0);

// Counts the thread out however it ends: exit and cancellation unwind the
// trampoline's frame too.
struct LiveMark {
    ~LiveMark() { live_threads.fetch_sub(1); }
};

struct StartRecord {
    Function func;
    void* arg;
};

// The exit code travels as the thread's pointer-sized result; a cancelled
// thread's PTHREAD_CANCELED never collides with a 32-bit code.
void* CodeToResult(uint32_t code) { return reinterpret_cast<void*>(static_cast<uintptr_t>(code)); }

void* Trampoline(void* raw)
{
    LiveMark mark;
    StartRecord start = *static_cast<StartRecord*>(raw);
    delete static_cast<StartRecord*>(raw);
    return CodeToResult(start.func(start.arg));
}

}  // namespace

int Create(Function func, void* arg, Id* id)
{
    ZEPLO_ASSERT(id != NULL);
    StartRecord* start = new (std::nothrow) StartRecord{func, arg};
    if (start == nullptr)
        return -1;
    pthread_t thread;
    live_threads.fetch_add(1);
    int rc = pthread_create(&thread, nullptr, Trampoline, start);
    if (rc != 0) {
        live_threads.fetch_sub(1);
        delete start;
        errno = rc;
        return -1;
    }
    *id = thread;
    return 0;
}

Id GetId() { return pthread_self(); }

bool Equal(Id a, Id b) { return pthread_equal(a, b) != 0; }

int Join(Id id, uint32_t* code)
{
    void* result = nullptr;
    int rc = pthread_join(id, &result);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (code != nullptr)
        *code = result == PTHREAD_CANCELED ? 0 : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    return 0;
}

int Cancel(Id id) { return pthread_cancel(id); }

void Exit(uint32_t code) { pthread_exit(CodeToResult(code)); }

int LiveCount() { return live_threads.load(); }

}  // namespace Thread
}  // namespace Zeplo
