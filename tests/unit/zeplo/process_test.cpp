#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zeplo/process.h"

namespace {

typedef std::vector<std::string> Strings;

// Sets (or, with null, unsets) an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name)
    {
        const char* old = std::getenv(name);
        hadOld = old != nullptr;
        if (hadOld)
            oldValue = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadOld)
            setenv(name, oldValue.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    bool hadOld;
    std::string oldValue;
};

std::string TempPath(const std::string& what)
{
    return testing::TempDir() + "zeplo_process_" + std::to_string(getpid()) + "_" + what;
}

bool ReadRecords(const std::string& path, Strings& records)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    records.clear();
    for (std::string r; std::getline(in, r, '\0');)
        records.push_back(r);
    return true;
}

// What the started helper wrote: its arguments and its open descriptors.
struct Dump {
    Strings argv;
    std::vector<int> fds;
};

bool WaitForDump(const std::string& path, Dump& dump)
{
    Strings records;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ReadRecords(path, records)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t argc = std::stoul(records.at(0));
    dump.argv.assign(records.begin() + 1, records.begin() + 1 + argc);
    std::istringstream fds(records.at(1 + argc));
    std::string tag;
    fds >> tag;
    for (int fd; fds >> fd;)
        dump.fds.push_back(fd);
    return tag == "fds";
}

// Every kind of word a shell would otherwise split, expand or unquote.
Strings TrickyArguments()
{
    return {ARGV_DUMP_PATH, "plain", "two words", "it's", "\"dq\"", "", "$HOME", "a\\b", "*", "-x", "l1\nl2", "'"};
}

class ProcessStart : public testing::Test {
protected:
    void SetUp() override
    {
        dumpPath = TempPath("dump");
        logPath = TempPath("rsh_log");
        std::remove(dumpPath.c_str());
        std::remove(logPath.c_str());
        // A descriptor without close-on-exec that no child may inherit.
        stray = open("/dev/null", O_RDONLY);
        ASSERT_GE(stray, 3);
    }
    void TearDown() override
    {
        close(stray);
        std::remove(dumpPath.c_str());
        std::remove(logPath.c_str());
    }

    void ExpectStarted(const Strings& args)
    {
        Dump dump;
        ASSERT_TRUE(WaitForDump(dumpPath, dump));
        EXPECT_EQ(args, dump.argv);
        for (int fd : dump.fds)
            EXPECT_LT(fd, 3) << "the child inherited descriptor " << fd;
    }

    bool StandInUsed(Strings& log) { return ReadRecords(logPath, log); }

    std::string dumpPath, logPath;
    int stray = -1;
    ScopedEnv rsh{"ZEPLO_RSH", RSH_STANDIN_PATH};
    ScopedEnv rshArgs{"ZEPLO_RSH_ARGS", nullptr};
    ScopedEnv remcmd{"ZEPLO_REMCMD", nullptr};
    ScopedEnv dumpEnv{"ARGV_DUMP_FILE", nullptr};
    ScopedEnv logEnv{"RSH_STANDIN_LOG", nullptr};
};

TEST_F(ProcessStart, LocalChildGetsExactlyItsArgumentsAndStandardDescriptors)
{
    ScopedEnv dumpTo("ARGV_DUMP_FILE", dumpPath.c_str());
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    Strings args = TrickyArguments();
    ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.1", "ignored", args));
    ExpectStarted(args);
    Strings log;
    EXPECT_FALSE(StandInUsed(log)) << "a local host is started directly";
}

TEST_F(ProcessStart, RemoteChildGoesThroughTheRemoteShell)
{
    ScopedEnv dumpTo("ARGV_DUMP_FILE", dumpPath.c_str());
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    ScopedEnv extra("ZEPLO_RSH_ARGS", " -x\t-T ");
    ScopedEnv through("ZEPLO_REMCMD", "env");
    Strings args = TrickyArguments();
    ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.2", "ignored", args));
    ExpectStarted(args);
    Strings log;
    ASSERT_TRUE(StandInUsed(log));
    ASSERT_EQ(5u, log.size());
    EXPECT_EQ((Strings{"-x", "-T", "127.0.0.2", "env"}), Strings(log.begin(), log.begin() + 4));
}

TEST_F(ProcessStart, HostThatLooksLikeAnOptionIsRefused)
{
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    errno = 0;
    EXPECT_EQ(-1, Zeplo::Process::CreateRemote("-oProxyCommand=true", "", {"true"}));
    EXPECT_EQ(EINVAL, errno);
    Strings log;
    EXPECT_FALSE(StandInUsed(log));
}

TEST(Process, FailedStartPrintsTheSystemError)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Zeplo::Process::CreateLocal("", {"/nonexistent/program", "a"}));
    int code = errno;
    EXPECT_EQ("System error [2]: No such file or directory\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(ENOENT, code);
}

TEST(Process, EmptyArgumentVectorStartsNothing)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Zeplo::Process::CreateLocal("", {}));
    int code = errno;
    EXPECT_EQ("System error [22]: Invalid argument\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(EINVAL, code);
}

TEST(Process, RemoteArgumentVector)
{
    struct Case {
        const char* rsh;
        const char* rshArgs;
        const char* remcmd;
        Strings args;
        Strings expected;
    } cases[] = {
        {nullptr, "-x", "", {"prog", "1"}, {"ssh", "-x", "beta", "'prog' '1'"}},
        {nullptr, nullptr, nullptr, {"prog"}, {"ssh", "beta", "'prog'"}},
        {"rsh", "-l  me", "cd /tmp &&", {"a b", "it's"}, {"rsh", "-l", "me", "beta", "cd /tmp &&", "'a b' 'it'\\''s'"}},
    };
    for (const Case& c : cases) {
        ScopedEnv rsh("ZEPLO_RSH", c.rsh), rshArgs("ZEPLO_RSH_ARGS", c.rshArgs), remcmd("ZEPLO_REMCMD", c.remcmd);
        EXPECT_EQ(c.expected, Zeplo::Process::RemoteArguments("beta", c.args));
    }
}

// Child processes of this one, ended (zombies) or not.
int Children()
{
    int count = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        int ppid;
        if (rest >> state >> ppid && ppid == getpid())
            count++;
    }
    if (proc)
        closedir(proc);
    return count;
}

// An ended child that nobody waits for stays a zombie, that is a child.
TEST(Process, EndedChildrenAreReaped)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, Zeplo::Process::CreateLocal("", {"true"}));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Children() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, Children());
}

TEST(Process, ProcessIdIsOwn) { EXPECT_EQ(getpid(), Zeplo::Process::GetProcessId()); }

}  // namespace
