#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/rsh_standin_log.h"
#include "process_support.h"
#include "zeplo/process.h"

namespace {

using namespace ProcessSupport;

// Look-ups of names that end in ScriptedDomain take the script's next
// answer: an address, or null for a failure; past its end they fail. Every
// other name goes to the system's resolver.
const char ScriptedDomain[] = ".scripted.test";

struct ResolverScript {
    std::mutex lock;
    std::vector<const char*> answers;
    size_t lookups = 0;

    void Set(const std::vector<const char*>& next)
    {
        std::lock_guard<std::mutex> hold(lock);
        answers = next;
        lookups = 0;
    }
    size_t Lookups()
    {
        std::lock_guard<std::mutex> hold(lock);
        return lookups;
    }
    const char* Next()
    {
        std::lock_guard<std::mutex> hold(lock);
        const char* answer = lookups < answers.size() ? answers[lookups] : nullptr;
        lookups++;
        return answer;
    }
};

ResolverScript& Script()
{
    static ResolverScript script;
    return script;
}

bool IsScripted(const char* node)
{
    size_t len = std::strlen(node), tail = sizeof ScriptedDomain - 1;
    return len > tail && std::strcmp(node + len - tail, ScriptedDomain) == 0;
}

}  // namespace

// Defined in the test program, it takes the place of the C library's for the
// library's look-ups too.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res)
{
    typedef int (*Resolver)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Resolver system = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && IsScripted(node)) {
        node = Script().Next();
        if (node == nullptr)
            return EAI_NONAME;
    }
    return system(node, service, hints, res);
}

namespace {

// What the started helper wrote: its arguments and its facts by name.
struct Dump {
    Strings argv;
    std::map<std::string, std::string> facts;

    std::vector<int> Descriptors() const
    {
        std::vector<int> fds;
        std::istringstream list(facts.at("fds"));
        for (int fd; list >> fd;)
            fds.push_back(fd);
        return fds;
    }
    bool HasSignal(const std::string& mask, int sig) const
    {
        return (std::stoull(facts.at(mask), nullptr, 16) >> (sig - 1)) & 1;
    }
};

bool WaitForDump(const std::string& path, Dump& dump)
{
    Strings records;
    if (!WaitUntil([&] { return ReadRecords(path, records); }))
        return false;
    size_t argc = std::stoul(records.at(0));
    dump.argv.assign(records.begin() + 1, records.begin() + 1 + argc);
    for (size_t i = 1 + argc; i < records.size(); i++) {
        size_t blank = records[i].find(' ');
        dump.facts[records[i].substr(0, blank)] = blank == std::string::npos ? "" : records[i].substr(blank + 1);
    }
    return dump.facts.count("fds") && dump.facts.count("sigblk") && dump.facts.count("sigign") && dump.facts.count("stdin");
}

// Every kind of word a Bourne shell would otherwise split, expand or unquote.
Strings TrickyArguments()
{
    return {ARGV_DUMP_PATH, "plain", "two words", "it's", "\"dq\"", "", "$HOME", "*", "-x", "'", "`id`", "a;b"};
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
        for (int fd : dump.Descriptors())
            EXPECT_LT(fd, 3) << "the child inherited descriptor " << fd;
    }

    // The arguments of each start the stand-in recorded, none when unused.
    std::vector<Strings> StandInStarts()
    {
        std::vector<Strings> starts;
        return RshStandIn::ReadStarts(logPath, starts) ? starts : std::vector<Strings>();
    }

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
    // Words a remote start refuses go to a local one unchanged.
    args.insert(args.end(), {"a\\b", "bang!", "l1\nl2"});
    ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.1", "ignored", args));
    ExpectStarted(args);
    EXPECT_TRUE(StandInStarts().empty()) << "a local host is started directly";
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
    std::vector<Strings> starts = StandInStarts();
    ASSERT_EQ(1u, starts.size());
    ASSERT_EQ(5u, starts[0].size());
    EXPECT_EQ((Strings{"-x", "-T", "127.0.0.2", "env"}), Strings(starts[0].begin(), starts[0].begin() + 4));
}

TEST_F(ProcessStart, HostThatLooksLikeAnOptionIsRefused)
{
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    errno = 0;
    EXPECT_EQ(-1, Zeplo::Process::CreateRemote("-oProxyCommand=true", "", {"true"}));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(StandInStarts().empty());
}

// The resolver may answer differently each time: the start acts on the one
// answer it took.
TEST_F(ProcessStart, HostIsLookedUpOnceWhateverTheResolverSaysNext)
{
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    const std::string host = std::string("flaky") + ScriptedDomain;
    const std::vector<const char*> scripts[] = {
        {nullptr, "127.0.0.1"},      // a failure, then a local answer
        {"127.0.0.2", "127.0.0.1"},  // another host, then a local answer
    };
    for (const std::vector<const char*>& script : scripts) {
        std::remove(logPath.c_str());
        Script().Set(script);
        EXPECT_EQ(0, Zeplo::Process::Create(host, "", {"true"}));
        EXPECT_EQ(1u, Script().Lookups());
        std::vector<Strings> starts;
        ASSERT_TRUE(WaitUntil([&] { return !(starts = StandInStarts()).empty(); }));
        EXPECT_EQ((std::vector<Strings>{{host, "'true'"}}), starts);
    }
}

// Some login shells act on a backslash, "!" or a newline even inside single
// quotes; a NUL would cut the word short; an empty command opens a login
// shell. None of these may reach the remote shell.
TEST_F(ProcessStart, RemoteStartRefusesWhatALoginShellWouldMisread)
{
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    const std::string unsafe = "\" holds a backslash, \"!\", a newline or a NUL\n";
    const std::string prefix = "Zeplo::Process::CreateRemote(127.0.0.2): ";
    struct Case {
        std::string host;
        Strings args;
        std::string printed;
    } cases[] = {
        {"", {"true"}, "Zeplo::Process::CreateRemote(): no host\n"},
        {"127.0.0.2", {}, prefix + "no program\n"},
        {"127.0.0.2", {""}, prefix + "no program\n"},
        {"127.0.0.2", {"echo", "a\\'\\''b"}, prefix + "argument 1 \"a\\\\'\\\\''b" + unsafe},
        {"127.0.0.2", {"echo", "ok", "x'!'id"}, prefix + "argument 2 \"x'!'id" + unsafe},
        {"127.0.0.2", {"echo\nid"}, prefix + "argument 0 \"echo\\nid" + unsafe},
        {"127.0.0.2", {"echo", std::string("x\0y", 3)}, prefix + "argument 1 \"x\\0y" + unsafe},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(-1, Zeplo::Process::Create(c.host, "", c.args));
        int code = errno;
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStderr());
        EXPECT_EQ(EINVAL, code);
        EXPECT_TRUE(StandInStarts().empty()) << c.printed;
    }
}

// For one scope the calling thread blocks SIGTERM, the process ignores
// SIGPIPE and its standard input is a pipe with something in it.
class CallerSignalsAndInput {
public:
    CallerSignalsAndInput()
    {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &oldMask);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &oldPipe);
        int pipeFds[2];
        EXPECT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
        EXPECT_EQ(6, write(pipeFds[1], "input\n", 6));
        close(pipeFds[1]);
        oldInput = fcntl(0, F_DUPFD_CLOEXEC, 3);
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
    }
    ~CallerSignalsAndInput()
    {
        if (oldInput >= 0) {
            dup2(oldInput, 0);
            close(oldInput);
        } else {
            close(0);
        }
        sigaction(SIGPIPE, &oldPipe, nullptr);
        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    }

private:
    sigset_t oldMask;
    struct sigaction oldPipe;
    int oldInput;
};

// Otherwise a parent's SIGTERM would not end the child, and a remote child
// would read what was piped into this process.
TEST_F(ProcessStart, ChildrenStartWithDefaultSignalsAndNoInput)
{
    ScopedEnv dumpTo("ARGV_DUMP_FILE", dumpPath.c_str());
    ScopedEnv logTo("RSH_STANDIN_LOG", logPath.c_str());
    CallerSignalsAndInput caller;
    for (const std::string host : {"127.0.0.1", "127.0.0.2"}) {
        std::remove(dumpPath.c_str());
        ASSERT_EQ(0, Zeplo::Process::Create(host, "", {ARGV_DUMP_PATH}));
        Dump dump;
        ASSERT_TRUE(WaitForDump(dumpPath, dump)) << host;
        EXPECT_EQ(host == "127.0.0.2" ? 1u : 0u, StandInStarts().size()) << host;
        EXPECT_FALSE(dump.HasSignal("sigblk", SIGTERM)) << host;
        EXPECT_FALSE(dump.HasSignal("sigign", SIGPIPE)) << host;
        EXPECT_EQ("/dev/null", dump.facts["stdin"]) << host;
    }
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

// An ended child that nobody waits for stays a zombie, that is a child.
TEST(Process, EndedChildrenAreReaped)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, Zeplo::Process::CreateLocal("", {"true"}));
    EXPECT_TRUE(WaitUntil([] { return Children().empty(); }));
}

TEST(Process, ProcessIdIsOwn) { EXPECT_EQ(getpid(), Zeplo::Process::GetProcessId()); }

}  // namespace
