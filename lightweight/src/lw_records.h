#ifndef TAVLO_LW_RECORDS_H
#define TAVLO_LW_RECORDS_H

#include <cstdint>

#include "lw_containers.h"
#include "lw_peernode.h"
#include "lw_topology.h"
#include "tavlo_lw.h"
#include "wire/perfdata_tables.h"

// The records of the network side: the network, its back-end role, its
// streams and their performance data.

struct LwBackEndNode;

struct LwNetwork {
    // As resolved at creation.
    char* local_hostname;
    // LW_UNKNOWN_PORT: a lightweight back-end listens on no port.
    uint16_t local_port;
    uint32_t local_rank;
    // None at creation and during a recovery.
    LwPeerNode* parent;
    // Always empty: a back-end has no children.
    LwVector* children;
    LwBackEndNode* local_back_end_node;
    LwTopology* topology;
    // Stream id to LwStream.
    LwMap* streams;
    // Index into the stream map's key list.
    int32_t stream_iter;
    int32_t recover_from_failures;
    char is_shutting_down;
    // The packet Network_recv delivered last: the application's copy refers
    // to it until the next receive, Network_await_Shutdown or destroy.
    LwPacket* delivered;
};

struct LwBackEndNode {
    LwNetwork* network;
    char* hostname;
    uint32_t rank;
    uint16_t port;
    char* parent_hostname;
    uint16_t parent_port;
    uint32_t parent_rank;
    // Raised before every new-data-connection packet.
    int32_t incarnation;
};

struct LwPerfData {
    // Per context, bit m set when metric m is enabled.
    uint8_t enabled[TVL::CTX_COUNT];
    // Per context: metric number to an LwVector of 8-byte values.
    LwMap* context_data[TVL::CTX_COUNT];
};

struct LwStream {
    LwNetwork* network;
    uint16_t id;
    int32_t sync_filter_id;
    void* sync_filter;
    int32_t us_filter_id;
    void* us_filter;
    int32_t ds_filter_id;
    void* ds_filter;
    // LwPacket*, oldest first.
    LwVector* incoming_packet_buffer;
    // End-point ranks.
    LwVector* peers;
    LwPerfData* perf_data;
    char is_closed;
};

// What the topology-update filter sees.
struct LwTopologyLocalInfo {
    LwTopologyNode* local_node;
    LwTopology* topology;
};

#endif
