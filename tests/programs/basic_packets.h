#ifndef TAVLO_TEST_BASIC_PACKETS_H
#define TAVLO_TEST_BASIC_PACKETS_H

// PROT_ALL packets with the full library.

#include "basic_protocol.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"

namespace Basic {

// Fills the values only when the packet has the all-types format; the
// string is then a copy the caller frees.
inline int unpack_All(TVL::Packet& packet, AllValues& v)
{
    return packet.unpack(AllFormat, &v.c, &v.uc, &v.hd, &v.uhd, &v.d, &v.ud, &v.ld, &v.uld, &v.f,
                         &v.lf, &v.s);
}

inline int send_All(TVL::Stream& stream, int32_t tag, const AllValues& v)
{
    return stream.send(tag, AllFormat, v.c, v.uc, v.hd, v.uhd, v.d, v.ud, v.ld, v.uld, v.f, v.lf,
                       v.s != nullptr ? v.s : "");
}

}  // namespace Basic

#endif
