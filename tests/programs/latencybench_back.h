#ifndef TAVLO_PROGRAMS_LATENCYBENCH_BACK_H
#define TAVLO_PROGRAMS_LATENCYBENCH_BACK_H

// The micro-benchmark's back-end, the same for both libraries. A Node gives
// the network's receive and the packet and stream in hand:
//   bool receive(int32_t& tag)              the next packet of any stream
//   int unpack(const char* fmt, int*...)    from the packet in hand: 0 or -1
//   bool send_Flushed(int32_t tag, int v)   "%d" on its stream, flushed
//   stream                                  the stream in hand, or null
//   RecvFailed                              the library's receive failure line

#include <cstdio>
#include <cstdlib>

#include "latencybench.h"
#include "zeplo/assert.h"

namespace Bench {

// Failures end the process at once, without taking the network down.
[[noreturn]] inline void fail(const char* line)
{
    std::fputs(line, stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(-1);
}

// Echoes pings until another tag comes, whose packet stays in hand.
template <class Node>
int32_t run_RoundTrips(Node& node)
{
    for (;;) {
        int32_t tag = 0;
        if (!node.receive(tag))
            fail(Node::RecvFailed);
        if (tag != MB_LATENCY_PING)
            return tag;
        int value = 0;
        node.unpack("%d", &value);
        if (!node.send_Flushed(tag, value))
            fail("BE: roundtrip exp reduction failed\n");
    }
}

template <class Node>
void run_Throughput(Node& node, int32_t tag)
{
    ZEPLO_ASSERT(tag == MB_RED_THROUGHPUT);
    ZEPLO_ASSERT(node.stream != NULL);
    int count = 0, value = 0;
    node.unpack("%d %d", &count, &value);
    for (int i = 0; i < count; ++i)
        if (!node.send_Flushed(tag, value))
            fail("BE: reduction throughput exp reduction failed\n");
}

template <class Node>
void await_GoAway(Node& node)
{
    int32_t tag = 0;
    if (node.receive(tag) && tag != MB_GOAWAY)
        std::fprintf(stderr, "BE: received unexpected go-away tag %d\n", tag);
}

// The three phases. Without a throughput request the throughput phase has
// nothing to run on; after the go-away itself there is nothing left to
// wait for.
template <class Node>
void serve(Node& node)
{
    int32_t tag = run_RoundTrips(node);
    if (tag == MB_RED_THROUGHPUT)
        run_Throughput(node, tag);
    else
        std::fprintf(stderr, "BE: unexpected tag %d seen to end roundtrip experiments\n", tag);
    if (tag != MB_GOAWAY)
        await_GoAway(node);
}

}  // namespace Bench

#endif
