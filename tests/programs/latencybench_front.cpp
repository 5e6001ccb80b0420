// The micro-benchmark's front-end: times the tree's start-up, round trips
// of a broadcast down and a sum up, and a stream of sums flowing up.
//
//   latencybench_front <roundtrip_iters> <thru_iters> <topology file> <backend exe>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>

#include "latencybench.h"
#include "tavlo/filter.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "timer.h"
#include "zeplo/assert.h"

namespace {

// The throughput count travels as "%d": a larger one would arrive negative.
bool read_Count(const char* text, uint32_t& count)
{
    // strtoull reports overflow only through errno, which it does not clear, so an old ERANGE must
    // go first. Text with no digits reads as 0 and passes. A "-1" wraps to the largest unsigned
    // value without ERANGE, and the INT_MAX test refuses it.
    errno = 0;
    unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > static_cast<unsigned long long>(INT_MAX))
        return false;
    count = static_cast<uint32_t>(value);
    return true;
}

// An experiment of no iterations, or one faster than the clock, gives 0.
double ratio(double numerator, double denominator)
{
    return denominator == 0 ? 0 : numerator / denominator;
}

// The caller owns the network and must delete it. One that came up with an error is deleted here,
// so null is the single sign of failure.
TVL::Network* make_TimedNetwork(const char* topology, const char* backend_exe)
{
    const char* no_arguments[] = {nullptr};
    std::cout << "FE: net instantiation: " << std::endl;
    bench_time start, end;
    start.set_time();
    TVL::Network* network =
        TVL::Network::CreateNetworkFE(topology, backend_exe, no_arguments, nullptr, true, false);
    // Stop the clock before the error check and the printing, so that the figure covers
    // CreateNetworkFE alone.
    end.set_time();
    if (network == nullptr || network->has_Error()) {
        delete network;
        return nullptr;
    }
    std::cout << " latency(sec): " << bench_time::difference(end, start).get_double_time()
              << std::endl;
    return network;
}

// Blocks until a packet comes: 1, or -1 when the stream failed.
int receive(const TVL::StreamPtr& stream, int32_t& tag, TVL::PacketPtr& packet)
{
    int got;
    // A result of 0 is neither a packet nor a failure, so ask again; callers then have only 1 and
    // -1 to tell apart.
    do
        got = stream->recv(&tag, packet, true);
    while (got == 0);
    return got;
}

// One ping at a time: the next goes out only after the sum of the last has come back, so the total
// divided by the iterations is the time of one round trip. The sum expected is 1 for each
// back-end, so 8 back-ends must give 8. A wrong value or tag is reported and the loop goes on; a
// failed send or receive ends it with -1.
int run_LatencyExperiment(const TVL::StreamPtr& stream, uint32_t iterations, int n)
{
    std::cout << "FE: roundtrip latency: " << std::flush;
    bench_time start, end;
    start.set_time();
    for (uint32_t i = 0; i < iterations; ++i) {
        if (stream->send(MB_LATENCY_PING, "%d", 1) != 0 || stream->flush() != 0) {
            std::cerr << "FE: roundtrip latency broadcast failed" << std::endl;
            return -1;
        }
        int32_t tag = 0;
        TVL::PacketPtr packet;
        int rret = receive(stream, tag, packet);
        if (rret == -1) {
            std::cerr << "FE: roundtrip latency recv() failed" << std::endl;
            return -1;
        }
        if (tag == MB_LATENCY_PING) {
            int value = 0;
            packet->unpack("%d", &value);
            if (value != n)
                std::cerr << "FE: unexpected reduction value " << value << " seen, expected " << n
                          << std::endl;
        } else {
            std::cerr << "FE: unexpected tag " << tag << " seen" << ", rret = " << rret << std::endl;
        }
    }
    end.set_time();
    // 1000 round trips in 0.5 s print an average of 0.0005.
    double total = bench_time::difference(end, start).get_double_time();
    std::cout << "total(sec): " << total << ", nIters: " << iterations
              << ", avg(sec): " << ratio(total, iterations) << std::endl;
    return 0;
}

// A single request carries the count, and the loop then takes that many sums without asking again.
// As with the round trips, wrong contents are only reported, while a failed receive gives up at
// once.
int run_ThroughputExperiment(const TVL::StreamPtr& stream, uint32_t iterations, int n)
{
    std::cout << "FE: starting reduction throughput experiment" << std::endl;
    if (stream->send(MB_RED_THROUGHPUT, "%d %d", static_cast<int>(iterations), 1) != 0 ||
        stream->flush() != 0) {
        std::cerr << "FE: failed to start throughput experiment" << std::endl;
        return -1;
    }
    // The clock starts once the request is flushed, so sending it is not part of the interval.
    bench_time start, end;
    start.set_time();
    for (uint32_t i = 0; i < iterations; ++i) {
        int32_t tag = 0;
        TVL::PacketPtr packet;
        int rret = receive(stream, tag, packet);
        if (rret == -1) {
            std::cerr << "FE: reduction throughput recv() failed" << std::endl;
            return -1;
        }
        if (tag == MB_RED_THROUGHPUT) {
            int value = 0;
            packet->unpack("%d", &value);
            if (value != n)
                std::cerr << "FE: unexpected reduction value " << value << " received, expected "
                          << n << std::endl;
        } else {
            std::cerr << "FE: unexpected tag " << tag << " seen during throughput experiment"
                      << ", rret = " << rret << std::endl;
        }
    }
    end.set_time();
    double elapsed = bench_time::difference(end, start).get_double_time();
    std::cout << "FE: reduction throughput: " << "nIters: " << iterations
              << ", latency(sec): " << elapsed
              << ", throughput(ops/sec): " << ratio(iterations, elapsed) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    wait_ForDebugger("TVL_DEBUG_FE", "FE: spinning, pid=%d\n");
    uint32_t roundtrip_iters = 0, thru_iters = 0;
    if (argc != 5 || !read_Count(argv[1], roundtrip_iters) || !read_Count(argv[2], thru_iters)) {
        std::cerr << "Usage: " << argv[0] << "<roundtrip_iters> <thru_iters>"
                  << " <topology file> <backend exe>" << std::endl;
        return -1;
    }
    TVL::Network* network = make_TimedNetwork(argv[3], argv[4]);
    if (network == nullptr)
        return -1;

    TVL::Communicator* bcComm = network->get_BroadcastCommunicator();
    ZEPLO_ASSERT(bcComm != NULL);
    // Waiting for all back-ends and summing turns each round of answers into one packet, which is
    // why the experiments read one packet per iteration and compare it with n.
    TVL::StreamPtr stream =
        network->create_Stream(bcComm, TVL::FILTER_SUM, TVL::SYNC_WAIT_FOR_ALL, TVL::FILTER_NULL);
    ZEPLO_ASSERT(stream != NULL);
    int n = static_cast<int>(bcComm->get_EndPoints().size());
    std::cout << "FE: broadcast communicator has " << n << " backends" << std::endl;

    // Neither result is looked at: after a failed experiment the run still goes on to the
    // termination message and the deletion of the network.
    run_LatencyExperiment(stream, roundtrip_iters, n);
    run_ThroughputExperiment(stream, thru_iters, n);

    // This must go out while the network still exists, hence before the delete.
    if (stream->send(MB_GOAWAY, "%d", 0) != 0 || stream->flush() != 0)
        std::cerr << "FE: failed to broadcast termination message" << std::endl;
    std::cout << "FE: deleting net" << std::endl;
    delete network;
    return 0;
}
