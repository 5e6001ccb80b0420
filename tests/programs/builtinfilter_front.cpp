// The built-in-filter test: every back-end answers a fixed value of each
// scalar type on a summing stream, and the front-end gets the sum.
//   builtinfilter_front <topology file> <backend_exe>
#include <cstring>
#include <string>

#include "front_end.h"
#include "lines.h"
#include "sum_protocol.h"
#include "wire/datatype.h"

namespace {

using namespace TVL_test;

const char Banner[] =
    "Tavlo C++ Interface *Native Filter* Test Suite\n"
    "--------------------------------------\n"
    "This test suite performs tests that exercise\n"
    "Tavlo's built-in filters.\n\n";

// The received value against the expected sum of n back-ends: the mismatch
// line, or nothing when they agree.
std::string mismatch_Of(int type, const unsigned char (&value)[8], unsigned n)
{
    // The argument only picks the type: the lambda copies the first sizeof v bytes of the buffer
    // into it, so read(int16_t()) takes two bytes and read(double()) all eight. Copying with
    // memcpy keeps the read valid whatever the alignment of the buffer.
    auto read = [&value](auto v) {
        std::memcpy(&v, value, sizeof v);
        return v;
    };
    int ni = static_cast<int>(n);
    switch (type) {
    case TVL::DT_CHAR: {
        int got = read(char()), want = Sum::CharValue * ni;
        return got == want ? "" : format_Text("recv_val(%d) != CHARVAL(%d)*num_backends(%d):%d.\n",
                                              got, Sum::CharValue, ni, want);
    }
    case TVL::DT_UCHAR: {
        int got = read(static_cast<unsigned char>(0)), want = Sum::UCharValue * (ni & 0xFF);
        return got == want ? "" : format_Text("recv_val(%d) != UCHARVAL(%d)*num_backends(%d):%d.\n",
                                              got, Sum::UCharValue, ni, want);
    }
    case TVL::DT_INT16: {
        int got = read(int16_t()), want = Sum::Int16Value * ni;
        return got == want ? "" : format_Text("recv_val(%hd) != INT16VAL(%hd)*num_backends(%hd):%hd.\n",
                                              static_cast<short>(got), static_cast<short>(Sum::Int16Value),
                                              static_cast<short>(ni), static_cast<short>(want));
    }
    case TVL::DT_UINT16: {
        unsigned got = read(uint16_t()), want = Sum::UInt16Value * n;
        return got == want ? "" : format_Text("recv_val(%u) != UINT16VAL(%u)*num_backends(%u):%u.\n",
                                              got, Sum::UInt16Value, n, want);
    }
    case TVL::DT_INT32: {
        int32_t got = read(int32_t()), want = Sum::Int32Value * ni;
        return got == want ? "" : format_Text("recv_val(%d) != INT32VAL(%d)*num_backends(%d):%d.\n",
                                              got, Sum::Int32Value, ni, want);
    }
    // Unsigned arithmetic wraps modulo 2^32, so the expected value stays comparable with a 32-bit
    // sum that has passed its range.
    case TVL::DT_UINT32: {
        uint32_t got = read(uint32_t()), want = Sum::UInt32Value * n;
        return got == want ? "" : format_Text("recv_val(%u) != UINT32VAL(%u)*num_backends(%u):%u.\n",
                                              got, Sum::UInt32Value, n, want);
    }
    case TVL::DT_INT64: {
        long long got = read(int64_t()), want = Sum::Int64Value * ni;
        return got == want ? "" : format_Text("recv_val(%lld) != INT64VAL(%lld)*num_backends(%d):%lld.\n",
                                              got, static_cast<long long>(Sum::Int64Value), ni, want);
    }
    case TVL::DT_UINT64: {
        unsigned long long got = read(uint64_t()), want = Sum::UInt64Value * n;
        return got == want ? "" : format_Text("recv_val(%llu) != UINT64VAL(%llu)*num_backends(%d):%llu.\n",
                                              got, static_cast<unsigned long long>(Sum::UInt64Value), ni, want);
    }
    // A floating-point sum depends on the order in which the tree adds the values, so it need not
    // equal the single product bit for bit. The two are therefore compared through compare_Float,
    // after the product has been brought to float precision like the received value.
    case TVL::DT_FLOAT: {
        float got = read(float()), want = static_cast<float>(static_cast<float>(n) * Sum::FloatValue);
        return compare_Float(got, want, 3)
                   ? ""
                   : format_Text("recv_val(%f) != FLOATVAL(%f)*num_backends(%d):%f.\n",
                                 static_cast<double>(got), static_cast<double>(Sum::FloatValue), ni,
                                 static_cast<double>(want));
    }
    // Of the types main passes, only DT_DOUBLE ends here. A type added to main's list without a
    // case of its own would also be read as a double.
    default: {
        double got = read(double()), want = n * Sum::DoubleValue;
        return compare_Double(got, want, 3)
                   ? ""
                   : format_Text("recv_val(%lf) != DOUBLEVAL(%lf)*num_backends(%d):%lf.\n", got,
                                 Sum::DoubleValue, ni, want);
    }
    }
}

// Runs one data type on a stream of its own, which is let go on return. The -1 stands for a step
// that failed; a wrong sum still returns 0 and shows only in the sub-test's status and the printed
// line.
int test_Sum(TVL::Network& network, Test& test, int type)
{
    std::string name = "test_Sum(" + DataTypeNames.at(type) + ")";
    test.start_SubTest(name);
    // The single receive below relies on this pair of filters: the answers are waited for and
    // added on the way up, so one packet carries the sum of all back-ends.
    TVL::StreamPtr stream = create_BroadcastStream(network, test, TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL, name);
    // The failure line was already printed by create_BroadcastStream, so the sub-test is only
    // ended here; fail_SubTest would print a second line.
    if (stream == nullptr) {
        test.end_SubTest(name, TEST_FAILURE);
        return -1;
    }
    // The number of end points is the factor of the expected sum: with 4 back-ends the reply must
    // hold 4 times the fixed value.
    unsigned n = stream->size();
    // The request carries the type's number, from which each back-end chooses the value to answer
    // with. It is always an int, whatever type is being summed.
    if (stream->send(Sum::PROT_SUM, "%d", type) == -1)
        return fail_SubTest(test, name, "stream::send() failure\n");
    if (stream->flush() == -1)
        return fail_SubTest(test, name, "stream::flush() failure\n");
    int32_t tag = 0;
    TVL::PacketPtr reply;
    // This receive blocks, so a result of 0 counts as a failure just like -1.
    if (stream->recv(&tag, reply, true) != 1)
        return fail_SubTest(test, name, "stream::recv() failure\n");
    // Eight bytes hold the widest types tested, the 64-bit integers and double. The format chosen
    // for the type decides how many of them unpack fills, so format and type must agree with the
    // case mismatch_Of takes.
    unsigned char value[8] = {};
    if (reply->unpack(DataTypeFormats.at(type).c_str(), value) == -1)
        return fail_SubTest(test, name, "stream::unpack() failure\n");
    // An empty string means agreement, and it decides both whether a line is printed and which
    // status the sub-test gets.
    std::string mismatch = mismatch_Of(type, value, n);
    if (!mismatch.empty())
        test.print(mismatch, name);
    test.end_SubTest(name, mismatch.empty() ? TEST_SUCCESS : TEST_FAILURE);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!has_TreeArguments(argc, argv))
        return -1;
    say(stderr, Banner);
    Test test("Tavlo Native Filter Test", stdout);
    std::unique_ptr<TVL::Network> network = create_Tree(argv[1], argv[2]);
    if (network == nullptr)
        return -1;
    // The results are ignored on purpose of coverage: a type that fails does not keep the later
    // ones from running, and the exit code does not reflect it.
    for (int type : {TVL::DT_CHAR, TVL::DT_UCHAR, TVL::DT_INT16, TVL::DT_UINT16, TVL::DT_INT32,
                     TVL::DT_UINT32, TVL::DT_INT64, TVL::DT_UINT64, TVL::DT_FLOAT, TVL::DT_DOUBLE})
        test_Sum(*network, test, type);
    // The exit message has no value to add up, so it travels on a new stream without a summing
    // filter. Being a broadcast, one message ends the loop of every back-end.
    TVL::StreamPtr exit = create_BroadcastStream(*network, test, TVL::FILTER_NULL, TVL::SYNC_WAIT_FOR_ALL);
    if (exit == nullptr || send_Exit(*exit, test) == -1)
        return -1;
    test.end_Test();
    // The stream goes before the network it was made from. The early returns above keep the same
    // order, since locals are destroyed in reverse order of declaration.
    exit.reset();
    network.reset();
    return 0;
}
