#include "childwatcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "zeplo/monitor.h"

namespace Zeplo {
namespace ChildWatcher {

namespace {

// Children without a process descriptor are looked at this often.
const int PollIntervalMs = 100;

struct Child {
    pid_t pid;
    int fd;  // its pidfd, readable once it has ended; -1 when there is none
    Process::EndNoticePtr notice;
};

// A pidfd (Linux 5.3 on) says when its child ends; without one (an older
// kernel, no descriptor left) the child is looked at every interval.
int OpenProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// True once the child is gone: reaped now (its status stored), or already
// by someone else (no status to tell).
bool Reaped(pid_t pid, int& status, bool& known)
{
    pid_t rc = waitpid(pid, &status, WNOHANG);
    known = rc == pid;
    return rc == pid || (rc < 0 && errno == ECHILD);
}

class Watcher {
public:
    int Start()
    {
        MutexLock hold(lock);
        if (running)
            return 0;
        if (wakeFd < 0)
            wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0)
            return errno;
        pthread_attr_t attr;
        int rc = pthread_attr_init(&attr);
        if (rc != 0)
            return rc;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        rc = pthread_create(&thread, &attr, Run, this);
        pthread_attr_destroy(&attr);
        running = rc == 0;
        return rc;
    }

    void Watch(pid_t pid, const Process::EndNoticePtr& notice)
    {
        int fd = OpenProcessDescriptor(pid);
        {
            MutexLock hold(lock);
            children.push_back(Child{pid, fd, notice});
        }
        uint64_t one = 1;
        while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    static void* Run(void* self)
    {
        static_cast<Watcher*>(self)->Loop();
        return nullptr;
    }

    // Runs as long as the process: it holds nothing that an exit must free.
    [[noreturn]] void Loop()
    {
        std::vector<pollfd> fds;
        std::vector<int> ended;
        for (;;) {
            int timeout = PollSet(fds);
            if (poll(fds.data(), fds.size(), timeout) < 0)
                continue;
            uint64_t wakes;
            while (read(wakeFd, &wakes, sizeof wakes) < 0 && errno == EINTR) {
            }
            ended.clear();
            for (size_t i = 1; i < fds.size(); i++)
                if (fds[i].revents != 0)
                    ended.push_back(fds[i].fd);
            TellEnded(ReapEnded(ended));
        }
    }

    struct Ending {
        pid_t pid;
        int status;
        Process::EndNoticePtr notice;
    };

    // Outside the lock: a listener may start a process.
    static void TellEnded(const std::vector<Ending>& endings)
    {
        for (const Ending& ending : endings)
            ending.notice->Tell(ending.pid, ending.status);
    }

    // The wake-up descriptor and every child's pidfd; the poll's time-out.
    int PollSet(std::vector<pollfd>& fds)
    {
        MutexLock hold(lock);
        fds.assign(1, pollfd{wakeFd, POLLIN, 0});
        bool anyWithout = false;
        for (const Child& child : children) {
            if (child.fd >= 0)
                fds.push_back(pollfd{child.fd, POLLIN, 0});
            anyWithout = anyWithout || child.fd < 0;
        }
        return anyWithout ? PollIntervalMs : -1;
    }

    // Only this thread closes pidfds, so none in the list has been reused.
    // The children reaped whose end is to be told.
    std::vector<Ending> ReapEnded(std::vector<int>& endedFds)
    {
        std::sort(endedFds.begin(), endedFds.end());
        std::vector<Ending> endings;
        MutexLock hold(lock);
        auto gone = [&endedFds, &endings](const Child& child) {
            bool due = child.fd < 0 || std::binary_search(endedFds.begin(), endedFds.end(), child.fd);
            int status = 0;
            bool known = false;
            if (!due || !Reaped(child.pid, status, known))
                return false;
            if (child.fd >= 0)
                close(child.fd);
            if (known && child.notice)
                endings.push_back(Ending{child.pid, status, child.notice});
            return true;
        };
        children.erase(std::remove_if(children.begin(), children.end(), gone), children.end());
        return endings;
    }

    Mutex lock;
    std::vector<Child> children;
    int wakeFd = -1;
    bool running = false;
};

// Never destroyed: its thread may still run while the process exits.
Watcher& TheWatcher()
{
    static Watcher& watcher = *new Watcher;
    return watcher;
}

}  // namespace

int Start() { return TheWatcher().Start(); }

void Watch(pid_t pid, const Process::EndNoticePtr& notice) { TheWatcher().Watch(pid, notice); }

}  // namespace ChildWatcher
}  // namespace Zeplo
