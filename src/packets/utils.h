#ifndef TAVLO_UTILS_H
#define TAVLO_UTILS_H

#include <atomic>
#include <cstdio>
#include <string>
#include <sys/time.h>

#include "tavlo/types.h"
#include "zeplo/monitor.h"
#include "zeplo/thread.h"

namespace TVL {

enum NodeType { UNKNOWN_NODE = 0, FE_NODE = 1, BE_NODE = 2, CP_NODE = 3 };

// Debug levels: failures, argument traces, function start/exit and progress,
// single messages, details.
enum { TVL_DBG_FAIL = 1, TVL_DBG_TRACE = 2, TVL_DBG_FUNC = 3, TVL_DBG_MSG = 4, TVL_DBG_DETAIL = 5 };

struct ThreadInfo {
    Zeplo::Thread::Id thread_id;
    std::string thread_name;
    Rank rank;
    int node_type;
};

// Process-wide; never destroyed, so threads may print while the process exits.
extern Zeplo::TLSKey& ThreadInfoKey;
extern Zeplo::Mutex& DebugPrintMutex;
extern std::atomic<int> OutputLevel;

// Gives the calling thread an identity record (owned by the thread, freed
// when it ends) and stores it under ThreadInfoKey. 0, or -1 when refused.
int register_ThreadInfo(const std::string& name, Rank rank, int node_type);
// Clamps to 0..5.
void set_OutputLevel(int level);

int debug_print(const char* file, int line, const char* func, FILE* out,
                const char* fmt, ...) __attribute__((format(printf, 5, 6)));
FILE* open_DebugLogFile(Rank rank, int node_type);
// For tests: closes the log file so the next ranked line opens a new one.
void close_DebugLogFile();

// Ends the process from a library thread: the log goes out first, and no
// exit handlers run under other threads' feet.
[[noreturn]] void end_Process(int status);

bool is_BigEndian();
int check_Endianness();

class Timer {
public:
    Timer() {}
    void start();
    void stop();
    void stop(double seconds);
    double get_ElapsedSeconds() const;
    double get_ElapsedMilliseconds() const;
    double get_ElapsedMicroseconds() const;
    // As seconds of the time of day.
    double get_StartSeconds() const { return start_d; }
    double get_StopSeconds() const { return stop_d; }

    static double to_Seconds(long seconds, long microseconds);
    static struct timeval to_Timeval(double seconds);

private:
    struct timeval start_tv;
    struct timeval stop_tv;
    double start_d;
    double stop_d;
};

}  // namespace TVL

#define tvl_printf(level, ...)                                           \
    do {                                                                 \
        if (TVL::OutputLevel.load(std::memory_order_relaxed) >= (level)) \
            TVL::debug_print(__FILE__, __LINE__, "", stderr, __VA_ARGS__); \
    } while (0)

// Lines that print whatever the output level.
#define tvl_printf_always(...) TVL::debug_print(__FILE__, __LINE__, "", stderr, __VA_ARGS__)

#endif
