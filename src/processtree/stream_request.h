#ifndef TAVLO_STREAM_REQUEST_H
#define TAVLO_STREAM_REQUEST_H

#include "tavlo/network.h"
#include "tavlo/packet.h"

namespace TVL {

// The local stream a new-stream request names (by filter ids, tag 5, or by
// assignment strings resolved for the local rank, tag 6), made in the
// network; null when the request does not unpack as either.
StreamPtr make_RequestedStream(Network& network, const PacketPtr& request);

}  // namespace TVL

#endif
