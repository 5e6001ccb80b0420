/*
 * Starts a tree of back-ends, runs echo sub-tests over its streams and takes it down again. A
 * sub-test sends one packet, flushes it, and then collects one reply per end point in the receive
 * mode it was given, handing each to its own judge function. Failures are printed through the
 * shared Test object and passed up as -1, false or null. Once a sub-test has started, each path
 * out of it must end it exactly once, either here or in the helper that failed.
 */
#include "front_end.h"

#include <chrono>
#include <thread>

#include "lines.h"

namespace TVL_test {

bool has_TreeArguments(int argc, char** argv)
{
    if (argc == 3)
        return true;
    say(stderr, format_Text("Usage: %s <topology file> <backend_exe>\n", program_Name(argc, argv)));
    return false;
}

std::unique_ptr<TVL::Network> create_Tree(const char* topology, const char* backend)
{
    // The back-ends get no extra arguments; the list still needs its terminating null.
    const char* no_arguments[] = {nullptr};
    std::unique_ptr<TVL::Network> network(
        TVL::Network::CreateNetworkFE(topology, backend, no_arguments, nullptr, true, false));
    // A tree that failed to start still leaves an object behind, which the unique_ptr deletes on
    // this return.
    if (network->has_Error())
        return nullptr;
    return network;
}

TVL::StreamPtr create_BroadcastStream(TVL::Network& network, Test& test, TVL::FilterId upstream,
                                      TVL::FilterId sync, const std::string& subtest)
{
    TVL::StreamPtr stream =
        network.create_Stream(network.get_BroadcastCommunicator(), upstream, sync, TVL::FILTER_NULL);
    if (stream == nullptr)
        test.print("Network::create_Stream() failure\n", subtest);
    return stream;
}

bool create_TreeAndStream(const char* topology, const char* backend, Test& test,
                          std::unique_ptr<TVL::Network>& network, TVL::StreamPtr& stream)
{
    network = create_Tree(topology, backend);
    if (network == nullptr)
        return false;
    // Without waiting or an upstream filter, each back-end's answer arrives as its own packet,
    // which is what counting one reply per end point needs. If the stream fails, the caller is
    // still left owning the tree.
    stream = create_BroadcastStream(*network, test, TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT);
    return stream != nullptr;
}

int send_Exit(TVL::Stream& stream, Test& test)
{
    if (stream.send(100, "") == -1) {
        test.print("stream::send(exit) failure\n");
        return -1;
    }
    if (stream.flush() == -1) {
        test.print("stream::flush() failure\n");
        return -1;
    }
    return 0;
}

// Takes ownership of the tree and streams, so they are released on failure too. The list must hold
// at least one stream, because front() is used unchecked.
int end_Suite(std::unique_ptr<TVL::Network> network, std::vector<TVL::StreamPtr> streams, Test& test)
{
    if (send_Exit(*streams.front(), test) == -1)
        return -1;
    // The streams are dropped before the network they belong to.
    streams.clear();
    network.reset();
    test.end_Test();
    return 0;
}

// Each pair is {anonymous, blocking}, so {false, true} runs first and is named "stream_specific,
// blocking_recv".
const std::vector<Mode> AllModes = {{false, true}, {false, false}, {true, false}, {true, true}};
const std::vector<Mode> BlockingModes = {{false, true}, {true, true}};

std::string mode_Name(const Mode& mode)
{
    return std::string(mode.anonymous ? "stream_anonymous, " : "stream_specific, ") +
           (mode.blocking ? "blocking_recv" : "non-blocking_recv");
}

int receive(TVL::Network& network, TVL::Stream& stream, const Mode& mode, TVL::PacketPtr& packet)
{
    int32_t tag = 0;
    if (!mode.anonymous)
        return stream.recv(&tag, packet, mode.blocking);
    // An anonymous receive may deliver a packet from another stream; its origin and tag are
    // dropped, so the judge sees only the packet.
    TVL::StreamPtr from;
    return network.recv(&tag, packet, from, mode.blocking);
}

// The sub-test ends with TEST_FAILURE after the line, and -1.
int fail_SubTest(Test& test, const std::string& name, const char* line)
{
    test.print(line, name);
    test.end_SubTest(name, TEST_FAILURE);
    return -1;
}

int receive_Replies(TVL::Network& network, TVL::Stream& stream, Test& test, const EchoSubTest& sub,
                    unsigned end_points, bool& good)
{
    // Only a received packet advances the count. A non-blocking try that returns 0 pauses and
    // tries again, so the loop ends when all replies are in or a receive fails.
    for (unsigned replies = 0; replies < end_points;) {
        if (!sub.mode.blocking)
            std::this_thread::sleep_for(std::chrono::milliseconds(sub.pause_ms));
        TVL::PacketPtr reply;
        int received = receive(network, stream, sub.mode, reply);
        if (received == -1)
            return fail_SubTest(test, sub.name, sub.recv_failure);
        // The judge stands left of && so that it still runs after an earlier bad reply. With 3 end
        // points it is given the numbers 1, 2 and 3.
        if (received == 1)
            good = sub.judge(*reply, ++replies, end_points) && good;
    }
    return 0;
}

int run_EchoSubTest(TVL::Network& network, TVL::Stream& stream, Test& test, const EchoSubTest& sub)
{
    test.start_SubTest(sub.name);
    unsigned end_points = stream.size();
    // With no end points the reply loop would not run and good would stay true, so the sub-test
    // would pass without testing anything.
    if (end_points == 0) {
        test.print("No endpoints in stream\n", sub.name);
        test.end_SubTest(sub.name, 0);
        return -1;
    }
    if (sub.send(stream) == -1)
        return fail_SubTest(test, sub.name, "stream::send() failure\n");
    if (stream.flush() == -1)
        return fail_SubTest(test, sub.name, "stream::flush() failure\n");
    bool good = true;
    // The sub-test was already ended by the failed receive, so it must not be ended again here.
    if (receive_Replies(network, stream, test, sub, end_points, good) == -1)
        return -1;
    test.end_SubTest(sub.name, good ? TEST_SUCCESS : TEST_FAILURE);
    return good ? 0 : -1;
}

}  // namespace TVL_test
