#ifndef TAVLO_PROGRAMS_TIMER_H
#define TAVLO_PROGRAMS_TIMER_H

#include <cstdint>

// One point in time of day, or one duration, for the micro-benchmark. The
// double form is computed once and cached; -1.0 means not computed yet.
class bench_time {
public:
    void set_time();
    double get_double_time();
    void recompute();
    void set_double(double value);

    // a minus b.
    static bench_time difference(bench_time& a, bench_time& b);

    int32_t get_Seconds() const { return seconds; }
    int32_t get_Microseconds() const { return microseconds; }

private:
    int32_t seconds = -1;
    int32_t microseconds = 0;
    double cached = -1.0;
};

#endif
