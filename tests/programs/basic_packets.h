#ifndef TAVLO_TEST_BASIC_PACKETS_H
#define TAVLO_TEST_BASIC_PACKETS_H

// PROT_ALL packets through a channel (channel.h) or anything else with
// unpack(fmt, ...) and send(tag, fmt, ...).

#include "basic_protocol.h"

namespace Basic {

// Fills the values only when the packet has the all-types format; the
// string is then a copy the caller frees.
template <class Channel>
int unpack_All(Channel& channel, AllValues& v)
{
    return channel.unpack(AllFormat, &v.c, &v.uc, &v.hd, &v.uhd, &v.d, &v.ud, &v.ld, &v.uld, &v.f,
                          &v.lf, &v.s);
}

template <class Channel>
int send_All(Channel& channel, int32_t tag, const AllValues& v)
{
    return channel.send(tag, AllFormat, v.c, v.uc, v.hd, v.uhd, v.d, v.ud, v.ld, v.uld, v.f, v.lf,
                        v.s != nullptr ? v.s : "");
}

}  // namespace Basic

#endif
