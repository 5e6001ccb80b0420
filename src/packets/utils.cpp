#include "packets/utils.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zeplo/error.h"
#include "zeplo/netutils.h"
#include "zeplo/pathutils.h"
#include "zeplo/process.h"

namespace TVL {

// Never destroyed: detached threads may still print while the process exits.
Zeplo::TLSKey& ThreadInfoKey = *new Zeplo::TLSKey;
Zeplo::Mutex& DebugPrintMutex = *new Zeplo::Mutex;
std::atomic<int> OutputLevel{1};

static FILE* DebugLogFile = nullptr;

// Seconds are printed relative to this moment.
static const long TimeBase = 1277800000;

namespace {

// The calling thread's record. It goes when the thread ends, after which the
// key names none: lines printed later in the thread's (or, for the
// application's thread, the process's) exit print as an unknown thread.
struct OwnThreadInfo {
    std::unique_ptr<ThreadInfo> info;
    ~OwnThreadInfo() { ThreadInfoKey.Set(nullptr); }
};

}  // namespace

int register_ThreadInfo(const std::string& name, Rank rank, int node_type)
{
    static thread_local OwnThreadInfo own;
    own.info.reset(new ThreadInfo{Zeplo::Thread::GetId(), name, rank, node_type});
    return ThreadInfoKey.Set(own.info.get()) == 0 ? 0 : -1;
}

void end_Process(int status)
{
    fflush(nullptr);
    _exit(status);
}

void set_OutputLevel(int level)
{
    OutputLevel = level < 0 ? 0 : (level > 5 ? 5 : level);
}

static struct timeval read_TimeOfDay()
{
    struct timeval tv;
    while (gettimeofday(&tv, nullptr) != 0) {
    }
    return tv;
}

int debug_print(const char* file, int line, const char* func, FILE* out,
                const char* fmt, ...)
{
    struct timeval now = read_TimeOfDay();

    Zeplo::MutexLock printing(DebugPrintMutex);
    unsigned long id = ~0ul;
    const char* name = "<unknown thread>";
    Rank rank = UnknownRank;
    int node_type = UNKNOWN_NODE;
    const ThreadInfo* info = static_cast<const ThreadInfo*>(ThreadInfoKey.Get());
    if (info != nullptr) {
        id = static_cast<unsigned long>(info->thread_id);
        name = info->thread_name.c_str();
        rank = info->rank;
        node_type = info->node_type;
    }

    if (DebugLogFile == nullptr && rank != UnknownRank)
        DebugLogFile = open_DebugLogFile(rank, node_type);
    if (DebugLogFile != nullptr)
        out = DebugLogFile;

    fprintf(out, "%ld.%ld: %s(0x%lx): ", static_cast<long>(now.tv_sec) - TimeBase,
            static_cast<long>(now.tv_usec), name, id);
    if (file != nullptr)
        fprintf(out, "%s[%d] %s() - ", Zeplo::PathUtils::GetFilename(file).c_str(), line, func);

    va_list args;
    va_start(args, fmt);
    int written = vfprintf(out, fmt, args);
    va_end(args);
    fflush(out);
    return written;
}

static const size_t MaxDirectoryLength = 255;
static const char NoSuchDirectory[] = "no such directory";

// Why the directory cannot hold log files, or nothing when it can. A longer
// path would be cut and name some other place.
static std::string unusable_Reason(const std::string& path)
{
    if (path.size() > MaxDirectoryLength)
        return "longer than 255 characters";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? NoSuchDirectory : Zeplo::Error::GetErrorString(errno);
    return S_ISDIR(st.st_mode) ? "" : "not a directory";
}

static std::string fall_Back(const std::string& dir, const std::string& reason)
{
    fprintf(stderr, "Log directory %s: %s; logging to /tmp\n", dir.c_str(), reason.c_str());
    return "/tmp";
}

// A directory the user named, or made under HOME, that cannot be used is
// reported; a HOME without one is the usual case.
static std::string log_Directory()
{
    const char* dir = getenv("TAVLO_DEBUG_LOG_DIRECTORY");
    if (dir != nullptr) {
        std::string reason = unusable_Reason(dir);
        return reason.empty() ? dir : fall_Back(dir, reason);
    }
    const char* home = getenv("HOME");
    if (home == nullptr)
        return "/tmp";
    std::string under_home = std::string(home) + "/tavlo-log";
    std::string reason = unusable_Reason(under_home);
    if (reason.empty())
        return under_home;
    return reason == NoSuchDirectory ? "/tmp" : fall_Back(under_home, reason);
}

static const char* process_Kind(int node_type)
{
    switch (node_type) {
    case FE_NODE: return "FE";
    case BE_NODE: return "BE";
    case CP_NODE: return "CP";
    default: return "xx";
    }
}

// Log directories such as /tmp are shared with other users, who can plant
// anything under a name they can foresee: a link, a FIFO whose open would
// hang every printing thread, a file they can read. So the file is always a
// new one, private to its owner, and checked after the open. A file that
// fails the check (a file system that gives it another owner) would fail
// under any other name too.
static int create_PrivateFile(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        return fd;
    close(fd);
    errno = EPERM;
    return -1;
}

static uint64_t unforeseeable_Number()
{
    uint64_t n;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n))
        return n;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_nsec) * 1000003u ^ static_cast<uint64_t>(now.tv_sec);
}

// "." and six letters and digits.
static std::string other_Suffix()
{
    static const char symbols[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix = ".";
    for (uint64_t n = unforeseeable_Number(); suffix.size() < 7; n /= sizeof symbols - 1)
        suffix += symbols[n % (sizeof symbols - 1)];
    return suffix;
}

static const int OtherNameAttempts = 8;

// When something holds the usual name, the log goes to another one, and
// standard error says which.
static int create_LogFile(const std::string& path)
{
    int fd = create_PrivateFile(path);
    for (int i = 0; fd < 0 && errno == EEXIST && i < OtherNameAttempts; i++) {
        std::string other = path + other_Suffix();
        fd = create_PrivateFile(other);
        if (fd >= 0)
            fprintf(stderr, "Log file %s exists already; logging to %s\n", path.c_str(), other.c_str());
    }
    return fd;
}

FILE* open_DebugLogFile(Rank rank, int node_type)
{
    std::string host;
    Zeplo::NetUtils::GetLocalHostName(host);
    std::string path = log_Directory() + "/" + process_Kind(node_type) + "_" + host.substr(0, 255) +
                       "_" + std::to_string(rank) + "." +
                       std::to_string(Zeplo::Process::GetProcessId());
    int fd = create_LogFile(path);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}

void close_DebugLogFile()
{
    Zeplo::MutexLock printing(DebugPrintMutex);
    if (DebugLogFile != nullptr)
        fclose(DebugLogFile);
    DebugLogFile = nullptr;
}

bool is_BigEndian()
{
    const int one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 0;
}

int check_Endianness()
{
    tvl_printf(TVL_DBG_DETAIL, "config says LITTLE_ENDIAN\n");
    tvl_printf(TVL_DBG_DETAIL, is_BigEndian() ? "test returns big endian\n"
                                              : "test returns little endian\n");
    return 0;
}

double Timer::to_Seconds(long seconds, long microseconds)
{
    return static_cast<double>(seconds) + static_cast<double>(microseconds) / 1000000.0;
}

struct timeval Timer::to_Timeval(double seconds)
{
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1000000.0);
    return tv;
}

static double now_Seconds()
{
    struct timeval tv = read_TimeOfDay();
    return Timer::to_Seconds(tv.tv_sec, tv.tv_usec);
}

void Timer::start()
{
    start_d = now_Seconds();
    start_tv = to_Timeval(start_d);
}

void Timer::stop()
{
    stop(now_Seconds());
}

void Timer::stop(double seconds)
{
    stop_d = seconds;
    stop_tv = to_Timeval(stop_d);
}

double Timer::get_ElapsedSeconds() const
{
    return stop_d - start_d;
}

double Timer::get_ElapsedMilliseconds() const
{
    return get_ElapsedSeconds() * 1000.0;
}

double Timer::get_ElapsedMicroseconds() const
{
    return static_cast<double>(stop_tv.tv_sec - start_tv.tv_sec) * 1000000.0 +
           static_cast<double>(stop_tv.tv_usec - start_tv.tv_usec);
}

}  // namespace TVL
