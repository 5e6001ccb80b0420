#ifndef TAVLO_CPUTIMES_H
#define TAVLO_CPUTIMES_H

namespace TVL {

// Processor time used, in milliseconds.
struct CPUTimes {
    double user_ms = 0;
    double sys_ms = 0;
};

// The process's own user and system times, to the microsecond
// (getrusage); 0 and 0 when the system cannot tell them.
CPUTimes get_CPUTimes();

// Memory sizes, in kilobytes.
struct MemoryUsage {
    double virtual_kb = 0;
    double resident_kb = 0;
};

// Reads a statm file of the /proc form ("size resident ..." in pages).
// False, and both sizes 0, when the file is missing or unreadable.
bool read_MemoryUsage(const char* statm_path, MemoryUsage& usage);

// The process's own sizes; 0 and 0 where /proc cannot tell them.
MemoryUsage get_MemoryUsage();

}  // namespace TVL

#endif
