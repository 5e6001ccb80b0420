/*
 * Checks the lightweight library's debug output, error table, error printing and timer. Debug
 * lines go to stderr until a rank is set; the first line after that opens a log file in a
 * directory chosen from the environment, with /tmp as the last resort. The log tests therefore set
 * the environment first, then the rank, then print, and close the log before reading it. Level,
 * rank and log file belong to the process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "error_table_expected.h"
#include "lw_debug.h"
#include "lw_error.h"
#include "lw_netutils.h"
#include "lw_timer.h"
#include "scoped_env.h"

using TestSupport::ScopedEnv;

namespace {

// A file that cannot be opened reads as an empty text, so a missing log shows up as a failed
// search in the tests.
std::string read_File(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh directory, removed with what it holds.
class TempDir {
public:
    TempDir()
    {
        // An array rather than a string literal, because mkdtemp writes the chosen name over the X
        // characters.
        char pattern[] = "/tmp/lw_debug_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string path;
};

// Each test starts with no log file and no rank, at output level 1.
class LwDebug : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        close_DebugLogFile();
        set_LocalRank(LW_UNKNOWN_RANK);
        set_OutputLevel(1);
    }

    // Rebuilds the name the logger gives its file: on host h with process id 1234, rank 7 logs to
    // BE_h_7.1234. A change of that pattern in the logger has to be made here too.
    static std::string log_Name(const std::string& dir, uint32_t rank)
    {
        char host[NetUtils_NameSize];
        NetUtils_GetLocalHostName(host, sizeof(host));
        return dir + "/BE_" + host + "_" + std::to_string(rank) + "." + std::to_string(getpid());
    }
};

TEST_F(LwDebug, LevelsAreClamped)
{
    struct Case {
        const char* value;
        int level;
    };
    // Levels run from 0 to 5; 9 falls to 5 and -3 rises to 0, while the ends themselves stay as
    // they are.
    for (Case c : {Case{"9", 5}, Case{"-3", 0}, Case{"3", 3}, Case{"5", 5}, Case{"0", 0}}) {
        ScopedEnv level("TAVLO_OUTPUT_LEVEL", c.value);
        init_OutputLevel();
        EXPECT_EQ(c.level, LwOutputLevel.load()) << c.value;
    }
}

TEST_F(LwDebug, LevelZeroWritesNothing)
{
    set_OutputLevel(0);
    testing::internal::CaptureStderr();
    lw_printf(LW_DBG_FAIL, "a failure\n");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(LwDebug, LineBeforeTheRankGoesToTheFallbackWithThePrefix)
{
    testing::internal::CaptureStderr();
    lw_printf(LW_DBG_FAIL, "value %d\n", 42);
    lw_printf_more(LW_DBG_FAIL, "more\n");
    std::string out = testing::internal::GetCapturedStderr();
    long seconds, microseconds;
    int line;
    char name[64];
    // A line begins with seconds.microseconds, file name, empty parentheses and line number. The
    // width 63 leaves room for the terminator in name. sscanf counts only its four conversions and
    // would not report a mismatch in the text after the last one.
    ASSERT_EQ(4, sscanf(out.c_str(), "%ld.%ld: %63[^:]: (): %d: value 42\n", &seconds, &microseconds, name, &line))
        << out;
    EXPECT_STREQ("lw_debug_test.cpp", name);
    // Checks the text itself, and that the continuation follows directly, without a prefix of its
    // own.
    EXPECT_NE(std::string::npos, out.find("value 42\nmore\n"));
}

TEST_F(LwDebug, FirstRankedLineOpensTheLogFile)
{
    TempDir dir;
    ScopedEnv chosen("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str());
    set_LocalRank(7);
    lw_printf(LW_DBG_FAIL, "into the file\n");
    // Closing writes out what is buffered, so the file can be read in full.
    close_DebugLogFile();
    std::string text = read_File(log_Name(dir.path, 7));
    EXPECT_NE(std::string::npos, text.find("into the file\n")) << text;
}

TEST_F(LwDebug, UnusableDirectoriesGiveTmp)
{
    TempDir dir;
    std::string plain = dir.path + "/plain";
    std::ofstream(plain) << "x";
    struct Case {
        const char* directory;
        const char* home;
    };
    // The three ways to end in /tmp: the chosen path is a plain file, neither variable is given,
    // or HOME is a directory without tavlo-log in it.
    for (Case c : {Case{plain.c_str(), nullptr}, Case{nullptr, nullptr}, Case{nullptr, dir.path.c_str()}}) {
        ScopedEnv chosen("TAVLO_DEBUG_LOG_DIRECTORY", c.directory);
        ScopedEnv home("HOME", c.home);
        set_LocalRank(8);
        lw_printf(LW_DBG_FAIL, "to tmp\n");
        close_DebugLogFile();
        std::string name = log_Name("/tmp", 8);
        EXPECT_NE(std::string::npos, read_File(name).find("to tmp\n"));
        // The cases share rank and process id and so the file name; a file left behind could make
        // the next case pass on old text. It also lies outside the temporary directory, which
        // would not remove it.
        unlink(name.c_str());
    }
}

TEST_F(LwDebug, HomeLogDirectoryIsUsedWhenItExists)
{
    TempDir home;
    // Has to exist before the first line is printed; the previous test shows that a HOME without
    // it gives /tmp.
    mkdir((home.path + "/tavlo-log").c_str(), 0700);
    ScopedEnv chosen("TAVLO_DEBUG_LOG_DIRECTORY", nullptr);
    ScopedEnv home_env("HOME", home.path.c_str());
    set_LocalRank(9);
    lw_printf(LW_DBG_FAIL, "under home\n");
    close_DebugLogFile();
    EXPECT_NE(std::string::npos, read_File(log_Name(home.path + "/tavlo-log", 9)).find("under home\n"));
}

TEST_F(LwDebug, PlantedLinkIsNotFollowed)
{
    TempDir dir;
    std::string target = dir.path + "/target";
    std::ofstream(target) << "precious";
    ScopedEnv chosen("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str());
    std::string name = log_Name(dir.path, 11);
    // Puts the link under exactly the name the logger is about to open.
    ASSERT_EQ(0, symlink(target.c_str(), name.c_str()));
    set_LocalRank(11);
    // The line comes out on stderr when the file is refused, so the capture must start before
    // printing.
    testing::internal::CaptureStderr();
    lw_printf(LW_DBG_FAIL, "not through the link\n");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ("precious", read_File(target));
    EXPECT_NE(std::string::npos, out.find("not through the link\n"));
}

TEST(LwError, TableIsTheExpectedOne)
{
    // Stops here on a mismatch, because the loop below indexes both tables with the same row.
    ASSERT_EQ(Expected::LightweightRows, LW_ERR_COUNT);
    for (int row = 0; row < Expected::LightweightRows; row++) {
        const Expected::ErrorRow& expected = Expected::ErrorTable[row];
        EXPECT_EQ(LwErrorTable[row].code, expected.code);
        EXPECT_EQ(LwErrorTable[row].level, expected.level) << "row " << row;
        EXPECT_EQ(LwErrorTable[row].response, expected.response) << "row " << row;
        EXPECT_STREQ(LwErrorTable[row].msg, expected.msg);
    }
}

TEST(LwError, PrintsInTheSystemErrorFormByResponse)
{
    struct Case {
        int code;
        const char* expected;
    };
    // Three errors print the caller's text and the system's text for errno. ERR_NONE prints
    // nothing, nor do the codes on either side of the table, LW_ERR_COUNT and -1.
    const Case cases[] = {
        {ERR_PACKING, "pdr 1: Permission denied\n"},
        {ERR_FORMATSTR_MISMATCH, "pdr 1: Permission denied\n"},
        {ERR_SYSTEM, "pdr 1: Permission denied\n"},
        {ERR_NONE, ""},
        {LW_ERR_COUNT, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        // Set after the capture has begun, since calls in between could change errno.
        errno = EACCES;
        lw_error(c.code, 0, "pdr %d", 1);
        EXPECT_EQ(c.expected, testing::internal::GetCapturedStderr()) << c.code;
    }
}

TEST(LwError, LongTextIsCut)
{
    std::string text(3000, 'a');
    testing::internal::CaptureStderr();
    errno = 0;
    lw_error(ERR_INTERNAL, 0, "%s", text.c_str());
    // The caller's text is cut to 1023 characters, and the system's text follows after the cut, so
    // it is never lost.
    EXPECT_EQ(std::string(1023, 'a') + ": Success\n", testing::internal::GetCapturedStderr());
}

TEST(LwTimer, MeasuresForwardWithItsOffset)
{
    LwTimer timer = Timer_init();
    EXPECT_EQ(0.0, timer.offset);
    Timer_start(&timer);
    Timer_stop(&timer);
    EXPECT_GE(Timer_get_ElapsedSeconds(&timer), 0.0);
    EXPECT_DOUBLE_EQ(Timer_get_ElapsedSeconds(&timer) * 1000.0, Timer_get_ElapsedMilliseconds(&timer));
    // Only seconds counted from the epoch are this large; a clock counting from system start would
    // fail here.
    EXPECT_GT(timer.start, 1.0e9);
    // The offset is in milliseconds: 500 moves the start by 0.5 seconds against the raw seconds
    // and microseconds.
    timer.offset = 500.0;
    Timer_start(&timer);
    EXPECT_NEAR(static_cast<double>(timer.start_sec) + timer.start_usec / 1.0e6 + 0.5, timer.start, 1e-6);
}

}  // namespace
