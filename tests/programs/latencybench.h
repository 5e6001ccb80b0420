#ifndef TAVLO_PROGRAMS_LATENCYBENCH_H
#define TAVLO_PROGRAMS_LATENCYBENCH_H

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

// The micro-benchmark's protocol, all on one stream.
enum {
    MB_GOAWAY = 100,          // down, "%d" 0: end of the benchmark
    MB_LATENCY_PING = 101,    // down "%d" 1; up, each back-end: the value received
    MB_RED_THROUGHPUT = 102,  // down once "%d %d" count and value; up that many times "%d"
};

// With the variable set, waits for a debugger to attach and clear the flag.
inline void wait_ForDebugger(const char* variable, const char* announcement)
{
    if (std::getenv(variable) == nullptr)
        return;
    std::fprintf(stderr, announcement, static_cast<int>(getpid()));
    std::fflush(stderr);
    volatile bool spinning = true;
    while (spinning)
        sleep(1);
}

#endif
