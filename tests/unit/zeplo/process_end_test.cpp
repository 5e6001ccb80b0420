/*
 * Starts short-lived processes through Zeplo::Process::Create and checks what their end notices
 * are told. A notice runs its callback with a pid and a wait status; Ends stores the pair under
 * its lock, and the test then looks it up by pid.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "process_support.h"
#include "zeplo/process.h"

namespace {

using namespace ProcessSupport;

// How the started processes ended, as the notices told it.
struct Ends {
    std::mutex lock;
    std::condition_variable told;
    std::vector<std::pair<pid_t, int>> ends;

    // The callback captures this, so the Ends must stay in place for as long as the notice can
    // still run.
    Zeplo::Process::EndNoticePtr Notice()
    {
        return std::make_shared<Zeplo::Process::EndNotice>([this](pid_t pid, int status) {
            std::lock_guard<std::mutex> hold(lock);
            ends.emplace_back(pid, status);
            told.notify_all();
        });
    }
    // The status told for pid; -1 when none came within 60 s.
    int StatusOf(pid_t pid)
    {
        std::unique_lock<std::mutex> hold(lock);
        int status = -1;
        // The whole list is searched on each wake-up, so an end told before this call is found at
        // once and the ends of other pids are passed over.
        told.wait_for(hold, std::chrono::seconds(60), [&] {
            for (const auto& end : ends)
                if (end.first == pid)
                    status = end.second;
            return status != -1;
        });
        return status;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return ends.size();
    }
};

// Children() lists zombies too, so this turns false only once pid has been reaped.
bool IsChild(pid_t pid)
{
    std::vector<pid_t> children = Children();
    return std::find(children.begin(), children.end(), pid) != children.end();
}

}  // namespace

TEST(ProcessEnd, TheNoticeIsToldTheExitStatusOrTheSignal)
{
    Ends ends;
    // In the last script the shell signals itself, so its status carries SIGTERM in place of an
    // exit code.
    struct Case {
        const char* script;
        bool exited;
        int value;
    } cases[] = {{"exit 0", true, 0}, {"exit 3", true, 3}, {"kill -TERM $$", false, SIGTERM}};
    for (const Case& c : cases) {
        pid_t pid = 0;
        ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.1", "", {"sh", "-c", c.script}, &pid,
                                            ends.Notice()));
        ASSERT_GT(pid, 0);
        int status = ends.StatusOf(pid);
        ASSERT_NE(-1, status) << c.script;
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.script;
            EXPECT_EQ(c.value, WEXITSTATUS(status)) << c.script;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
            EXPECT_EQ(c.value, WTERMSIG(status)) << c.script;
        }
    }
}

// A remote start tells the end of the remote shell it ran.
TEST(ProcessEnd, ARemoteStartTellsTheEndOfItsRemoteShell)
{
    ScopedEnv rsh("ZEPLO_RSH", RSH_STANDIN_PATH);
    ScopedEnv unreachable("RSH_STANDIN_UNREACHABLE", "127.0.0.2");
    Ends ends;
    pid_t pid = 0;
    ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.2", "", {"true"}, &pid, ends.Notice()));
    int status = ends.StatusOf(pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The command true would give 0, so 255 shows that the status is the remote shell's own.
    EXPECT_EQ(255, WEXITSTATUS(status));
}

// Once closed, the notice tells nothing, though the process is still reaped.
TEST(ProcessEnd, AClosedNoticeTellsNothing)
{
    Ends ends;
    Zeplo::Process::EndNoticePtr notice = ends.Notice();
    pid_t pid = 0;
    ASSERT_EQ(0, Zeplo::Process::Create("127.0.0.1", "", {"sleep", "60"}, &pid, notice));
    notice->Close();
    // The kill comes after Close(), and the long sleep keeps the process from ending by itself
    // before that.
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(WaitUntil([&] { return !IsChild(pid); }));
    EXPECT_EQ(0u, ends.Count());
}
