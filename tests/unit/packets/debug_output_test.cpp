/*
 * Checks the diagnostic output: how a line is prefixed, which levels are printed, and where and
 * under what name a log file is opened, with short checks of the timer and the byte order at the
 * end. Lines are read back by capturing stderr, files by pointing the log directory variable at a
 * temporary directory. Tests that need a thread with a known record, or with none, start a new
 * one, because register_ThreadInfo names the thread that calls it. Level, environment and open log
 * belong to the whole process, so a test that changes them sets, clears or closes them before it
 * ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include "packets/utils.h"
#include "zeplo/netutils.h"

namespace {

// The line number is fixed at 42 and the function name is empty, which is why the expected text
// has "[42] ()". The result is empty when the line went to an open log file instead.
std::string captured_Print(const char* file, const char* msg)
{
    testing::internal::CaptureStderr();
    TVL::debug_print(file, 42, "", stderr, "%s", msg);
    return testing::internal::GetCapturedStderr();
}

std::string read_File(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, so a missing file fails the
    // comparisons below and does not throw.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns a new directory and removes it with everything in it, so tests need not delete what they or
// the library put there.
class TempDir {
public:
    TempDir()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/tavlo-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// Builds the usual file name from kind, host, rank and process id: "FE" with rank 900 on host
// alpha in process 1234 gives FE_alpha_900.1234.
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
    // lstat does not follow a symbolic link, so a link counts as present whatever it points to.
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
    // Only the last part of the source path is kept, so /some/dir/peer.cpp becomes peer.cpp. A
    // thread without a record gets a fixed id with all bits set in place of its own.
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
    // The id is printed in hexadecimal, so the number is turned into the same form before it goes
    // into the pattern.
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
        // Thread-local objects are destroyed in reverse order of their making. Made after the
        // registration, this one would go first and its line would still carry the name
        // EDT(alpha:3).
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
        // The level asked for, the level after clamping to 0 to 5, and the level of the message,
        // which is printed when it is not above the clamped one. So 9 acts as 5 and lets details
        // through, while -3 acts as 0 and silences even failures.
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
    // This form ignores the level and has to print even at 0.
    tvl_printf_always("always\n");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("always\n"), std::string::npos);
    TVL::set_OutputLevel(1);
}

// Hands the open file back through f for the caller to close, and returns what was printed while
// opening it.
std::string captured_Open(TVL::Rank rank, int node_type, FILE*& f)
{
    testing::internal::CaptureStderr();
    f = TVL::open_DebugLogFile(rank, node_type);
    return testing::internal::GetCapturedStderr();
}

mode_t permissions(int fd)
{
    struct stat st;
    // The mask drops the file type and keeps the permission bits. A failed fstat gives 0, which
    // does not match the 0600 expected by the callers.
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(DebugOutputTest, LogDirectoryRules)
{
    TempDir home, logdir, long_home;
    mkdir((home.path + "/tavlo-log").c_str(), 0755);
    std::string a_file = logdir.path + "/not-a-dir";
    std::ofstream(a_file) << "x";
    std::string missing = logdir.path + "/missing";
    // Longer than a log directory may be, though every part is short.
    std::string too_long = logdir.path + "/" + std::string(200, 'a');
    // Made one level at a time, as mkdir makes no parents. The temporary path has 22 characters,
    // so the whole comes to 22 + 1 + 200 + 1 + 100 = 324, while each name stays within what a file
    // system usually allows.
    mkdir(too_long.c_str(), 0755);
    too_long += "/" + std::string(100, 'b');
    mkdir(too_long.c_str(), 0755);
    // The home path alone has 22 + 1 + 250 = 273 characters, and "/tavlo-log" brings it to 283, so
    // the limit applies to the directory found under HOME too.
    std::string long_home_path = long_home.path + "/" + std::string(250, 'h');
    mkdir(long_home_path.c_str(), 0755);
    mkdir((long_home_path + "/tavlo-log").c_str(), 0755);
    TempDir bare_home;

    // A directory the user named, or made under HOME, that cannot be used
    // is reported; a HOME without one is the usual case.
    struct Case {
        // Null leaves the variable unset. The pointers refer to the strings above, which must not
        // change from here on.
        const char* log_dir;
        const char* home;
        std::string expected_dir;
        std::string printed;
    } cases[] = {
        {logdir.path.c_str(), home.path.c_str(), logdir.path, ""},
        {a_file.c_str(), home.path.c_str(), "/tmp", "Log directory " + a_file + ": not a directory; logging to /tmp\n"},
        {missing.c_str(), home.path.c_str(), "/tmp",
         "Log directory " + missing + ": no such directory; logging to /tmp\n"},
        {too_long.c_str(), home.path.c_str(), "/tmp",
         "Log directory " + too_long + ": longer than 255 characters; logging to /tmp\n"},
        {nullptr, home.path.c_str(), home.path + "/tavlo-log", ""},
        {nullptr, long_home_path.c_str(), "/tmp",
         "Log directory " + long_home_path + "/tavlo-log: longer than 255 characters; logging to /tmp\n"},
        {nullptr, bare_home.path.c_str(), "/tmp", ""},
        {nullptr, nullptr, "/tmp", ""},
    };
    const char* saved_home = getenv("HOME");
    // Copied because the text getenv returned may be gone once HOME is set again; afterwards the
    // pointer only tells whether HOME was set at all.
    std::string saved = saved_home ? saved_home : "";
    TVL::Rank rank = 900;
    for (const Case& c : cases) {
        set_Env("TAVLO_DEBUG_LOG_DIRECTORY", c.log_dir);
        set_Env("HOME", c.home);
        FILE* f;
        // A named directory that cannot be used leads straight to /tmp, not to the good tavlo-log
        // under HOME that those cases also have.
        EXPECT_EQ(captured_Open(rank, TVL::FE_NODE, f), c.printed);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(permissions(fileno(f)), 0600u) << "a log is for its owner only";
        fclose(f);
        std::string expected = c.expected_dir + "/" + log_Name("FE", rank);
        EXPECT_TRUE(file_Exists(expected)) << expected;
        // Several cases log to /tmp, which no TempDir cleans up.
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
    // The types 0 and 7 are none of the three known kinds; they still get a log, with xx in its
    // name.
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

// Opens the log in another thread. Opening a planted FIFO would wait for a
// reader: after a generous wait the test becomes that reader, so that the
// open ends and the test fails instead of hanging.
FILE* open_WithoutHanging(TVL::Rank rank, int node_type, const std::string& path, std::string& printed)
{
    std::future<std::pair<FILE*, std::string>> opened = std::async(std::launch::async, [=] {
        FILE* f;
        std::string text = captured_Open(rank, node_type, f);
        return std::make_pair(f, text);
    });
    if (opened.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        ADD_FAILURE() << "the open hung on " << path;
        // With O_NONBLOCK this open returns at once, yet it counts as a reader and so releases the
        // one that waits to write.
        close(open(path.c_str(), O_RDONLY | O_NONBLOCK));
    }
    // Has to come after the release above, since get waits for the other thread without a limit.
    std::pair<FILE*, std::string> result = opened.get();
    printed = result.second;
    return result.first;
}

// The other name: the usual one, "." and six letters and digits.
std::vector<std::string> other_Names(const std::string& dir, const std::string& name)
{
    std::vector<std::string> found;
    // The dots in the name are escaped to match only themselves. The whole entry has to match, so
    // the planted name, which lacks the six characters, is not counted.
    std::regex other(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") + R"(\.[A-Za-z0-9]{6})");
    DIR* d = opendir(dir.c_str());
    while (struct dirent* entry = d ? readdir(d) : nullptr)
        if (std::regex_match(entry->d_name, other))
            found.push_back(entry->d_name);
    if (d)
        closedir(d);
    return found;
}

// Another local user can plant anything under the predictable name in a
// shared directory: the log goes to a new file of its own instead, and what
// was planted is left as it was.
TEST(DebugOutputTest, PlantedNamesAreNeverOpened)
{
    enum Plant { Symlink, Fifo, OpenFile };
    const Plant plants[] = {Symlink, Fifo, OpenFile};
    TVL::Rank rank = 11;
    for (Plant plant : plants) {
        TempDir dir;
        setenv("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str(), 1);
        std::string name = log_Name("BE", rank);
        std::string planted = dir.path + "/" + name;
        std::string victim = dir.path + "/victim";
        // The target of the planted link: a log opened through the link would change its contents.
        std::ofstream(victim) << "keep";
        if (plant == Symlink)
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        else if (plant == Fifo)
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        else
            std::ofstream(planted) << "planted";
        // The umask may have narrowed the mode at creation, so it is set again. For the link this
        // reaches the victim, as chmod follows links.
        chmod(planted.c_str(), 0666);

        std::string printed;
        FILE* f = open_WithoutHanging(rank, TVL::BE_NODE, planted, printed);
        ASSERT_NE(f, nullptr) << plant;
        // What was planted has mode 0666, so 0600 shows that the open file is another one.
        EXPECT_EQ(permissions(fileno(f)), 0600u) << plant;
        fputs("line\n", f);
        fclose(f);

        std::vector<std::string> others = other_Names(dir.path, name);
        ASSERT_EQ(others.size(), 1u) << plant;
        EXPECT_EQ(read_File(dir.path + "/" + others[0]), "line\n") << plant;
        EXPECT_EQ(printed, "Log file " + planted + " exists already; logging to " + dir.path + "/" + others[0] + "\n");
        EXPECT_EQ(read_File(victim), "keep") << plant;
        struct stat st;
        // lstat looks at the planted entry itself; following the link would report the victim's
        // type.
        ASSERT_EQ(lstat(planted.c_str(), &st), 0) << plant;
        // The ordinary file is compared by content, the other two only by type, since reading a
        // FIFO without a writer would block.
        if (plant == OpenFile)
            EXPECT_EQ(read_File(planted), "planted");
        else
            EXPECT_EQ(st.st_mode & S_IFMT, plant == Fifo ? S_IFIFO : S_IFLNK) << plant;
        rank++;
    }
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(DebugOutputTest, LogFileOpensOnceRankIsKnown)
{
    TempDir dir;
    setenv("TAVLO_DEBUG_LOG_DIRECTORY", dir.path.c_str(), 1);
    std::string before, after;
    std::thread t([&] {
        // Without a rank the file name cannot be built, so this registration opens nothing and the
        // next line still goes to stderr.
        TVL::register_ThreadInfo("BE(alpha:7)", TVL::UnknownRank, TVL::BE_NODE);
        before = captured_Print(nullptr, "no rank yet\n");
        // The second registration of the same thread supplies the rank, and that opens the file.
        TVL::register_ThreadInfo("BE(alpha:7)", 7, TVL::BE_NODE);
        after = captured_Print(nullptr, "to the file\n");
    });
    t.join();
    // Once open, every thread's lines go to the file.
    std::string from_other = captured_Print(nullptr, "other thread\n");
    // Closed before the file is read and before its directory is removed at the end of the test.
    TVL::close_DebugLogFile();

    EXPECT_NE(before.find("no rank yet"), std::string::npos);
    EXPECT_EQ(after, "");
    EXPECT_EQ(from_other, "");
    std::string contents = read_File(dir.path + "/" + log_Name("BE", 7));
    EXPECT_NE(contents.find("BE(alpha:7)"), std::string::npos);
    EXPECT_NE(contents.find("to the file\n"), std::string::npos);
    EXPECT_NE(contents.find("other thread\n"), std::string::npos);
    // Lines printed before the file was open are not copied into it afterwards.
    EXPECT_EQ(contents.find("no rank yet"), std::string::npos);
    unsetenv("TAVLO_DEBUG_LOG_DIRECTORY");
}

TEST(TimerTest, ConversionsAndElapsed)
{
    // Seconds and microseconds are added up, 2 + 250000 / 1000000 = 2.25; the way back splits 1.5
    // into 1 second and 500000 microseconds.
    EXPECT_DOUBLE_EQ(TVL::Timer::to_Seconds(2, 250000), 2.25);
    struct timeval tv = TVL::Timer::to_Timeval(1.5);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);

    TVL::Timer t;
    t.start();
    t.stop();
    // Start and stop may read the same clock value, so 0 has to be accepted.
    EXPECT_GE(t.get_ElapsedSeconds(), 0.0);
    EXPECT_DOUBLE_EQ(t.get_ElapsedMilliseconds(), t.get_ElapsedSeconds() * 1000.0);
}

TEST(EndiannessTest, LittleEndianMachine)
{
    EXPECT_FALSE(TVL::is_BigEndian());
    EXPECT_EQ(TVL::check_Endianness(), 0);
}

}  // namespace
