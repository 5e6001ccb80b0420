// The coder of a whole packet. It writes and reads the bytes directly, every
// bound checked, instead of one PDR stream call per value: a packet is built
// once and decoded at every hop of the tree.
#include "wire/packet_coder.h"

#include <cstdlib>

#include "wire/pdr.h"
#include "wire/wire_trace.h"

namespace TVL {

void DataElement::release_Value()
{
    if (type != DT_STRING && !is_ArrayType(type))
        return;
    if (type == DT_STRING_ARRAY)
        for (uint32_t j = 0; j < length; j++)
            free(reinterpret_cast<char**>(val.ptr)[j]);
    free(val.ptr);
}

namespace {

// A string on the wire: its 32-bit length and at least the NUL.
const size_t StringMinBytes = 5;
const size_t ArrayAlignment = 8;

size_t aligned(size_t n)
{
    return (n + ArrayAlignment - 1) & ~(ArrayAlignment - 1);
}

// Bytes of one number of the type on the wire, the same as in memory.
size_t number_Size(DataType type)
{
    return memory_Size(type);
}

uint16_t swapped(uint16_t v)
{
    return __builtin_bswap16(v);
}

uint32_t swapped(uint32_t v)
{
    return __builtin_bswap32(v);
}

uint64_t swapped(uint64_t v)
{
    return __builtin_bswap64(v);
}

// Copies a T, reversing its bytes when asked.
template <typename T>
void copy_Number(void* to, const void* from, bool swap)
{
    T v;
    memcpy(&v, from, sizeof(v));
    if (swap)
        v = swapped(v);
    memcpy(to, &v, sizeof(v));
}

// Copies a number of 1, 2, 4 or 8 bytes by its width, so that no copy is a
// call.
void copy_Number(void* to, const void* from, size_t size, bool swap)
{
    switch (size) {
    case 1:
        memcpy(to, from, 1);
        break;
    case 2:
        copy_Number<uint16_t>(to, from, swap);
        break;
    case 4:
        copy_Number<uint32_t>(to, from, swap);
        break;
    case 8:
        copy_Number<uint64_t>(to, from, swap);
        break;
    }
}

class Writer {
public:
    Writer(char* buf, size_t size) : cursor(buf), end(buf + size) {}

    bool put(const void* bytes, size_t n)
    {
        if (n > left())
            return false;
        memcpy(cursor, bytes, n);
        cursor += n;
        return true;
    }
    // A number of 1, 2, 4 or 8 bytes.
    bool number(const void* value, size_t size)
    {
        if (size > left())
            return false;
        copy_Number(cursor, value, size, false);
        cursor += size;
        return true;
    }
    template <typename T>
    bool number(T value)
    {
        return number(&value, sizeof(value));
    }
    // The length bytes before s's NUL, then the NUL.
    bool string(const char* s, size_t length)
    {
        return length < UINT32_MAX && number(static_cast<uint32_t>(length + 1)) && put(s, length + 1);
    }
    size_t left() const { return static_cast<size_t>(end - cursor); }

private:
    char* cursor;
    char* end;
};

size_t strings_Size(const DataElement& e)
{
    char* const* strings = reinterpret_cast<char* const*>(e.val.ptr);
    size_t size = 4;
    for (uint32_t j = 0; j < e.length; j++) {
        if (strings[j] == nullptr)
            return 0;
        size += 4 + strlen(strings[j]) + 1;
    }
    return size;
}

size_t item_Size(const DataElement& e)
{
    switch (e.type) {
    case DT_UNKNOWN:
        return 0;
    case DT_STRING:
        return e.val.ptr != nullptr ? 4 + static_cast<size_t>(e.length) + 1 : 0;
    default:
        break;
    }
    if (!is_ArrayType(e.type))
        return number_Size(e.type);
    if (e.length > MaxArrayCount || (e.length > 0 && e.val.ptr == nullptr))
        return 0;
    if (e.type == DT_STRING_ARRAY)
        return strings_Size(e);
    return 4 + static_cast<size_t>(e.length) * number_Size(element_Type(e.type));
}

bool encode_Strings(Writer& out, const DataElement& e)
{
    char* const* strings = reinterpret_cast<char* const*>(e.val.ptr);
    if (!out.number(e.length))
        return false;
    for (uint32_t j = 0; j < e.length; j++)
        if (strings[j] == nullptr || !out.string(strings[j], strnlen(strings[j], out.left())))
            return false;
    return true;
}

bool encode_Item(Writer& out, const DataElement& e)
{
    switch (e.type) {
    case DT_UNKNOWN:
        return false;
    case DT_STRING:
        return e.val.ptr != nullptr && e.val.ptr[e.length] == '\0' && out.string(e.val.ptr, e.length);
    case DT_STRING_ARRAY:
        return encode_Strings(out, e);
    default:
        break;
    }
    if (!is_ArrayType(e.type))
        return out.number(&e.val, number_Size(e.type));
    size_t bytes = static_cast<size_t>(e.length) * number_Size(element_Type(e.type));
    return out.number(e.length) && (bytes == 0 || (e.val.ptr != nullptr && out.put(e.val.ptr, bytes)));
}

class Reader {
public:
    Reader(const char* begin, const char* end_, bool swap_) : cursor(begin), end(end_), swap(swap_) {}

    // The next n bytes; null when fewer are left.
    const char* take(size_t n)
    {
        if (n > left())
            return nullptr;
        const char* at = cursor;
        cursor += n;
        return at;
    }
    // A number of size bytes into value, in this machine's byte order.
    bool number(void* value, size_t size)
    {
        const char* at = take(size);
        if (at == nullptr)
            return false;
        copy_Number(value, at, size, swap);
        return true;
    }
    template <typename T>
    bool number(T* value)
    {
        return number(value, sizeof(T));
    }
    // A PDR string, left where it is: chars ends in its NUL, length bytes on.
    bool string(const char** chars, uint32_t* length)
    {
        uint32_t size;
        if (!number(&size) || size == 0)
            return false;
        const char* at = take(size);
        if (at == nullptr || at[size - 1] != '\0')
            return false;
        *chars = at;
        *length = size - 1;
        return true;
    }
    size_t left() const { return static_cast<size_t>(end - cursor); }
    const char* position() const { return cursor; }
    bool swapping() const { return swap; }

private:
    const char* cursor;
    const char* end;
    bool swap;
};

// Walks the items of a received encoding token by token. The checking walk
// (Fill false) stores into a scratch element and adds up the array bytes;
// the filling walk stores into the packet's elements and copies the arrays.
template <bool Fill>
class ItemDecoder {
public:
    ItemDecoder(const Reader& in_, DataElement* elements_, uint32_t capacity_, char* arrays_)
        : in(in_), elements(elements_), capacity(capacity_), arrays(arrays_), count(0), array_bytes(0)
    {
    }

    bool decode(const char* fmt)
    {
        FormatTokenizer tokens(fmt);
        DataType type;
        DataElement scratch;
        while (tokens.next_Type(type)) {
            if (Fill && count == capacity)
                return false;
            if (!item(Fill ? elements[count] : scratch, type)) {
                wire_trace(1, "pdr_xxx() failed for elem[%u] of type %d\n", count, type);
                return false;
            }
            count++;
        }
        return true;
    }

    uint32_t num_Elements() const { return count; }
    size_t num_ArrayBytes() const { return array_bytes; }

private:
    bool item(DataElement& e, DataType type)
    {
        e.type = type;
        switch (type) {
        case DT_UNKNOWN:
            return false;
        case DT_STRING:
            return string(e);
        case DT_STRING_ARRAY:
            return strings(e);
        default:
            break;
        }
        if (!is_ArrayType(type))
            return in.number(&e.val, number_Size(type));
        return numbers(e, number_Size(element_Type(type)));
    }

    bool string(DataElement& e)
    {
        const char* chars;
        if (!in.string(&chars, &e.length))
            return false;
        e.val.ptr = const_cast<char*>(chars);
        if (Fill)
            wire_trace(3, "string (%p): \"%s\"\n", static_cast<const void*>(chars), chars);
        return true;
    }

    // An array count, refused when that many elements of min_bytes each
    // cannot be in the bytes left.
    bool array_Count(DataElement& e, size_t min_bytes)
    {
        return in.number(&e.length) && e.length <= MaxArrayCount && e.length <= in.left() / min_bytes;
    }

    // Room for an array copy; null while checking.
    char* claim(size_t bytes)
    {
        char* at = Fill ? arrays + array_bytes : nullptr;
        array_bytes += aligned(bytes);
        return at;
    }

    bool numbers(DataElement& e, size_t size)
    {
        if (!array_Count(e, size))
            return false;
        size_t bytes = static_cast<size_t>(e.length) * size;
        const char* at = in.take(bytes);
        if (at == nullptr)
            return false;
        if (bytes == 0) {
            e.val.ptr = nullptr;
            return true;
        }
        // Used where they are when aligned and in this machine's byte order,
        // as single bytes always are.
        if (size == 1 || (!in.swapping() && reinterpret_cast<uintptr_t>(at) % size == 0)) {
            e.val.ptr = const_cast<char*>(at);
            return true;
        }
        e.val.ptr = claim(bytes);
        if (Fill) {
            memcpy(e.val.ptr, at, bytes);
            if (in.swapping())
                pdr_swap_inplace(e.val.ptr, e.length, size);
        }
        return true;
    }

    bool strings(DataElement& e)
    {
        if (!array_Count(e, StringMinBytes))
            return false;
        e.val.ptr = e.length > 0 ? claim(static_cast<size_t>(e.length) * sizeof(char*)) : nullptr;
        char** table = reinterpret_cast<char**>(e.val.ptr);
        for (uint32_t j = 0; j < e.length; j++) {
            const char* chars;
            uint32_t length;
            if (!in.string(&chars, &length))
                return false;
            if (Fill)
                table[j] = const_cast<char*>(chars);
        }
        return true;
    }

    Reader in;
    DataElement* elements;
    uint32_t capacity;
    char* arrays;
    uint32_t count;
    size_t array_bytes;
};

}  // namespace

size_t packet_EncodedSize(const WirePacket& packet)
{
    if (packet.fmt == nullptr)
        return 0;
    size_t size = PacketFormatOffset + packet.fmt_length + 1;
    for (uint32_t i = 0; i < packet.num_elements; i++) {
        size_t item = item_Size(packet.elements[i]);
        if (item == 0)
            return 0;
        size += item;
    }
    return size;
}

bool encode_Packet(const WirePacket& packet, char* buf, size_t size)
{
    Writer out(buf, size);
    if (packet.fmt == nullptr || packet.fmt[packet.fmt_length] != '\0')
        return false;
    if (!out.put(&local_bo, 1) || !out.number(packet.stream_id) || !out.number(packet.tag) ||
        !out.number(packet.src) || !out.string(packet.fmt, packet.fmt_length))
        return false;
    for (uint32_t i = 0; i < packet.num_elements; i++) {
        if (!encode_Item(out, packet.elements[i])) {
            wire_trace(1, "pdr_xxx() failed for elem[%u] of type %d\n", i, packet.elements[i].type);
            return false;
        }
    }
    return out.left() == 0;
}

bool check_Packet(const char* buf, size_t size, WirePacket* packet, PacketLayout* layout)
{
    if (size == 0)
        return false;
    Reader in(buf + 1, buf + size, buf[0] != local_bo);
    if (!in.number(&packet->stream_id)) {
        wire_trace(1, "pdr_uint16() failed\n");
        return false;
    }
    if (!in.number(&packet->tag)) {
        wire_trace(1, "pdr_int32() failed\n");
        return false;
    }
    if (!in.number(&packet->src)) {
        wire_trace(1, "pdr_uint32() failed\n");
        return false;
    }
    if (!in.string(&packet->fmt, &packet->fmt_length)) {
        wire_trace(1, "pdr_wrapstring() failed\n");
        return false;
    }
    ItemDecoder<false> items(in, nullptr, 0, nullptr);
    if (!items.decode(packet->fmt))
        return false;
    layout->items = in.position();
    layout->end = buf + size;
    layout->swap = in.swapping();
    layout->num_elements = items.num_Elements();
    layout->array_bytes = items.num_ArrayBytes();
    return true;
}

bool decode_Packet(const PacketLayout& layout, WirePacket* packet, char* arrays)
{
    Reader in(layout.items, layout.end, layout.swap);
    ItemDecoder<true> items(in, packet->elements, layout.num_elements, arrays);
    bool ok = items.decode(packet->fmt);
    packet->num_elements = ok ? items.num_Elements() : 0;
    return ok;
}

}  // namespace TVL
