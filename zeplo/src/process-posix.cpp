#include "zeplo/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "childwatcher.h"
#include "zeplo/error.h"
#include "zeplo/netutils.h"
#include "zeplo/tokenizer.h"

extern char** environ;

namespace Zeplo {
namespace Process {

namespace {

std::vector<char*> ToArgv(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The child starts clean, whatever the calling thread's state: no blocked
// signal and default dispositions (a parent's SIGTERM must end it), input
// from /dev/null (a remote shell would forward what was piped into this
// process), and only descriptors 0 to 2.
int PrepareStart(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions)
{
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    return rc;
}

int Spawn(const std::vector<std::string>& args, pid_t& pid)
{
    if (args.empty() || args[0].empty())
        return EINVAL;
    std::vector<char*> argv = ToArgv(args);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        rc = PrepareStart(attr, actions);
        if (rc == 0)
            rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    posix_spawnattr_destroy(&attr);
    return rc;
}

std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    Tokenizer tok(text);
    size_t len;
    for (ssize_t start; (start = tok.GetNextToken(len, " \t\n")) != -1;)
        words.push_back(text.substr(static_cast<size_t>(start), len));
    return words;
}

// One word the remote shell reads back unchanged: single-quoted, with each
// embedded quote written as '\''.
std::string QuoteWord(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string QuoteCommand(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty())
            line += ' ';
        line += QuoteWord(a);
    }
    return line;
}

// Characters that some login shells act on even inside single quotes: fish
// takes a backslash before the closing quote as an escape, csh and tcsh
// expand "!" and fail on a newline. A NUL would cut the word short.
const std::string RemoteUnsafe("\\!\n\0", 4);

size_t FindUnsafeWord(const std::vector<std::string>& args)
{
    for (size_t i = 0; i < args.size(); i++)
        if (args[i].find_first_of(RemoteUnsafe) != std::string::npos)
            return i;
    return args.size();
}

// The word as a message shows it: backslashes, newlines and NULs escaped.
std::string Shown(const std::string& word)
{
    std::string shown;
    for (char c : word) {
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

// A remote start that is not made says why, on standard error.
int RefuseRemote(const std::string& host, const std::string& why)
{
    std::fprintf(stderr, "Zeplo::Process::CreateRemote(%s): %s\n", host.c_str(), why.c_str());
    errno = EINVAL;
    return -1;
}

// args[0] is the program, looked up on PATH.
int StartWatched(const std::vector<std::string>& args, pid_t* started, const EndNoticePtr& notice)
{
    pid_t pid;
    int rc = ChildWatcher::Start();
    if (rc == 0)
        rc = Spawn(args, pid);
    if (rc != 0) {
        Error::PrintSystemError(rc);
        errno = rc;
        return -1;
    }
    if (started != nullptr)
        *started = pid;
    ChildWatcher::Watch(pid, notice);
    return 0;
}

int StartRemote(const std::string& host, const std::vector<std::string>& args, pid_t* started,
                const EndNoticePtr& notice);

}  // namespace

void EndNotice::Close()
{
    MutexLock hold(lock);
    closed = true;
}

void EndNotice::Tell(pid_t pid, int status)
{
    MutexLock hold(lock);
    if (!closed && listener)
        listener(pid, status);
}

int Create(const std::string& host, const std::string& command, const std::vector<std::string>& args)
{
    return Create(host, command, args, nullptr, nullptr);
}

// The host is looked up once, here: a second look-up may answer otherwise.
int Create(const std::string& host, const std::string&, const std::vector<std::string>& args,
           pid_t* pid, const EndNoticePtr& notice)
{
    if (NetUtils::IsLocalHost(host))
        return StartWatched(args, pid, notice);
    return StartRemote(host, args, pid, notice);
}

// The command is not used.
int CreateLocal(const std::string&, const std::vector<std::string>& args)
{
    return StartWatched(args, nullptr, nullptr);
}

std::vector<std::string> RemoteArguments(const std::string& host, const std::vector<std::string>& args)
{
    const char* rsh = std::getenv("ZEPLO_RSH");
    std::vector<std::string> vec{rsh != nullptr ? rsh : "ssh"};
    if (const char* extra = std::getenv("ZEPLO_RSH_ARGS"))
        for (std::string& word : SplitWords(extra))
            vec.push_back(std::move(word));
    vec.push_back(host);
    const char* remcmd = std::getenv("ZEPLO_REMCMD");
    if (remcmd != nullptr && remcmd[0] != '\0')
        vec.push_back(remcmd);
    vec.push_back(QuoteCommand(args));
    return vec;
}

int CreateRemote(const std::string& host, const std::string&, const std::vector<std::string>& args)
{
    return StartRemote(host, args, nullptr, nullptr);
}

namespace {

// The caller has decided that the host is not this one. A host that begins
// with "-" would be read by the remote shell as an option; an empty command
// would open a login shell.
int StartRemote(const std::string& host, const std::vector<std::string>& args, pid_t* started,
                const EndNoticePtr& notice)
{
    if (host.empty())
        return RefuseRemote(host, "no host");
    if (host[0] == '-')
        return RefuseRemote(host, "a host may not begin with \"-\"");
    if (args.empty() || args[0].empty())
        return RefuseRemote(host, "no program");
    size_t unsafe = FindUnsafeWord(args);
    if (unsafe < args.size())
        return RefuseRemote(host, "argument " + std::to_string(unsafe) + " \"" + Shown(args[unsafe]) +
                                      "\" holds a backslash, \"!\", a newline or a NUL");
    return StartWatched(RemoteArguments(host, args), started, notice);
}

}  // namespace

pid_t GetProcessId() { return getpid(); }

}  // namespace Process
}  // namespace Zeplo
