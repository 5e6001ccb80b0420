/*
 * Builds packets from a format string and arguments, or from received bytes, and hands their
 * values back out. Both ways start from a zeroed record in new_Record and fill an array of
 * elements. Building takes the values in format order and encodes them into the packet's own
 * buffer, while receiving checks the given buffer and decodes it into elements. Extraction
 * compares the wanted format with the elements before it copies a value. Packet_delete releases
 * the elements, the buffer and the record together, so pointers got from a packet end with it.
 */
#include "lw_packet.h"

#include <cstdlib>
#include <new>

#include "lw_assert.h"
#include "lw_debug.h"
#include "lw_error.h"
#include "wire/packet_values.h"
#include "wire/ranks.h"

using TVL::DataElement;
using TVL::DataType;
using TVL::FormatTokenizer;

// src_rank is copied between LwPacket and WirePacket without conversion, so a differing value
// would turn an unknown rank into a real one.
static_assert(LW_UNKNOWN_RANK == TVL::UnknownRank && LW_UNKNOWN_PORT == TVL::UnknownPort,
              "one unknown rank and port on the wire");

namespace {

// The zeroed memory matters: until encode or decode succeeds, buf, fmt_str and data_elements are
// null and the element count is 0, which is what lets Packet_delete run on a half-made packet.
LwPacket* new_Record(uint16_t stream_id, int32_t tag, uint32_t inlet_rank, int32_t decoded)
{
    LwPacket* packet = static_cast<LwPacket*>(calloc(1, sizeof(LwPacket)));
    lw_assert(packet != NULL);
    packet->stream_id = stream_id;
    packet->tag = tag;
    packet->src_rank = LW_UNKNOWN_RANK;
    packet->inlet_rank = inlet_rank;
    // A built packet starts with 0, so its values stay with the caller until
    // Packet_set_DestroyData says otherwise.
    packet->destroy_data = decoded;
    packet->decoded = decoded;
    return packet;
}

// count elements, then extra bytes, in one block from malloc; null when
// both are 0 or (with may_fail) when there is no memory.
DataElement* new_Elements(uint32_t count, size_t extra, bool may_fail)
{
    size_t bytes = static_cast<size_t>(count) * sizeof(DataElement) + extra;
    if (bytes == 0)
        return nullptr;
    // One malloc block means one free in delete_Elements. malloc runs no constructors, so the loop
    // below constructs each element in place, and delete_Elements has to call the destructors
    // itself.
    void* block = malloc(bytes);
    if (block == nullptr && may_fail)
        return nullptr;
    lw_assert(block != NULL);
    DataElement* elements = static_cast<DataElement*>(block);
    for (uint32_t i = 0; i < count; i++)
        new (&elements[i]) DataElement();
    return elements;
}

// Leaves a null array and a count of 0, so a second call would find nothing to release.
void delete_Elements(LwPacket* packet)
{
    // The arrays of a decoded packet lie in the same block as its elements and go with the free
    // below. Releasing them one by one would free addresses that malloc never returned, so decoded
    // overrides destroy_data.
    bool owns_Values = packet->destroy_data && !packet->decoded;
    for (uint32_t i = 0; i < packet->num_data_elements; i++) {
        packet->data_elements[i].set_DestroyData(owns_Values);
        packet->data_elements[i].~DataElement();
    }
    free(packet->data_elements);
    packet->data_elements = nullptr;
    packet->num_data_elements = 0;
}

// Runs a tokenizer of its own over the format, because the array must be sized before build starts
// to take values.
uint32_t count_Tokens(const char* fmt)
{
    FormatTokenizer tokens(fmt);
    const char* token;
    size_t length;
    uint32_t count = 0;
    while (tokens.next(token, length))
        count++;
    return count;
}

// The result borrows fmt and the packet's elements and owns neither, so it must not outlive them.
TVL::WirePacket wire_Of(const LwPacket* packet, const char* fmt, size_t fmt_length)
{
    return TVL::WirePacket{packet->stream_id, packet->tag, packet->src_rank, fmt,
                           static_cast<uint32_t>(fmt_length), packet->data_elements,
                           packet->num_data_elements};
}

// Encodes the built elements; the packet's format then lies in its buffer.
bool encode(LwPacket* packet, const char* fmt)
{
    // On failure buf may already be set. It stays in the packet, and the Packet_delete in build
    // frees it.
    size_t fmt_length = strlen(fmt);
    TVL::WirePacket wire = wire_Of(packet, fmt, fmt_length);
    size_t size = TVL::packet_EncodedSize(wire);
    if (size == 0 || size > TVL::MaxPacketSize)
        return false;
    packet->buf = static_cast<char*>(malloc(size));
    lw_assert(packet->buf != NULL);
    packet->buf_len = static_cast<uint32_t>(size);
    if (!TVL::encode_Packet(wire, packet->buf, size))
        return false;
    // From here on the format no longer depends on the caller's string, which may be changed or
    // freed after the packet is made.
    packet->fmt_str = packet->buf + TVL::PacketFormatOffset;
    return true;
}

// Counts the tokens, allocates that many elements, then takes one value from source for each type,
// in format order. The variadic values carry no types of their own, so the arguments must agree
// with fmt. When encoding fails the error is logged, the partial packet is deleted and null is
// returned.
template <class Source>
LwPacket* build(uint16_t stream_id, int tag, const char* fmt, Source& source)
{
    lw_assert(fmt != NULL);
    LwPacket* packet = new_Record(stream_id, tag, LW_UNKNOWN_RANK, 0);
    packet->num_data_elements = count_Tokens(fmt);
    packet->data_elements = new_Elements(packet->num_data_elements, 0, false);
    FormatTokenizer tokens(fmt);
    DataType type;
    // The index has no bound of its own: the loop relies on next_Type giving no more types than
    // count_Tokens counted for the same format.
    for (uint32_t i = 0; tokens.next_Type(type); i++)
        TVL::take_Value(packet->data_elements[i], type, source);
    if (!encode(packet, fmt)) {
        lw_error(ERR_PACKING, LW_UNKNOWN_RANK, "pdr_packet() failed\n");
        lw_printf(LW_DBG_DETAIL, "pdr_packet() failed\n");
        Packet_delete(packet);
        return nullptr;
    }
    return packet;
}

// The elements and arrays of a checked encoding, in one block sized by the
// check: less than 16/3 of the encoding, and a peer's sizes never stop the
// process, so no memory fails the decode.
bool decode(LwPacket* packet)
{
    TVL::WirePacket wire = {};
    TVL::PacketLayout layout;
    // The size limit is tested first, so an oversized buffer is refused before its contents are
    // looked at.
    if (packet->buf_len > TVL::MaxPacketSize || !TVL::check_Packet(packet->buf, packet->buf_len, &wire, &layout))
        return false;
    packet->data_elements = new_Elements(layout.num_elements, layout.array_bytes, true);
    // new_Elements returns null both when nothing was asked for and when memory ran out. With 0
    // elements and 0 array bytes null is a valid empty packet; with 2 elements it is a failure.
    if (packet->data_elements == nullptr && layout.num_elements + layout.array_bytes > 0)
        return false;
    // Set only once the block exists, since delete_Elements walks this many elements.
    packet->num_data_elements = layout.num_elements;
    wire.elements = packet->data_elements;
    // The arrays start right behind the last element: with 3 elements, at data_elements + 3.
    char* arrays = reinterpret_cast<char*>(packet->data_elements + layout.num_elements);
    if (!TVL::decode_Packet(layout, &wire, arrays))
        return false;
    packet->stream_id = wire.stream_id;
    packet->tag = wire.tag;
    packet->src_rank = wire.src;
    packet->fmt_str = wire.fmt;
    return true;
}

// The whole format is compared before the first copy, so a mismatch returns -1 with no target
// written. After a match each element in turn is copied out through targets.
template <class Targets>
int extract(const LwPacket* packet, const char* fmt, Targets& targets)
{
    lw_printf(LW_DBG_FUNC, "In ExtractvalList(%p)\n", static_cast<const void*>(packet));
    if (!TVL::matches_Format(packet->data_elements, packet->num_data_elements, fmt)) {
        lw_error(ERR_FORMATSTR_MISMATCH, LW_UNKNOWN_RANK, "packet format \"%s\", expected \"%s\"\n",
                 Packet_get_FormatString(packet), fmt);
        return -1;
    }
    for (uint32_t i = 0; i < packet->num_data_elements; i++)
        TVL::copy_Out(packet->data_elements[i], targets);
    lw_printf(LW_DBG_FUNC, "Packet_ExtractVaList(%p) succeeded\n", static_cast<const void*>(packet));
    return 0;
}

}  // namespace

// Works on a copy, so the caller's args is not advanced. The copy is also needed for its type:
// where va_list is an array, a parameter of that type is really a pointer, and its address would
// not be a pointer to va_list.
LwPacket* Packet_new_VaList(uint16_t stream_id, int tag, const char* fmt, va_list args)
{
    lw_printf(LW_DBG_FUNC, "stream_id:%d, tag:%d, fmt:\"%s\"\n", stream_id, tag, fmt);
    va_list copy;
    va_copy(copy, args);
    TVL::VaValues source = {&copy};
    LwPacket* packet = build(stream_id, tag, fmt, source);
    va_end(copy);
    if (packet != nullptr)
        lw_printf(LW_DBG_FUNC, "Packet(%p) constructor succeeded: src:%u, stream_id:%d tag:%d, fmt:%s\n",
                  static_cast<void*>(packet), packet->src_rank, stream_id, tag, packet->fmt_str);
    return packet;
}

// Here args is a local va_list, so its address can go to build directly, without the copy that
// Packet_new_VaList makes.
LwPacket* Packet_new(uint16_t stream_id, int tag, const char* fmt, ...)
{
    lw_printf(LW_DBG_TRACE, "stream_id:%d, tag: %d, fmt: \"%s\"\n", stream_id, tag, fmt);
    va_list args;
    va_start(args, fmt);
    TVL::VaValues source = {&args};
    LwPacket* packet = build(stream_id, tag, fmt, source);
    va_end(args);
    if (packet != nullptr)
        lw_printf(LW_DBG_FUNC, "Packet(%p) constructor succeeded: stream_id:%d tag:%d, fmt:%s\n",
                  static_cast<void*>(packet), stream_id, tag, packet->fmt_str);
    return packet;
}

// Takes over bytes, which must come from malloc: they are freed here when length is 0 or decoding
// fails, and otherwise by Packet_delete. The caller must not use or free them after the call.
// Stream, tag and source rank start as placeholders and are replaced by decode; inlet_rank is kept
// as given.
LwPacket* Packet_new_Buffer(uint32_t length, char* bytes, uint32_t inlet_rank)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    if (length == 0) {
        free(bytes);
        return nullptr;
    }
    LwPacket* packet = new_Record(0, 0, inlet_rank, 1);
    packet->buf = bytes;
    packet->buf_len = length;
    if (!decode(packet)) {
        lw_printf(LW_DBG_FAIL, "pdr_packet() failed\n");
        lw_error(ERR_PACKING, LW_UNKNOWN_RANK, "pdr_packet() failed\n");
        Packet_delete(packet);
        return nullptr;
    }
    lw_printf(LW_DBG_FUNC, "Packet(%p): src:%u, stream_id:%d, tag:%d, fmt:%s\n", static_cast<void*>(packet),
              packet->src_rank, packet->stream_id, packet->tag, packet->fmt_str);
    return packet;
}

// Reads the targets through a copy, so the caller's args stays where it was. Returns 0, or -1 on a
// format mismatch.
int Packet_ExtractVaList(const LwPacket* packet, const char* fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    TVL::VaTargets targets = {&copy};
    int result = extract(packet, fmt, targets);
    va_end(copy);
    return result;
}

int Packet_unpack(const LwPacket* packet, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int result = Packet_ExtractVaList(packet, fmt, args);
    va_end(args);
    return result;
}

int Packet_ExtractArgList(const LwPacket* packet, const char* fmt, ...)
{
    lw_printf(LW_DBG_TRACE, "fmt:\"%s\"\n", fmt);
    va_list args;
    va_start(args, fmt);
    int result = Packet_ExtractVaList(packet, fmt, args);
    va_end(args);
    return result;
}

// The element still belongs to the packet. An index at or past the count gives null.
const DataElement* Packet_get_DataElement(const LwPacket* packet, uint32_t i)
{
    return i < packet->num_data_elements ? &packet->data_elements[i] : nullptr;
}

int Packet_get_Tag(const LwPacket* packet)
{
    return packet->tag;
}

uint16_t Packet_get_StreamId(const LwPacket* packet)
{
    return packet->stream_id;
}

// Gives "" while no format is set, so the result can go straight to a %s.
const char* Packet_get_FormatString(const LwPacket* packet)
{
    return packet->fmt_str != nullptr ? packet->fmt_str : "";
}

// Takes effect when the packet is deleted, and makes no difference for a decoded packet.
void Packet_set_DestroyData(LwPacket* packet, int destroy)
{
    packet->destroy_data = destroy;
}

// Accepts null and packets that failed halfway, as free ignores a null buf. The elements must go
// before the record that points to them.
void Packet_delete(LwPacket* packet)
{
    if (packet == nullptr)
        return;
    delete_Elements(packet);
    free(packet->buf);
    free(packet);
}
