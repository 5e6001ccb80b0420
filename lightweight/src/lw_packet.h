#ifndef TAVLO_LW_PACKET_H
#define TAVLO_LW_PACKET_H

#include <cstdarg>
#include <cstdint>

#include "tavlo_lw.h"
#include "wire/packet_coder.h"

// Packets inside the library. The public operations (Packet_new,
// Packet_unpack, ...) are declared in tavlo_lw.h.

// Decodes received bytes, which must come from malloc: the packet owns them
// from then on. A length of 0, or bytes that do not decode, give null after
// ERR_PACKING; the bytes are freed then.
LwPacket* Packet_new_Buffer(uint32_t length, char* bytes, uint32_t inlet_rank);

// Packet_unpack for the control-packet handlers.
int Packet_ExtractArgList(const LwPacket* packet, const char* fmt, ...);

// Element i, or null past the last.
const TVL::DataElement* Packet_get_DataElement(const LwPacket* packet, uint32_t i);

#endif
