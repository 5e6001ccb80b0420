/*
 * Checks the arguments, builds the tree, opens the asked number of broadcast streams and runs one
 * sub-test per mode over the same streams. A sub-test sends its packet on every stream before it
 * takes a reply from any, so replies of all the streams can be under way at once. Results gather
 * in one Test, which goes to end_Suite together with the network and the streams.
 */
#include "multistream_suite.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include "basic_packets.h"
#include "basic_suite.h"
#include "lines.h"

namespace TVL_test {

namespace {

const unsigned PauseMs = 2000;

const char Banner[] =
    "Tavlo C++ Interface *Multiple Streams* Test Suite\n"
    "--------------------------------------------\n"
    "This test suite performs test that exercise\n"
    "Tavlo's multiple streams functionality.\n\n";

// A decimal number; what is not one reads as 0, what is too big as the
// largest int.
int read_Count(const char* text)
{
    // strtol stops at the ends of long when the text is out of range, so the clamps below cover
    // that too: 99999999999 gives INT_MAX.
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    return value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// The mode is part of the name because a Test refuses a name it already has, and every mode runs
// with the same number of streams.
std::string subtest_Name(const Mode& mode, size_t streams)
{
    return "test_all(" + mode_Name(mode) + ", " + std::to_string(streams) + " streams)";
}

int test_All(TVL::Network& network, const std::vector<TVL::StreamPtr>& streams, Test& test,
             const Mode& mode)
{
    std::string name = subtest_Name(mode, streams.size());
    test.start_SubTest(name);
    Basic::AllValues sent = sent_AllValues();
    // Keeps the size of the last stream; all of them broadcast to the same back-ends, so one count
    // serves for every stream's replies.
    unsigned end_points = 0;
    for (const TVL::StreamPtr& stream : streams) {
        end_points = stream->size();
        if (end_points == 0) {
            test.print("No endpoints in stream\n", name);
            test.end_SubTest(name, 0);
            return -1;
        }
        if (Basic::send_All(*stream, Basic::PROT_ALL, sent) == -1)
            return fail_SubTest(test, name, "stream::send() failure\n");
        if (stream->flush() == -1)
            return fail_SubTest(test, name, "stream::flush() failure\n");
    }
    EchoSubTest replies{name, mode, PauseMs, "stream::recv() failure\n", nullptr,
                        [&](TVL::Packet& reply, unsigned, unsigned) { return judge_AllValues(reply, test, name); }};
    // One flag for all the streams, read only after the last stream's replies are in.
    bool good = true;
    for (const TVL::StreamPtr& stream : streams)
        if (receive_Replies(network, *stream, test, replies, end_points, good) == -1)
            return -1;
    test.end_SubTest(name, good ? TEST_SUCCESS : TEST_FAILURE);
    return good ? 0 : -1;
}

}  // namespace

int run_MultiStreamSuite(int argc, char** argv, const std::vector<Mode>& modes)
{
    if (argc != 4) {
        say(stderr, format_Text("Usage: %s <topology file> <num streams> <backend_exe>\n",
                                program_Name(argc, argv)));
        return -1;
    }
    int num_streams = read_Count(argv[2]);
    if (num_streams < 1) {
        say(stderr, format_Text("Argument 2, num streams, must be positive. Given %d\n", num_streams));
        return -1;
    }
    say(stdout, Banner);
    Test test("Tavlo Multiple Streams Test", stdout);
    std::unique_ptr<TVL::Network> network = create_Tree(argv[1], argv[3]);
    if (network == nullptr)
        return -1;
    std::vector<TVL::StreamPtr> streams;
    for (int i = 0; i < num_streams; i++) {
        streams.push_back(create_BroadcastStream(*network, test, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT));
        if (streams.back() == nullptr)
            return -1;
    }
    // A failed mode does not keep the next one from running.
    for (const Mode& mode : modes)
        test_All(*network, streams, test, mode);
    return end_Suite(std::move(network), std::move(streams), test);
}

}  // namespace TVL_test
