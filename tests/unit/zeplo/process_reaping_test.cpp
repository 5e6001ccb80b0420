#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <vector>

#include "process_support.h"
#include "zeplo/process.h"

extern char** environ;

namespace {

using namespace ProcessSupport;

int ThreadCount()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* e = tasks ? readdir(tasks) : nullptr)
        count += e->d_name[0] != '.';
    if (tasks)
        closedir(tasks);
    return count;
}

// Some checks need a process of their own (a system call filter, or no
// watcher yet): they run in a fresh copy of the test, which exits 0 when
// every check held and says on standard error which one did not.
void ExpectInFreshProcess(const std::function<bool()>& checks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(checks() ? 0 : 1), testing::ExitedWithCode(0), "");
}

bool Check(bool held, const char* what)
{
    if (!held)
        std::fprintf(stderr, "failed: %s\n", what);
    return held;
}

// A system call that fails with an error from now on in this thread; with
// a flag mask, only when its first argument holds one of those flags.
struct Denial {
    int nr;
    int error;
    uint32_t flags;
};

bool DenySystemCalls(const std::vector<Denial>& denials)
{
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Denial& d : denials) {
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        const uint8_t skip = d.flags ? 3 : 1;
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(d.nr), 0, skip));
        if (d.flags) {
            prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
            prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, d.flags, 0, 1));
        }
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(d.error)));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

void EndChildren()
{
    for (pid_t child : Children())
        kill(child, SIGTERM);
}

// Each live child holding a thread of its own would not scale to a tree of
// many ssh sessions.
TEST(ProcessReaping, OneThreadWatchesEveryLiveChild)
{
    ASSERT_EQ(0, Zeplo::Process::CreateLocal("", {"sleep", "600"}));
    int withOne = ThreadCount();
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(0, Zeplo::Process::CreateLocal("", {"sleep", "600"}));
    EXPECT_EQ(withOne, ThreadCount());
    EXPECT_EQ(16u, Children().size());
    EndChildren();
    EXPECT_TRUE(WaitUntil([] { return Children().empty(); }));
}

// Under a thread limit the child would start unwatched and stay a zombie
// while the start reported success.
TEST(ProcessReaping, FailureToWatchIsAFailedStart)
{
    ExpectInFreshProcess([] {
        // Thread starts fail the way they do under a process limit; glibc
        // falls back from clone3 to clone, whose flags the filter can see.
        if (!Check(DenySystemCalls({{SYS_clone3, ENOSYS, 0}, {SYS_clone, EAGAIN, CLONE_THREAD}}), "filter"))
            return false;
        testing::internal::CaptureStderr();
        errno = 0;
        int rc = Zeplo::Process::CreateLocal("", {"true"});
        int code = errno;
        std::string printed = testing::internal::GetCapturedStderr();
        return Check(rc == -1, "start fails") && Check(code == EAGAIN, "errno") &&
               Check(printed == "System error [11]: Resource temporarily unavailable\n", "printed") &&
               Check(Children().empty(), "nothing started");
    });
}

// Without pidfds (kernels before 5.3, no descriptors left) children are
// still reaped.
TEST(ProcessReaping, ChildrenAreReapedWithoutProcessDescriptors)
{
    ExpectInFreshProcess([] {
        if (!Check(DenySystemCalls({{SYS_pidfd_open, ENOSYS, 0}}), "filter"))
            return false;
        for (int i = 0; i < 3; i++)
            if (!Check(Zeplo::Process::CreateLocal("", {"true"}) == 0, "start"))
                return false;
        return Check(WaitUntil([] { return Children().empty(); }), "reaped");
    });
}

// The application's own children are left for it to wait for.
TEST(ProcessReaping, OtherChildrenOfTheProcessAreLeftAlone)
{
    char program[] = "true";
    char* argv[] = {program, nullptr};
    pid_t own;
    ASSERT_EQ(0, posix_spawnp(&own, "true", nullptr, nullptr, argv, environ));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, Zeplo::Process::CreateLocal("", {"true"}));
    EXPECT_TRUE(WaitUntil([own] { return Children() == std::vector<pid_t>{own}; }));
    int status = -1;
    EXPECT_EQ(own, waitpid(own, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
