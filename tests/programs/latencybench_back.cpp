// The micro-benchmark's back-end (full library): echoes round-trip pings,
// sends the requested number of reductions, then waits for the go-away.
//
//   latencybench_back <parent host> <parent port> <parent rank> <host> <rank>
#include <cstdio>
#include <cstdlib>

#include "latencybench.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "zeplo/assert.h"

namespace {

// Failures end the process at once, without taking the network down.
[[noreturn]] void fail(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(-1);
}

// Echoes pings until another tag comes, whose packet and stream are left.
void run_RoundTrips(TVL::Network& network, int32_t& tag, TVL::PacketPtr& packet,
                    TVL::StreamPtr& stream)
{
    for (;;) {
        if (network.recv(&tag, packet, stream) == -1)
            fail("BE: Stream::recv() failed");
        if (tag != MB_LATENCY_PING)
            return;
        int value = 0;
        packet->unpack("%d", &value);
        if (stream->send(tag, "%d", value) != 0 || stream->flush() != 0)
            fail("BE: roundtrip exp reduction failed");
    }
}

void run_Throughput(int32_t tag, const TVL::PacketPtr& packet, const TVL::StreamPtr& stream)
{
    ZEPLO_ASSERT(tag == MB_RED_THROUGHPUT);
    ZEPLO_ASSERT(stream != NULL);
    int count = 0, value = 0;
    packet->unpack("%d %d", &count, &value);
    for (int i = 0; i < count; ++i)
        if (stream->send(tag, "%d", value) != 0 || stream->flush() != 0)
            fail("BE: reduction throughput exp reduction failed");
}

void await_GoAway(TVL::Network& network)
{
    int32_t tag = 0;
    TVL::PacketPtr packet;
    TVL::StreamPtr stream;
    if (network.recv(&tag, packet, stream) == 1 && tag != MB_GOAWAY)
        std::fprintf(stderr, "BE: received unexpected go-away tag %d\n", tag);
}

}  // namespace

int main(int argc, char** argv)
{
    wait_ForDebugger("TVL_DEBUG_BE", "BE: spinning for debugger, pid=%d\n");
    TVL::Network* network = TVL::Network::CreateNetworkBE(argc, argv);
    if (network == nullptr || network->has_Error()) {
        delete network;
        return -1;
    }

    int32_t tag = 0;
    TVL::PacketPtr packet;
    TVL::StreamPtr stream;
    run_RoundTrips(*network, tag, packet, stream);
    // Without a throughput request the phase has nothing to run on; after
    // the go-away itself there is nothing left to wait for.
    if (tag == MB_RED_THROUGHPUT)
        run_Throughput(tag, packet, stream);
    else
        std::fprintf(stderr, "BE: unexpected tag %d seen to end roundtrip experiments\n", tag);
    if (tag != MB_GOAWAY)
        await_GoAway(*network);

    network->delete_Stream(stream->get_Id());
    stream.reset();
    network->wait_ShutDown();
    delete network;
    return 0;
}
