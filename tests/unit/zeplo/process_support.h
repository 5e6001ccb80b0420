#ifndef TAVLO_TESTS_PROCESS_SUPPORT_H
#define TAVLO_TESTS_PROCESS_SUPPORT_H

// What the process-start tests share: scoped environment variables, the
// records the started helpers write, and this process's children.

#include <dirent.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.h"

namespace ProcessSupport {

typedef std::vector<std::string> Strings;

using TestSupport::ScopedEnv;

inline std::string TempPath(const std::string& what)
{
    return testing::TempDir() + "zeplo_process_" + std::to_string(getpid()) + "_" + what;
}

// NUL-terminated records, as the stand-in and the helper program write them.
inline bool ReadRecords(const std::string& path, Strings& records)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    records.clear();
    for (std::string r; std::getline(in, r, '\0');)
        records.push_back(r);
    return true;
}

// Polls until done() or a generous deadline; true when done() held.
template <typename Done>
bool WaitUntil(Done done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Process ids of this process's children, ended (zombies) or not.
inline std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid && ppid == getpid())
            children.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    if (proc)
        closedir(proc);
    return children;
}

}  // namespace ProcessSupport

#endif
