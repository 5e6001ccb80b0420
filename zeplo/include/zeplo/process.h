#ifndef ZEPLO_PROCESS_H
#define ZEPLO_PROCESS_H

#include <string>
#include <vector>
#include <sys/types.h>

namespace Zeplo {
namespace Process {

// Starts args (args[0] is the program) on host: directly when the host is
// local, else through the remote shell. 0 when the process started, else -1
// with errno set.
int Create(const std::string& host, const std::string& command,
           const std::vector<std::string>& args);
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
