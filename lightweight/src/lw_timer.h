#ifndef TAVLO_LW_TIMER_H
#define TAVLO_LW_TIMER_H

#include <cstdint>

struct LwTimer {
    int64_t start_sec;
    int64_t start_usec;
    int64_t stop_sec;
    int64_t stop_usec;
    // Seconds of the time of day, plus the offset.
    double start;
    double stop;
    // Milliseconds.
    double offset;
};

// Offset 0.0; start and stop set by Timer_start and Timer_stop.
LwTimer Timer_init();
void Timer_start(LwTimer* timer);
void Timer_stop(LwTimer* timer);
double Timer_get_ElapsedSeconds(const LwTimer* timer);
double Timer_get_ElapsedMilliseconds(const LwTimer* timer);

#endif
