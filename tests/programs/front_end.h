#ifndef TAVLO_TEST_FRONT_END_H
#define TAVLO_TEST_FRONT_END_H

// What the test front-ends share: start-up, receive modes, the exit message.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"
#include "test_common.h"

namespace TVL_test {

// The front-ends that run as `<program> <topology file> <backend_exe>`:
// false, after the usage line, for any other argument count.
bool has_TreeArguments(int argc, char** argv);

// The whole tree of the topology file, with the back-end program at its
// leaves; null, after the library's report, when it did not come up.
std::unique_ptr<TVL::Network> create_Tree(const char* topology, const char* backend);

// The tree and a broadcast stream without filter over it: false, after the
// library's report or the test's line, when either is missing.
bool create_TreeAndStream(const char* topology, const char* backend, Test& test,
                          std::unique_ptr<TVL::Network>& network, TVL::StreamPtr& stream);

// A stream over every back-end; null, after a line through the test, when
// it could not be made.
TVL::StreamPtr create_BroadcastStream(TVL::Network& network, Test& test, TVL::FilterId upstream,
                                      TVL::FilterId sync, const std::string& subtest = "");

// Tag 100 on the stream, flushed: 0, or -1 after a line through the test.
int send_Exit(TVL::Stream& stream, Test& test);

// Tag 100 on the first stream, then the streams and the tree let go and the
// test ended: 0, or -1 when the exit message could not go out.
int end_Suite(std::unique_ptr<TVL::Network> network, std::vector<TVL::StreamPtr> streams, Test& test);

// How a sub-test takes its replies: from any stream (anonymous) or from its
// own, waiting or not.
struct Mode {
    bool anonymous;
    bool blocking;
};

extern const std::vector<Mode> AllModes;
extern const std::vector<Mode> BlockingModes;

// "stream_specific, " or "stream_anonymous, ", then "blocking_recv" or
// "non-blocking_recv".
std::string mode_Name(const Mode& mode);

// One receive: the library's 1, 0 or -1.
int receive(TVL::Network& network, TVL::Stream& stream, const Mode& mode, TVL::PacketPtr& packet);

// One sub-test on one stream: the packet goes out, then one reply per end
// point is taken and judged.
struct EchoSubTest {
    std::string name;
    Mode mode;
    // The pause before every try of a non-blocking mode.
    unsigned pause_ms;
    const char* recv_failure;
    std::function<int(TVL::Stream&)> send;
    // Judges the reply numbered replies (from 1), printing through the test
    // what differs: false when something does.
    std::function<bool(TVL::Packet& reply, unsigned replies, unsigned end_points)> judge;
};

// Ends the sub-test with TEST_FAILURE after the line: -1.
int fail_SubTest(Test& test, const std::string& name, const char* line);

// Takes as many replies on the stream as there are end points, as the
// sub-test's mode says, and judges each; good turns false with a bad one.
// -1 when a receive fails, after its line, with the sub-test failed.
int receive_Replies(TVL::Network& network, TVL::Stream& stream, Test& test, const EchoSubTest& sub,
                    unsigned end_points, bool& good);

// 0 with TEST_SUCCESS, or -1 with the sub-test ended as the failure says.
int run_EchoSubTest(TVL::Network& network, TVL::Stream& stream, Test& test, const EchoSubTest& sub);

}  // namespace TVL_test

#endif
