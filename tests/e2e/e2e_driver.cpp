// Runs one multi-process test command and makes sure it leaves nothing behind.
//
//   e2e_driver [--timeout S] [--grace S] [--fresh-dir DIR]... [--sanitizer-logs DIR] -- program args...
//
// The command runs in its own process group with this program as the
// subreaper of everything it starts, so that orphans, double-forked ones and
// those in other groups or sessions come back here. Seconds may be fractions.
//   --timeout S           the command must end within S seconds (default 60)
//   --grace S             then every process it started must end within S more (default 15)
//   --fresh-dir DIR       made empty (created when missing) before the command starts
//   --sanitizer-logs DIR  made empty before; any file in it afterwards is a report
// The standard error of all of them passes through this program, and a
// sanitizer report there counts as one too.
// Exit status: the command's own (128 + the signal when a signal ended it)
// when all went well, else
//   120 bad usage or no way to start; 124 time-out; 126 a sanitizer report;
//   125 processes left after the grace period (in that order of precedence);
//   128 + the signal when this program is told to stop (SIGINT, SIGTERM, SIGHUP);
//   127 (from the child) when the program cannot be run.
// Whatever is left at a time-out, a stop or the end of the grace period is
// named on standard error and killed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const int StatusUsage = 120;
const int StatusTimeOut = 124;
const int StatusLeftBehind = 125;
const int StatusSanitizerReport = 126;
const int StatusCannotRun = 127;
const int SignalBase = 128;
// How long killed processes may take to be reaped before we give up on them.
const double KillSeconds = 10;
const double KillRetrySeconds = 0.05;
const int ReportLinesShown = 20;

void Say(const std::string& text) { std::fprintf(stderr, "e2e_driver: %s\n", text.c_str()); }

std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

struct Options {
    double timeout = 60;
    double grace = 15;
    std::vector<std::string> freshDirs;
    std::string sanitizerDir;
    char** command = nullptr;
};

bool ParseSeconds(const char* text, double& seconds)
{
    char* end;
    errno = 0;
    seconds = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds < 1e6;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    enum { Timeout = 1, Grace, FreshDir, SanitizerLogs };
    static const option longOptions[] = {{"timeout", required_argument, nullptr, Timeout},
                                         {"grace", required_argument, nullptr, Grace},
                                         {"fresh-dir", required_argument, nullptr, FreshDir},
                                         {"sanitizer-logs", required_argument, nullptr, SanitizerLogs},
                                         {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "+", longOptions, nullptr)) != -1;) {
        if (opt == Timeout && ParseSeconds(optarg, options.timeout))
            continue;
        if (opt == Grace && ParseSeconds(optarg, options.grace))
            continue;
        if (opt == FreshDir)
            options.freshDirs.push_back(optarg);
        else if (opt == SanitizerLogs)
            options.sanitizerDir = optarg;
        else
            return false;
    }
    options.command = argv + optind;
    return optind < argc;
}

int RemoveEntry(const char* path, const struct stat*, int, FTW* walk)
{
    return walk->level == 0 ? 0 : remove(path);
}

// A directory that exists and holds nothing, so that nothing from an earlier
// run is taken for this one's.
bool MakeEmptyDirectory(const std::string& dir)
{
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string upTo = dir.substr(0, slash);
        if (mkdir(upTo.c_str(), 0755) != 0 && errno != EEXIST) {
            Say("cannot make " + upTo + ": " + std::strerror(errno));
            return false;
        }
        if (slash == std::string::npos)
            break;
    }
    if (nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        Say("cannot empty " + dir + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::vector<std::string> DirectoryEntries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Prints every report with its first lines; the number of reports.
size_t ShowSanitizerReports(const std::string& dir)
{
    std::vector<std::string> reports = DirectoryEntries(dir);
    for (const std::string& name : reports) {
        Say("sanitizer report " + dir + "/" + name + ":");
        std::ifstream report(dir + "/" + name);
        std::string line;
        for (int i = 0; i < ReportLinesShown && std::getline(report, line); i++)
            std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return reports.size();
}

struct Process {
    pid_t pid;
    pid_t parent;
    std::string name;
};

// The name in /proc/<pid>/stat and the parent after it; false once gone.
bool ReadStat(pid_t pid, Process& process)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
        return false;
    process.pid = pid;
    process.name = "[" + line.substr(open + 1, close - open - 1) + "]";
    process.parent = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
    return true;
}

// The command line, or the bracketed name of one that has none (a zombie).
std::string CommandLine(const Process& process)
{
    std::ifstream in("/proc/" + std::to_string(process.pid) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!line.empty() && line.back() == '\0')
        line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line.empty() ? process.name : line;
}

// Every process below this one, from a snapshot of /proc.
std::vector<Process> Descendants()
{
    std::multimap<pid_t, Process> byParent;
    for (const std::string& entry : DirectoryEntries("/proc")) {
        Process process;
        if (entry.find_first_not_of("0123456789") == std::string::npos &&
            ReadStat(static_cast<pid_t>(std::atoi(entry.c_str())), process))
            byParent.emplace(process.parent, process);
    }
    std::vector<Process> found;
    std::vector<pid_t> parents{getpid()};
    while (!parents.empty()) {
        pid_t parent = parents.back();
        parents.pop_back();
        auto range = byParent.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second.pid);
        }
    }
    return found;
}

timespec Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec After(double seconds)
{
    timespec at = Now();
    double whole;
    double fraction = std::modf(seconds, &whole);
    at.tv_sec += static_cast<time_t>(whole);
    at.tv_nsec += static_cast<long>(fraction * 1e9);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec++;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

bool Passed(const timespec& deadline)
{
    timespec now = Now();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Lines that begin a sanitizer report.
bool IsReportLine(const std::string& line)
{
    static const char* const marks[] = {": runtime error: ",       "ERROR: AddressSanitizer",
                                        "ERROR: LeakSanitizer",    "ERROR: ThreadSanitizer",
                                        "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer"};
    for (const char* mark : marks)
        if (line.find(mark) != std::string::npos)
            return true;
    return false;
}

// The standard error of the command and of all it starts passes through
// here on its way out, so that a sanitizer report printed there fails the
// run as one in the log directory does: with GCC, UndefinedBehaviorSanitizer
// beside AddressSanitizer ignores log_path.
class ErrorStream {
public:
    ~ErrorStream()
    {
        CloseWriteEnd();
        Close();
    }

    bool Open()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        readEnd = ends[0];
        writeEnd = ends[1];
        return fcntl(readEnd, F_SETFL, O_NONBLOCK) == 0;
    }
    // In the child, before it runs the command.
    bool BecomeStandardError() const { return dup2(writeEnd, STDERR_FILENO) == STDERR_FILENO; }
    void CloseWriteEnd()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }
    // -1 once every writer has closed it.
    int Descriptor() const { return readEnd; }

    // Passes on what one read gives; false when nothing more is there now.
    bool Forward()
    {
        char data[65536];
        ssize_t n = readEnd >= 0 ? read(readEnd, data, sizeof data) : 0;
        if (n > 0) {
            WriteAll(STDERR_FILENO, data, static_cast<size_t>(n));
            Scan(data, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR)
            return true;
        if (n == 0 || errno != EAGAIN) {
            CheckLine();
            Close();
        }
        return false;
    }

    const std::string& FirstReportLine() const { return firstReport; }

private:
    static const size_t LongestLineLooked = 4096;

    void Scan(const char* data, size_t size)
    {
        for (const char* end = data + size; data < end; data++) {
            if (*data == '\n') {
                CheckLine();
                line.clear();
            } else if (line.size() < LongestLineLooked) {
                line += *data;
            }
        }
    }
    void CheckLine()
    {
        if (firstReport.empty() && IsReportLine(line))
            firstReport = line;
    }
    void Close()
    {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }

    int readEnd = -1;
    int writeEnd = -1;
    std::string line;
    std::string firstReport;
};

// The children of this process, the command and every orphan handed to it.
class Children {
public:
    Children()
    {
        sigemptyset(&watched);
        for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
            sigaddset(&watched, sig);
    }
    ~Children()
    {
        if (signals >= 0)
            close(signals);
        if (timer >= 0)
            close(timer);
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    bool Open()
    {
        // A closed standard error is no reason to stop watching.
        signal(SIGPIPE, SIG_IGN);
        if (sigprocmask(SIG_BLOCK, &watched, &original) != 0)
            return false;
        signals = signalfd(-1, &watched, SFD_CLOEXEC);
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        return signals >= 0 && timer >= 0 && errors.Open() && prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }

    bool Start(char** command)
    {
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            setpgid(0, 0);
            signal(SIGPIPE, SIG_DFL);
            sigprocmask(SIG_SETMASK, &original, nullptr);
            if (errors.BecomeStandardError())
                execvp(command[0], command);
            Say(std::string("cannot run ") + command[0] + ": " + std::strerror(errno));
            _exit(StatusCannotRun);
        }
        // Both sides set the group, so that it exists whichever runs first.
        setpgid(pid, pid);
        commandPid = pid;
        errors.CloseWriteEnd();
        return true;
    }

    // Reaps ended children until done() holds (true) or the deadline passes
    // (false). A stop asked for is kept for StopSignal().
    template <typename Done>
    bool WaitFor(const timespec& deadline, Done done)
    {
        itimerspec at = {};
        at.it_value = deadline;
        timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, nullptr);
        for (;;) {
            Reap();
            if (done())
                return true;
            if (Passed(deadline))
                return false;
            pollfd fds[] = {{signals, POLLIN, 0}, {timer, POLLIN, 0}, {errors.Descriptor(), POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR)
                return false;
            if (fds[0].revents & POLLIN)
                ReadSignal();
            uint64_t expirations;
            if ((fds[1].revents & POLLIN) && read(timer, &expirations, sizeof expirations) < 0)
                return false;
            if (fds[2].revents != 0)
                errors.Forward();
        }
    }

    bool CommandEnded() const { return commandEnded; }
    bool NoneLeft() const { return noneLeft; }
    int StopSignal() const { return stopSignal; }
    pid_t CommandGroup() const { return commandPid; }

    // Once none is left: what they wrote and no one read yet; the first
    // line of a sanitizer report in all they wrote.
    const std::string& FinishErrors()
    {
        while (errors.Forward()) {
        }
        return errors.FirstReportLine();
    }

    // The command's status as a shell would give it.
    int CommandStatus() const
    {
        if (WIFSIGNALED(commandStatus))
            return SignalBase + WTERMSIG(commandStatus);
        return WEXITSTATUS(commandStatus);
    }

private:
    void Reap()
    {
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == commandPid) {
                commandStatus = status;
                commandEnded = true;
            }
        }
        noneLeft = pid < 0 && errno == ECHILD;
    }

    void ReadSignal()
    {
        signalfd_siginfo info;
        if (read(signals, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD)
            stopSignal = static_cast<int>(info.ssi_signo);
    }

    sigset_t watched, original;
    ErrorStream errors;
    int signals = -1;
    int timer = -1;
    pid_t commandPid = -1;
    int commandStatus = 0;
    bool commandEnded = false;
    bool noneLeft = false;
    int stopSignal = 0;
};

// Names and kills every process below this one, also those that appear
// meanwhile, until all are reaped or KillSeconds have passed.
void KillLeftovers(Children& children)
{
    std::set<pid_t> named;
    timespec giveUp = After(KillSeconds);
    for (;;) {
        for (const Process& process : Descendants()) {
            if (named.insert(process.pid).second)
                Say("left running: pid " + std::to_string(process.pid) + ": " + CommandLine(process));
            kill(process.pid, SIGKILL);
        }
        // Once the command is reaped its id may go to another group; its
        // own group's members are among the descendants.
        if (!children.CommandEnded())
            kill(-children.CommandGroup(), SIGKILL);
        if (children.WaitFor(After(KillRetrySeconds), [&] { return children.NoneLeft(); }))
            return;
        if (Passed(giveUp)) {
            Say("some processes could not be ended");
            return;
        }
    }
}

// Runs the command to its end and waits for what it started; the status
// before the sanitizer reports are looked at.
int Supervise(Children& children, const Options& options)
{
    auto endedOrStopped = [&] { return children.CommandEnded() || children.StopSignal() != 0; };
    auto noneLeftOrStopped = [&] { return children.NoneLeft() || children.StopSignal() != 0; };
    int failure = 0;
    if (!children.WaitFor(After(options.timeout), endedOrStopped)) {
        Say("the command ran past its time-out of " + Seconds(options.timeout));
        failure = StatusTimeOut;
    } else if (children.StopSignal() == 0 && !children.WaitFor(After(options.grace), noneLeftOrStopped)) {
        Say("processes still running " + Seconds(options.grace) + " after the command ended");
        failure = StatusLeftBehind;
    }
    if (children.StopSignal() != 0) {
        Say("stopped by signal " + std::to_string(children.StopSignal()));
        failure = SignalBase + children.StopSignal();
    }
    if (failure == 0)
        return children.CommandStatus();
    KillLeftovers(children);
    return failure;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        Say("usage: e2e_driver [--timeout S] [--grace S] [--fresh-dir DIR]... [--sanitizer-logs DIR] -- "
            "program args...");
        return StatusUsage;
    }
    std::vector<std::string> dirs = options.freshDirs;
    if (!options.sanitizerDir.empty())
        dirs.push_back(options.sanitizerDir);
    for (const std::string& dir : dirs)
        if (!MakeEmptyDirectory(dir))
            return StatusUsage;
    Children children;
    if (!children.Open() || !children.Start(options.command)) {
        Say(std::string("cannot watch the command: ") + std::strerror(errno));
        return StatusUsage;
    }
    int status = Supervise(children, options);
    size_t reports = options.sanitizerDir.empty() ? 0 : ShowSanitizerReports(options.sanitizerDir);
    const std::string& reportLine = children.FinishErrors();
    if (!reportLine.empty()) {
        Say("sanitizer report on standard error: " + reportLine);
        reports++;
    }
    if (reports > 0 && children.StopSignal() == 0 && status != StatusTimeOut)
        status = StatusSanitizerReport;
    return status;
}
