// The micro-benchmark's back-end on the lightweight library: the same
// phases as latencybench_back.
//
//   latencybench_back_lw <parent host> <parent port> <parent rank> <host> <rank>
#include <cstdlib>

#include "latencybench_back.h"
#include "tavlo_lw.h"

namespace {

// Bench::serve works through this node. Each receive refills the one packet record and points
// stream at where it came from, so unpack reads the latest packet and send_Flushed replies on that
// packet's stream. Until the first receive succeeds, stream is null and nothing may be sent.
struct LwNode {
    static constexpr const char* RecvFailed = "BE: Stream_recv() failed\n";

    LwNetwork* network;
    LwPacket* packet;
    LwStream* stream;

    bool receive(int32_t& tag)
    {
        int received = 0;
        if (Network_recv(network, &received, packet, &stream) != 1)
            return false;
        tag = received;
        return true;
    }
    template <class... Values>
    int unpack(const char* fmt, Values... values)
    {
        return Packet_unpack(packet, fmt, values...);
    }
    bool send_Flushed(int32_t tag, int value)
    {
        return Stream_send(stream, tag, "%d", value) == 0 && Stream_flush(stream) == 0;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    LwPacket* pkt = static_cast<LwPacket*>(std::calloc(1, sizeof(LwPacket)));
    ZEPLO_ASSERT(pkt);
    wait_ForDebugger("TVL_DEBUG_BE", "BE: spinning for debugger, pid=%d\n");
    LwNetwork* network = Network_CreateNetworkBE(argc, argv);
    if (network == nullptr) {
        std::free(pkt);
        return -1;
    }
    LwNode node{network, pkt, nullptr};
    Bench::serve(node);
    // Once serve has returned nothing fills the packet any more, so it can go; the shutdown wait
    // still needs the network, which goes last.
    std::free(pkt);
    Network_await_Shutdown(network);
    Network_destroy(network);
    return 0;
}
