/*
 * Builds packets, encodes them and decodes the bytes again, checking both the values and where
 * they end up in memory. Encoding goes through packet_EncodedSize and then encode_Packet into a
 * buffer of exactly that size. Decoding takes two steps: check_Packet measures the bytes into a
 * layout, and decode_Packet then fills element and array storage that the caller sized from that
 * layout. Decoded runs both steps in its constructor and keeps the bytes alive, since the decoded
 * packet points into them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/packet_coder.h"

using namespace TVL;

namespace {

typedef std::vector<char> Bytes;

Bytes encode(WirePacket& packet)
{
    // A size of 0 means the packet cannot be encoded, so it is a failure here and encode_Packet is
    // not called.
    size_t size = packet_EncodedSize(packet);
    Bytes out(size);
    EXPECT_TRUE(size != 0 && encode_Packet(packet, out.data(), out.size()));
    return out;
}

// A received encoding and what decoding it gave, in the caller's storage.
struct Decoded {
    // Works on its own copy of the encoding, so a temporary such as encode(sent) can be passed in.
    // If the check fails, ok stays false and no storage is set up from the layout.
    explicit Decoded(const Bytes& encoding) : bytes(encoding)
    {
        ok = check_Packet(bytes.data(), bytes.size(), &packet, &layout);
        if (!ok)
            return;
        elements = std::vector<DataElement>(layout.num_elements);
        // Elements of uint64_t give the storage the 8-byte alignment that doubles and pointers
        // need. The round trip test asks for 40 bytes, which makes 5 elements.
        arrays.resize(layout.array_bytes / sizeof(uint64_t));
        packet.elements = elements.data();
        ok = decode_Packet(layout, &packet, reinterpret_cast<char*>(arrays.data()));
    }
    // Tells whether a pointer leads into the received bytes, that is, whether a value was used in
    // place and not copied.
    bool inside(const void* p) const
    {
        const char* c = static_cast<const char*>(p);
        return c >= bytes.data() && c < bytes.data() + bytes.size();
    }

    // The packet and its elements hold pointers into this vector and the two below, so a copied
    // Decoded would still point at the storage of its source.
    Bytes bytes;
    WirePacket packet = {};
    PacketLayout layout = {};
    std::vector<DataElement> elements;
    std::vector<uint64_t> arrays;
    bool ok;
};

TEST(PacketCoder, RoundTripThroughTheCallersStorage)
{
    const char* names[2] = {"one", "two"};
    double values[3] = {0.5, -1, 1e300};
    std::vector<DataElement> elements(4);
    elements[0].set_int32(-7);
    elements[1].set_string("text");
    elements[2].set_array(names, DT_STRING_ARRAY, 2);
    elements[3].set_array(values, DT_DOUBLE_ARRAY, 3);
    const char fmt[] = "%d %s %as %alf";
    WirePacket sent = {3, 100, 9, fmt, static_cast<uint32_t>(strlen(fmt)), elements.data(), 4};

    Decoded got(encode(sent));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(3, got.packet.stream_id);
    EXPECT_EQ(100, got.packet.tag);
    EXPECT_EQ(9u, got.packet.src);
    EXPECT_STREQ(fmt, got.packet.fmt);
    ASSERT_EQ(4u, got.packet.num_elements);
    EXPECT_EQ(-7, got.elements[0].get_int32());
    EXPECT_STREQ("text", got.elements[1].get_string());
    // A string array decodes to a table of pointers. The table is in arrays while the characters
    // it points to remain in bytes.
    char* const* strings = reinterpret_cast<char* const*>(got.elements[2].val.ptr);
    EXPECT_STREQ("two", strings[1]);
    DataType type;
    uint32_t count;
    const double* doubles = static_cast<const double*>(got.elements[3].get_array(&type, &count));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(1e300, doubles[2]);
    // The format and the strings stay in the bytes; the string table and
    // the doubles, which lie unaligned there, are in the caller's arrays.
    EXPECT_TRUE(got.inside(got.packet.fmt));
    EXPECT_TRUE(got.inside(got.elements[1].get_string()));
    EXPECT_TRUE(got.inside(strings[0]));
    EXPECT_FALSE(got.inside(doubles));
    EXPECT_EQ(2 * sizeof(char*) + 3 * sizeof(double), got.layout.array_bytes);
}

struct LayoutCase {
    const char* name;
    Bytes bytes;
    size_t array_bytes;
};

Bytes raw(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Arrays are copied only where they cannot be used in place: not aligned,
// or in the other byte order.
TEST(PacketCoder, ArraysAreCopiedOnlyWhenTheyCannotBeReadInPlace)
{
    // The format starts at offset 15 in these encodings. In the second case its 8 bytes end at 23,
    // the char takes 23 and the count 24 to 27, so the double lands at 28, which is not a multiple
    // of 8. The third case has its double at 24, but its leading 1 marks the other byte order.
    // Chars need neither alignment nor swapping.
    const LayoutCase cases[] = {
        // Header, "%alf", count 1: the double starts at offset 24.
        {"aligned double", raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, '%', 'a', 'l', 'f', 0,
                                1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}),
         0},
        {"double after a char", raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, '%', 'c', ' ', '%', 'a',
                                     'l', 'f', 0, 'x', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}),
         8},
        {"swapped, aligned", raw({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, '%', 'a', 'l', 'f', 0,
                                  0, 0, 0, 1, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
         8},
        {"three chars", raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, '%', 'a', 'c', 0, 3, 0, 0, 0,
                             'a', 'b', 'c'}),
         0},
    };
    for (const LayoutCase& c : cases) {
        Decoded got(c.bytes);
        ASSERT_TRUE(got.ok) << c.name;
        EXPECT_EQ(c.array_bytes, got.layout.array_bytes) << c.name;
        DataType type;
        uint32_t count;
        // The array is the last element in each case; the second case has a char before it.
        const void* array = got.elements[got.packet.num_elements - 1].get_array(&type, &count);
        EXPECT_EQ(c.array_bytes == 0, got.inside(array)) << c.name;
        if (type == DT_DOUBLE_ARRAY) {
            EXPECT_EQ(1.0, *static_cast<const double*>(array)) << c.name;
        }
    }
}

TEST(PacketCoder, ValuesThatCannotBeWrittenHaveNoSize)
{
    int32_t one = 1;
    DataElement null_string, null_array, huge_count;
    null_string.set_string(nullptr);
    null_array.set_array(nullptr, DT_INT32_ARRAY, 1);
    // Only one int lies behind this pointer, so the refusal has to come from the count, which is
    // one above the limit.
    huge_count.set_array(&one, DT_INT32_ARRAY, MaxArrayCount + 1);
    const struct {
        DataElement* element;
        const char* fmt;
    } cases[] = {{&null_string, "%s"}, {&null_array, "%ad"}, {&huge_count, "%ad"}};
    for (const auto& c : cases) {
        WirePacket packet = {1, 1, 1, c.fmt, static_cast<uint32_t>(strlen(c.fmt)), c.element, 1};
        EXPECT_EQ(0u, packet_EncodedSize(packet)) << c.fmt;
    }
}

}  // namespace
