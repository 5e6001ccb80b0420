#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "packets/utils.h"
#include "zeplo/netutils.h"

namespace {

std::string captured_Print(const char* file, const char* msg)
{
    testing::internal::CaptureStderr();
    TVL::debug_print(file, 42, "", stderr, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

std::string read_File(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/tavlo-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

std::string log_Name(const char* kind, TVL::Rank rank)
{
    std::string host;
    Zeplo::NetUtils::GetLocalHostName(host);
    return std::string(kind) + "_" + host + "_" + std::to_string(rank) + "." +
           std::to_string(getpid());
}

bool file_Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every case sets the variables it needs and unsets the others.
void set_Env(const char* name, const char* value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(DebugOutputTest, ThreadWithoutRecordPrintsUnknownName)
{
    std::string line;
    std::thread t([&] { line = captured_Print("/some/dir/peer.cpp", "hello\n"); });
    t.join();
    std::regex prefix(R"(^[0-9]+\.[0-9]+: <unknown thread>\(0xffffffffffffffff\): peer\.cpp\[42\] \(\) - hello\n$)");
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
}

TEST(DebugOutputTest, RecordNamesThreadAndLineWithoutFileHasNoSourcePart)
{
    std::string line;
    pthread_t self = 0;
    std::thread t([&] {
        ASSERT_EQ(TVL::register_ThreadInfo("EDT(alpha:3)", TVL::UnknownRank, 0), 0);
        self = pthread_self();
        line = captured_Print(nullptr, "plain\n");
    });
    t.join();
    std::ostringstream id;
    id << std::hex << static_cast<unsigned long>(self);
    std::regex prefix("^[0-9]+\\.[0-9]+: EDT\\(alpha:3\\)\\(0x" + id.str() + "\\): plain\n$");
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
}

// Made before the record, so it goes after it when the thread ends.
struct PrintsWhenTheThreadEnds {
    std::string* line = nullptr;
    ~PrintsWhenTheThreadEnds()
    {
        if (line != nullptr)
            *line = captured_Print(nullptr, "last\n");
    }
};

TEST(DebugOutputTest, LineAfterTheRecordIsGoneNamesAnUnknownThread)
{
    std::string line;
    std::thread t([&] {
        static thread_local PrintsWhenTheThreadEnds at_end;
        at_end.line = &line;
        ASSERT_EQ(TVL::register_ThreadInfo("EDT(alpha:3)", TVL::UnknownRank, 0), 0);
    });
    t.join();
    EXPECT_NE(line.find(": <unknown thread>(0xffffffffffffffff): last\n"), std::string::npos) << line;
}

TEST(DebugOutputTest, LevelGating)
{
    struct Case {
        int set, effective, level;
        bool printed;
    } cases[] = {
        {0, 0, TVL::TVL_DBG_FAIL, false}, {1, 1, TVL::TVL_DBG_FAIL, true},
        {1, 1, TVL::TVL_DBG_FUNC, false}, {5, 5, TVL::TVL_DBG_DETAIL, true},
        {9, 5, TVL::TVL_DBG_DETAIL, true}, {-3, 0, TVL::TVL_DBG_FAIL, false},
    };
    for (const Case& c : cases) {
        TVL::set_OutputLevel(c.set);
        EXPECT_EQ(TVL::OutputLevel.load(), c.effective);
        testing::internal::CaptureStderr();
        tvl_printf(c.level, "gated\n");
        EXPECT_EQ(!testing::internal::GetCapturedStderr().empty(), c.printed)
            << "level " << c.set << " message " << c.level;
    }
    TVL::set_OutputLevel(0);
    testing::internal::CaptureStderr();
    tvl_printf_always("always\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("always\n"), std::string::npos);
    TVL::set_OutputLevel(1);
}

TEST(DebugOutputTest, LogDirectoryRules)
{
    TempDir home, logdir;
    mkdir((home.path + "/tavlo-log").c_str(), 0755);
    std::string a_file = logdir.path + "/not-a-dir";
    std::ofstream(a_file) << "x";
    TempDir bare_home;

    struct Case {
        const char* log_dir;
        const char* home;
        std::string expected_dir;
    } cases[] = {
        {logdir.path.c_str(), home.path.c_str(), logdir.path},
        {a_file.c_str(), home.path.c_str(), "/tmp"},
        {nullptr, home.path.c_str(), home.path + "/tavlo-log"},
        {nullptr, bare_home.path.c_str(), "/tmp"},
        {nullptr, nullptr, "/tmp"},
    };
    const char* saved_home = getenv("HOME");
    std::string saved = saved_home ? saved_home : "";
    TVL::Rank rank = 900;
    for (const Case& c : cases) {
        set_Env("TAVLO_DEBUG_LOG_DIRECTORY", c.log_dir);
        set_Env("HOME", c.home);
        FILE* f = TVL::open_DebugLogFile(rank, TVL::FE_NODE);
        ASSERT_NE(f, nullptr);
        fclose(f);
        std::string expected = c.expected_dir + "/" + log_Name("FE", rank);
        EXPECT_TRUE(file_Exists(expected)) << expected;
        unlink(expected.c_str());
        rank++;
    }
    set_Env("HOME", saved_home ? saved.c_str() : nullptr);
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(DebugOutputTest, ProcessKindInFileName)
{
    TempDir dir;
    setenv("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str(), 1);
    const std::pair<int, const char*> kinds[] = {
        {TVL::FE_NODE, "FE"}, {TVL::BE_NODE, "BE"}, {TVL::CP_NODE, "CP"}, {0, "xx"}, {7, "xx"}};
    for (const auto& k : kinds) {
        FILE* f = TVL::open_DebugLogFile(5, k.first);
        ASSERT_NE(f, nullptr);
        fclose(f);
        std::string expected = dir.path + "/" + log_Name(k.second, 5);
        EXPECT_TRUE(file_Exists(expected)) << expected;
    }
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(DebugOutputTest, PlantedSymlinkIsNotFollowed)
{
    TempDir dir;
    setenv("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str(), 1);
    std::string target = dir.path + "/victim";
    std::ofstream(target) << "keep";
    std::string link = dir.path + "/" + log_Name("BE", 11);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(TVL::open_DebugLogFile(11, TVL::BE_NODE), nullptr);
    EXPECT_EQ(read_File(target), "keep");
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(DebugOutputTest, LogFileOpensOnceRankIsKnown)
{
    TempDir dir;
    setenv("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str(), 1);
    std::string before, after;
    std::thread t([&] {
        TVL::register_ThreadInfo("BE(alpha:7)", TVL::UnknownRank, TVL::BE_NODE);
        before = captured_Print(nullptr, "no rank yet\n");
        TVL::register_ThreadInfo("BE(alpha:7)", 7, TVL::BE_NODE);
        after = captured_Print(nullptr, "to the file\n");
    });
    t.join();
    // Once open, every thread's lines go to the file.
    std::string from_other = captured_Print(nullptr, "other thread\n");
    TVL::close_DebugLogFile();

    EXPECT_NE(before.find("no rank yet"), std::string::npos);
    EXPECT_EQ(after, "");
    EXPECT_EQ(from_other, "");
    std::string contents = read_File(dir.path + "/" + log_Name("BE", 7));
    EXPECT_NE(contents.find("BE(alpha:7)"), std::string::npos);
    EXPECT_NE(contents.find("to the file\n"), std::string::npos);
    EXPECT_NE(contents.find("other thread\n"), std::string::npos);
    EXPECT_EQ(contents.find("no rank yet"), std::string::npos);
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(TimerTest, ConversionsAndElapsed)
{
    EXPECT_DOUBLE_EQ(TVL::Timer::to_Seconds(2, 250000), 2.25);
    struct timeval tv = TVL::Timer::to_Timeval(1.5);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);

    TVL::Timer t;
    t.start();
    t.stop();
    EXPECT_GE(t.get_ElapsedSeconds(), 0.0);
    EXPECT_DOUBLE_EQ(t.get_ElapsedMilliseconds(), t.get_ElapsedSeconds() * 1000.0);
}

TEST(EndiannessTest, LittleEndianMachine)
{
    EXPECT_FALSE(TVL::is_BigEndian());
    EXPECT_EQ(TVL::check_Endianness(), 0);
}

}  // namespace
