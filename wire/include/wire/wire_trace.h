#ifndef TAVLO_WIRE_TRACE_H
#define TAVLO_WIRE_TRACE_H

#include <atomic>
#include <cstdarg>

// The wire code has no printer of its own: each library installs a hook that
// prints a trace line with its own prefix, and the level it gates traces on.
namespace TVL {
namespace Wire {

// file is null for a line that continues the previous one (no prefix).
typedef void (*TraceHook)(int level, const char* file, int line, const char* fmt, va_list args);

void set_TraceHook(TraceHook hook, const std::atomic<int>* level);
bool trace_Enabled(int level);
void trace(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace Wire
}  // namespace TVL

#define wire_trace(level, ...)                                                  \
    do {                                                                        \
        if (TVL::Wire::trace_Enabled(level))                                    \
            TVL::Wire::trace(level, __FILE__, __LINE__, __VA_ARGS__);           \
    } while (0)

// A trace that continues the current line.
#define wire_trace_more(level, ...)                                             \
    do {                                                                        \
        if (TVL::Wire::trace_Enabled(level))                                    \
            TVL::Wire::trace(level, nullptr, 0, __VA_ARGS__);                   \
    } while (0)

#endif
