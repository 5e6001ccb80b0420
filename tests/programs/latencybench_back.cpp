// The micro-benchmark's back-end (full library): echoes round-trip pings,
// sends the requested number of reductions, then waits for the go-away.
//
//   latencybench_back <parent host> <parent port> <parent rank> <host> <rank>
#include "latencybench_back.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace {

struct FullNode {
    static constexpr const char* RecvFailed = "BE: Stream::recv() failed\n";

    TVL::Network& network;
    TVL::PacketPtr packet;
    TVL::StreamPtr stream;

    bool receive(int32_t& tag) { return network.recv(&tag, packet, stream) != -1; }
    template <class... Values>
    int unpack(const char* fmt, Values... values)
    {
        return packet->unpack(fmt, values...);
    }
    bool send_Flushed(int32_t tag, int value)
    {
        return stream->send(tag, "%d", value) == 0 && stream->flush() == 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    wait_ForDebugger("TVL_DEBUG_BE", "BE: spinning for debugger, pid=%d\n");
    TVL::Network* network = TVL::Network::CreateNetworkBE(argc, argv);
    if (network == nullptr || network->has_Error()) {
        delete network;
        return -1;
    }
    FullNode node{*network, nullptr, nullptr};
    Bench::serve(node);
    network->delete_Stream(node.stream->get_Id());
    node.stream.reset();
    network->wait_ShutDown();
    delete network;
    return 0;
}
