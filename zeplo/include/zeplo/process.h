#ifndef ZEPLO_PROCESS_H
#define ZEPLO_PROCESS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <sys/types.h>

#include "zeplo/monitor.h"

namespace Zeplo {
namespace Process {

// Tells its listener how a started process ended (the status as waitpid
// gives it), on the thread that reaps it. Once Close has returned the
// listener is never called again: its owner closes the notice before the
// listener's objects go.
class EndNotice {
public:
    typedef std::function<void(pid_t pid, int status)> Listener;
    explicit EndNotice(Listener listener) : listener(std::move(listener)) {}
    EndNotice(const EndNotice&) = delete;
    EndNotice& operator=(const EndNotice&) = delete;

    void Close();
    void Tell(pid_t pid, int status);

private:
    Mutex lock;
    Listener listener;
    bool closed = false;
};
typedef std::shared_ptr<EndNotice> EndNoticePtr;

// Starts args (args[0] is the program) on host: directly when the host is
// local, else through the remote shell. 0 when the process started, else -1
// with errno set.
int Create(const std::string& host, const std::string& command,
           const std::vector<std::string>& args);
// The same; *pid takes the process started here (for a remote start, the
// remote shell's), and the notice, when there is one, is told its end.
int Create(const std::string& host, const std::string& command,
           const std::vector<std::string>& args, pid_t* pid, const EndNoticePtr& notice);
int CreateLocal(const std::string& command, const std::vector<std::string>& args);
// For a host the caller has found not to be this one. Refused with EINVAL:
// an empty host or one that begins with "-", no program, and a word that
// holds a backslash, "!", a newline or a NUL.
int CreateRemote(const std::string& host, const std::string& command,
                 const std::vector<std::string>& args);
// The argument vector a remote start runs locally.
std::vector<std::string> RemoteArguments(const std::string& host,
                                         const std::vector<std::string>& args);
pid_t GetProcessId();

}  // namespace Process
}  // namespace Zeplo

#endif
