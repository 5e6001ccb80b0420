#ifndef TAVLO_LW_DEBUG_H
#define TAVLO_LW_DEBUG_H

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "tavlo_lw.h"

// The library's printer: every line starts with "%ld.%ld: %s: %s(): %d: "
// (seconds since 1277800000, microseconds, source file base name, function
// name, line). Lines go to the log file once the network has set the rank,
// else to the fallback stream. No thread name, no lock.

// Failures, argument traces, function start/exit and steps, single
// messages, details.
enum { LW_DBG_FAIL = 1, LW_DBG_TRACE = 2, LW_DBG_FUNC = 3, LW_DBG_MSG = 4, LW_DBG_DETAIL = 5 };

// Atomic only because the wire code's trace gate reads it so.
extern std::atomic<int> LwOutputLevel;

// file null: a continuation of the previous line, without prefix. Returns
// what the formatted write returns.
int lw_debug_print(const char* file, int line, const char* func, FILE* fallback, const char* fmt,
                   ...) __attribute__((format(printf, 5, 6)));

// TAVLO_OUTPUT_LEVEL, when set, through set_OutputLevel.
void init_OutputLevel();
// The rank in the log file's name; LW_UNKNOWN_RANK until the network sets it.
void set_LocalRank(uint32_t rank);
uint32_t get_LocalRank();
// For tests: closes the log file so that the next line opens one again.
void close_DebugLogFile();

// Seconds and microseconds of the time of day.
void lw_time_of_day(int64_t* seconds, int64_t* microseconds);

#define lw_printf(level, ...)                                                   \
    do {                                                                        \
        if (LwOutputLevel.load(std::memory_order_relaxed) >= (level))           \
            lw_debug_print(__FILE__, __LINE__, "", stderr, __VA_ARGS__);        \
    } while (0)

// Continues the current line.
#define lw_printf_more(level, ...)                                              \
    do {                                                                        \
        if (LwOutputLevel.load(std::memory_order_relaxed) >= (level))           \
            lw_debug_print(nullptr, 0, "", stderr, __VA_ARGS__);                \
    } while (0)

// Lines that print whatever the output level.
#define lw_printf_always(...) lw_debug_print(__FILE__, __LINE__, "", stderr, __VA_ARGS__)

#endif
