/*
 * Checks the coders in both directions, against fixed byte strings and against input that is short
 * or malformed. A stream starts with one byte giving the byte order, followed by the values
 * without padding. The same coder function serves for sizing, encoding, decoding and freeing, and
 * the operation given to pdrmem_create selects which of these it does. Decoding can allocate
 * memory, which the tests give back by running the coder again through pdr_free or a PDR_FREE
 * stream.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/pdr.h"

namespace {

typedef std::vector<unsigned char> Bytes;

struct Array16 {
    int16_t* values;
    uint32_t count;
};

// Accepts at most 100 elements. The count and the pointer are passed by address because decoding
// sets both of them.
int code_array16(PDR* pdrs, Array16* a)
{
    return pdr_array(pdrs, reinterpret_cast<char**>(&a->values), &a->count, 100, sizeof(int16_t),
                     pdr_proc<pdr_int16>);
}

// Sizes the value first and then encodes into exactly that many bytes. Nothing may be left over,
// so each use also checks that pdr_sizeof agrees with what the coder writes.
template <auto Coder, typename T>
Bytes encode(T value)
{
    size_t size = pdr_sizeof(pdr_proc<Coder>, &value);
    Bytes out(size);
    PDR pdrs;
    pdrmem_create(&pdrs, reinterpret_cast<char*>(out.data()), out.size(), PDR_ENCODE);
    EXPECT_EQ(1, Coder(&pdrs, &value));
    EXPECT_EQ(0u, pdrs.left);
    return out;
}

// The stream reads straight from the vector, which must therefore outlive it and keep its size.
PDR decoder(Bytes& bytes)
{
    PDR pdrs;
    pdrmem_create(&pdrs, reinterpret_cast<char*>(bytes.data()), bytes.size(), PDR_DECODE);
    return pdrs;
}

TEST(Pdr, SizeofCountsTheByteOrderByte)
{
    uint32_t one = 1;
    EXPECT_EQ(5u, pdr_sizeof(pdr_proc<pdr_uint32>, &one));
    char abc[] = "abc";
    char* str = abc;
    // One byte for the order, four for the length and four for the characters, as the terminating
    // NUL is written too.
    EXPECT_EQ(9u, pdr_sizeof(pdr_proc<pdr_wrapstring>, &str));
    int16_t values[3] = {1, 2, 3};
    Array16 array = {values, 3};
    // The array adds a four-byte count and three two-byte values to the order byte: 1 + 4 + 6.
    EXPECT_EQ(11u, pdr_sizeof(pdr_proc<code_array16>, &array));
    char* null_string = nullptr;
    // A null string cannot be encoded, and a size of 0 reports that. No real encoding has this
    // size because of the order byte.
    EXPECT_EQ(0u, pdr_sizeof(pdr_proc<pdr_wrapstring>, &null_string));
}

TEST(Pdr, GoldenBytes)
{
    // The leading 0 stands for little-endian numbers, so these expectations hold on a
    // little-endian machine.
    EXPECT_EQ((Bytes{0, 1, 0, 0, 0}), encode<pdr_uint32>(uint32_t(1)));
    char empty[] = "";
    EXPECT_EQ((Bytes{0, 1, 0, 0, 0, 0}), encode<pdr_wrapstring>(static_cast<char*>(empty)));
    char abc[] = "abc";
    // The length is 4 and not 3, since it counts the NUL.
    EXPECT_EQ((Bytes{0, 4, 0, 0, 0, 'a', 'b', 'c', 0}), encode<pdr_wrapstring>(static_cast<char*>(abc)));
    EXPECT_EQ((Bytes{0, 0x34, 0x12}), encode<pdr_int16>(int16_t(0x1234)));
    EXPECT_EQ((Bytes{0, 8, 7, 6, 5, 4, 3, 2, 1}), encode<pdr_uint64>(uint64_t(0x0102030405060708ull)));
    EXPECT_EQ((Bytes{0, 0, 0, 0x80, 0x3f}), encode<pdr_float>(1.0f));
    // A bool travels as a four-byte integer and keeps its value: -1 is not turned into 1.
    EXPECT_EQ((Bytes{0, 0xff, 0xff, 0xff, 0xff}), encode<pdr_bool>(-1));
}

TEST(Pdr, SwappedDecodeReversesNumbers)
{
    Bytes swapped = {1, 0, 0, 0, 1};
    PDR pdrs = decoder(swapped);
    uint32_t value = 0;
    ASSERT_EQ(1, pdr_uint32(&pdrs, &value));
    EXPECT_EQ(1u, value);

    Bytes native = {0, 0, 0, 0, 1};
    // The same four bytes with a leading 0 are read lowest byte first, giving 0x01000000, which is
    // 16777216.
    pdrs = decoder(native);
    ASSERT_EQ(1, pdr_uint32(&pdrs, &value));
    EXPECT_EQ(16777216u, value);

    // One order byte covers the whole stream, so the double follows the integer directly and is
    // swapped as well.
    Bytes swapped64 = {1, 1, 2, 3, 4, 5, 6, 7, 8, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
    pdrs = decoder(swapped64);
    uint64_t big = 0;
    double d = 0;
    ASSERT_EQ(1, pdr_uint64(&pdrs, &big));
    ASSERT_EQ(1, pdr_double(&pdrs, &d));
    EXPECT_EQ(0x0102030405060708ull, big);
    EXPECT_EQ(1.0, d);
}

TEST(Pdr, RunningShortFailsTheRestOfTheStream)
{
    // Three bytes remain after the order byte, one too few for a uint32. The char read afterwards
    // would fit, but it must fail too: after one failure a caller may go on and still see the
    // error at the end.
    Bytes bytes = {0, 1, 2, 3};
    PDR pdrs = decoder(bytes);
    uint32_t value;
    EXPECT_EQ(0, pdr_uint32(&pdrs, &value));
    char c;
    EXPECT_EQ(0, pdr_char(&pdrs, &c));

    // With no bytes there is not even room for the order byte, so the first coder fails.
    PDR empty;
    pdrmem_create(&empty, nullptr, 0, PDR_ENCODE);
    EXPECT_EQ(0, pdr_char(&empty, &c));
}

TEST(Pdr, DecodedArrayOfZeroIsNull)
{
    Bytes bytes = {0, 0, 0, 0, 0};
    PDR pdrs = decoder(bytes);
    // The count starts at 99 to show that decoding overwrites it with 0.
    Array16 array = {nullptr, 99};
    ASSERT_EQ(1, code_array16(&pdrs, &array));
    EXPECT_EQ(nullptr, array.values);
    EXPECT_EQ(0u, array.count);
}

TEST(Pdr, ArrayRoundTripAndFree)
{
    int16_t values[3] = {-1, 2, 300};
    Array16 in = {values, 3};
    // The struct is passed by value, but its pointer still leads to the local values. In the
    // bytes, 300 is 0x012c and so appears as 0x2c, 1.
    Bytes bytes = encode<code_array16>(in);
    EXPECT_EQ((Bytes{0, 3, 0, 0, 0, 0xff, 0xff, 2, 0, 0x2c, 1}), bytes);

    PDR pdrs = decoder(bytes);
    Array16 out = {nullptr, 0};
    ASSERT_EQ(1, code_array16(&pdrs, &out));
    ASSERT_EQ(3u, out.count);
    EXPECT_EQ(0, memcmp(values, out.values, sizeof(values)));
    // Freeing also clears the pointer, which is why the second free below finds nothing to release
    // and still succeeds.
    EXPECT_EQ(1, pdr_free(pdr_proc<code_array16>, &out));
    EXPECT_EQ(nullptr, out.values);
    EXPECT_EQ(1, pdr_free(pdr_proc<code_array16>, &out));
}

TEST(Pdr, StringDecodeChecksItsLength)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t max;
    };
    // A length of 0 is refused because even an empty string has its NUL. The second case has
    // length 4 against a maximum of 3. The third is within its maximum but claims far more than
    // the 2 bytes present. The fourth has all 3 bytes, but the last is not NUL. The fifth ends
    // inside the length itself.
    const Case cases[] = {
        {"length 0", {0, 0, 0, 0, 0}, 100},
        {"above the maximum", {0, 4, 0, 0, 0, 'a', 'b', 'c', 0}, 3},
        {"longer than the buffer", {0, 0xff, 0xff, 0xff, 0x7f, 'a', 0}, 0xfffffffe},
        {"no NUL", {0, 3, 0, 0, 0, 'a', 'b', 'c'}, 100},
        {"cut short", {0, 4, 0, 0}, 100},
    };
    for (const Case& c : cases) {
        // The cases are const while decoder takes a modifiable vector, so each one is copied.
        Bytes bytes = c.bytes;
        PDR pdrs = decoder(bytes);
        char* str = nullptr;
        EXPECT_EQ(0, pdr_string(&pdrs, &str, c.max)) << c.name;
        EXPECT_EQ(nullptr, str) << c.name;
    }
}

TEST(Pdr, StringRoundTripAndFree)
{
    char abc[] = "abc";
    Bytes bytes = encode<pdr_wrapstring>(static_cast<char*>(abc));
    PDR pdrs = decoder(bytes);
    char* str = nullptr;
    ASSERT_EQ(1, pdr_wrapstring(&pdrs, &str));
    EXPECT_STREQ("abc", str);
    EXPECT_EQ(1, pdr_free(pdr_proc<pdr_wrapstring>, &str));
    EXPECT_EQ(nullptr, str);
    EXPECT_EQ(1, pdr_free(pdr_proc<pdr_wrapstring>, &str));
}

TEST(Pdr, ArrayCountBeyondTheBytesFailsBeforeAllocating)
{
    // 0xffffffff elements would be 8 GiB; the buffer holds 2 bytes.
    Bytes bytes = {0, 0xff, 0xff, 0xff, 0xff, 1, 2};
    PDR pdrs = decoder(bytes);
    struct {
        uint64_t* values;
        uint32_t count;
    } array = {nullptr, 0};
    // The maximum is UINT32_MAX, so the count is within it and the failure has to come from the
    // bytes that remain.
    EXPECT_EQ(0, pdr_array(&pdrs, reinterpret_cast<char**>(&array.values), &array.count, UINT32_MAX,
                           8, pdr_proc<pdr_uint64>, 8));
    EXPECT_EQ(nullptr, array.values);
}

TEST(Pdr, ZeroLengthCodersSucceedInEveryOperation)
{
    // Null pointers are passed on purpose: with a length of 0 they must not be touched.
    for (pdr_op op : {PDR_ENCODE, PDR_DECODE, PDR_FREE}) {
        char buf[1] = {0};
        PDR pdrs;
        pdrmem_create(&pdrs, buf, sizeof(buf), op);
        EXPECT_EQ(1, pdr_opaque(&pdrs, nullptr, 0));
        EXPECT_EQ(1, pdr_vector(&pdrs, nullptr, 0, 4, pdr_proc<pdr_uint32>));
    }
}

TEST(Pdr, PointerAndBytesRoundTrip)
{
    uint32_t target = 42;
    uint32_t* present = &target;
    uint32_t* absent = nullptr;
    char data[] = {'x', 'y'};
    char* bytes_in = data;
    uint32_t nbytes = 2;
    char buf[32];
    PDR enc;
    pdrmem_create(&enc, buf, sizeof(buf), PDR_ENCODE);
    ASSERT_EQ(1, pdr_pointer(&enc, reinterpret_cast<char**>(&present), 4, pdr_proc<pdr_uint32>));
    ASSERT_EQ(1, pdr_pointer(&enc, reinterpret_cast<char**>(&absent), 4, pdr_proc<pdr_uint32>));
    ASSERT_EQ(1, pdr_bytes(&enc, &bytes_in, &nbytes, 10));
    size_t used = sizeof(buf) - enc.left;
    // The order byte, then a four-byte presence flag with the four-byte value, the flag alone for
    // the null pointer, and a four-byte count with two data bytes: 1 + 8 + 4 + 6 = 19.
    EXPECT_EQ(1u + 8 + 4 + 6, used);

    PDR dec;
    pdrmem_create(&dec, buf, used, PDR_DECODE);
    uint32_t* got = nullptr;
    // Starts out non-null, so that the null found later must have been stored by the decoder.
    uint32_t* none = reinterpret_cast<uint32_t*>(buf);
    char* bytes_out = nullptr;
    uint32_t nout = 0;
    ASSERT_EQ(1, pdr_pointer(&dec, reinterpret_cast<char**>(&got), 4, pdr_proc<pdr_uint32>));
    ASSERT_EQ(1, pdr_pointer(&dec, reinterpret_cast<char**>(&none), 4, pdr_proc<pdr_uint32>));
    ASSERT_EQ(1, pdr_bytes(&dec, &bytes_out, &nout, 10));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(42u, *got);
    EXPECT_EQ(nullptr, none);
    ASSERT_EQ(2u, nout);
    EXPECT_EQ(0, memcmp(data, bytes_out, 2));
    // pdr_free releases what the value holds, not the block that pdr_pointer allocated for it.
    // That block needs the separate free below.
    EXPECT_EQ(1, pdr_free(pdr_proc<pdr_uint32>, got));
    free(got);
    PDR freeing;
    // Freeing reads and writes no stream bytes, so this stream has no buffer.
    pdrmem_create(&freeing, nullptr, 0, PDR_FREE);
    EXPECT_EQ(1, pdr_bytes(&freeing, &bytes_out, &nout, 10));
    EXPECT_EQ(nullptr, bytes_out);
}

TEST(Pdr, SwapHelpers)
{
    uint16_t in[2] = {0x0102, 0x0304};
    uint16_t out[2];
    pdr_swap_copy(out, in, 2, 2);
    EXPECT_EQ(0x0201, out[0]);
    EXPECT_EQ(0x0403, out[1]);
    // The return value is the number of bytes covered, 2 elements of 2 bytes. Swapping a second
    // time restores the original values.
    EXPECT_EQ(4u, pdr_swap_inplace(out, 2, 2));
    EXPECT_EQ(0x0102, out[0]);
}

}  // namespace
