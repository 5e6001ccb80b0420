/*
 * Measures a span of time as the difference of two clock readings, so Timer_start and then
 * Timer_stop must run before either elapsed time is asked for.
 */
#include "lw_timer.h"

#include "lw_debug.h"

LwTimer Timer_init()
{
    LwTimer timer = {0, 0, 0, 0, 0.0, 0.0, 0.0};
    return timer;
}

// The offset is in milliseconds and the result in seconds: an offset of 250 adds 0.25.
static double read_Time(const LwTimer* timer, int64_t* seconds, int64_t* microseconds)
{
    lw_time_of_day(seconds, microseconds);
    return static_cast<double>(*seconds) + static_cast<double>(*microseconds) / 1000000.0 +
           timer->offset / 1000.0;
}

void Timer_start(LwTimer* timer)
{
    timer->start = read_Time(timer, &timer->start_sec, &timer->start_usec);
}

void Timer_stop(LwTimer* timer)
{
    timer->stop = read_Time(timer, &timer->stop_sec, &timer->stop_usec);
}

double Timer_get_ElapsedSeconds(const LwTimer* timer)
{
    return timer->stop - timer->start;
}

double Timer_get_ElapsedMilliseconds(const LwTimer* timer)
{
    return (timer->stop - timer->start) * 1000.0;
}
