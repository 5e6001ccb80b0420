// Started by tests: writes the argument vector it received and the
// descriptors it holds open to the file named by ARGV_DUMP_FILE. Records
// end in NUL: the argument count, each argument, then "fds" and the list.
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static std::vector<int> OpenDescriptors()
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

int main(int argc, char** argv)
{
    const char* out = std::getenv("ARGV_DUMP_FILE");
    if (out == nullptr)
        return 2;
    std::vector<int> fds = OpenDescriptors();
    std::string partial = std::string(out) + ".part";
    FILE* f = std::fopen(partial.c_str(), "we");
    if (f == nullptr)
        return 3;
    std::fprintf(f, "%d%c", argc, '\0');
    for (int i = 0; i < argc; i++)
        std::fprintf(f, "%s%c", argv[i], '\0');
    std::fprintf(f, "fds");
    for (int fd : fds)
        std::fprintf(f, " %d", fd);
    std::fputc('\0', f);
    if (std::fclose(f) != 0 || std::rename(partial.c_str(), out) != 0)
        return 4;
    return 0;
}
