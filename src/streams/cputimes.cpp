/*
 * Reads the process's processor time from getrusage and its memory size from a statm file, and
 * converts them to milliseconds and kilobytes.
 */
#include "streams/cputimes.h"

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace TVL {

namespace {

double milliseconds_Of(const struct timeval& tv)
{
    // 2 s and 500000 us give 2000.0 + 500.0 = 2500.0 ms.
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

double kilobytes_Of(unsigned long pages)
{
    // Asked once, on the first call. With pages of 4096 bytes, 3 pages are 12 KB; a failed sysconf
    // gives -1 and so a size of 0.
    static const long page_size = sysconf(_SC_PAGESIZE);
    return page_size > 0 ? static_cast<double>(pages) * static_cast<double>(page_size) / 1024.0 : 0.0;
}

}  // namespace

// /proc's stat files count whole clock ticks of 10 ms, too coarse for one
// filter run.
CPUTimes get_CPUTimes()
{
    CPUTimes times;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return times;
    times.user_ms = milliseconds_Of(usage.ru_utime);
    times.sys_ms = milliseconds_Of(usage.ru_stime);
    return times;
}

bool read_MemoryUsage(const char* statm_path, MemoryUsage& usage)
{
    // Cleared first, so that the early returns leave zeros and not the caller's earlier figures.
    usage = MemoryUsage();
    FILE* file = fopen(statm_path, "re");
    if (file == nullptr)
        return false;
    unsigned long virtual_pages = 0;
    unsigned long resident_pages = 0;
    bool read = fscanf(file, "%lu %lu", &virtual_pages, &resident_pages) == 2;
    fclose(file);
    if (!read)
        return false;
    usage.virtual_kb = kilobytes_Of(virtual_pages);
    usage.resident_kb = kilobytes_Of(resident_pages);
    return true;
}

MemoryUsage get_MemoryUsage()
{
    MemoryUsage usage;
    read_MemoryUsage("/proc/self/statm", usage);
    return usage;
}

}  // namespace TVL
