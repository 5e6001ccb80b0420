#ifndef TAVLO_CPUTIMES_H
#define TAVLO_CPUTIMES_H

namespace TVL {

// Processor time used, in milliseconds.
struct CPUTimes {
    double user_ms = 0;
    double sys_ms = 0;
};

// Reads the user and system times from a stat file of the /proc form
// ("pid (comm) state ..." with the times in clock ticks as fields 14 and
// 15). False, and both times 0, when the file is missing or unreadable.
bool read_CPUTimes(const char* stat_path, CPUTimes& times);

// The calling thread's own times; 0 and 0 where /proc cannot tell them.
CPUTimes get_CPUTimes();

}  // namespace TVL

#endif
