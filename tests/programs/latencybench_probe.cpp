// A test front-end for the micro-benchmark's back-ends: starts the tree,
// sends the given tags ("%d" 0 each) on a sum stream in place of the
// benchmark's phases, and takes the tree down. Status 0 once all were sent.
//
//   latencybench_probe <topology file> <backend exe> <tag>...
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <topology file> <backend exe> <tag>...\n", argv[0]);
        return 2;
    }
    const char* no_arguments[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(argv[1], argv[2], no_arguments));
    if (network == nullptr || network->has_Error())
        return 1;
    TVL::StreamPtr stream = network->create_Stream(network->get_BroadcastCommunicator(),
                                                   TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL,
                                                   TVL::FILTER_NULL);
    if (stream == nullptr)
        return 1;
    for (int i = 3; i < argc; ++i) {
        if (stream->send(std::atoi(argv[i]), "%d", 0) != 0 || stream->flush() != 0) {
            std::fprintf(stderr, "tag %s not sent\n", argv[i]);
            return 1;
        }
    }
    return 0;
}
