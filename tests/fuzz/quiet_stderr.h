#ifndef TAVLO_FUZZ_QUIET_STDERR_H
#define TAVLO_FUZZ_QUIET_STDERR_H

// Fuzzed inputs make the code under test report on standard error; the
// targets silence it while they run and give it back for their own findings.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline int& null_Fd()
{
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

inline int& saved_Stderr()
{
    static int fd = dup(2);
    return fd;
}

// Call once at start-up, before the first quiet_Stderr.
inline void prepare_QuietStderr()
{
    if (null_Fd() < 0 || saved_Stderr() < 0)
        abort();
}

inline void quiet_Stderr(bool quiet)
{
    fflush(stderr);
    dup2(quiet ? null_Fd() : saved_Stderr(), 2);
}

}  // namespace fuzz

#endif
