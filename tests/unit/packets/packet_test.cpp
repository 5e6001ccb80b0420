/*
 * Tests that build packets from values or from raw bytes and check the encoding, the unpacked
 * values, the errors and the memory used. Wire assembles an encoding by hand, and decode gives a
 * packet its own heap copy of such bytes. AllValues holds the values sent for AllTypes, Unpacked
 * receives them, and expect_all compares the two, so all of these must keep the same token order.
 * Malformed and very dense encodings come from case tables that the later tests loop over. Memory
 * is bounded by an allocation watch in sanitizer builds, by heap totals, and by a forked child
 * with a lowered address-space limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "alloc_watch.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "wire/pdr.h"

using namespace TVL;

#ifdef TAVLO_ALLOC_WATCH
// Declared by hand; the sanitizer runtime supplies the definition, so this links only in a
// sanitizer build.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// A failing allocation returns null, as the C library's does, instead of
// ending the test.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
// The runtime looks the hook up by its exact name, which is why it needs C linkage, and each
// sanitizer has a name of its own.
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Bytes the process has allocated and not freed.
size_t allocated_Bytes()
{
#ifdef TAVLO_ALLOC_WATCH
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // The two fields are added because large blocks get their own mapping and are counted in
    // hblkhd, not in uordblks. With uordblks alone, a big value array would seem to cost nothing.
    return info.uordblks + info.hblkhd;
#endif
}

typedef std::vector<unsigned char> Bytes;

Bytes bytes_of(const Packet& p)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p.get_Buffer());
    return Bytes(b, b + p.get_BufferLen());
}

// A decoded packet owns a malloc'd copy of the bytes.
Packet* decode(const Bytes& bytes, Rank inlet = 3)
{
    // Zero bytes still get a one-byte block, since malloc(0) may return null, and the copy is
    // skipped because data() of an empty vector may be null. The packet owns the block and the
    // caller deletes the packet.
    char* buf = static_cast<char*>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        memcpy(buf, bytes.data(), bytes.size());
    return new Packet(static_cast<uint32_t>(bytes.size()), buf, inlet);
}

// Builds an encoding by hand, in either byte order.
class Wire {
public:
    // The first byte states the byte order of all that follows: 1 for big-endian, 0 for
    // little-endian.
    explicit Wire(bool big_endian = false) : big(big_endian) { out.push_back(big ? 1 : 0); }
    Wire& u8(uint8_t v) { return put(&v, 1); }
    Wire& u16(uint16_t v) { return put(&v, 2); }
    Wire& u32(uint32_t v) { return put(&v, 4); }
    Wire& u64(uint64_t v) { return put(&v, 8); }
    Wire& f64(double v) { return put(&v, 8); }
    Wire& text(const std::string& s) { return raw(s.data(), s.size()); }
    // The length counts the closing NUL, so "hi" is written as 3, 'h', 'i', 0 and an empty string
    // takes five bytes.
    Wire& string(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size() + 1));
        return raw(s.c_str(), s.size() + 1);
    }
    // Must be the first call on a new Wire, as it continues right after the byte-order byte. That
    // byte, the stream (2), tag (4), source rank (4) and format length (4) make 15 bytes, then
    // comes the format with its NUL.
    Wire& header(const std::string& fmt, uint16_t stream = 5, int32_t tag = 100, uint32_t src = 9)
    {
        return u16(stream).u32(static_cast<uint32_t>(tag)).u32(src).string(fmt);
    }
    // Appends bytes as they are, in either byte order. Multi-byte numbers passed here must already
    // be in the order of this Wire.
    Wire& raw(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        out.insert(out.end(), b, b + n);
        return *this;
    }
    Bytes bytes() const { return out; }

private:
    // Takes the value as it lies in memory and reverses it for big-endian output, which relies on
    // a little-endian host. For example, u16(0x0102) lies in memory as 02 01 and goes out as 01
    // 02.
    Wire& put(const void* p, size_t n)
    {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; i++)
            out.push_back(big ? b[n - 1 - i] : b[i]);
        return *this;
    }
    bool big;
    Bytes out;
};

TEST(Packet, IntPacketGoldenBytes)
{
    Packet p(5, 100, "%d", 7);
    EXPECT_FALSE(p.has_Error());
    // In order: byte order 0, stream 5, tag 100 (0x64), a source rank that was not set, format
    // length 3, "%d" with its NUL, and the value 7. That is 15 + 3 + 4 = 22 bytes.
    EXPECT_EQ((Bytes{0x00, 0x05, 0x00, 0x64, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00,
                     0x00, 0x00, 0x25, 0x64, 0x00, 0x07, 0x00, 0x00, 0x00}),
              bytes_of(p));
    EXPECT_EQ(UnknownRank, p.get_SourceRank());
    EXPECT_EQ(UnknownRank, p.get_InletRank());
    EXPECT_EQ(1u, p.get_NumDataElements());
    EXPECT_EQ(7, p[0]->get_int32());
    EXPECT_EQ(DT_INT32, p[0]->get_Type());
}

TEST(Packet, EmptyFormatIsSixteenBytes)
{
    Packet p(5, 100, "");
    // The format length is 1 because the NUL alone is still sent: 15 + 1 = 16 bytes.
    EXPECT_EQ((Bytes{0, 5, 0, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}), bytes_of(p));
    EXPECT_EQ(0u, p.get_NumDataElements());
    EXPECT_EQ(0, p.unpack(""));
}

TEST(Packet, FloatTokenTakesADoubleAndSendsFourBytes)
{
    Packet f(1, 1, "%f", 1.5);
    Packet lf(1, 1, "%lf", 1.5);
    ASSERT_EQ(15u + 3 + 4, f.get_BufferLen());
    ASSERT_EQ(15u + 4 + 8, lf.get_BufferLen());
    float wire;
    // The value starts after the 15 header bytes and the 3 of "%f" with its NUL. Offset 18 is not
    // aligned for a float, so the bytes are copied out.
    memcpy(&wire, f.get_Buffer() + 18, 4);
    EXPECT_EQ(1.5f, wire);
}

TEST(Packet, SwappedDecode)
{
    const int16_t shorts[2] = {-2, 0x0102};
    // The numbers read differently when their bytes are reversed, so a field that is not swapped
    // fails its check: stream 0x0102 would come out as 0x0201. 0xFFFFFFF9 is -7 as an int32.
    Bytes big = Wire(true)
                    .header("%d %lf %ahd %s", 0x0102, 0x01020304, 0x0A0B0C0D)
                    .u32(0xFFFFFFF9u)
                    .f64(2.25)
                    .u32(2)
                    .u16(static_cast<uint16_t>(shorts[0]))
                    .u16(static_cast<uint16_t>(shorts[1]))
                    .string("hi")
                    .bytes();
    Packet* p = decode(big);
    ASSERT_FALSE(p->has_Error());
    EXPECT_EQ(0x0102, p->get_StreamId());
    EXPECT_EQ(0x01020304, p->get_Tag());
    EXPECT_EQ(0x0A0B0C0Du, p->get_SourceRank());
    EXPECT_STREQ("%d %lf %ahd %s", p->get_FormatString());
    int32_t d;
    double lf;
    int16_t* array;
    uint32_t count;
    char* s;
    ASSERT_EQ(0, p->unpack("%d %lf %ahd %s", &d, &lf, &array, &count, &s));
    EXPECT_EQ(-7, d);
    EXPECT_EQ(2.25, lf);
    ASSERT_EQ(2u, count);
    EXPECT_EQ(shorts[0], array[0]);
    EXPECT_EQ(shorts[1], array[1]);
    EXPECT_STREQ("hi", s);
    free(array);
    free(s);
    delete p;
}

// The 22 tokens fix the order for the constructor arguments, the pointer arrays and the unpack
// calls below. A token added here has to be added to all of them, since variadic arguments are not
// checked against the format.
const char AllTypes[] =
    "%c %uc %ac %auc %s %as %hd %uhd %ahd %auhd %d %ud %ad %aud %ld %uld %ald %auld %f %lf %af %alf";

// Many values sit at the edge of their type or need its full width, such as 40000, which does not
// fit an int16_t. The string array has an empty string in the middle, so a reader that loses its
// place there gets "three" wrong.
struct AllValues {
    char c = 'x';
    unsigned char uc = 250;
    char ac[3] = {'a', 'b', 'c'};
    unsigned char auc[2] = {0, 255};
    const char* s = "string";
    const char* as[3] = {"one", "", "three"};
    int16_t hd = -12345;
    uint16_t uhd = 65535;
    int16_t ahd[2] = {-1, 1};
    uint16_t auhd[1] = {40000};
    int32_t d = -2000000000;
    uint32_t ud = 4000000000u;
    int32_t ad[2] = {INT32_MIN, INT32_MAX};
    uint32_t aud[3] = {1, 2, 3};
    int64_t ld = INT64_MIN;
    uint64_t uld = UINT64_MAX;
    int64_t ald[1] = {-5};
    uint64_t auld[2] = {1ull << 40, 7};
    float f = -0.25f;
    double lf = 3.141592653589793;
    float af[2] = {1.5f, -2.5f};
    double alf[1] = {1e300};
};

// What unpack writes, in token order.
struct Unpacked {
    char c;
    unsigned char uc;
    char* ac;
    uint32_t nac;
    unsigned char* auc;
    uint32_t nauc;
    char* s;
    char** as;
    uint32_t nas;
    int16_t hd;
    uint16_t uhd;
    int16_t* ahd;
    uint32_t nahd;
    uint16_t* auhd;
    uint32_t nauhd;
    int32_t d;
    uint32_t ud;
    int32_t* ad;
    uint32_t nad;
    uint32_t* aud;
    uint32_t naud;
    int64_t ld;
    uint64_t uld;
    int64_t* ald;
    uint32_t nald;
    uint64_t* auld;
    uint32_t nauld;
    float f;
    double lf;
    float* af;
    uint32_t naf;
    double* alf;
    uint32_t nalf;

    // Lists the 33 addresses unpack fills: one for each of the 22 tokens and one more for the
    // count of each of the 11 arrays. The result points into out, so out and this object must both
    // outlive the call that uses it.
    void** pointers(std::vector<void*>& out)
    {
        out = {&c,  &uc,  &ac,  &nac,  &auc, &nauc, &s,    &as,  &nas,  &hd,  &uhd,  &ahd,
               &nahd, &auhd, &nauhd, &d, &ud, &ad, &nad, &aud, &naud, &ld, &uld, &ald,
               &nald, &auld, &nauld, &f, &lf, &af, &naf, &alf, &nalf};
        return out.data();
    }
    // Call only after a successful unpack, because the fields have no initial values and would be
    // freed as garbage. The strings go first, as they are reached through the array that is freed
    // after them.
    void release()
    {
        for (uint32_t i = 0; i < nas; i++)
            free(as[i]);
        for (void* p : {static_cast<void*>(ac), static_cast<void*>(auc), static_cast<void*>(s),
                        static_cast<void*>(as), static_cast<void*>(ahd), static_cast<void*>(auhd),
                        static_cast<void*>(ad), static_cast<void*>(aud), static_cast<void*>(ald),
                        static_cast<void*>(auld), static_cast<void*>(af), static_cast<void*>(alf)})
            free(p);
    }
};

template <typename T, size_t N>
void expect_array(const T (&want)[N], const T* got, uint32_t count, const char* name)
{
    // A fatal check returns from this function only, which stops the loop from reading past a
    // short array while expect_all goes on with the next field.
    ASSERT_EQ(N, count) << name;
    for (size_t i = 0; i < N; i++)
        EXPECT_EQ(want[i], got[i]) << name << "[" << i << "]";
}

void expect_all(const AllValues& v, Unpacked& u)
{
    EXPECT_EQ(v.c, u.c);
    EXPECT_EQ(v.uc, u.uc);
    expect_array(v.ac, u.ac, u.nac, "ac");
    expect_array(v.auc, u.auc, u.nauc, "auc");
    EXPECT_STREQ(v.s, u.s);
    // Returns before the loop, which would otherwise index strings that may not be there.
    ASSERT_EQ(3u, u.nas);
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(v.as[i], u.as[i]);
    EXPECT_EQ(v.hd, u.hd);
    EXPECT_EQ(v.uhd, u.uhd);
    expect_array(v.ahd, u.ahd, u.nahd, "ahd");
    expect_array(v.auhd, u.auhd, u.nauhd, "auhd");
    EXPECT_EQ(v.d, u.d);
    EXPECT_EQ(v.ud, u.ud);
    expect_array(v.ad, u.ad, u.nad, "ad");
    expect_array(v.aud, u.aud, u.naud, "aud");
    EXPECT_EQ(v.ld, u.ld);
    EXPECT_EQ(v.uld, u.uld);
    expect_array(v.ald, u.ald, u.nald, "ald");
    expect_array(v.auld, u.auld, u.nauld, "auld");
    EXPECT_EQ(v.f, u.f);
    EXPECT_EQ(v.lf, u.lf);
    expect_array(v.af, u.af, u.naf, "af");
    expect_array(v.alf, u.alf, u.nalf, "alf");
}

Packet* all_types_packet(const AllValues& v)
{
    // Each array is passed as a pointer and a count. The float is widened to double, as any float
    // passed through variadic arguments would be.
    return new Packet(7, 104, AllTypes, v.c, v.uc, v.ac, 3, v.auc, 2, v.s, v.as, 3, v.hd, v.uhd,
                      v.ahd, 2, v.auhd, 1, v.d, v.ud, v.ad, 2, v.aud, 3, v.ld, v.uld, v.ald, 1,
                      v.auld, 2, static_cast<double>(v.f), v.lf, v.af, 2, v.alf, 1);
}

TEST(Packet, EveryTypeRoundTrips)
{
    AllValues v;
    Packet* sent = all_types_packet(v);
    ASSERT_FALSE(sent->has_Error());
    Packet* got = decode(bytes_of(*sent), 12);
    ASSERT_FALSE(got->has_Error());
    EXPECT_EQ(7, got->get_StreamId());
    EXPECT_EQ(104, got->get_Tag());
    EXPECT_EQ(UnknownRank, got->get_SourceRank());
    // The inlet rank is the 12 given to decode; the source rank above comes from the header bytes.
    EXPECT_EQ(12u, got->get_InletRank());
    EXPECT_STREQ(AllTypes, got->get_FormatString());
    EXPECT_EQ(22u, got->get_NumDataElements());

    // Both the packet built from values and the decoded one unpack alike,
    // through the argument list and through the pointer array.
    for (Packet* p : {sent, got}) {
        Unpacked u;
        std::vector<void*> ptrs;
        ASSERT_EQ(0, p->ExtractArray(AllTypes, u.pointers(ptrs)));
        expect_all(v, u);
        u.release();
    }
    Unpacked u;
    ASSERT_EQ(0, got->unpack(AllTypes, &u.c, &u.uc, &u.ac, &u.nac, &u.auc, &u.nauc, &u.s, &u.as,
                             &u.nas, &u.hd, &u.uhd, &u.ahd, &u.nahd, &u.auhd, &u.nauhd, &u.d, &u.ud,
                             &u.ad, &u.nad, &u.aud, &u.naud, &u.ld, &u.uld, &u.ald, &u.nald, &u.auld,
                             &u.nauld, &u.f, &u.lf, &u.af, &u.naf, &u.alf, &u.nalf));
    expect_all(v, u);
    u.release();
    delete sent;
    delete got;
}

TEST(Packet, PointerArrayFormEncodesTheSameBytes)
{
    AllValues v;
    Packet* from_args = all_types_packet(v);
    uint32_t n1 = 1, n2 = 2, n3 = 3;
    // Scalars are passed by address, arrays and strings as the pointers themselves, and each count
    // by address after its array. Unlike in the argument list, the float is read here through a
    // float pointer and not as a double.
    const void* data[] = {&v.c,  &v.uc,  v.ac,  &n3,   v.auc, &n2,   v.s,   v.as,  &n3,
                          &v.hd, &v.uhd, v.ahd, &n2,   v.auhd, &n1,  &v.d,  &v.ud, v.ad,
                          &n2,   v.aud,  &n3,   &v.ld, &v.uld, v.ald, &n1,  v.auld, &n2,
                          &v.f,  &v.lf,  v.af,  &n2,   v.alf,  &n1};
    Packet from_pointers(7, 104, data, AllTypes);
    EXPECT_EQ(bytes_of(*from_args), bytes_of(from_pointers));
    delete from_args;
}

TEST(Packet, EmptyArraysUnpackAsNull)
{
    int32_t* none = nullptr;
    Packet sent(1, 2, "%ad %as %s", none, 0, nullptr, 0, "");
    // header 15 + fmt 11, then two counts and an empty string.
    EXPECT_EQ(15u + 11 + 4 + 4 + 5, sent.get_BufferLen());
    Packet* got = decode(bytes_of(sent));
    ASSERT_FALSE(got->has_Error());
    // The pointers start as non-null and the counts as 9, so the checks prove that unpack wrote
    // null and 0 and did not just leave the variables alone.
    int32_t* ad = reinterpret_cast<int32_t*>(1);
    char** as = reinterpret_cast<char**>(1);
    uint32_t nad = 9, nas = 9;
    char* s = nullptr;
    ASSERT_EQ(0, got->unpack("%ad %as %s", &ad, &nad, &as, &nas, &s));
    EXPECT_EQ(nullptr, ad);
    EXPECT_EQ(0u, nad);
    EXPECT_EQ(nullptr, as);
    EXPECT_EQ(0u, nas);
    EXPECT_STREQ("", s);
    free(s);
    delete got;
}

TEST(Packet, UpdateRecordFormatNeedsTenPointers)
{
    int32_t kinds[2] = {0, 4};
    uint32_t parents[2] = {1, 1}, children[2] = {2, 3};
    const char* hosts[2] = {"a", "b"};
    uint16_t ports[2] = {65535, 50000};
    Packet p(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, parents, 2, children, 2, hosts, 2, ports, 2);
    int32_t* k;
    uint32_t *pa, *ch, nk, npa, nch, nh, npo;
    char** h;
    uint16_t* po;
    // Five array tokens, each with a pointer and a count, make the ten arguments.
    ASSERT_EQ(0, p.unpack("%ad %aud %aud %as %auhd", &k, &nk, &pa, &npa, &ch, &nch, &h, &nh, &po, &npo));
    EXPECT_EQ(4, k[1]);
    EXPECT_EQ(3u, ch[1]);
    EXPECT_STREQ("b", h[1]);
    EXPECT_EQ(50000, po[1]);
    for (uint32_t i = 0; i < nh; i++)
        free(h[i]);
    for (void* q : {static_cast<void*>(k), static_cast<void*>(pa), static_cast<void*>(ch),
                    static_cast<void*>(h), static_cast<void*>(po)})
        free(q);
}

TEST(Packet, MismatchedFormatWritesNothing)
{
    Packet p(1, 100, "%d %s", 5, "text");
    // In turn: a wrong second type, too few tokens, too many, a different sign, an array for a
    // single string, an unknown token, and no tokens at all.
    const char* wrong[] = {"%d %d", "%d", "%d %s %d", "%ud %s", "%d %as", "%x %s", ""};
    for (const char* fmt : wrong) {
        int32_t a = -1;
        char* b = nullptr;
        int32_t c = -1;
        uint32_t n = 77;
        // Four outputs are passed whatever the format asks for. In "%d %d" the first token
        // matches, yet a must stay -1, so the whole format has to be compared before the first
        // value is written.
        EXPECT_EQ(-1, p.unpack(fmt, &a, &b, &c, &n)) << fmt;
        EXPECT_EQ(ERR_FORMATSTR_MISMATCH, p.get_Error()) << fmt;
        EXPECT_EQ(-1, a);
        EXPECT_EQ(nullptr, b);
        EXPECT_EQ(-1, c);
        EXPECT_EQ(77u, n);
    }
    // Spacing and '%' are only separators.
    int32_t a = 0;
    char* b = nullptr;
    EXPECT_EQ(0, p.unpack(" d%%s ", &a, &b));
    EXPECT_EQ(5, a);
    EXPECT_STREQ("text", b);
    free(b);
}

TEST(Packet, DecodedPacketKeepsTheReceivedBuffer)
{
    Packet sent(3, 4, "%s", "abc");
    Bytes bytes = bytes_of(sent);
    char* buf = static_cast<char*>(malloc(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    // The packet takes over buf and frees it, so the test does not.
    Packet got(static_cast<uint32_t>(bytes.size()), buf, 1);
    EXPECT_EQ(buf, got.get_Buffer());
    EXPECT_EQ(bytes.size(), got.get_BufferLen());
    // The format and the strings are read where they are.
    EXPECT_EQ(buf + PacketFormatOffset, got.get_FormatString());
    const char* s = got[0]->get_string();
    EXPECT_TRUE(s > buf && s < buf + bytes.size());
    EXPECT_STREQ("abc", s);
}

TEST(Packet, ZeroBytesDecodeToAnEmptyPacket)
{
    // Zero bytes are a valid empty packet, not an error. A single byte, in contrast, is one of the
    // refused cases further down.
    Packet* p = decode(Bytes{});
    EXPECT_FALSE(p->has_Error());
    EXPECT_EQ(0, p->get_Tag());
    EXPECT_EQ(0, p->get_StreamId());
    EXPECT_EQ(UnknownRank, p->get_SourceRank());
    EXPECT_STREQ("", p->get_FormatString());
    EXPECT_EQ(0u, p->get_NumDataElements());
    delete p;
}

TEST(Packet, DestroyDataReleasesHandedOverArrays)
{
    // Leak-checked under the sanitizer builds.
    int32_t* values = static_cast<int32_t*>(malloc(2 * sizeof(int32_t)));
    values[0] = 1;
    values[1] = 2;
    char* text = strdup("owned");
    Packet* p = new Packet(1, 100, "%ad %s", values, 2, text);
    // From here the packet frees the array and the string it was given, so both must come from
    // malloc or strdup.
    p->set_DestroyData(true);
    delete p;

    // More values than the packet holds in itself.
    char** strings = static_cast<char**>(malloc(2 * sizeof(char*)));
    strings[0] = strdup("first");
    strings[1] = strdup("second");
    // For a string array the packet frees each string as well as the array that holds them.
    p = new Packet(1, 100, "%d %d %d %d %as %s", 1, 2, 3, 4, strings, 2, strdup("last"));
    p->set_DestroyData(true);
    delete p;

    // An element outside a packet follows the same rule and frees its string at the end of the
    // scope.
    DataElement e;
    e.set_string(strdup("element"));
    e.set_DestroyData(true);
}

TEST(Packet, WireTracesReachTheDebugPrinter)
{
    Packet sent(1, 1, "%s", "abc");
    // Byte order 0, then the length 4 in little-endian, then "abc" with its NUL. The length 4 is
    // what the trace is expected to print.
    char string_bytes[] = {0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
    char* string = nullptr;
    set_OutputLevel(5);
    testing::internal::CaptureStderr();
    delete decode(bytes_of(sent));
    PDR pdrs;
    pdrmem_create(&pdrs, string_bytes, sizeof(string_bytes), PDR_DECODE);
    EXPECT_EQ(1, pdr_wrapstring(&pdrs, &string));
    // The capture ends before any check, so that a failure message is not swallowed by it. The
    // output level is set back so that later tests do not trace.
    std::string out = testing::internal::GetCapturedStderr();
    set_OutputLevel(1);
    free(string);
    // Lines of the wire code, and the continued line without a prefix.
    EXPECT_NE(std::string::npos, out.find("packet_coder.cpp[")) << out;
    EXPECT_NE(std::string::npos, out.find("pdr.cpp[")) << out;
    EXPECT_NE(std::string::npos, out.find("String size+1: 4\n")) << out;
    EXPECT_NE(std::string::npos, out.find("string (0x")) << out;
}

TEST(Packet, HandlesCompareByIdentity)
{
    // Two packets with the same content, so only a comparison by identity can tell them apart.
    PacketPtr a = std::make_shared<Packet>(1, 1, "%d", 1);
    PacketPtr b = std::make_shared<Packet>(1, 1, "%d", 1);
    EXPECT_TRUE(*a == *a);
    EXPECT_TRUE(*a != *b);
    EXPECT_EQ(nullptr, Packet::NullPacket);
    EXPECT_NE(a, Packet::NullPacket);
}

// Also used for the dense cases, which are valid packets. The name only labels failure messages.
struct HostileCase {
    const char* name;
    Bytes bytes;
};

std::vector<HostileCase> hostile_Cases()
{
    Bytes good = Wire().header("%d %s").u32(1).string("ok").bytes();
    // The length 3 covers just the letters, so the last counted byte is 'c' where the NUL should
    // be.
    Bytes no_nul = Wire().header("%s").u32(3).text("abc").bytes();
    // The array counts are picked for the arithmetic behind them. With 0xFFFFFFFF items of 8 bytes
    // the size is 0x7FFFFFFF8, which 32 bits would cut to 0xFFFFFFF8. The cases with good items
    // before the bad one check that nothing of the good part is kept.
    std::vector<HostileCase> cases = {
        {"byte-order byte only", Bytes{0}},
        {"header cut in the tag", Wire().u16(5).u8(1).bytes()},
        {"format length cut", Wire().u16(5).u32(1).u32(2).u8(3).bytes()},
        {"format length 0", Wire().u16(5).u32(1).u32(2).u32(0).bytes()},
        {"format longer than the buffer", Wire().u16(5).u32(1).u32(2).u32(0xFFFFFFFF).text("%d").bytes()},
        {"format without its NUL", Wire().u16(5).u32(1).u32(2).u32(2).text("%d").u32(7).bytes()},
        {"unknown token", Wire().header("%d %x").u32(1).u32(2).bytes()},
        {"item cut short", Wire().header("%d %ld").u32(1).u32(2).bytes()},
        {"string length 0", Wire().header("%s").u32(0).bytes()},
        {"string longer than the buffer", Wire().header("%s").u32(1000).text("abc").u8(0).bytes()},
        {"string without its NUL", no_nul},
        {"array count above the limit", Wire().header("%ac").u32(0x80000000u).text("abcd").bytes()},
        {"array count that would overflow", Wire().header("%ald").u32(0xFFFFFFFF).u64(1).bytes()},
        {"array count beyond the bytes", Wire().header("%ad").u32(1000).u32(1).u32(2).bytes()},
        {"string array count beyond the bytes", Wire().header("%as").u32(0x7FFFFFFF).string("a").bytes()},
        {"bad string inside a string array",
         Wire().header("%as").u32(3).string("first").u32(0).string("third").bytes()},
        {"swapped huge count", Wire(true).header("%auld").u32(0x7FFFFFFF).u64(1).bytes()},
        {"good items then a bad one", Wire().header("%d %s %s").u32(1).string("ok").u32(9).bytes()},
    };
    // Every cut of a good packet short of its end.
    for (size_t n = 1; n < good.size(); n++)
        cases.push_back({"truncated good packet", Bytes(good.begin(), good.begin() + n)});
    return cases;
}

TEST(Packet, AllocWatchSeesAllocations)
{
    if (!AllocWatch::available())
        GTEST_SKIP() << "needs a sanitizer build";
    AllocWatch watch;
    // The volatile pointer keeps the compiler from dropping a malloc whose block is never used.
    // Were the watch blind, the size limits in the tests below would pass without testing
    // anything.
    void* volatile p = malloc(12345);
    free(p);
    EXPECT_EQ(12345u, watch.largest());
}

TEST(Packet, HostileBytesFailCleanly)
{
    for (const HostileCase& c : hostile_Cases()) {
        // A new watch for each case, so one case's largest allocation does not count against the
        // next.
        AllocWatch watch;
        Packet* p = decode(c.bytes);
        EXPECT_EQ(ERR_PACKING, p->get_Error()) << c.name << " (" << c.bytes.size() << " bytes)";
        EXPECT_EQ(0u, p->get_NumDataElements()) << c.name;
        int32_t d;
        EXPECT_EQ(-1, p->unpack("%d", &d)) << c.name;
        delete p;
        if (AllocWatch::available()) {
            // The limit depends on the bytes received and not on the counts they claim. For the
            // one-byte case it is 64 + 256 = 320 bytes, which must also cover the Packet object,
            // since decode allocates it under the watch.
            EXPECT_LE(watch.largest(), 64 * c.bytes.size() + 256) << c.name;
        }
    }
}

TEST(Packet, OversizedPacketIsRefusedUnread)
{
    // The length claims more than the limit; nothing may read the 16 bytes.
    char* buf = static_cast<char*>(calloc(16, 1));
    Packet p(static_cast<uint32_t>(MaxPacketSize + 1), buf, 1);
    EXPECT_EQ(ERR_PACKING, p.get_Error());
    EXPECT_EQ(0u, p.get_NumDataElements());
}

// n items, each a token of the format and its bytes.
Bytes repeated(const std::string& token, size_t n, const Bytes& item, bool big_endian = false)
{
    // Tokens are given without '%', which is only a separator, to keep the format short: three "c"
    // tokens give "c c c". The items are appended unswapped, so the caller writes them in the
    // chosen byte order.
    std::string fmt;
    fmt.reserve(n * (token.size() + 1));
    for (size_t i = 0; i < n; i++)
        fmt.append(i > 0 ? " " : "").append(token);
    Wire wire(big_endian);
    wire.header(fmt);
    for (size_t i = 0; i < n; i++)
        wire.raw(item.data(), item.size());
    return wire.bytes();
}

// Here a single token stands for n strings of five bytes each, so the density lies in the array
// and not in the format.
Bytes empty_Strings(size_t n)
{
    Wire wire;
    wire.header("%as").u32(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; i++)
        wire.string("");
    return wire.bytes();
}

// Valid packets that pack many values into few bytes.
std::vector<HostileCase> dense_Cases()
{
    const size_t n = 20000;
    return {
        {"chars", repeated("c", n, Bytes{'x'})},
        {"empty strings", repeated("s", n, Bytes{1, 0, 0, 0, 0})},
        {"arrays of one short", repeated("ahd", n, Bytes{1, 0, 0, 0, 7, 0})},
        {"arrays of one double, swapped", repeated("alf", n, Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, true)},
        {"string array of empty strings", empty_Strings(5 * n)},
    };
}

// What a decoded packet holds besides its buffer stays within a fixed
// multiple of the buffer, however many values the bytes carry.
TEST(Packet, DecodedPacketCostsAFixedMultipleOfItsBytesAtMost)
{
    for (const HostileCase& c : dense_Cases()) {
        char* buf = static_cast<char*>(malloc(c.bytes.size()));
        memcpy(buf, c.bytes.data(), c.bytes.size());
        // Measured after buf is allocated, so the difference leaves out the buffer and counts what
        // the packet adds to it.
        size_t before = allocated_Bytes();
        Packet* p = new Packet(static_cast<uint32_t>(c.bytes.size()), buf, 1);
        size_t cost = allocated_Bytes() - before;
        EXPECT_FALSE(p->has_Error()) << c.name;
        // The densest case spends 3 bytes on a value, two in the format and one for the char, so
        // 16 / 3 allows 16 bytes for each value. For 20000 chars the packet has 60015 bytes and
        // the limit is 320080 + 8192.
        EXPECT_LE(cost, c.bytes.size() * 16 / 3 + 8192) << c.name << ": " << cost << " bytes for "
                                                        << c.bytes.size();
        delete p;
    }
}

// Nothing is allocated for the values before all of them are known to be in
// the bytes: a packet cut short in its last value costs only the object.
TEST(Packet, RefusedPacketAllocatesNothingForItsValues)
{
    if (!AllocWatch::available())
        GTEST_SKIP() << "needs a sanitizer build";
    for (const HostileCase& c : dense_Cases()) {
        // Dropping the last byte spoils only the last value, so a decoder that allocated as it
        // went would have done nearly all its work before failing.
        Bytes cut(c.bytes.begin(), c.bytes.end() - 1);
        AllocWatch watch;
        Packet* p = decode(cut);
        EXPECT_EQ(ERR_PACKING, p->get_Error()) << c.name;
        // decode allocates both the copy of the bytes and the object under the watch, so the
        // larger of the two is the least the limit can be.
        EXPECT_LE(watch.largest(), std::max(sizeof(Packet), cut.size())) << c.name;
        delete p;
    }
}

size_t mapped_Bytes()
{
    // The first number in statm is the total mapped size in pages. The result is 0 when it cannot
    // be read.
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Decodes with little memory left to map: exits 0 when the packet failed
// cleanly, 1 when it decoded, 2 when the limit could not be set, 3 when the
// decode threw.
[[noreturn]] void decode_With_Little_Memory(char* buf, uint32_t size)
{
    // RLIMIT_AS limits the whole address space and not its growth, so what is already mapped, buf
    // included, is added to the 16 MiB that are left to use.
    size_t limit = mapped_Bytes() + (size_t(16) << 20);
    struct rlimit rl = {limit, limit};
    // The hard limit is lowered too, and an ordinary process cannot raise it again, so this must
    // run in a child process.
    if (setrlimit(RLIMIT_AS, &rl) != 0)
        _exit(2);
    try {
        Packet p(size, buf, 1);
        // _exit ends the child at once, without destructors or exit handlers, so the copy of the
        // test program's state is not flushed or torn down a second time.
        _exit(p.get_Error() == ERR_PACKING && p.get_NumDataElements() == 0 ? 0 : 1);
    } catch (...) {
        _exit(3);
    }
}

// A valid packet whose values need more memory than the receiver has left
// fails to decode; the process goes on.
TEST(Packet, DecodeWithoutMemoryFailsThePacket)
{
    // 12 MiB of bytes; 64 MiB of values.
    Bytes bytes = repeated("c", size_t(4) << 20, Bytes{'x'});
    // Allocated before the fork, so the child finds it already mapped. Parent and child each have
    // their own copy, and the parent frees its one below.
    char* buf = static_cast<char*>(malloc(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    pid_t child = fork();
    ASSERT_NE(-1, child);
    // The call does not return, so the child never runs the rest of this test or the tests after
    // it.
    if (child == 0)
        decode_With_Little_Memory(buf, static_cast<uint32_t>(bytes.size()));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    free(buf);
    // Checked first because the exit status has a meaning only when the child exited by itself. A
    // crash is reported with its signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the decoding process ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
