#ifndef TAVLO_E2E_SUM_H
#define TAVLO_E2E_SUM_H

#include <cstdint>
#include <cstdio>

#include "e2e_bound.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

// Answers to the waves of the e2e front-ends: one "%d" value each.
namespace E2E {

// The value of the next packet of that tag within the deadline; false, with
// a line saying why, when none comes or it is another.
inline bool recv_Value(TVL::Stream& stream, const Deadline& deadline, int tag, int& value)
{
    int32_t got_tag = 0;
    TVL::PacketPtr packet;
    if (!recv_Within(stream, deadline, &got_tag, packet))
        return false;
    if (got_tag != tag || packet->unpack("%d", &value) != 0) {
        std::printf("unexpected answer: tag %d\n", got_tag);
        return false;
    }
    return true;
}

// Adds up "%d" answers of one tag until they reach the expected sum or the
// bound passes; a time-out stream may release a wave in several parts. With
// nobody answering nothing comes.
inline int collect_Sum(const TVL::StreamPtr& stream, int tag, int expected, bool answered)
{
    int sum = 0;
    bool first = answered;
    Deadline deadline(RecvSeconds);
    int value = 0;
    while ((first || sum != expected) && recv_Value(*stream, deadline, tag, value)) {
        sum += value;
        first = false;
    }
    return sum;
}

}  // namespace E2E

#endif
