// Started by tests: writes what it got to the file named by ARGV_DUMP_FILE.
// Records end in NUL: the argument count and each argument, then facts as
// "name value": "fds" and the descriptors it holds open, "sigblk" and
// "sigign" with its blocked and ignored signals (the hexadecimal masks of
// /proc/self/status), "stdin" and what its standard input is.
#include <dirent.h>
#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

static std::string OpenDescriptors()
{
    std::string fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds += " " + std::to_string(fd);
    }
    closedir(dir);
    return fds;
}

static std::string StatusField(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return " " + line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

static std::string StandardInput()
{
    char target[PATH_MAX];
    ssize_t len = readlink("/proc/self/fd/0", target, sizeof target - 1);
    return len < 0 ? " closed" : " " + std::string(target, static_cast<size_t>(len));
}

int main(int argc, char** argv)
{
    const char* out = std::getenv("ARGV_DUMP_FILE");
    if (out == nullptr)
        return 2;
    std::vector<std::string> facts = {"fds" + OpenDescriptors(), "sigblk" + StatusField("SigBlk"),
                                      "sigign" + StatusField("SigIgn"), "stdin" + StandardInput()};
    std::string partial = std::string(out) + ".part";
    FILE* f = std::fopen(partial.c_str(), "we");
    if (f == nullptr)
        return 3;
    std::fprintf(f, "%d%c", argc, '\0');
    for (int i = 0; i < argc; i++)
        std::fprintf(f, "%s%c", argv[i], '\0');
    for (const std::string& fact : facts)
        std::fprintf(f, "%s%c", fact.c_str(), '\0');
    if (std::fclose(f) != 0 || std::rename(partial.c_str(), out) != 0)
        return 4;
    return 0;
}
