#ifndef TAVLO_TEST_CHANNEL_H
#define TAVLO_TEST_CHANNEL_H

// A back-end's view of the request in hand, the same for both libraries, so
// that one answer code serves the back-ends of each: unpack the request,
// send on its stream, and the prefix of the back-end's failure messages.

#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace TVL_test {

struct FullChannel {
    TVL::Stream& stream;
    TVL::Packet& request;
    static constexpr const char* Prefix = "stream::";

    template <class... Values>
    int unpack(const char* fmt, Values... values)
    {
        return request.unpack(fmt, values...);
    }
    template <class... Values>
    int send(int32_t tag, const char* fmt, Values... values)
    {
        return stream.send(tag, fmt, values...);
    }
};

}  // namespace TVL_test

#endif
