/*
 * Passes trace messages to a hook that can be replaced while threads run, with a level read
 * through a pointer.
 */
#include "wire/wire_trace.h"

namespace TVL {
namespace Wire {

static std::atomic<TraceHook> Hook{nullptr};
static std::atomic<const std::atomic<int>*> Level{nullptr};

void set_TraceHook(TraceHook hook, const std::atomic<int>* level)
{
    // The level is kept by address, so later changes to it count at once and it must outlive its
    // use here.
    Level.store(level);
    Hook.store(hook);
}

bool trace_Enabled(int level)
{
    const std::atomic<int>* current = Level.load(std::memory_order_relaxed);
    return current != nullptr && current->load(std::memory_order_relaxed) >= level &&
           Hook.load(std::memory_order_relaxed) != nullptr;
}

void trace(int level, const char* file, int line, const char* fmt, ...)
{
    // Loaded once, so the hook tested is the hook called even if another thread replaces it
    // meanwhile.
    TraceHook hook = Hook.load();
    if (hook == nullptr)
        return;
    va_list args;
    va_start(args, fmt);
    hook(level, file, line, fmt, args);
    va_end(args);
}

}  // namespace Wire
}  // namespace TVL
