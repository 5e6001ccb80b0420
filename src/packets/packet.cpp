#include "tavlo/packet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "packets/utils.h"
#include "zeplo/assert.h"

namespace TVL {

PacketPtr Packet::NullPacket;

DataElement::DataElement() : destroy_data(false)
{
    val.uld = 0;
    type = DT_UNKNOWN;
    length = 0;
}

DataElement::DataElement(DataElement&& other) noexcept : DataItem(other), destroy_data(other.destroy_data)
{
    other.destroy_data = false;
}

DataElement::~DataElement()
{
    if (destroy_data)
        free_DataItem(this);
}

void DataElement::set_char(char v)
{
    val.c = v;
    type = DT_CHAR;
}

void DataElement::set_uchar(unsigned char v)
{
    val.uc = v;
    type = DT_UCHAR;
}

void DataElement::set_int16(int16_t v)
{
    val.hd = v;
    type = DT_INT16;
}

void DataElement::set_uint16(uint16_t v)
{
    val.uhd = v;
    type = DT_UINT16;
}

void DataElement::set_int32(int32_t v)
{
    val.d = v;
    type = DT_INT32;
}

void DataElement::set_uint32(uint32_t v)
{
    val.ud = v;
    type = DT_UINT32;
}

void DataElement::set_int64(int64_t v)
{
    val.ld = v;
    type = DT_INT64;
}

void DataElement::set_uint64(uint64_t v)
{
    val.uld = v;
    type = DT_UINT64;
}

void DataElement::set_float(float v)
{
    val.f = v;
    type = DT_FLOAT;
}

void DataElement::set_double(double v)
{
    val.lf = v;
    type = DT_DOUBLE;
}

void DataElement::set_string(const char* s)
{
    val.ptr = const_cast<char*>(s);
    type = DT_STRING;
    length = s != nullptr ? static_cast<uint32_t>(strlen(s)) : 0;
}

void DataElement::set_array(const void* p, DataType array_type, uint32_t count)
{
    val.ptr = static_cast<char*>(const_cast<void*>(p));
    type = array_type;
    length = count;
}

const void* DataElement::get_array(DataType* array_type, uint32_t* count) const
{
    *array_type = type;
    *count = length;
    return val.ptr;
}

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

char* copy_String(const char* s)
{
    ZEPLO_ASSERT(s != NULL);
    char* copy = strdup(s);
    ZEPLO_ASSERT(copy != NULL);
    return copy;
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
        *cpp = copy_String(e.val.ptr);
    } else {
        memcpy(sink.next(), &e.val, memory_Size(e.type));
    }
}

const char* op_Name(pdr_op op)
{
    switch (op) {
    case PDR_ENCODE:
        return "ENCODING";
    case PDR_DECODE:
        return "DECODING";
    case PDR_FREE:
        return "FREEING";
    }
    return "UNKNOWN";
}

}  // namespace

template <class Source>
void Packet::build_Elements(Source& source)
{
    elements.reserve(count_FormatTokens(fmt));
    FormatTokenizer tokens(fmt);
    DataType type;
    while (tokens.next_Type(type)) {
        ZEPLO_ASSERT(type != DT_UNKNOWN);
        elements.emplace_back();
        DataElement& e = elements.back();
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
}

Packet::Packet(FromValues, uint16_t stream_id_, int32_t tag_, const char* fmt_)
    : stream_id(stream_id_), tag(tag_), src(UnknownRank), fmt(copy_String(fmt_)), buf(nullptr),
      buf_len(0), inlet_rank(UnknownRank), destroy_data(false)
{
}

Packet::Packet(uint16_t stream_id_, int32_t tag_, const char* fmt_, ...)
    : Packet(FromValues(), stream_id_, tag_, fmt_)
{
    tvl_printf(TVL_DBG_TRACE, "stream_id: %d, tag: %d, fmt:\"%s\"\n", stream_id, tag, fmt);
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
    tvl_printf(TVL_DBG_FUNC, "stream_id:%d, tag:%d, fmt:\"%s\"\n", stream_id, tag, fmt);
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
    tvl_printf(TVL_DBG_TRACE, "stream_id: %d, tag: %d, fmt:\"%s\"\n", stream_id, tag, fmt);
    ArraySource source = {data, 0};
    build_Elements(source);
    encode(false);
}

Packet::Packet(uint32_t buf_len_, char* buf_, Rank inlet_rank_)
    : stream_id(0), tag(0), src(UnknownRank), fmt(nullptr), buf(buf_), buf_len(buf_len_),
      inlet_rank(inlet_rank_), destroy_data(true)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (buf_len != 0)
        decode();
}

Packet::~Packet()
{
    free(fmt);
    free(buf);
    release_Elements();
}

void Packet::release_Elements()
{
    if (destroy_data)
        for (DataElement& e : elements)
            e.set_DestroyData(true);
    elements.clear();
}

DataItem* Packet::new_Element(void* packet)
{
    std::vector<DataElement>& elements = static_cast<Packet*>(packet)->elements;
    elements.emplace_back();
    return &elements.back();
}

void Packet::encode(bool from_va_list)
{
    size_t size = pdr_sizeof(pdr_proc<pdr_packet>, this);
    ZEPLO_ASSERT(size != 0);
    if (size > MaxPacketSize) {
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed: %zu bytes\n", size);
        return;
    }
    buf_len = static_cast<uint32_t>(size);
    buf = static_cast<char*>(malloc(buf_len));
    ZEPLO_ASSERT(buf != NULL);

    PDR pdrs;
    pdrmem_create(&pdrs, buf, buf_len, PDR_ENCODE);
    if (!pdr_packet(&pdrs, this)) {
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed\n");
        return;
    }
    if (from_va_list)
        tvl_printf(TVL_DBG_FUNC, "Packet(%p) constructor succeeded: src:%u, stream_id:%d tag:%d, fmt:%s\n",
                   static_cast<void*>(this), src, stream_id, tag, fmt);
    else
        tvl_printf(TVL_DBG_FUNC, "Packet(%p) constructor succeeded: stream_id:%d tag:%d, fmt:%s\n",
                   static_cast<void*>(this), stream_id, tag, fmt);
}

void Packet::decode()
{
    bool ok = buf_len <= MaxPacketSize;
    if (ok) {
        PDR pdrs;
        pdrmem_create(&pdrs, buf, buf_len, PDR_DECODE);
        ok = pdr_packet(&pdrs, this);
    }
    if (!ok) {
        tvl_printf(TVL_DBG_FAIL, "pdr_packet() failed\n");
        release_Elements();
        error(ERR_PACKING, UnknownRank, "pdr_packet() failed\n");
    }
    tvl_printf(TVL_DBG_FUNC, "Packet(%p): src:%u, stream_id:%d tag:%d, fmt:%s\n",
               static_cast<void*>(this), src, stream_id, tag, get_FormatString());
}

int pdr_packet(PDR* pdrs, Packet* packet)
{
    tvl_printf(TVL_DBG_FUNC, "op: %s\n", op_Name(pdrs->p_op));
    PacketHeader header = {packet->stream_id, packet->tag, packet->src, packet->fmt};
    int ok = pdr_packet_header(pdrs, &header);
    if (pdrs->p_op != PDR_ENCODE) {
        packet->stream_id = header.stream_id;
        packet->tag = header.tag;
        packet->src = header.src;
        packet->fmt = header.fmt;
    }
    if (!ok)
        return 0;
    if (packet->fmt == nullptr) {
        tvl_printf(TVL_DBG_FUNC, "No data in message. just header info\n");
        return 1;
    }

    if (pdrs->p_op == PDR_DECODE) {
        // Every item takes at least one byte: reserve no more than that.
        packet->elements.reserve(std::min(count_FormatTokens(packet->fmt), pdrs->left));
        if (!pdr_decode_items(pdrs, packet->fmt, Packet::new_Element, packet))
            return 0;
    } else {
        for (size_t i = 0; i < packet->elements.size(); i++) {
            DataElement& e = packet->elements[i];
            if (!pdr_data_item(pdrs, &e)) {
                tvl_printf(TVL_DBG_FAIL, "pdr_xxx() failed for elem[%zu] of type %d\n", i, e.type);
                return 0;
            }
        }
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 1;
}

const DataElement* Packet::get_DataElement(unsigned int i) const
{
    return i < elements.size() ? &elements[i] : nullptr;
}

bool Packet::matches_Format(const char* expected) const
{
    FormatTokenizer tokens(expected);
    DataType type;
    size_t i = 0;
    for (; tokens.next_Type(type); i++)
        if (i >= elements.size() || elements[i].type != type)
            return false;
    return i == elements.size();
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
    for (const DataElement& e : elements)
        copy_Out(e, sink);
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
