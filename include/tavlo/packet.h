#ifndef TAVLO_PACKET_H
#define TAVLO_PACKET_H

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "wire/datatype.h"
#include "tavlo/error.h"
#include "wire/packet_coder.h"
#include "tavlo/types.h"

namespace TVL {

// One typed value of a packet.
class DataElement : public DataItem {
public:
    DataElement();
    // Releases the string or array (each string of an "as" array) when the
    // destroy flag is set.
    ~DataElement();
    // Moves hand the ownership of the value on.
    DataElement(DataElement&& other) noexcept;
    DataElement(const DataElement&) = delete;
    DataElement& operator=(const DataElement&) = delete;
    DataElement& operator=(DataElement&&) = delete;

    void set_DestroyData(bool destroy) { destroy_data = destroy; }
    DataType get_Type() const { return type; }

    void set_char(char v);
    char get_char() const { return val.c; }
    void set_uchar(unsigned char v);
    unsigned char get_uchar() const { return val.uc; }
    void set_int16(int16_t v);
    int16_t get_int16() const { return val.hd; }
    void set_uint16(uint16_t v);
    uint16_t get_uint16() const { return val.uhd; }
    void set_int32(int32_t v);
    int32_t get_int32() const { return val.d; }
    void set_uint32(uint32_t v);
    uint32_t get_uint32() const { return val.ud; }
    void set_int64(int64_t v);
    int64_t get_int64() const { return val.ld; }
    void set_uint64(uint64_t v);
    uint64_t get_uint64() const { return val.uld; }
    void set_float(float v);
    float get_float() const { return val.f; }
    void set_double(double v);
    double get_double() const { return val.lf; }
    // Not copied; the length is the string's length (0 for null).
    void set_string(const char* s);
    const char* get_string() const { return val.ptr; }
    // Not copied.
    void set_array(const void* p, DataType array_type, uint32_t count);
    const void* get_array(DataType* array_type, uint32_t* count) const;

private:
    bool destroy_data;
};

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

    int32_t get_Tag() const { return tag; }
    uint16_t get_StreamId() const { return stream_id; }
    Rank get_SourceRank() const { return src; }
    const char* get_FormatString() const { return fmt != nullptr ? fmt : ""; }
    const char* get_Buffer() const { return buf; }
    uint32_t get_BufferLen() const { return buf_len; }
    Rank get_InletRank() const { return inlet_rank; }
    unsigned int get_NumDataElements() const { return static_cast<unsigned int>(elements.size()); }
    const DataElement* get_DataElement(unsigned int i) const;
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

    friend int pdr_packet(PDR* pdrs, Packet* packet);

private:
    // The fields of a packet built from values, before its elements.
    struct FromValues {};
    Packet(FromValues, uint16_t stream_id, int32_t tag, const char* fmt);

    void encode(bool from_va_list);
    void decode();
    void release_Elements();
    bool matches_Format(const char* expected) const;
    template <class Source>
    void build_Elements(Source& source);
    template <class Sink>
    int extract(const char* expected, Sink& sink);
    static DataItem* new_Element(void* packet);

    uint16_t stream_id;
    int32_t tag;
    Rank src;
    char* fmt;
    char* buf;
    uint32_t buf_len;
    Rank inlet_rank;
    bool destroy_data;
    std::vector<DataElement> elements;
};

// The coder of a whole packet: header, then one item per data element.
int pdr_packet(PDR* pdrs, Packet* packet);

}  // namespace TVL

#endif
