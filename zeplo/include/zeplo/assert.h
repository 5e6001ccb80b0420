#ifndef ZEPLO_ASSERT_H
#define ZEPLO_ASSERT_H

#include <cstdio>
#include <cstdlib>

// Always on, in every build type. Never wrap a call with side effects.
#define ZEPLO_ASSERT(expr)                                                   \
    do {                                                                     \
        if (!(expr)) {                                                       \
            std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", \
                         #expr, __FILE__, __LINE__);                         \
            std::fflush(stderr);                                             \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

#endif
