#ifndef TAVLO_LW_ASSERT_H
#define TAVLO_LW_ASSERT_H

#include <cstdio>
#include <cstdlib>

// Broken invariants and failed allocations stop the process, in every build
// type. Never wrap a call with side effects.
#define lw_assert(expr)                                                      \
    do {                                                                     \
        if (!(expr)) {                                                       \
            std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", \
                         #expr, __FILE__, __LINE__);                         \
            std::fflush(stderr);                                             \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

#endif
