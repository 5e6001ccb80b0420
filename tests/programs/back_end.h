#ifndef TAVLO_TEST_BACK_END_H
#define TAVLO_TEST_BACK_END_H

// What the full-library test back-ends share: their receive, which ends the
// process when nothing came, and their way out of the tree.

#include <memory>

#include "lines.h"
#include "tavlo/network.h"

namespace TVL_test {

// The next packet of any stream; a receive that brings none ends the process
// with -1 after the line, since there is nothing to act on.
inline void receive_OrExit(TVL::Network& network, int32_t& tag, TVL::PacketPtr& packet,
                           TVL::StreamPtr& stream, const char* failure_line)
{
    if (network.recv(&tag, packet, stream, true) != 1) {
        say(stderr, failure_line);
        exit_Now(-1);
    }
}

// After the exit message on that stream: the stream goes, the tree's
// shutdown is waited for, then the network goes. The status, 0.
inline int leave_Tree(std::unique_ptr<TVL::Network> network, TVL::StreamPtr exit_stream)
{
    network->delete_Stream(exit_stream->get_Id());
    exit_stream.reset();
    network->wait_ShutDown();
    network.reset();
    return 0;
}

}  // namespace TVL_test

#endif
