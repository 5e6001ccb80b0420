// Packets as a peer may send them. Decoding must stay inside the bytes, cost
// less than 16/3 of them in memory and fail cleanly; a packet that decodes
// must unpack by its own format, and the values encoded again must decode to
// the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tavlo/packet.h"
#include "packets/utils.h"

using namespace TVL;

extern "C" size_t __sanitizer_get_current_allocated_bytes();

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        dprintf(2, "packet_decode_fuzz: %s\n", what);
        abort();
    }
}

// Where unpack writes one value: a scalar, a string or an array and count.
struct Slot {
    DataValue value;
    uint32_t count;
};

bool same_Strings(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

bool same_Values(const DataElement& a, const DataElement& b)
{
    if (a.type != b.type)
        return false;
    DataType element = element_Type(a.type);
    size_t size = memory_Size(element);
    if (!is_ArrayType(a.type))
        return a.type == DT_STRING ? same_Strings(a.val.ptr, b.val.ptr) : memcmp(&a.val, &b.val, size) == 0;
    if (a.length != b.length)
        return false;
    if (element != DT_STRING)
        return a.length == 0 || memcmp(a.val.ptr, b.val.ptr, a.length * size) == 0;
    char* const* sa = reinterpret_cast<char* const*>(a.val.ptr);
    char* const* sb = reinterpret_cast<char* const*>(b.val.ptr);
    for (uint32_t i = 0; i < a.length; i++)
        if (!same_Strings(sa[i], sb[i]))
            return false;
    return true;
}

void release(const Packet& packet, std::vector<Slot>& slots)
{
    for (unsigned i = 0; i < packet.get_NumDataElements(); i++) {
        DataType type = packet[i]->get_Type();
        if (type == DT_STRING_ARRAY)
            for (uint32_t j = 0; j < slots[i].count; j++)
                free(reinterpret_cast<char**>(slots[i].value.ptr)[j]);
        if (type == DT_STRING || is_ArrayType(type))
            free(slots[i].value.ptr);
    }
}

void round_Trip(Packet& packet)
{
    unsigned n = packet.get_NumDataElements();
    std::vector<Slot> slots(n);
    std::vector<void*> out;
    std::vector<const void*> in;
    for (unsigned i = 0; i < n; i++) {
        DataType type = packet[i]->get_Type();
        if (type == DT_STRING) {
            out.push_back(&slots[i].value.ptr);
        } else if (is_ArrayType(type)) {
            out.push_back(&slots[i].value.ptr);
            out.push_back(&slots[i].count);
        } else {
            out.push_back(&slots[i].value);
        }
    }
    check(packet.ExtractArray(packet.get_FormatString(), out.data()) == 0, "unpack by own format failed");

    for (unsigned i = 0; i < n; i++) {
        DataType type = packet[i]->get_Type();
        if (type == DT_STRING || is_ArrayType(type))
            in.push_back(slots[i].value.ptr);
        else
            in.push_back(&slots[i].value);
        if (is_ArrayType(type))
            in.push_back(&slots[i].count);
    }
    Packet again(packet.get_StreamId(), packet.get_Tag(), in.data(), packet.get_FormatString());
    check(!again.has_Error(), "encoding the values again failed");
    char* bytes = static_cast<char*>(malloc(again.get_BufferLen()));
    memcpy(bytes, again.get_Buffer(), again.get_BufferLen());
    Packet decoded(again.get_BufferLen(), bytes, 0);
    check(!decoded.has_Error(), "decoding the encoding again failed");
    check(decoded.get_NumDataElements() == n, "element count changed");
    for (unsigned i = 0; i < n; i++)
        check(same_Values(*packet[i], *decoded[i]), "a value changed on the way");
    release(packet, slots);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TVL::set_OutputLevel(0);
    // The error reports of refused packets go nowhere, unbuffered so that no
    // report allocates while a decode is measured; sanitizer and fuzzer
    // reports still reach descriptor 2.
    FILE* sink = fopen("/dev/null", "w");
    if (sink != nullptr && setvbuf(sink, nullptr, _IONBF, 0) == 0)
        stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* buf = static_cast<char*>(malloc(size > 0 ? size : 1));
    memcpy(buf, data, size);
    size_t before = __sanitizer_get_current_allocated_bytes();
    Packet packet(static_cast<uint32_t>(size), buf, 1);
    check(__sanitizer_get_current_allocated_bytes() - before <= size * 16 / 3,
          "decoding cost more than 16/3 of the bytes");
    if (packet.has_Error()) {
        check(packet.get_NumDataElements() == 0, "a failed decode kept elements");
        return 0;
    }
    round_Trip(packet);
    return 0;
}
