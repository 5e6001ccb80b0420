// The lightweight back-end's receive path: the bytes are what a parent wrote
// on a new data connection before it stopped writing: the raw topology, then
// batches, each handled by the child-side dispatcher with recovery off. The
// back-end's answers go to the parent's end, which stays open for them.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lw_containers.h"
#include "lw_dispatcher.h"
#include "lw_network.h"
#include "lw_packet.h"
#include "lw_peernode.h"
#include "lw_stream.h"
#include "lw_topology.h"
#include "tavlo_lw.h"

namespace {

const uint32_t OwnRank = 5;

// A back-end of rank 5 on host "be" whose parent's data connection is sock,
// as if it had connected.
LwNetwork* connected_BackEnd(int sock)
{
    LwNetwork* net = Network_new();
    LwBackEndNode* node = static_cast<LwBackEndNode*>(calloc(1, sizeof(LwBackEndNode)));
    node->network = net;
    node->hostname = strdup("be");
    node->rank = OwnRank;
    node->port = LW_UNKNOWN_PORT;
    node->parent_hostname = strdup("parent");
    node->parent_rank = 0;
    net->local_hostname = strdup("be");
    net->local_rank = OwnRank;
    net->local_back_end_node = node;
    net->topology = NetworkTopology_new(net, "be", LW_UNKNOWN_PORT, OwnRank, 1);
    Network_new_PeerNode(net, "parent", 1, 0, 1, 1)->data_sock = sock;
    Network_disable_FailureRecovery(net);
    return net;
}

// What the application would take: every queued packet, unpacked.
void drain_Streams(LwNetwork* net)
{
    for (int32_t i = 0; i < Map_size(net->streams); i++) {
        LwStream* stream = static_cast<LwStream*>(Map_get(net->streams, Map_key(net->streams, i)));
        while (LwPacket* packet = Stream_get_IncomingPacket(stream)) {
            int value = 0;
            Packet_unpack(packet, "%d", &value);
            Packet_delete(packet);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (set_OutputLevel(0), true);
    (void)quiet;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        abort();
    // What does not fit the connection's buffer is not sent.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    ssize_t written = size > 0 ? write(ends[1], data, size) : 0;
    (void)written;
    shutdown(ends[1], SHUT_WR);

    LwNetwork* net = connected_BackEnd(ends[0]);
    if (LwSerialGraph* topology = Network_recv_RawTopology(ends[0])) {
        NetworkTopology_reset(net->topology, SerialGraph_get_ByteArray(topology));
        SerialGraph_delete(topology);
        LwVector* packets = Vector_new();
        // A report of the parent's own failure drops it.
        while (!net->is_shutting_down && net->parent != nullptr &&
               PeerNode_recv(net->parent, packets) == 0) {
            ChildNode_proc_Packets(net->local_back_end_node, packets);
            Network_disable_FailureRecovery(net);
            drain_Streams(net);
        }
        Vector_delete(packets);
    }
    Network_destroy(net);
    close(ends[1]);
    return 0;
}
