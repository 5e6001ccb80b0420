/*
 * Reads the time of day as seconds and microseconds and turns it into a double on first request. A
 * new reading drops the cached double, while a difference holds only the double.
 */
#include "timer.h"

#include <sys/time.h>
#include <ctime>

#include "zeplo/assert.h"

void bench_time::set_time()
{
    struct timespec now;
    while (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    }
    seconds = static_cast<int32_t>(now.tv_sec);
    microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
    cached = -1.0;
}

double bench_time::get_double_time()
{
    if (static_cast<int>(cached) == -1)
        recompute();
    return cached;
}

void bench_time::recompute()
{
    const struct timeval tv = {seconds, microseconds};
    ZEPLO_ASSERT(tv.tv_usec != -1);
    cached = static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

void bench_time::set_double(double value)
{
    cached = value;
    // Marks that no clock reading stands behind the double.
    seconds = -1;
}

bench_time bench_time::difference(bench_time& a, bench_time& b)
{
    bench_time result;
    result.set_double(a.get_double_time() - b.get_double_time());
    return result;
}
