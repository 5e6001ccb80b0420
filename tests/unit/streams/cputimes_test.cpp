#include "streams/cputimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using TVL::CPUTimes;
using TVL::read_CPUTimes;

namespace {

// A file of the test's own holding the text; removed at the end.
class StatFile {
public:
    explicit StatFile(const std::string& text)
    {
        char name[] = "/tmp/cputimes_test.XXXXXX";
        int fd = mkstemp(name);
        EXPECT_NE(-1, fd);
        path = name;
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
    }
    ~StatFile() { unlink(path.c_str()); }

    std::string path;
};

double ms_Of(unsigned long ticks)
{
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(CPUTimes, ReadsTheTimesAfterTheCommandName)
{
    struct Case {
        const char* name;
        std::string text;
        unsigned long user_ticks;
        unsigned long sys_ticks;
    } cases[] = {
        {"plain", "4242 (tavlo) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0 99 1000 10\n", 250,
         50},
        {"blanks and parentheses in the name",
         "7 (a) b (c) ) R 1 7 7 0 -1 0 1 2 3 4 1234567 89 0 0 20 0 1 0 99 1000 10\n", 1234567, 89},
        {"no newline, nothing after the times", "7 (x) S 1 7 7 0 -1 0 1 2 3 4 5 6", 5, 6},
    };
    for (const Case& c : cases) {
        StatFile file(c.text);
        CPUTimes times;
        ASSERT_TRUE(read_CPUTimes(file.path.c_str(), times)) << c.name;
        EXPECT_DOUBLE_EQ(ms_Of(c.user_ticks), times.user_ms) << c.name;
        EXPECT_DOUBLE_EQ(ms_Of(c.sys_ticks), times.sys_ms) << c.name;
    }
}

TEST(CPUTimes, UnreadableStatGivesZero)
{
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no command name", "7 tavlo S 1 7 7 0 -1 0 1 2 3 4 5 6\n"},
        {"cut before the times", "7 (tavlo) S 1 7 7 0 -1 0 1 2 3 4"},
        {"no numbers", "7 (tavlo) S one two three four five six seven eight nine ten eleven twelve\n"},
        {"longer than a stat line", "7 (" + std::string(10000, 'x') + ") S 1 7 7 0 -1 0 1 2 3 4 5 6\n"},
    };
    for (const Case& c : cases) {
        StatFile file(c.text);
        CPUTimes times;
        times.user_ms = times.sys_ms = 99;
        EXPECT_FALSE(read_CPUTimes(file.path.c_str(), times)) << c.name;
        EXPECT_EQ(0, times.user_ms) << c.name;
        EXPECT_EQ(0, times.sys_ms) << c.name;
    }
    CPUTimes times;
    times.user_ms = 99;
    EXPECT_FALSE(read_CPUTimes("/proc/self/no-such-file", times));
    EXPECT_EQ(0, times.user_ms);
}

// The clock ticks in steps of several milliseconds: spin until the
// thread's user time has moved.
TEST(CPUTimes, TheCallingThreadsUserTimeGrowsWhileItComputes)
{
    CPUTimes start = TVL::get_CPUTimes();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile unsigned long sink = 0;
    while (TVL::get_CPUTimes().user_ms <= start.user_ms && std::chrono::steady_clock::now() < deadline)
        for (int i = 0; i < 1000000; i++)
            sink = sink + static_cast<unsigned long>(i);
    EXPECT_GT(TVL::get_CPUTimes().user_ms, start.user_ms);
}

}  // namespace
