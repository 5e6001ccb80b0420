#include "tavlo/packet.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "packets/utils.h"
#include "zeplo/assert.h"

namespace TVL {

PacketPtr Packet::NullPacket;

namespace {

// Values given as variable arguments, with the usual promotions.
struct VaSource {
    va_list* args;

    void scalar(DataElement& e)
    {
        switch (e.type) {
        case DT_CHAR:
        case DT_UCHAR:
            e.val.c = static_cast<char>(va_arg(*args, int));
            break;
        case DT_INT16:
        case DT_UINT16:
            e.val.hd = static_cast<int16_t>(va_arg(*args, int));
            break;
        case DT_INT32:
        case DT_UINT32:
            e.val.d = va_arg(*args, int32_t);
            break;
        case DT_INT64:
        case DT_UINT64:
            e.val.ld = va_arg(*args, int64_t);
            break;
        case DT_FLOAT:
            e.val.f = static_cast<float>(va_arg(*args, double));
            break;
        case DT_DOUBLE:
            e.val.lf = va_arg(*args, double);
            break;
        default:
            ZEPLO_ASSERT(!"scalar type");
        }
    }
    char* pointer() { return va_arg(*args, char*); }
    uint32_t count() { return static_cast<uint32_t>(va_arg(*args, int)); }
};

// Values given as an array of pointers.
struct ArraySource {
    const void** data;
    size_t next;

    // The union's members all start at its first byte.
    void scalar(DataElement& e) { memcpy(&e.val, data[next++], memory_Size(e.type)); }
    char* pointer() { return static_cast<char*>(const_cast<void*>(data[next++])); }
    uint32_t count() { return *static_cast<const uint32_t*>(data[next++]); }
};

struct VaSink {
    va_list* args;
    void* next() { return va_arg(*args, void*); }
};

struct ArraySink {
    void** data;
    size_t index;
    void* next() { return data[index++]; }
};

char* copy_String(const char* s, size_t length)
{
    char* copy = static_cast<char*>(malloc(length + 1));
    ZEPLO_ASSERT(copy != NULL);
    memcpy(copy, s, length + 1);
    return copy;
}

char* copy_String(const char* s)
{
    ZEPLO_ASSERT(s != NULL);
    return copy_String(s, strlen(s));
}

// A fresh copy of an array, null when it is empty.
void* copy_Array(const DataElement& e)
{
    if (e.length == 0)
        return nullptr;
    DataType element = element_Type(e.type);
    size_t bytes = e.length * memory_Size(element);
    void* tmp_array = malloc(bytes);
    ZEPLO_ASSERT(tmp_array != NULL);
    if (element != DT_STRING) {
        memcpy(tmp_array, e.val.ptr, bytes);
        return tmp_array;
    }
    char* const* strings = reinterpret_cast<char* const*>(e.val.ptr);
    for (uint32_t j = 0; j < e.length; j++)
        static_cast<char**>(tmp_array)[j] = copy_String(strings[j]);
    return tmp_array;
}

template <class Sink>
void copy_Out(const DataElement& e, Sink& sink)
{
    if (is_ArrayType(e.type)) {
        void** tmp_ptr = static_cast<void**>(sink.next());
        ZEPLO_ASSERT(tmp_ptr != NULL);
        uint32_t* count = static_cast<uint32_t*>(sink.next());
        ZEPLO_ASSERT(count != NULL);
        *tmp_ptr = copy_Array(e);
        *count = e.length;
    } else if (e.type == DT_STRING) {
        char** cpp = static_cast<char**>(sink.next());
        *cpp = copy_String(e.val.ptr, e.length);
    } else {
        memcpy(sink.next(), &e.val, memory_Size(e.type));
    }
}

// n elements at block, the first moved ones taken from from.
DataElement* construct_Elements(void* block, uint32_t n, DataElement* from, uint32_t moved)
{
    DataElement* elements = static_cast<DataElement*>(block);
    for (uint32_t i = 0; i < n; i++) {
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
    while (tokens.next_Type(type)) {
        ZEPLO_ASSERT(type != DT_UNKNOWN);
        DataElement& e = append_Element();
        e.type = type;
        if (is_ArrayType(type)) {
            e.val.ptr = source.pointer();
            e.length = source.count();
        } else if (type == DT_STRING) {
            e.val.ptr = source.pointer();
            e.length = e.val.ptr != nullptr ? static_cast<uint32_t>(strlen(e.val.ptr)) : 0;
        } else {
            source.scalar(e);
        }
    }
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
    VaSource source = {&args};
    build_Elements(source);
    va_end(args);
    encode(false);
}

Packet::Packet(bool, uint16_t stream_id_, int32_t tag_, const char* fmt_, va_list args)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_FUNC, "stream_id:%d, tag:%d, fmt:\"%s\"\n", wire.stream_id, wire.tag, wire.fmt);
    va_list copy;
    va_copy(copy, args);
    VaSource source = {&copy};
    build_Elements(source);
    va_end(copy);
    encode(true);
}

Packet::Packet(uint16_t stream_id_, int32_t tag_, const void** data, const char* fmt_)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_TRACE, "stream_id: %d, tag: %d, fmt:\"%s\"\n", wire.stream_id, wire.tag, wire.fmt);
    ArraySource source = {data, 0};
    build_Elements(source);
    encode(false);
}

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
    if (size > MaxPacketSize || !encode_Buffer(size)) {
        // The caller's format need not outlive the packet.
        fmt_copy = copy_String(wire.fmt, wire.fmt_length);
        wire.fmt = fmt_copy;
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed: %zu bytes\n", size);
        return;
    }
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
    size_t element_bytes = n > InlineElements ? static_cast<size_t>(n) * sizeof(DataElement) : 0;
    size_t bytes = element_bytes + layout.array_bytes;
    *arrays = nullptr;
    if (bytes == 0)
        return true;
    char* block = static_cast<char*>(malloc(bytes));
    if (block == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "no memory for the %zu bytes of %u elements\n", bytes, n);
        return false;
    }
    storage = block;
    if (element_bytes > 0) {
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
    FormatTokenizer tokens(expected);
    DataType type;
    uint32_t i = 0;
    for (; tokens.next_Type(type); i++)
        if (i >= wire.num_elements || wire.elements[i].type != type)
            return false;
    return i == wire.num_elements;
}

template <class Sink>
int Packet::extract(const char* expected, Sink& sink)
{
    tvl_printf(TVL_DBG_FUNC, "In ExtractVaList(%p)\n", static_cast<void*>(this));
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
    va_list copy;
    va_copy(copy, args);
    VaSink sink = {&copy};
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

int Packet::ExtractArray(const char* expected, void** data)
{
    ArraySink sink = {data, 0};
    return extract(expected, sink);
}

}  // namespace TVL
