#include "streams/cputimes.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace TVL {

namespace {

// Far more than a stat line holds.
const size_t StatLineMax = 4096;

double ticks_To_Milliseconds(unsigned long ticks)
{
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    return ticks_per_second > 0 ? static_cast<double>(ticks) * 1000.0 / static_cast<double>(ticks_per_second)
                                : 0.0;
}

// The fields after the command name, which may hold blanks and ')' itself.
bool parse_StatLine(const char* line, CPUTimes& times)
{
    const char* end_of_name = strrchr(line, ')');
    if (end_of_name == nullptr)
        return false;
    unsigned long user_ticks = 0;
    unsigned long sys_ticks = 0;
    // State, then fields 4 to 13, then the two times.
    if (sscanf(end_of_name + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user_ticks,
               &sys_ticks) != 2)
        return false;
    times.user_ms = ticks_To_Milliseconds(user_ticks);
    times.sys_ms = ticks_To_Milliseconds(sys_ticks);
    return true;
}

}  // namespace

bool read_CPUTimes(const char* stat_path, CPUTimes& times)
{
    times = CPUTimes();
    FILE* file = fopen(stat_path, "re");
    if (file == nullptr)
        return false;
    char line[StatLineMax];
    size_t length = fread(line, 1, sizeof(line) - 1, file);
    fclose(file);
    line[length] = '\0';
    CPUTimes read;
    if (!parse_StatLine(line, read))
        return false;
    times = read;
    return true;
}

CPUTimes get_CPUTimes()
{
    CPUTimes times;
    read_CPUTimes("/proc/thread-self/stat", times);
    return times;
}

}  // namespace TVL
