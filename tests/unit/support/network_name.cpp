// Prints the network name the portability layer gives a host, or "-1", so
// that the lightweight library's tests compare theirs without linking it.
#include <cstdio>
#include <string>

#include "zeplo/netutils.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    std::string name;
    if (Zeplo::NetUtils::GetNetworkName(argv[1], name) != 0)
        name = "-1";
    std::printf("%s\n", name.c_str());
    return 0;
}
