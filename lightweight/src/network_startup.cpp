// A back-end joins its parent: the data connection, the first packet, the
// parent's topology, the announcement and the report that it is ready.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lw_assert.h"
#include "lw_containers.h"
#include "lw_debug.h"
#include "lw_message.h"
#include "lw_netutils.h"
#include "lw_network.h"
#include "lw_packet.h"
#include "lw_peernode.h"
#include "lw_stream.h"
#include "lw_topology.h"
#include "wire/protocol.h"
#include "wire/serial_text.h"
#include "wire/update_records.h"

namespace {

// The text grows as its bytes arrive: a length that lies reserves little.
const size_t RawTopologyPiece = 1u << 20;

// The copy comes from malloc and is released with free, by BackEndNode_delete or Network_destroy.
char* copy_Of(const char* text)
{
    char* copy = strdup(text);
    lw_assert(copy != nullptr);
    return copy;
}

// A node of the failed parent's subtree, kept over the reset to a new
// parent's topology.
struct KeptNode {
    // Copies rather than node pointers, because the reset releases the nodes they were taken from.
    std::string host;
    uint16_t port;
    uint32_t rank;
    int is_backend;
    // The parent's rank in the old tree, equal to the failed rank for the failed parent's own
    // children.
    uint32_t parent;
};

// The failed parent's children other than this back-end, with everything
// below them, parents first.
std::vector<KeptNode> other_Orphans(LwTopology* topology, uint32_t failed_rank, uint32_t own_rank)
{
    std::vector<KeptNode> kept;
    LwTopologyNode* failed = NetworkTopology_get_Node(topology, failed_rank);
    std::vector<LwTopologyNode*> pending;
    // An unknown failed rank starts the loop at -1, so nothing is kept. Pushing from the last
    // child to the first makes the stack give them back in list order.
    for (int32_t i = failed != nullptr ? failed->children->count - 1 : -1; i >= 0; i--) {
        LwTopologyNode* child = static_cast<LwTopologyNode*>(failed->children->items[i]);
        // This back-end is left out, as take_Topology places it itself.
        if (child->rank != own_rank)
            pending.push_back(child);
    }
    // Each node is recorded before its children are pushed, which gives the parents-first order
    // keep_Orphans needs. If the failed node has children 8 and 9, and 8 has child 10, the result
    // is 8, 10, 9. The explicit stack keeps a deep tree from using up the call stack.
    while (!pending.empty()) {
        LwTopologyNode* node = pending.back();
        pending.pop_back();
        kept.push_back({node->hostname, node->port, node->rank, node->is_backend,
                        node->parent->rank});
        for (int32_t i = node->children->count - 1; i >= 0; i--)
            pending.push_back(static_cast<LwTopologyNode*>(node->children->items[i]));
    }
    return kept;
}

// Those the new text does not hold come back: the failed parent's children
// as orphans, for their recovery reports to place, the rest below them.
void keep_Orphans(LwTopology* topology, const std::vector<KeptNode>& kept, uint32_t failed_rank)
{
    for (const KeptNode& node : kept) {
        // A node that the new text already holds keeps the place it has there; the older knowledge
        // does not override it.
        if (NetworkTopology_get_Node(topology, node.rank) != nullptr)
            continue;
        LwTopologyNode* added = NetworkTopology_add_Node(topology, node.host.c_str(), node.port,
                                                         node.rank, node.is_backend);
        // A direct child of the failed parent is listed as an orphan. The others are attached by
        // rank, which works because their parent came earlier in the list.
        if (added != nullptr && node.parent == failed_rank)
            Vector_push(topology->orphans, added);
        else if (added != nullptr)
            NetworkTopology_set_Parent(topology, node.rank, node.parent, 0);
    }
}

// The new parent's topology replaces the copy. One that has already dropped
// the failed parent has left out this back-end, which goes back under the
// new parent, and the failed parent's other orphans, which stay as orphans.
int take_Topology(LwNetwork* net, LwPeerNode* peer, uint32_t failed_rank)
{
    // The text is read in full before anything is changed, so a failed read leaves the present
    // topology alone.
    LwSerialGraph* topology = Network_recv_RawTopology(peer->data_sock);
    if (topology == nullptr) {
        lw_printf(LW_DBG_FAIL, "Network_recv_RawTopology() failed\n");
        return -1;
    }
    // Must run before the reset, which replaces the nodes this walks over.
    std::vector<KeptNode> orphans = other_Orphans(net->topology, failed_rank, net->local_rank);
    int reset = NetworkTopology_reset(net->topology, SerialGraph_get_ByteArray(topology));
    // The text belongs to the graph, so it is logged before the graph is deleted.
    if (reset)
        lw_printf(LW_DBG_DETAIL, "topology is %s\n", SerialGraph_get_ByteArray(topology));
    SerialGraph_delete(topology);
    if (!reset) {
        lw_printf(LW_DBG_FAIL, "Topology->reset() failed\n");
        return -1;
    }
    // Where the text holds this back-end, the recovery moves it afterwards.
    if (failed_rank != LW_UNKNOWN_RANK &&
        NetworkTopology_get_Node(net->topology, net->local_rank) == nullptr &&
        !NetworkTopology_add_LocalLeaf(net->topology, peer->rank)) {
        lw_printf(LW_DBG_FAIL, "the local node does not go under the new parent\n");
        return -1;
    }
    // Runs after this back-end has its place, and adds only ranks that are still absent.
    keep_Orphans(net->topology, orphans, failed_rank);
    return 0;
}

// An unknown failed rank marks the first join. A recovery connects with RecoveryConnectAttempts
// instead, and the socket ends up in the peer's data_sock in that case too.
int connect_To(LwPeerNode* peer, uint32_t failed_rank)
{
    if (failed_rank == LW_UNKNOWN_RANK)
        return PeerNode_connect_data_socket(peer);
    lw_printf(LW_DBG_FUNC, "Creating data conection to (%s:%d) ...\n", peer->hostname, peer->port);
    return connectHost(&peer->data_sock, peer->hostname, peer->port, RecoveryConnectAttempts);
}

// One update record announcing this back-end under its parent, on stream 1.
void announce_Self(LwBackEndNode* node)
{
    // Network_new_Stream returns the stream if it already exists, so asking for it here cannot
    // create a second one.
    LwStream* updates = Network_new_Stream(node->network, TVL::TOPOLOGY_UPDATE_STREAM, nullptr, 0,
                                           0, 0, 0);
    lw_printf(LW_DBG_DETAIL, "Backend not already in the topology\n");
    // The record format takes every field as an array with its length. This is a single record, so
    // each field is the address of one variable with count 1.
    int32_t kind = TVL::UPDATE_ADD_BACKEND;
    uint32_t parent = node->parent_rank;
    uint32_t rank = node->rank;
    char* host = node->hostname;
    uint16_t port = LW_UNKNOWN_PORT;
    // A failure is only logged, and the start-up goes on without the announcement.
    if (Stream_send(updates, TVL::PROT_TOPOLOGY_UPDATE, TVL::UpdateRecordFormat, &kind, 1,
                    &parent, 1, &rank, 1, &host, 1, &port, 1) == -1)
        lw_printf(LW_DBG_FAIL, "the topology update announcing this back-end failed\n");
}

}  // namespace

// Reads a four-byte length, taken as it stands in memory, and then that many bytes of text without
// a terminator. Returns a graph that the caller releases with SerialGraph_delete, or null when the
// read fails or the text is refused.
LwSerialGraph* Network_recv_RawTopology(int sock)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    uint32_t length = 0;
    if (TVL_read(nullptr, sock, &length, sizeof length) != sizeof length)
        return nullptr;
    lw_printf(LW_DBG_DETAIL, "read topo len=%u\n", length);
    // The limit is checked before any memory is taken for the text.
    if (length > TVL::MaxSerialTextSize) {
        lw_printf(LW_DBG_FAIL, "raw topology of %u bytes refused\n", length);
        return nullptr;
    }
    std::string text;
    while (text.size() < length) {
        size_t have = text.size();
        // At most 1 MiB is added per round: 2500000 bytes arrive in pieces of 1048576, 1048576 and
        // 402848. A length of 0 skips the loop and leaves the empty text.
        size_t piece = std::min(RawTopologyPiece, length - have);
        text.resize(have + piece);
        if (TVL_read(nullptr, sock, &text[have], piece) != static_cast<ssize_t>(piece))
            return nullptr;
    }
    // SerialGraph_new gets a C string, so a NUL inside would silently cut the tree short there.
    if (text.find('\0') != std::string::npos) {
        lw_printf(LW_DBG_FAIL, "raw topology holds a NUL\n");
        return nullptr;
    }
    lw_printf(LW_DBG_DETAIL, "read topo=%s\n", text.c_str());
    return SerialGraph_new(text.c_str());
}

// Builds the node, makes the network refer to it, then joins the parent. The network owns the node
// from the moment it is stored there, so when null is returned the caller cleans up with
// Network_destroy and frees nothing else.
LwBackEndNode* BackEndNode_new(LwNetwork* net, const char* own_host, uint32_t own_rank,
                               const char* parent_host, uint16_t parent_port, uint32_t parent_rank)
{
    LwBackEndNode* node = static_cast<LwBackEndNode*>(calloc(1, sizeof(LwBackEndNode)));
    lw_assert(node != nullptr);
    node->network = net;
    node->hostname = copy_Of(own_host);
    node->rank = own_rank;
    node->port = LW_UNKNOWN_PORT;
    node->parent_hostname = copy_Of(parent_host);
    node->parent_port = parent_port;
    node->parent_rank = parent_rank;

    // Created as a parent, the peer becomes net->parent, which the connection step below uses.
    Network_new_PeerNode(net, parent_host, parent_port, parent_rank, 1, 1);
    net->local_hostname = copy_Of(own_host);
    net->local_rank = own_rank;
    net->local_back_end_node = node;
    // Until the parent's text arrives, the topology is just this back-end as root. It must exist
    // before connecting, because the first packet carries the local subtree.
    net->topology = NetworkTopology_new(net, own_host, LW_UNKNOWN_PORT, own_rank, 1);

    // The unknown rank says that no parent has failed, which makes this a first join.
    if (ChildNode_init_newChildDataConnection(node, net->parent, LW_UNKNOWN_RANK) == -1) {
        lw_printf(LW_DBG_FAIL, "init_newBEDataConnection() failed\n");
        return nullptr;
    }
    // By now the topology is the parent's. If that already lists this back-end, announcing it
    // again would be redundant.
    if (!NetworkTopology_is_Node(net->topology, own_host, LW_UNKNOWN_PORT, own_rank))
        announce_Self(node);
    else
        lw_printf(LW_DBG_DETAIL, "Backend already in the topology\n");
    // This report comes after the announcement. It returns 0 on failure, not -1, and a failure is
    // logged without undoing the join.
    if (!ChildNode_send_SubTreeInitDoneReport(node))
        lw_printf(LW_DBG_FAIL, "ChildNode_send_SubTreeInitDoneReport() failed\n");
    return node;
}

// Frees only the node and its two host names. The network it points to is left alone and still
// refers to the node, so nothing may use that reference afterwards.
void BackEndNode_delete(LwBackEndNode* node)
{
    free(node->hostname);
    free(node->parent_hostname);
    free(node);
}

// Serves the first join and recovery alike, with failed_rank telling them apart. The order is
// fixed: connect, send the first packet describing this back-end and its subtree, then take the
// peer's topology. Returns 0, or -1 as soon as one step fails.
int ChildNode_init_newChildDataConnection(LwBackEndNode* node, LwPeerNode* peer,
                                          uint32_t failed_rank)
{
    LwNetwork* net = node->network;
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_DETAIL, "new parent rank=%u, hostname=%s, port=%d, ifailed_rank=%u\n",
              peer->rank, peer->hostname, peer->port, failed_rank);
    if (connect_To(peer, failed_rank) == -1) {
        lw_printf(LW_DBG_FAIL, "PeerNode_connect_data_socket() failed\n");
        return -1;
    }
    // Counts connections made, and is raised before the packet is built so that the packet carries
    // the new number. The node starts zeroed, so the first join sends 1 and the next successful
    // connection sends 2.
    node->incarnation++;
    char* subtree = Network_get_LocalSubTreeString(net);
    lw_printf(LW_DBG_DETAIL, "topology: (%p), \"%s\"\n", static_cast<void*>(subtree), subtree);
    LwPacket* first = Packet_new(0, TVL::PROT_NEW_CHILD_DATA_CONNECTION,
                                 TVL::NewChildDataConnectionFormat, node->hostname, node->port,
                                 node->rank, node->incarnation, failed_rank, 'f', subtree);
    lw_printf(LW_DBG_DETAIL, "Send initialization info...\n");
    // Starting from -1 lets a packet that could not be built share the path of a failed send.
    int sent = first != nullptr ? PeerNode_sendDirectly(peer, first) : -1;
    if (first != nullptr)
        Packet_delete(first);
    // The subtree text comes from malloc and is kept until the packet has been sent and deleted.
    free(subtree);
    if (sent == -1) {
        lw_printf(LW_DBG_FAIL, "send/flush() failed\n");
        return -1;
    }
    if (take_Topology(net, peer, failed_rank) == -1)
        return -1;
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

// Sends a packet that carries only its tag. Returns 1, or 0 after logging the given text or the
// packet failure. It goes straight to the connected parent and not through
// Network_send_PacketToParent, so a failure here starts no recovery.
int ChildNode_send_Empty(LwBackEndNode* node, int tag, const char* send_failure)
{
    LwPacket* packet = Packet_new(0, tag, "");
    if (packet == nullptr) {
        lw_printf(LW_DBG_FAIL, "new packet() failed\n");
        return 0;
    }
    LwPeerNode* parent = Network_get_ConnectedParent(node->network);
    int sent = parent != nullptr ? PeerNode_sendDirectly(parent, packet) : -1;
    Packet_delete(packet);
    if (sent == -1) {
        lw_printf(LW_DBG_FAIL, "%s", send_failure);
        return 0;
    }
    return 1;
}

int ChildNode_send_SubTreeInitDoneReport(LwBackEndNode* node)
{
    return ChildNode_send_Empty(node, TVL::PROT_SUBTREE_INITDONE_REPORT, "send/flush failed\n");
}
