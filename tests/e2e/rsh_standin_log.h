#ifndef TAVLO_TESTS_RSH_STANDIN_LOG_H
#define TAVLO_TESTS_RSH_STANDIN_LOG_H

// Reads the log that the remote-shell stand-in (rsh_standin.sh) appends to:
// one record per start, its argument count and then its arguments, every
// field ended by a NUL.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace RshStandIn {

typedef std::vector<std::string> Arguments;

// The arguments of every start so far, in order. False when the log does
// not exist or is not whole records (a start still writing, or a broken one).
inline bool ReadStarts(const std::string& path, std::vector<Arguments>& starts)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    starts.clear();
    for (std::string count; std::getline(in, count, '\0');) {
        char* end;
        unsigned long n = std::strtoul(count.c_str(), &end, 10);
        if (count.empty() || *end != '\0')
            return false;
        Arguments args;
        for (std::string arg; args.size() < n && std::getline(in, arg, '\0');)
            args.push_back(arg);
        if (args.size() < n || in.eof())
            return false;
        starts.push_back(args);
    }
    return true;
}

}  // namespace RshStandIn

#endif
