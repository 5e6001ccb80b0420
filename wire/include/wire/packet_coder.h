#ifndef TAVLO_PACKET_CODER_H
#define TAVLO_PACKET_CODER_H

// The wire form of a whole packet: byte-order byte, stream id (2 bytes), tag
// (4), source rank (4), the format string as a PDR string (a 32-bit length
// counting the NUL, the characters, the NUL), then one item per format
// token: a number in its width, a string as a PDR string, an array as a
// 32-bit count and then its elements. Numbers are in the writer's byte order.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/datatype.h"

namespace TVL {

// Packets above this size are refused: no sender of this system writes one.
const size_t MaxPacketSize = size_t(256) << 20;
const uint32_t MaxArrayCount = 2147483647u;
// Where the format's characters start in an encoding.
const size_t PacketFormatOffset = 15;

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

// One typed value of a packet.
class DataElement {
public:
    DataElement() : length(0), type(DT_UNKNOWN), destroy_data(false) { val.uld = 0; }
    // Releases the string or array (each string of an "as" array) when the
    // destroy flag is set.
    ~DataElement()
    {
        if (destroy_data)
            release_Value();
    }
    // Moves hand the ownership of the value on.
    DataElement(DataElement&& other) noexcept
        : val(other.val), length(other.length), type(other.type), destroy_data(other.destroy_data)
    {
        other.destroy_data = false;
    }
    DataElement(const DataElement&) = delete;
    DataElement& operator=(const DataElement&) = delete;
    DataElement& operator=(DataElement&&) = delete;

    void set_DestroyData(bool destroy) { destroy_data = destroy; }
    DataType get_Type() const { return type; }

    void set_char(char v) { set(&DataValue::c, v, DT_CHAR); }
    char get_char() const { return val.c; }
    void set_uchar(unsigned char v) { set(&DataValue::uc, v, DT_UCHAR); }
    unsigned char get_uchar() const { return val.uc; }
    void set_int16(int16_t v) { set(&DataValue::hd, v, DT_INT16); }
    int16_t get_int16() const { return val.hd; }
    void set_uint16(uint16_t v) { set(&DataValue::uhd, v, DT_UINT16); }
    uint16_t get_uint16() const { return val.uhd; }
    void set_int32(int32_t v) { set(&DataValue::d, v, DT_INT32); }
    int32_t get_int32() const { return val.d; }
    void set_uint32(uint32_t v) { set(&DataValue::ud, v, DT_UINT32); }
    uint32_t get_uint32() const { return val.ud; }
    void set_int64(int64_t v) { set(&DataValue::ld, v, DT_INT64); }
    int64_t get_int64() const { return val.ld; }
    void set_uint64(uint64_t v) { set(&DataValue::uld, v, DT_UINT64); }
    uint64_t get_uint64() const { return val.uld; }
    void set_float(float v) { set(&DataValue::f, v, DT_FLOAT); }
    float get_float() const { return val.f; }
    void set_double(double v) { set(&DataValue::lf, v, DT_DOUBLE); }
    double get_double() const { return val.lf; }
    // Not copied; the length is the string's length (0 for null).
    void set_string(const char* s)
    {
        set(&DataValue::ptr, const_cast<char*>(s), DT_STRING);
        length = s != nullptr ? static_cast<uint32_t>(strlen(s)) : 0;
    }
    const char* get_string() const { return val.ptr; }
    // Not copied.
    void set_array(const void* p, DataType array_type, uint32_t count)
    {
        set(&DataValue::ptr, static_cast<char*>(const_cast<void*>(p)), array_type);
        length = count;
    }
    const void* get_array(DataType* array_type, uint32_t* count) const
    {
        *array_type = type;
        *count = length;
        return val.ptr;
    }

    DataValue val;
    // An array's element count; a string's length up to the NUL that ends
    // it on the wire. Not sent for strings.
    uint32_t length;
    DataType type;

private:
    void release_Value();
    template <typename T>
    void set(T DataValue::*member, T v, DataType t)
    {
        val.*member = v;
        type = t;
    }

    bool destroy_data;
};
static_assert(sizeof(DataElement) == 16, "a decoded element costs 16 bytes");

// A packet as the wire sees it: the header fields and one element per token
// of the format.
struct WirePacket {
    uint16_t stream_id;
    int32_t tag;
    uint32_t src;
    // Ends in the NUL found fmt_length bytes on.
    const char* fmt;
    uint32_t fmt_length;
    DataElement* elements;
    uint32_t num_elements;
};

// Bytes the encoding takes; 0 when a value cannot be encoded: a null string,
// a null array of elements, an array count above MaxArrayCount.
size_t packet_EncodedSize(const WirePacket& packet);
// Writes the encoding into the size bytes at buf, size as given by
// packet_EncodedSize. A string element's length must be its strlen.
bool encode_Packet(const WirePacket& packet, char* buf, size_t size);

// What a received encoding needs in memory, learned by checking all of it.
// Decoding it takes 16 bytes per element and array_bytes more. Every
// element takes at least 3 bytes of the encoding (its token, a separator or
// the NUL, and its item); an array copy takes the bytes it was on the wire,
// a string table 8 for each string of at least 5, each with up to 7 of
// alignment. So a decoded packet costs less than 16/3 of its encoding,
// besides the encoding itself.
struct PacketLayout {
    const char* items;
    const char* end;
    bool swap;
    uint32_t num_elements;
    // The copies of arrays of numbers that cannot be used where they are,
    // and the pointer tables of string arrays, each at an 8-byte boundary.
    size_t array_bytes;
};

// Checks a received encoding without allocating anything: every length and
// count inside the bytes, every string ending in its NUL, every token
// known. Fills the header fields of packet (those read before a failure
// stay) and the layout.
bool check_Packet(const char* buf, size_t size, WirePacket* packet, PacketLayout* layout);

// Decodes the items of a checked encoding into packet->elements, which holds
// layout.num_elements fresh elements, and arrays, 8-aligned, which holds
// layout.array_bytes. The format, the strings, and the arrays that lie
// aligned and in this machine's byte order point into the encoding, which
// must outlive the elements; nothing is allocated.
bool decode_Packet(const PacketLayout& layout, WirePacket* packet, char* arrays);

}  // namespace TVL

#endif
