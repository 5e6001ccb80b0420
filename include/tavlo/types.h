#ifndef TAVLO_TYPES_H
#define TAVLO_TYPES_H

#include <cstdint>
#include <memory>

namespace TVL {

typedef uint32_t Rank;
typedef uint16_t Port;

const Rank UnknownRank = 0xFFFFFFFFu;
const Port UnknownPort = 65535;

class Packet;
class PeerNode;
class Stream;
typedef std::shared_ptr<Packet> PacketPtr;
typedef std::shared_ptr<PeerNode> PeerNodePtr;
typedef std::shared_ptr<Stream> StreamPtr;

}  // namespace TVL

#endif
