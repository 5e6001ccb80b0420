// The internal-node program of every tree with internal processes: its
// parent starts it with five arguments, and it serves its part of the tree
// until the tree is taken down.
//
//   tavlo_commnode <parent host> <parent port> <parent rank> <host> <rank>
#include <cstdio>

#include "tavlo/network.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <parent host> <parent port> <parent rank> <host> <rank>\n",
                     argc > 0 ? argv[0] : "tavlo_commnode");
        return 1;
    }
    TVL::Network* network = TVL::Network::CreateNetworkIN(argc - 1, argv + 1);
    if (network == nullptr)
        return 1;
    if (network->has_Error()) {
        delete network;
        return 1;
    }
    network->wait_ShutDown();
    delete network;
    return 0;
}
