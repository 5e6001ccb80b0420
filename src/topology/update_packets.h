#ifndef TAVLO_UPDATE_PACKETS_H
#define TAVLO_UPDATE_PACKETS_H

#include <cstdint>
#include <vector>

#include "tavlo/packet.h"
#include "wire/update_records.h"

namespace TVL {

// A packet of the records in UpdateRecordFormat, owning its arrays; the null
// handle when they do not fit one packet.
PacketPtr new_UpdatePacket(uint16_t stream_id, int32_t tag, const std::vector<UpdateRecord>& records);

// Appends the packet's records; false, and nothing appended, when it does not
// hold the five arrays of UpdateRecordFormat, all of one length.
bool read_UpdatePacket(const Packet& packet, std::vector<UpdateRecord>& records);

}  // namespace TVL

#endif
