/*
 * Formats the library's debug messages and writes them to a per-process log file, or to the
 * caller's fallback stream while no file is open. The file is opened by the first message printed
 * after the local rank is set, because the rank is part of its name. The wire layer's trace
 * messages are routed into the same output by a hook installed during static initialization. Rank
 * and file are plain globals without a lock, which suits a single-threaded back-end.
 */
#include "lw_debug.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "lw_netutils.h"
#include "wire/wire_trace.h"

std::atomic<int> LwOutputLevel{1};

static uint32_t LogRank = LW_UNKNOWN_RANK;
static FILE* LogFile = nullptr;

// Seconds are printed relative to this moment.
static const int64_t TimeBase = 1277800000;

// Clamps to 0 through 5: -3 gives 0, 4 stays 4, and 9 gives 5.
void set_OutputLevel(int level)
{
    LwOutputLevel = level <= 0 ? 0 : (level > 4 ? 5 : level);
}

void init_OutputLevel()
{
    // Without the variable the current level stays; text that is not a number reads as 0 through
    // atoi.
    const char* value = getenv("TAVLO_OUTPUT_LEVEL");
    if (value != nullptr)
        set_OutputLevel(atoi(value));
}

void set_LocalRank(uint32_t rank)
{
    LogRank = rank;
}

uint32_t get_LocalRank()
{
    return LogRank;
}

void close_DebugLogFile()
{
    if (LogFile != nullptr)
        fclose(LogFile);
    LogFile = nullptr;
}

void lw_time_of_day(int64_t* seconds, int64_t* microseconds)
{
    struct timespec now;
    while (clock_gettime(CLOCK_REALTIME, &now) != 0) {
    }
    *seconds = now.tv_sec;
    *microseconds = now.tv_nsec / 1000;
}

static bool is_Directory(const char* path)
{
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static std::string log_Directory()
{
    const char* chosen = getenv("TAVLO_DEBUG_LOG_DIRECTORY");
    // A chosen path that is not a directory leads straight to /tmp; the home directory is tried
    // only when the variable is unset.
    if (chosen != nullptr)
        return is_Directory(chosen) ? chosen : "/tmp";
    const char* home = getenv("HOME");
    if (home != nullptr) {
        std::string under_home = std::string(home) + "/tavlo-log";
        if (is_Directory(under_home.c_str()))
            return under_home;
    }
    return "/tmp";
}

// The name is predictable, so a link planted under it is not followed.
static FILE* open_LogFile()
{
    char host[NetUtils_NameSize];
    NetUtils_GetLocalHostName(host, sizeof(host));
    std::string path = log_Directory() + "/BE_" + host + "_" + std::to_string(LogRank) + "." +
                       std::to_string(getpid());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        return nullptr;
    FILE* file = fdopen(fd, "w");
    // fdopen takes over the descriptor only when it succeeds, so on failure it must be closed
    // here.
    if (file == nullptr)
        close(fd);
    return file;
}

static const char* base_Name(const char* file)
{
    const char* slash = strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

static int debug_vprint(const char* file, int line, const char* func, FILE* fallback,
                        const char* fmt, va_list args)
{
    // Opening, writing and flushing can change errno, so it is restored at the end and a trace
    // between a failed call and its error check does no harm.
    int saved_errno = errno;
    int64_t seconds, microseconds;
    lw_time_of_day(&seconds, &microseconds);
    // If the open fails, LogFile stays null: this message goes to the fallback and the next one
    // tries again.
    if (LogFile == nullptr && LogRank != LW_UNKNOWN_RANK)
        LogFile = open_LogFile();
    FILE* out = LogFile != nullptr ? LogFile : fallback;
    // A null file name leaves out the prefix of time, place and line.
    if (file != nullptr)
        fprintf(out, "%ld.%ld: %s: %s(): %d: ", static_cast<long>(seconds - TimeBase),
                static_cast<long>(microseconds), base_Name(file), func, line);
    int written = vfprintf(out, fmt, args);
    fflush(out);
    errno = saved_errno;
    return written;
}

int lw_debug_print(const char* file, int line, const char* func, FILE* fallback, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int written = debug_vprint(file, line, func, fallback, fmt, args);
    va_end(args);
    return written;
}

namespace {

void print_WireTrace(int, const char* file, int line, const char* fmt, va_list args)
{
    debug_vprint(file, line, "", stderr, fmt, args);
}

// The comma expression exists to run the registration while the constant is initialized, before
// main in an ordinary program.
[[maybe_unused]] const bool HookInstalled =
    (TVL::Wire::set_TraceHook(print_WireTrace, &LwOutputLevel), true);

}  // namespace
