#ifndef TAVLO_LW_H
#define TAVLO_LW_H

/*
 * The lightweight back-end library: a single-threaded back-end that joins a
 * tree started by a full front-end, over the same wire. Everything happens
 * inside the application's calls; control packets from the parent are acted
 * on only while the application is inside Network_recv (or
 * Network_await_Shutdown).
 *
 * Operations return 0 (or 1 for a delivered packet) and -1 on failure;
 * creation functions return NULL on failure.
 */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
namespace TVL {
class DataElement;
}
typedef TVL::DataElement LwDataElement;
extern "C" {
#else
typedef struct LwDataElement LwDataElement;
#endif

#define LW_UNKNOWN_RANK 4294967295u
#define LW_UNKNOWN_PORT 65535u

typedef struct LwNetwork LwNetwork;
typedef struct LwStream LwStream;
typedef struct LwTopology LwTopology;
typedef struct LwTopologyNode LwTopologyNode;

/*
 * A packet: stream id, tag, source rank and typed values described by its
 * format. Applications allocate one record and let Network_recv fill it: the
 * filled record refers to the library's packet, valid until the next
 * Network_recv, Network_await_Shutdown or Network_destroy; the application
 * frees only its own record (free, never Packet_delete).
 */
typedef struct LwPacket {
    uint16_t stream_id;
    int32_t tag;
    uint32_t src_rank;
    /* Inside buf. */
    const char* fmt_str;
    /* The encoding, owned by the packet. */
    char* buf;
    uint32_t buf_len;
    uint32_t inlet_rank;
    /* Whether the strings and arrays of a packet built from values go with it. */
    int32_t destroy_data;
    /* One per format token; a decoded packet's values point into buf. */
    LwDataElement* data_elements;
    uint32_t num_data_elements;
    /* Built from received bytes (1) or from values (0). */
    int32_t decoded;
} LwPacket;

/* ---- Network ---------------------------------------------------------- */

/* The network of a back-end started by its parent, from the last five
 * arguments (parent host, parent port, parent rank, own host, own rank). */
LwNetwork* Network_CreateNetworkBE(int argc, char** argv);

/* Blocks until a packet for the application is queued on any stream; gives
 * its tag, a copy of its record and its stream. 1, or -1 on failure (also
 * once the parent has shut the back-end down and nothing is queued). */
int Network_recv(LwNetwork* net, int* tag, LwPacket* packet, LwStream** stream);

/* As Network_recv without blocking: 1 with a packet, 0 when nothing is
 * queued and the parent has sent nothing, -1 on failure. */
int Network_recv_nonblock(LwNetwork* net, int* tag, LwPacket* packet, LwStream** stream);

/* Receives and drops packets until the parent has shut the back-end down or
 * a receive fails. */
void Network_await_Shutdown(LwNetwork* net);

/* Releases the network and everything it owns. */
void Network_destroy(LwNetwork* net);

uint32_t Network_get_LocalRank(LwNetwork* net);
const char* Network_get_LocalHostName(LwNetwork* net);
uint16_t Network_get_LocalPort(LwNetwork* net);
LwTopology* Network_get_NetworkTopology(LwNetwork* net);
/* NULL when the stream does not exist. */
LwStream* Network_get_Stream(LwNetwork* net, uint16_t id);

/* ---- Streams ---------------------------------------------------------- */

/* Values follow the format: one argument per scalar or string token, two
 * (the array pointer, then an int count) per array token. 0, or -1. */
int Stream_send(LwStream* stream, int tag, const char* fmt, ...);
/* Every send is complete when it returns: 0. */
int Stream_flush(LwStream* stream);
/* Blocks until a packet is queued on this stream; 1, or -1. */
int Stream_recv(LwStream* stream, int* tag, LwPacket* packet);

/* ---- Packets ---------------------------------------------------------- */

/* Built and encoded at once; strings and arrays are not copied. NULL when
 * the values cannot be encoded. */
LwPacket* Packet_new(uint16_t stream_id, int tag, const char* fmt, ...);
LwPacket* Packet_new_VaList(uint16_t stream_id, int tag, const char* fmt, va_list args);

/* Copies the values out as fresh malloc'd copies the caller frees: one
 * pointer per scalar or string, two (array pointer, then a pointer to a
 * 32-bit count) per array token. When fmt's types differ from the packet's,
 * writes nothing and returns -1; else 0. */
int Packet_unpack(const LwPacket* packet, const char* fmt, ...);
int Packet_ExtractVaList(const LwPacket* packet, const char* fmt, va_list args);

int Packet_get_Tag(const LwPacket* packet);
uint16_t Packet_get_StreamId(const LwPacket* packet);
const char* Packet_get_FormatString(const LwPacket* packet);
void Packet_set_DestroyData(LwPacket* packet, int destroy);
/* Releases a packet the library built or decoded (not a filled record). */
void Packet_delete(LwPacket* packet);

/* ---- Topology copy ---------------------------------------------------- */

/* The whole tree as serialized text, malloc'd: the caller frees it. */
char* NetworkTopology_get_TopologyString(LwTopology* topology);
unsigned int NetworkTopology_get_NumNodes(LwTopology* topology);

/* ---- Debug output ----------------------------------------------------- */

/* At most 0 gives 0, above 4 gives 5. */
void set_OutputLevel(int level);

#ifdef __cplusplus
}
#endif

#endif
