// The network object of a back-end: creation from the command line, its
// peers and streams, the receive loop, sends to the parent, shutdown.
#include "lw_network.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "lw_assert.h"
#include "lw_containers.h"
#include "lw_debug.h"
#include "lw_dispatcher.h"
#include "lw_netutils.h"
#include "lw_packet.h"
#include "lw_peernode.h"
#include "lw_stream.h"
#include "lw_topology.h"

namespace {

void report_ByteOrder()
{
    lw_printf(LW_DBG_DETAIL, "config says LITTLE_ENDIAN\n");
    // In memory the 16-bit number 1 is the bytes 1, 0 on a little-endian machine and 0, 1 on a
    // big-endian one, so the first byte tells them apart. The result is only logged.
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    lw_printf(LW_DBG_DETAIL, first == 1 ? "test returns little endian\n" : "test returns big endian\n");
}

// An unsigned decimal number of at most max: true, or false for anything
// else.
bool read_Number(const char* text, uint32_t max, uint32_t* value)
{
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge number.
    // Demanding a digit first rules that out, and the empty text with it.
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long long number = strtoull(text, &end, 10);
    // The end test refuses trailing text such as "12x". The range is compared before narrowing, as
    // 4294967296 would otherwise become 0 in 32 bits.
    if (errno != 0 || *end != '\0' || number > max)
        return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// The oldest packet of the first stream, from the round-robin position on,
// that has one; the position moves past every stream looked at.
LwPacket* next_Queued(LwNetwork* net)
{
    int32_t streams = Map_size(net->streams);
    // Brings the position back into range for the present number of streams. With no streams the
    // loop below does not run, so the remainder by streams is never taken with zero.
    if (net->stream_iter < 0 || net->stream_iter >= streams)
        net->stream_iter = 0;
    // One full round at most: with three streams and position 2 the order is 2, 0, 1.
    for (int32_t looked = 0; looked < streams; looked++) {
        LwStream* stream =
            static_cast<LwStream*>(Map_get(net->streams, Map_key(net->streams, net->stream_iter)));
        lw_printf(LW_DBG_DETAIL, "Checking for packets on stream[%d]...\n", stream->id);
        LwPacket* packet = Stream_get_IncomingPacket(stream);
        lw_printf(LW_DBG_DETAIL, "... %s!\n", packet != nullptr ? "found" : "not found");
        // The position advances before the return, so the next call starts with the following
        // stream and a busy stream cannot starve the others.
        net->stream_iter = (net->stream_iter + 1) % streams;
        if (packet != nullptr)
            return packet;
    }
    return nullptr;
}

// A connection that failed a batch is out of step with its peer: nothing
// more is read from it or written to it.
int checked(LwPeerNode* parent, int result)
{
    if (result == -1) {
        PeerNode_mark_Failed(parent);
        close(parent->data_sock);
        // The value -1 is what Network_get_ConnectedParent tests, so later reads and sends find no
        // parent until there is a connected one again. The peer record itself stays in
        // net->parent.
        parent->data_sock = -1;
    }
    return result;
}

int read_Batch(LwNetwork* net, LwVector* packets)
{
    // The parent is looked up on each call, because a recovery between two tries may have put
    // another peer in its place. Having no connected parent gives the same -1 as a failed read.
    LwPeerNode* parent = Network_get_ConnectedParent(net);
    return parent != nullptr ? checked(parent, PeerNode_recv(parent, packets)) : -1;
}

// The packet is not deleted on either outcome, which lets Network_send_PacketToParent send the
// same one twice.
int send_Packet(LwNetwork* net, LwPacket* packet)
{
    LwPeerNode* parent = Network_get_ConnectedParent(net);
    return parent != nullptr ? checked(parent, PeerNode_sendDirectly(parent, packet)) : -1;
}

// Network_recv and Network_recv_nonblock: 1 with a packet; 0 when not
// blocking and the parent has sent nothing; -1 on failure, and once the
// parent has shut the back-end down and nothing is queued.
int receive(LwNetwork* net, int* tag, LwPacket* record, LwStream** stream, bool blocking)
{
    // The packet handed out by the previous call ends here, even if this call then returns 0 or
    // -1. What the caller still needs from the earlier record must be copied before receiving
    // again.
    Network_release_Delivered(net);
    for (;;) {
        lw_printf(LW_DBG_DETAIL, "About to call Network_have_Streams()\n");
        // The queues come before the shutdown test and the socket, so packets that arrived ahead
        // of a shutdown are still delivered.
        if (LwPacket* packet = next_Queued(net)) {
            *stream = Network_get_Stream(net, packet->stream_id);
            lw_assert(*stream != nullptr);
            Network_deliver_Packet(net, packet, tag, record);
            lw_printf(LW_DBG_MSG, "cur_packet tag: %d, fmt: %s\n", *tag, record->fmt_str);
            return 1;
        }
        if (net->is_shutting_down) {
            lw_printf(LW_DBG_FUNC, "shut down: nothing more comes\n");
            return -1;
        }
        // Without a connected parent even the non-blocking form goes on to
        // Network_recv_FromParent, where the failed read can start a recovery. Not blocking covers
        // only the wait for data to begin: once there is some, it is read the same way as in the
        // blocking form.
        LwPeerNode* parent = Network_get_ConnectedParent(net);
        if (!blocking && parent != nullptr && !PeerNode_has_data(parent))
            return 0;
        lw_printf(LW_DBG_DETAIL, "No packets waiting in stream, checking for data on socket\n");
        // Success means that a batch was handled, not that a stream now has a packet, so the loop
        // goes back to the queues. The non-blocking form may then find neither a packet nor more
        // data and return 0.
        if (Network_recv_FromParent(net) == -1) {
            lw_printf(LW_DBG_FAIL, "Network_recv() failed\n");
            return -1;
        }
        lw_printf(LW_DBG_FUNC, "Network_recv() found packet!\n");
    }
}

void delete_Streams(LwNetwork* net)
{
    for (int32_t i = 0; i < Map_size(net->streams); i++)
        Stream_delete(static_cast<LwStream*>(Map_get(net->streams, Map_key(net->streams, i))));
    Map_delete(net->streams);
}

}  // namespace

// calloc leaves the pointers null and the shutdown flag and stream position at zero. The children
// list and the stream map exist from here on, while the topology, parent and back-end node are
// filled in by BackEndNode_new.
LwNetwork* Network_new()
{
    LwNetwork* net = static_cast<LwNetwork*>(calloc(1, sizeof(LwNetwork)));
    lw_assert(net != nullptr);
    net->local_port = LW_UNKNOWN_PORT;
    net->local_rank = LW_UNKNOWN_RANK;
    net->children = Vector_new();
    net->streams = Map_new();
    net->recover_from_failures = 1;
    init_OutputLevel();
    return net;
}

// The last five arguments are read, counted from the end: parent host, parent port, parent rank,
// own host, own rank. A program may put its own arguments first: with argc 8 the parent host is
// argv[3] and the own rank argv[7]. Returns null on bad arguments or when joining the parent
// fails.
LwNetwork* Network_CreateNetworkBE(int argc, char** argv)
{
    report_ByteOrder();
    if (argc < 6) {
        lw_printf(LW_DBG_FAIL, "Not enough args, please provide parent/local info\n");
        return nullptr;
    }
    uint32_t parent_port = 0, parent_rank = 0, own_rank = 0;
    // The limits are inclusive, so the values that stand for an unknown port or rank are accepted
    // too.
    if (!read_Number(argv[argc - 4], LW_UNKNOWN_PORT, &parent_port) ||
        !read_Number(argv[argc - 3], LW_UNKNOWN_RANK, &parent_rank) ||
        !read_Number(argv[argc - 1], LW_UNKNOWN_RANK, &own_rank)) {
        lw_printf(LW_DBG_FAIL, "parent port, parent rank and rank must be decimal numbers\n");
        return nullptr;
    }
    LwNetwork* net = Network_new_BackEnd(argv[argc - 5], static_cast<uint16_t>(parent_port),
                                         parent_rank, argv[argc - 2], own_rank);
    lw_printf(LW_DBG_DETAIL, "Returning from Network_CreateNetworkBE\n");
    return net;
}

// An own host that does not resolve keeps the name given.
LwNetwork* Network_new_BackEnd(const char* parent_host, uint16_t parent_port,
                               uint32_t parent_rank, const char* own_host, uint32_t own_rank)
{
    LwNetwork* net = Network_new();
    set_LocalRank(own_rank);
    char name[NetUtils_NameSize];
    const char* host = NetUtils_GetNetworkName(own_host, name, sizeof name) == 0 ? name : own_host;
    net->local_rank = own_rank;
    // BackEndNode_new stores the node, peer and topology in the network before it connects, so
    // after a failure Network_destroy releases them all.
    if (BackEndNode_new(net, host, own_rank, parent_host, parent_port, parent_rank) == nullptr) {
        Network_destroy(net);
        return nullptr;
    }
    lw_printf(LW_DBG_DETAIL, "Setting network's local BE\n");
    return net;
}

uint32_t Network_get_LocalRank(LwNetwork* net)
{
    return net->local_rank;
}

const char* Network_get_LocalHostName(LwNetwork* net)
{
    return net->local_hostname;
}

uint16_t Network_get_LocalPort(LwNetwork* net)
{
    return net->local_port;
}

LwTopology* Network_get_NetworkTopology(LwNetwork* net)
{
    return net->topology;
}

int Network_is_LocalNodeBackEnd(const LwNetwork* net)
{
    return net->local_back_end_node != nullptr;
}

// Null when there is no parent record or when its socket has been closed after a failure. Code
// that needs only the parent's rank or host can use net->parent directly.
LwPeerNode* Network_get_ConnectedParent(LwNetwork* net)
{
    LwPeerNode* parent = net->parent;
    return parent != nullptr && parent->data_sock != -1 ? parent : nullptr;
}

// Only the pointer is replaced: an earlier parent record is not deleted here.
void Network_set_ParentNode(LwNetwork* net, LwPeerNode* peer)
{
    net->parent = peer;
    lw_printf(LW_DBG_FUNC, "Parent node available\n");
}

// The network owns the new peer, as its parent or in its children list, and Network_destroy
// deletes it from there.
LwPeerNode* Network_new_PeerNode(LwNetwork* net, const char* host, uint16_t port, uint32_t rank,
                                 int is_parent, int is_internal)
{
    LwPeerNode* peer = PeerNode_new(net, host, port, rank, is_parent, is_internal);
    lw_printf(LW_DBG_DETAIL, "new peer node: %s:%d (%p) \n", host, port, static_cast<void*>(peer));
    if (is_parent)
        Network_set_ParentNode(net, peer);
    else
        Vector_push(net->children, peer);
    return peer;
}

// Takes the rank out of every place that may refer to it: the parent slot, the children, the
// topology and each stream. A rank found in none of them is no error, and the result is 1 either
// way.
int Network_delete_PeerNode(LwNetwork* net, uint32_t rank)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_FUNC, "Deleting PeerNode: node[%u] ...\n", rank);
    if (net->parent != nullptr && net->parent->rank == rank) {
        PeerNode_delete(net->parent);
        net->parent = nullptr;
    }
    for (int32_t i = 0; i < net->children->count; i++) {
        LwPeerNode* child = static_cast<LwPeerNode*>(net->children->items[i]);
        if (child->rank == rank) {
            // The child leaves the list before it is deleted, so the list never holds a dangling
            // pointer. The loop stops there, since the removal changes the list being walked.
            Vector_remove(net->children, child);
            PeerNode_delete(child);
            break;
        }
    }
    lw_printf(LW_DBG_FUNC, "Removing from Topology: node[%u] ...\n", rank);
    NetworkTopology_remove_Node(net->topology, rank);
    lw_printf(LW_DBG_FUNC, "Removing from Streams: node[%u] ...\n", rank);
    for (int32_t i = 0; i < Map_size(net->streams); i++)
        Stream_remove_Node(static_cast<LwStream*>(Map_get(net->streams, Map_key(net->streams, i))),
                           rank);
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 1;
}

// Changes only the topology copy; connections stay as they are. Returns 0 when the topology
// refuses the move.
int Network_change_Parent(LwNetwork* net, uint32_t child_rank, uint32_t parent_rank)
{
    return NetworkTopology_set_Parent(net->topology, child_rank, parent_rank, 0) ? 1 : 0;
}

// Finds or creates: when the id is already known, the existing stream is returned and the filter
// ids given are ignored. The two unnamed parameters are not used.
LwStream* Network_new_Stream(LwNetwork* net, uint16_t id, const int32_t*, uint32_t,
                             int32_t us_filter_id, int32_t sync_filter_id, int32_t ds_filter_id)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    LwStream* stream = static_cast<LwStream*>(Map_get(net->streams, id));
    if (stream == nullptr) {
        stream = Stream_new(net, id, us_filter_id, sync_filter_id, ds_filter_id);
        Map_insert(net->streams, id, stream);
    }
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return stream;
}

LwStream* Network_get_Stream(LwNetwork* net, uint16_t id)
{
    LwStream* stream = static_cast<LwStream*>(Map_get(net->streams, id));
    if (stream == nullptr)
        lw_printf(LW_DBG_DETAIL, "ret == NULL\n");
    return stream;
}

// Clearing the pointer makes repeated calls harmless, which matters because receiving, awaiting
// shutdown and destroying all call this.
void Network_release_Delivered(LwNetwork* net)
{
    if (net->delivered != nullptr)
        Packet_delete(net->delivered);
    net->delivered = nullptr;
}

// The record is a member-by-member copy that shares the packet's buffers. The network therefore
// keeps the packet until the next release, and the caller must not delete the record's contents.
// An earlier delivered packet must be released first, or its pointer would be lost here.
void Network_deliver_Packet(LwNetwork* net, LwPacket* packet, int* tag, LwPacket* record)
{
    net->delivered = packet;
    *tag = packet->tag;
    *record = *packet;
}

int Network_recv(LwNetwork* net, int* tag, LwPacket* packet, LwStream** stream)
{
    lw_printf(LW_DBG_TRACE, "blocking: \"yes\"\n");
    return receive(net, tag, packet, stream, true);
}

int Network_recv_nonblock(LwNetwork* net, int* tag, LwPacket* packet, LwStream** stream)
{
    lw_printf(LW_DBG_TRACE, "blocking: \"no\"\n");
    return receive(net, tag, packet, stream, false);
}

// Returns 1 when a batch was read and processed, an empty one included, and -1 otherwise; it never
// returns 0.
int Network_recv_FromParent(LwNetwork* net)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    if (!Network_is_LocalNodeBackEnd(net)) {
        lw_printf(LW_DBG_DETAIL, "About to return -1\n");
        return -1;
    }
    lw_printf(LW_DBG_FUNC, "In backend.recv(blocking)...\n");
    lw_printf(LW_DBG_FUNC, "Calling recv_packets()\n");
    LwVector* packets = Vector_new();
    if (read_Batch(net, packets) == -1) {
        lw_printf(LW_DBG_FAIL, "recv_packets() failed\n");
        bool again = net->recover_from_failures;
        if (again) {
            lw_printf(LW_DBG_FAIL,
                      "Assume recv() failed because of parent failure, try one more time\n");
            // The second read happens only after a successful recovery, and then uses whichever
            // parent is connected by that time. There is one retry per call, so a second failure
            // is returned to the caller.
            again = Network_recover_FromParentFailure(net) == 0 && read_Batch(net, packets) == 0;
            if (!again)
                lw_printf(LW_DBG_FAIL, "recv() failed twice, return -1\n");
        }
        if (!again) {
            Vector_delete(packets);
            return -1;
        }
    }
    int result = 1;
    if (packets->count > 0) {
        lw_printf(LW_DBG_FUNC, "Calling proc_packets()\n");
        if (ChildNode_proc_Packets(net->local_back_end_node, packets) == -1) {
            lw_printf(LW_DBG_FAIL, "proc_packets() failed\n");
            result = -1;
        }
    } else {
        lw_printf(LW_DBG_FUNC, "No packets read!\n");
    }
    // Only the list is released here; the packets themselves were handed to
    // ChildNode_proc_Packets.
    Vector_delete(packets);
    if (result == 1)
        lw_printf(LW_DBG_DETAIL, "Found/processed packets! Returning\n");
    return result;
}

// Returns 0 or -1, and the packet stays the caller's in both cases. After a failed first send the
// whole packet is sent again to the parent that recovery connected, never just the remainder.
int Network_send_PacketToParent(LwNetwork* net, LwPacket* packet)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    if (send_Packet(net, packet) == -1) {
        lw_printf(LW_DBG_FAIL, "upstream.send() failed\n");
        if (!net->recover_from_failures)
            return -1;
        lw_printf(LW_DBG_FAIL, "assume parent failure, try one more time\n");
        if (Network_recover_FromParentFailure(net) == -1 || send_Packet(net, packet) == -1) {
            lw_printf(LW_DBG_FAIL, "upstram.send() failed, again\n");
            return -1;
        }
    }
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

int Network_recover_FromFailures(const LwNetwork* net)
{
    return net->recover_from_failures;
}

void Network_enable_FailureRecovery(LwNetwork* net)
{
    net->recover_from_failures = 1;
}

// From here on a failed read or send returns -1 at once instead of looking for a new parent.
// Recovery is on by default, set in Network_new.
void Network_disable_FailureRecovery(LwNetwork* net)
{
    net->recover_from_failures = 0;
}

int Network_reset_Topology(LwNetwork* net, const char* text)
{
    if (!NetworkTopology_reset(net->topology, text)) {
        lw_printf(LW_DBG_FAIL, "Topology->reset() failed\n");
        return 0;
    }
    return 1;
}

// Empties the topology and sets the flag, but closes and frees nothing. Queued packets can still
// be received; after them the receive calls return -1. Network_destroy does the releasing.
int Network_shutdown(LwNetwork* net)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    Network_reset_Topology(net, "");
    net->is_shutting_down = 1;
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

char* Network_get_LocalSubTreeString(LwNetwork* net)
{
    return NetworkTopology_get_LocalSubTreeString(net->topology);
}

// Receives and discards whatever still arrives until the flag is set or receiving fails. Each
// round releases the packet of the round before, so one may be left for the release after the
// loop.
void Network_await_Shutdown(LwNetwork* net)
{
    LwPacket record;
    while (!net->is_shutting_down) {
        int tag = 0;
        LwStream* stream = nullptr;
        if (Network_recv(net, &tag, &record, &stream) != 1) {
            lw_printf(LW_DBG_FUNC, "Network_recv() failure\n");
            break;
        }
    }
    Network_release_Delivered(net);
}

// Accepts null and a network whose setup stopped early: the parts that BackEndNode_new adds are
// tested before use, while the children and streams always exist after Network_new. Every pointer
// obtained from the network, such as streams and the last received record, is invalid afterwards.
void Network_destroy(LwNetwork* net)
{
    if (net == nullptr)
        return;
    Network_release_Delivered(net);
    for (int32_t i = 0; i < net->children->count; i++)
        PeerNode_delete(static_cast<LwPeerNode*>(net->children->items[i]));
    Vector_delete(net->children);
    delete_Streams(net);
    if (net->topology != nullptr)
        NetworkTopology_delete(net->topology);
    if (net->local_back_end_node != nullptr)
        BackEndNode_delete(net->local_back_end_node);
    if (net->parent != nullptr)
        PeerNode_delete(net->parent);
    free(net->local_hostname);
    free(net);
}
