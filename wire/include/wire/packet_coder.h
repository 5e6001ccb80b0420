#ifndef TAVLO_PACKET_CODER_H
#define TAVLO_PACKET_CODER_H

// The wire form of a packet: byte-order byte, stream id (2 bytes), tag (4),
// source rank (4), the format string as a PDR string, then one item per
// format token.

#include <cstddef>
#include <cstdint>

#include "wire/datatype.h"
#include "wire/pdr.h"

namespace TVL {

// Packets above this size are refused: no sender of this system writes one.
const size_t MaxPacketSize = size_t(256) << 20;
const uint32_t MaxArrayCount = 2147483647u;

// One value: the scalar itself, or the pointer to a string's characters or
// an array's first element.
union DataValue {
    char c;
    unsigned char uc;
    int16_t hd;
    uint16_t uhd;
    int32_t d;
    uint32_t ud;
    int64_t ld;
    uint64_t uld;
    float f;
    double lf;
    char* ptr;
};

struct DataItem {
    DataValue val;
    DataType type;
    // Element count of an array (not sent for strings).
    uint32_t length;
};

struct PacketHeader {
    uint16_t stream_id;
    int32_t tag;
    uint32_t src;
    char* fmt;
};

int pdr_packet_header(PDR* pdrs, PacketHeader* header);

// Codes one item by its type. Decode allocates strings and arrays with
// malloc; free releases them. A failed decode leaves nothing allocated.
int pdr_data_item(PDR* pdrs, DataItem* item);

// Gives a new zeroed item for the decoder to fill; null fails the decode.
typedef DataItem* (*NewItem)(void* context);

// Decodes one item per token of fmt, in order. An unknown token fails.
// Items already handed out stay with their owner, who frees them.
int pdr_decode_items(PDR* pdrs, const char* fmt, NewItem new_item, void* context);

// Releases what decoding allocated for the item.
void free_DataItem(DataItem* item);

}  // namespace TVL

#endif
