/*
 * Sends arrays of 1000 equal values, one data type at a time, and checks that each reply holds the
 * same bytes. run_ArraySuite sets up one tree and stream, then has test_Array run every type in
 * each mode it was given. test_Array joins the same row of two tables, Array::Kinds for tag and
 * format and SubTests for name and values, into an EchoSubTest whose callbacks send the array and
 * judge a reply. The two tables must therefore keep the same order and length.
 */
#include "array_suite.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "array_protocol.h"
#include "basic_suite.h"
#include "lines.h"

namespace TVL_test {

namespace {

// Bytes of Elements values.
template <class T>
std::vector<unsigned char> filled(T value)
{
    std::vector<unsigned char> bytes(sizeof(T) * Array::Elements);
    // For int16_t the buffer is 2 * 1000 = 2000 bytes and value i starts at byte 2 * i, the last
    // one at 1998.
    for (int i = 0; i < Array::Elements; i++)
        std::memcpy(&bytes[i * sizeof(T)], &value, sizeof(T));
    return bytes;
}

struct ArraySubTest {
    const char* routine;
    std::vector<unsigned char> (*make)();
};

// Before C++20 a template argument cannot be a float or a double, so those two types have makers
// of their own.
template <class T, T value>
std::vector<unsigned char> make_Filled()
{
    return filled(value);
}

std::vector<unsigned char> make_Floats() { return filled(123.456789f); }
std::vector<unsigned char> make_Doubles() { return filled(-123.456789); }

// In the order of Array::Kinds.
const ArraySubTest SubTests[] = {
    {"test_char_array", make_Filled<char, 'a'>},
    {"test_uchar_array", make_Filled<unsigned char, 'a'>},
    {"test_int16_array", make_Filled<int16_t, -17>},
    {"test_uint16_array", make_Filled<uint16_t, 17>},
    {"test_int32_array", make_Filled<int32_t, -17>},
    {"test_uint32_array", make_Filled<uint32_t, 17>},
    {"test_int64_array", make_Filled<int64_t, -17>},
    {"test_uint64_array", make_Filled<uint64_t, 17>},
    {"test_float_array", make_Floats},
    {"test_double_array", make_Doubles},
};

// A reply whose count is not Elements differs, and only what it holds is read.
bool same_Array(const std::vector<unsigned char>& sent, const void* received, int count)
{
    // The count is tested first: after an unpack that failed and left it at 0, memcmp is not
    // reached with a null pointer.
    return count == Array::Elements && std::memcmp(sent.data(), received, sent.size()) == 0;
}

bool judge_Reply(TVL::Packet& reply, const Array::Kind& kind, const std::vector<unsigned char>& sent,
                 Test& test, const std::string& name, unsigned replies, unsigned end_points)
{
    // With 4 end points the first reply prints 1 received and 3 left; the subtraction is unsigned,
    // so replies must not exceed end_points.
    test.print(format_Text("Received %u packets; %u left.\n", replies, end_points - replies), name);
    void* received = nullptr;
    int count = 0;
    bool good = true;
    if (reply.unpack(kind.fmt, &received, &count) == -1) {
        test.print("stream::unpack() failure\n", name);
        good = false;
    }
    if (!same_Array(sent, received, count)) {
        test.print("send_array != recv_array failure.\n", name);
        good = false;
    }
    std::free(received);
    return good;
}

int test_Array(TVL::Network& network, TVL::Stream& stream, Test& test, const Mode& mode, size_t index)
{
    // Index 2, for example, pairs tag 103 and "%ahd" with test_int16_array, whose values are -17.
    const Array::Kind& kind = Array::Kinds[index];
    const ArraySubTest& sub = SubTests[index];
    std::vector<unsigned char> sent = sub.make();
    std::string name = std::string(sub.routine) + "(" + mode_Name(mode) + ")";
    EchoSubTest echo{
        name, mode, 0, "recv() failure\n",
        [&](TVL::Stream& s) { return s.send(kind.tag, kind.fmt, sent.data(), Array::Elements); },
        [&](TVL::Packet& reply, unsigned replies, unsigned end_points) {
            return judge_Reply(reply, kind, sent, test, name, replies, end_points);
        }};
    return run_EchoSubTest(network, stream, test, echo);
}

}  // namespace

int run_ArraySuite(int argc, char** argv, const std::vector<Mode>& modes)
{
    if (!has_TreeArguments(argc, argv))
        return -1;
    say(stdout, CppBasicBanner);
    Test test("Tavlo Basic Test", stdout);
    std::unique_ptr<TVL::Network> network;
    TVL::StreamPtr stream;
    if (!create_TreeAndStream(argv[1], argv[2], test, network, stream))
        return -1;
    for (size_t i = 0; i < sizeof SubTests / sizeof SubTests[0]; i++)
        for (const Mode& mode : modes)
            test_Array(*network, *stream, test, mode, i);
    return end_Suite(std::move(network), {std::move(stream)}, test);
}

}  // namespace TVL_test
