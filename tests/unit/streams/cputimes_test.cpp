/*
 * Checks the readers of memory use and CPU time, both on prepared text and on the running test
 * process. The parsing tests write a line in the layout of /proc's statm to a temporary file and
 * hand its path to read_MemoryUsage. The live tests can only assert relations, since the true
 * figures differ from run to run.
 */
#include "streams/cputimes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using TVL::MemoryUsage;
using TVL::read_MemoryUsage;

namespace {

// A file of the test's own holding the text; removed at the end.
class StatFile {
public:
    explicit StatFile(const std::string& text)
    {
        char name[] = "/tmp/cputimes_test.XXXXXX";
        int fd = mkstemp(name);
        EXPECT_NE(-1, fd);
        // Taken after mkstemp, which replaces the X's in the array with the name it chose.
        path = name;
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
    }
    ~StatFile() { unlink(path.c_str()); }

    std::string path;
};

// The expected size for a page count, using this machine's page size: with 4096-byte pages, 2500
// pages are 10000 KB.
double kb_Of(unsigned long pages)
{
    return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

TEST(MemoryUsage, ReadsTheFirstTwoSizesInKilobytes)
{
    StatFile file("2500 700 300 10 0 900 0\n");
    MemoryUsage usage;
    ASSERT_TRUE(read_MemoryUsage(file.path.c_str(), usage));
    EXPECT_DOUBLE_EQ(kb_Of(2500), usage.virtual_kb);
    EXPECT_DOUBLE_EQ(kb_Of(700), usage.resident_kb);
}

TEST(MemoryUsage, UnreadableStatmGivesZero)
{
    // No number at all, one number where two are needed, and words instead of numbers.
    const char* texts[] = {"", "2500\n", "many pages\n"};
    for (const char* text : texts) {
        StatFile file(text);
        MemoryUsage usage;
        // Preset to a nonzero value so that the zeros below prove the failed read wrote them.
        usage.virtual_kb = usage.resident_kb = 99;
        EXPECT_FALSE(read_MemoryUsage(file.path.c_str(), usage)) << text;
        EXPECT_EQ(0, usage.virtual_kb) << text;
        EXPECT_EQ(0, usage.resident_kb) << text;
    }
    MemoryUsage usage;
    usage.virtual_kb = 99;
    EXPECT_FALSE(read_MemoryUsage("/proc/self/no-such-file", usage));
    EXPECT_EQ(0, usage.virtual_kb);
}

TEST(MemoryUsage, TheProcessHasSomeOfBoth)
{
    MemoryUsage usage = TVL::get_MemoryUsage();
    EXPECT_GT(usage.virtual_kb, 0);
    EXPECT_GT(usage.resident_kb, 0);
    EXPECT_GE(usage.virtual_kb, usage.resident_kb);
}

// Spin until the process's user time has moved, far less than a clock tick
// of /proc's counts.
TEST(CPUTimes, TheProcessUserTimeGrowsWhileItComputes)
{
    TVL::CPUTimes start = TVL::get_CPUTimes();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Volatile keeps the compiler from dropping the additions, which exist only to use CPU time.
    volatile unsigned long sink = 0;
    while (TVL::get_CPUTimes().user_ms <= start.user_ms && std::chrono::steady_clock::now() < deadline)
        for (int i = 0; i < 10000; i++)
            sink = sink + static_cast<unsigned long>(i);
    TVL::CPUTimes end = TVL::get_CPUTimes();
    EXPECT_GT(end.user_ms, start.user_ms);
    // A counter that moved in 10 ms ticks would first show a growth of 10 and fail here.
    EXPECT_LT(end.user_ms - start.user_ms, 10.0) << "steps finer than /proc's 10 ms ticks";
}

}  // namespace
