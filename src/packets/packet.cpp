/*
 * Builds packets from typed values or from received bytes, and copies their values out again. The
 * value constructors share one path: a delegated constructor sets the empty state, build_Elements
 * turns the format into elements, and encode writes them into a buffer the packet owns. The buffer
 * constructor goes the other way, with decode checking the bytes before it reserves room and fills
 * the elements. Elements start in an inline array and move to a heap block when they outgrow it,
 * so cleanup depends on where they are.
 */
#include "tavlo/packet.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "packets/utils.h"
#include "wire/packet_values.h"
#include "zeplo/assert.h"

namespace TVL {

PacketPtr Packet::NullPacket;

namespace {

// n elements at block, the first moved ones taken from from.
DataElement* construct_Elements(void* block, uint32_t n, DataElement* from, uint32_t moved)
{
    DataElement* elements = static_cast<DataElement*>(block);
    for (uint32_t i = 0; i < n; i++) {
        // Every slot is constructed, also those beyond the moved ones, so the block can later be
        // destroyed by its full capacity.
        if (i < moved)
            new (&elements[i]) DataElement(std::move(from[i]));
        else
            new (&elements[i]) DataElement();
    }
    return elements;
}

void destroy_Elements(DataElement* elements, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        elements[i].~DataElement();
}

}  // namespace

// The reference holds only until the next append, which may move all elements to a new block.
DataElement& Packet::append_Element()
{
    if (wire.num_elements == capacity)
        grow_Elements();
    return wire.elements[wire.num_elements++];
}

void Packet::grow_Elements()
{
    uint32_t grown = 2 * capacity;
    void* block = malloc(static_cast<size_t>(grown) * sizeof(DataElement));
    ZEPLO_ASSERT(block != NULL);
    DataElement* elements = construct_Elements(block, grown, wire.elements, wire.num_elements);
    // Inline elements are members and are destroyed with the packet; only those in a heap block
    // need their destructors called by hand. On the first growth storage is still null, and free
    // does nothing.
    if (wire.elements != inline_elements)
        destroy_Elements(wire.elements, capacity);
    free(storage);
    storage = block;
    wire.elements = elements;
    capacity = grown;
}

template <class Source>
void Packet::build_Elements(Source& source)
{
    FormatTokenizer tokens(wire.fmt);
    DataType type;
    while (tokens.next_Type(type))
        take_Value(append_Element(), type, source);
    // The length runs to where the tokenizer stopped, and encode uses it when it has to copy the
    // format.
    wire.fmt_length = static_cast<uint32_t>(tokens.position() - wire.fmt);
}

Packet::Packet(FromValues, uint16_t stream_id_, int32_t tag_, const char* fmt_)
    : wire{stream_id_, tag_, UnknownRank, fmt_, 0, inline_elements, 0}, buf(nullptr), buf_len(0),
      inlet_rank(UnknownRank), destroy_data(false), decoded(false), capacity(InlineElements),
      storage(nullptr), fmt_copy(nullptr)
{
    ZEPLO_ASSERT(fmt_ != NULL);
}

Packet::Packet(uint16_t stream_id_, int32_t tag_, const char* fmt_, ...)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_TRACE, "stream_id: %d, tag: %d, fmt:\"%s\"\n", wire.stream_id, wire.tag, wire.fmt);
    va_list args;
    va_start(args, fmt_);
    VaValues source = {&args};
    build_Elements(source);
    va_end(args);
    // Encoding ends the need for the caller's format: the packet's own pointer then leads into its
    // buffer or to a copy.
    encode(false);
}

// The unnamed bool only selects this overload. Reading goes through a copy of the list, since the
// caller's would be indeterminate after its arguments were taken.
Packet::Packet(bool, uint16_t stream_id_, int32_t tag_, const char* fmt_, va_list args)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_FUNC, "stream_id:%d, tag:%d, fmt:\"%s\"\n", wire.stream_id, wire.tag, wire.fmt);
    va_list copy;
    va_copy(copy, args);
    VaValues source = {&copy};
    build_Elements(source);
    va_end(copy);
    encode(true);
}

Packet::Packet(uint16_t stream_id_, int32_t tag_, const void** data, const char* fmt_)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_TRACE, "stream_id: %d, tag: %d, fmt:\"%s\"\n", wire.stream_id, wire.tag, wire.fmt);
    ArrayValues source = {data, 0};
    build_Elements(source);
    encode(false);
}

// Takes over the buffer, which must come from malloc because the destructor frees it. A length of
// zero gives a packet without elements and records no error.
Packet::Packet(uint32_t buf_len_, char* buf_, Rank inlet_rank_)
    : wire{0, 0, UnknownRank, nullptr, 0, inline_elements, 0}, buf(buf_), buf_len(buf_len_),
      inlet_rank(inlet_rank_), destroy_data(true), decoded(true), capacity(InlineElements),
      storage(nullptr), fmt_copy(nullptr)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (buf_len != 0)
        decode();
}

Packet::~Packet()
{
    // Elements built from values free their data only if the packet was told to destroy it.
    // Decoded ones are left out, as their arrays lie in the storage block and are released with
    // it.
    if (destroy_data && !decoded)
        for (uint32_t i = 0; i < wire.num_elements; i++)
            wire.elements[i].set_DestroyData(true);
    if (wire.elements != inline_elements)
        destroy_Elements(wire.elements, capacity);
    free(storage);
    free(buf);
    free(fmt_copy);
}

void Packet::encode(bool from_va_list)
{
    size_t size = packet_EncodedSize(wire);
    ZEPLO_ASSERT(size != 0);
    // The size test comes first, so an oversized packet allocates no buffer and the narrowing to
    // 32 bits in encode_Buffer sees only sizes within the limit.
    if (size > MaxPacketSize || !encode_Buffer(size)) {
        // The caller's format need not outlive the packet.
        fmt_copy = copy_String(wire.fmt, wire.fmt_length);
        wire.fmt = fmt_copy;
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed: %zu bytes\n", size);
        return;
    }
    // The format now points at its encoded copy inside the buffer, so it lives as long as the
    // packet.
    wire.fmt = buf + PacketFormatOffset;
    if (from_va_list)
        tvl_printf(TVL_DBG_FUNC, "Packet(%p) constructor succeeded: src:%u, stream_id:%d tag:%d, fmt:%s\n",
                   static_cast<void*>(this), wire.src, wire.stream_id, wire.tag, wire.fmt);
    else
        tvl_printf(TVL_DBG_FUNC, "Packet(%p) constructor succeeded: stream_id:%d tag:%d, fmt:%s\n",
                   static_cast<void*>(this), wire.stream_id, wire.tag, wire.fmt);
}

bool Packet::encode_Buffer(size_t size)
{
    buf_len = static_cast<uint32_t>(size);
    buf = static_cast<char*>(malloc(buf_len));
    ZEPLO_ASSERT(buf != NULL);
    return encode_Packet(wire, buf, buf_len);
}

// The sizes are a peer's word: running out of memory fails the decode.
bool Packet::reserve_Decoded(const PacketLayout& layout, char** arrays)
{
    uint32_t n = layout.num_elements;
    // Elements and arrays share one block, elements first. Up to InlineElements elements need no
    // room here, and the arrays then start at the beginning of the block.
    size_t element_bytes = n > InlineElements ? static_cast<size_t>(n) * sizeof(DataElement) : 0;
    size_t bytes = element_bytes + layout.array_bytes;
    *arrays = nullptr;
    // Few elements and no array data: nothing to allocate, and the array pointer stays null.
    if (bytes == 0)
        return true;
    char* block = static_cast<char*>(malloc(bytes));
    if (block == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "no memory for the %zu bytes of %u elements\n", bytes, n);
        return false;
    }
    storage = block;
    if (element_bytes > 0) {
        // The capacity must follow at once, as the destructor uses it to count the elements to
        // destroy, also when decoding fails later.
        wire.elements = construct_Elements(block, n, nullptr, 0);
        capacity = n;
    }
    *arrays = block + element_bytes;
    return true;
}

void Packet::decode()
{
    PacketLayout layout;
    char* arrays;
    // The order matters: check_Packet supplies the layout that reserve_Decoded sizes its block
    // from, and decode_Packet writes into that block. The first failure skips the rest.
    bool ok = buf_len <= MaxPacketSize && check_Packet(buf, buf_len, &wire, &layout) &&
              reserve_Decoded(layout, &arrays) && decode_Packet(layout, &wire, arrays);
    if (!ok) {
        tvl_printf(TVL_DBG_FAIL, "pdr_packet() failed\n");
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed\n");
    }
    tvl_printf(TVL_DBG_FUNC, "Packet(%p): src:%u, stream_id:%d tag:%d, fmt:%s\n",
               static_cast<void*>(this), wire.src, wire.stream_id, wire.tag, get_FormatString());
}

bool Packet::matches_Format(const char* expected) const
{
    return TVL::matches_Format(wire.elements, wire.num_elements, expected);
}

template <class Sink>
int Packet::extract(const char* expected, Sink& sink)
{
    tvl_printf(TVL_DBG_FUNC, "In ExtractVaList(%p)\n", static_cast<void*>(this));
    // Checked before anything is written, so a mismatch leaves the caller's targets untouched.
    if (!matches_Format(expected)) {
        error(ERR_FORMATSTR_MISMATCH, UnknownRank, "packet format \"%s\", expected \"%s\"\n",
              get_FormatString(), expected);
        return -1;
    }
    for (uint32_t i = 0; i < wire.num_elements; i++)
        copy_Out(wire.elements[i], sink);
    tvl_printf(TVL_DBG_FUNC, "ExtractVaList(%p) succeeded\n", static_cast<void*>(this));
    return 0;
}

int Packet::ExtractVaList(const char* expected, va_list args)
{
    // The caller's list is not advanced: values are taken through a copy, which is ended on
    // success and on mismatch alike.
    va_list copy;
    va_copy(copy, args);
    VaTargets sink = {&copy};
    int result = extract(expected, sink);
    va_end(copy);
    return result;
}

int Packet::unpack(const char* expected, ...)
{
    va_list args;
    va_start(args, expected);
    int result = ExtractVaList(expected, args);
    va_end(args);
    return result;
}

int Packet::ExtractArgList(const char* expected, ...)
{
    tvl_printf(TVL_DBG_TRACE, "fmt:\"%s\"\n", expected);
    va_list args;
    va_start(args, expected);
    int result = ExtractVaList(expected, args);
    va_end(args);
    return result;
}

// Same check and copying as the variadic calls, but the targets come from an array of pointers,
// starting at index 0.
int Packet::ExtractArray(const char* expected, void** data)
{
    ArrayTargets sink = {data, 0};
    return extract(expected, sink);
}

}  // namespace TVL
