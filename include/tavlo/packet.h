#ifndef TAVLO_PACKET_H
#define TAVLO_PACKET_H

#include <cstdarg>
#include <cstdint>

#include "tavlo/error.h"
#include "tavlo/types.h"
#include "wire/datatype.h"
#include "wire/packet_coder.h"

namespace TVL {

// The unit every process exchanges: stream id, tag, source rank and typed
// values described by a format string. Encoded once, at construction, into
// a buffer that stays with the packet; immutable afterwards.
class Packet : public Error {
public:
    // The empty handle that stands for no packet.
    static PacketPtr NullPacket;

    // Values follow the format: one argument per scalar or string token, two
    // (the array pointer, then an int count) per array token. Strings and
    // arrays are not copied; they must stay valid while the packet is read.
    Packet(uint16_t stream_id, int32_t tag, const char* fmt, ...);
    Packet(bool unused, uint16_t stream_id, int32_t tag, const char* fmt, va_list args);
    // One entry per scalar (pointing at the value) or string (the pointer
    // itself); two per array: the array pointer, then a pointer to its
    // 32-bit count.
    Packet(uint16_t stream_id, int32_t tag, const void** data, const char* fmt);
    // Decodes received bytes, which must come from malloc; the packet owns
    // them from now on. A failed decode records ERR_PACKING and leaves no
    // data elements.
    Packet(uint32_t buf_len, char* buf, Rank inlet_rank);
    ~Packet() override;
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    int32_t get_Tag() const { return wire.tag; }
    uint16_t get_StreamId() const { return wire.stream_id; }
    Rank get_SourceRank() const { return wire.src; }
    // Inside the buffer, once encoded or decoded.
    const char* get_FormatString() const { return wire.fmt != nullptr ? wire.fmt : ""; }
    const char* get_Buffer() const { return buf; }
    uint32_t get_BufferLen() const { return buf_len; }
    Rank get_InletRank() const { return inlet_rank; }
    unsigned int get_NumDataElements() const { return wire.num_elements; }
    const DataElement* get_DataElement(unsigned int i) const
    {
        return i < wire.num_elements ? &wire.elements[i] : nullptr;
    }
    const DataElement* operator[](unsigned int i) const { return get_DataElement(i); }
    // Whether the strings and arrays of the elements go with the packet.
    void set_DestroyData(bool destroy) { destroy_data = destroy; }

    bool operator==(const Packet& other) const { return this == &other; }
    bool operator!=(const Packet& other) const { return this != &other; }

    // Copies the values out as fresh malloc'd copies the caller frees: one
    // pointer per scalar or string, two (array pointer, 32-bit count) per
    // array token. When fmt's types differ from the packet's, records
    // ERR_FORMATSTR_MISMATCH, writes nothing and returns -1; else 0.
    int unpack(const char* fmt, ...);
    int ExtractArgList(const char* fmt, ...);
    int ExtractVaList(const char* fmt, va_list args);
    // The same with an array of pointers.
    int ExtractArray(const char* fmt, void** data);

private:
    // Elements of small packets live in the packet itself.
    static const uint32_t InlineElements = 4;

    // The fields of a packet built from values, before its elements.
    struct FromValues {};
    Packet(FromValues, uint16_t stream_id, int32_t tag, const char* fmt);

    template <class Source>
    void build_Elements(Source& source);
    DataElement& append_Element();
    void grow_Elements();
    bool reserve_Decoded(const PacketLayout& layout, char** arrays);
    void encode(bool from_va_list);
    bool encode_Buffer(size_t size);
    void decode();
    bool matches_Format(const char* expected) const;
    template <class Sink>
    int extract(const char* expected, Sink& sink);

    // Header, format and elements; the format points into buf.
    WirePacket wire;
    char* buf;
    uint32_t buf_len;
    Rank inlet_rank;
    bool destroy_data;
    // Decoded values are in buf and storage, never the caller's.
    bool decoded;
    // Elements wire.elements has room for.
    uint32_t capacity;
    // Elements that do not fit in the packet, then a decoded packet's arrays.
    void* storage;
    // The format of a packet that could not be encoded, so has no buffer.
    char* fmt_copy;
    DataElement inline_elements[InlineElements];
};

}  // namespace TVL

#endif
