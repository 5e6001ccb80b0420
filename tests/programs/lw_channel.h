#ifndef TAVLO_TEST_LW_CHANNEL_H
#define TAVLO_TEST_LW_CHANNEL_H

// The request in hand of a lightweight back-end (see channel.h), and what
// the lightweight back-ends share besides.

#include <cstdlib>

#include "lines.h"
#include "tavlo_lw.h"

namespace TVL_test {

struct LwChannel {
    LwStream* stream;
    const LwPacket* request;
    static constexpr const char* Prefix = "stream_";

    template <class... Values>
    int unpack(const char* fmt, Values... values)
    {
        return Packet_unpack(request, fmt, values...);
    }
    template <class... Values>
    int send(int32_t tag, const char* fmt, Values... values)
    {
        return Stream_send(stream, tag, fmt, values...);
    }
};

// The record every receive fills (without one nothing can be received),
// then the network from the command line: false, with nothing left, when
// the network could not be made.
inline bool lw_Join(int argc, char** argv, LwPacket*& packet, LwNetwork*& network)
{
    packet = static_cast<LwPacket*>(std::calloc(1, sizeof(LwPacket)));
    if (packet == nullptr) {
        say(stderr, "Assertion failed: pkt\n");
        std::abort();
    }
    network = Network_CreateNetworkBE(argc, argv);
    if (network != nullptr)
        return true;
    std::free(packet);
    return false;
}

// The next packet of any stream; a receive that brings none ends the process
// with -1 after the line, since there is nothing to act on.
inline void lw_ReceiveOrExit(LwNetwork* network, int32_t& tag, LwPacket* packet, LwStream*& stream,
                             const char* failure_line)
{
    int received_tag = 0;
    if (Network_recv(network, &received_tag, packet, &stream) != 1) {
        say(stderr, failure_line);
        exit_Now(-1);
    }
    tag = received_tag;
}

// After the exit message: the record goes, the shutdown is waited for, then
// the network goes. The status, 0.
inline int lw_LeaveTree(LwNetwork* network, LwPacket* packet)
{
    std::free(packet);
    Network_await_Shutdown(network);
    Network_destroy(network);
    return 0;
}

}  // namespace TVL_test

#endif
