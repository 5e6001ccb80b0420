/*
 * Forward declarations and shared-pointer handles let headers name packets, peers and streams
 * without their definitions.
 */
#ifndef TAVLO_TYPES_H
#define TAVLO_TYPES_H

#include <cstdint>
#include <memory>

#include "wire/ranks.h"

namespace TVL {

class Packet;
class PeerNode;
class Stream;
typedef std::shared_ptr<Packet> PacketPtr;
typedef std::shared_ptr<PeerNode> PeerNodePtr;
typedef std::shared_ptr<Stream> StreamPtr;

}  // namespace TVL

#endif
