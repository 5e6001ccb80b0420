/*
 * Turns update packets and topology events into plain vectors that a test can compare with one
 * expected value, and builds packets from records for the opposite direction. Built packets are
 * encoded and decoded again, so the code under test sees what a peer would. Mismatches are
 * reported with non-fatal checks, so a helper carries on and still returns what it could gather.
 */
#ifndef TAVLO_TESTS_UPDATE_CHECK_H
#define TAVLO_TESTS_UPDATE_CHECK_H

// Update records and topology events as values a test compares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

#include "tavlo/event.h"
#include "tavlo/packet.h"
#include "topology/update_packets.h"
#include "wire/protocol.h"

namespace TVL {

// gtest finds this function by the argument's namespace, so it has to stay in TVL; without it a
// failed comparison would not show the fields in this form.
inline void PrintTo(const UpdateRecord& r, std::ostream* os)
{
    *os << "{" << r.kind << ", " << r.parent << ", " << r.child << ", \"" << r.host << "\", "
        << r.port << "}";
}

}  // namespace TVL

// The records of the tag-35 packets of a stream, in order.
inline std::vector<TVL::UpdateRecord> records_Of(const std::vector<TVL::PacketPtr>& packets,
                                                 uint16_t stream_id = TVL::TOPOLOGY_UPDATE_STREAM)
{
    std::vector<TVL::UpdateRecord> records;
    for (const TVL::PacketPtr& packet : packets) {
        EXPECT_EQ(stream_id, packet->get_StreamId());
        EXPECT_EQ(TVL::PROT_TOPOLOGY_UPDATE, packet->get_Tag());
        // Each packet adds to the same vector, so records of several packets come out as one list.
        EXPECT_TRUE(TVL::read_UpdatePacket(*packet, records)) << packet->get_FormatString();
    }
    return records;
}

// The packet as a peer receives it: decoded from its encoding.
inline TVL::PacketPtr received(const TVL::Packet& packet, TVL::Rank inlet = 0)
{
    // The copy gives the decoded packet bytes of its own. It is not freed here, since its pointer
    // goes to the new packet.
    char* buf = static_cast<char*>(malloc(packet.get_BufferLen()));
    memcpy(buf, packet.get_Buffer(), packet.get_BufferLen());
    return std::make_shared<TVL::Packet>(packet.get_BufferLen(), buf, inlet);
}

inline TVL::PacketPtr update_Packet(const std::vector<TVL::UpdateRecord>& records,
                                    uint16_t stream_id = TVL::TOPOLOGY_UPDATE_STREAM,
                                    TVL::Rank inlet = 0)
{
    TVL::PacketPtr built = TVL::new_UpdatePacket(stream_id, TVL::PROT_TOPOLOGY_UPDATE, records);
    EXPECT_NE(nullptr, built);
    // A null packet has already failed the check above and is returned as it is, not dereferenced.
    return built ? received(*built, inlet) : built;
}

// A topology event's type, node and parent.
typedef std::tuple<TVL::EventType, TVL::Rank, TVL::Rank> TopologyChange;

inline std::vector<TopologyChange> changes_Of(const std::vector<std::unique_ptr<TVL::Event>>& events)
{
    std::vector<TopologyChange> changes;
    for (const std::unique_ptr<TVL::Event>& event : events) {
        EXPECT_EQ(TVL::TOPOLOGY_EVENT, event->get_Class());
        auto data = dynamic_cast<const TVL::TopologyEventData*>(event->get_Data());
        EXPECT_NE(nullptr, data);
        // An event with other data adds no entry, so the result is then shorter than the list of
        // events.
        if (data)
            changes.emplace_back(event->get_Type(), data->get_Rank(), data->get_ParentRank());
    }
    return changes;
}

#endif
