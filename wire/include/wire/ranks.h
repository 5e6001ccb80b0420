#ifndef TAVLO_WIRE_RANKS_H
#define TAVLO_WIRE_RANKS_H

#include <cstdint>

// Ranks and ports as they travel, and the values that stand for none.
namespace TVL {

typedef uint32_t Rank;
typedef uint16_t Port;

const Rank UnknownRank = 0xFFFFFFFFu;
const Port UnknownPort = 65535;

}  // namespace TVL

#endif
