/*
 * Packs topology update records into one packet as five parallel arrays, and unpacks such a packet
 * by appending to the caller's list.
 */
#include "topology/update_packets.h"

#include <memory>

namespace TVL {

PacketPtr new_UpdatePacket(uint16_t stream_id, int32_t tag, const std::vector<UpdateRecord>& records)
{
    if (records.size() > MaxArrayCount)
        return Packet::NullPacket;
    UpdateArrays arrays = new_UpdateArrays(records);
    // Each array is followed by the address of its length; one count serves all five.
    const void* values[] = {arrays.kinds, &arrays.count, arrays.parents, &arrays.count,
                            arrays.children, &arrays.count, arrays.hosts, &arrays.count,
                            arrays.ports, &arrays.count};
    PacketPtr packet = std::make_shared<Packet>(stream_id, tag, values, UpdateRecordFormat);
    // Set before the error check, so a packet dropped there takes its arrays with it.
    packet->set_DestroyData(true);
    return packet->has_Error() ? Packet::NullPacket : packet;
}

bool read_UpdatePacket(const Packet& packet, std::vector<UpdateRecord>& records)
{
    return read_UpdateRecords(packet.get_DataElement(0), packet.get_NumDataElements(), records);
}

}  // namespace TVL
