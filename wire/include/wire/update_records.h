#ifndef TAVLO_UPDATE_RECORDS_H
#define TAVLO_UPDATE_RECORDS_H

// Topology update records as tag-35 packets carry them: five arrays of one
// length, entry i of each forming record i.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/packet_coder.h"

namespace TVL {

// Kinds, parent ranks, child ranks, child hosts, child ports.
const char UpdateRecordFormat[] = "%ad %aud %aud %as %auhd";
// The host of the kinds that name none.
const char UpdateNoHost[] = "NULL";

// One change of the tree; its kind is an UpdateKind, or any other value,
// which no process applies.
struct UpdateRecord {
    int32_t kind;
    uint32_t parent;
    uint32_t child;
    std::string host;
    uint16_t port;
};

inline bool operator==(const UpdateRecord& a, const UpdateRecord& b)
{
    return a.kind == b.kind && a.parent == b.parent && a.child == b.child && a.host == b.host &&
           a.port == b.port;
}

// Appends the records a packet's values hold. False, and nothing appended,
// unless the values are exactly the five arrays of UpdateRecordFormat, all
// of one length.
bool read_UpdateRecords(const DataElement* elements, uint32_t num_elements,
                        std::vector<UpdateRecord>& records);

// The five arrays of a run of records in malloc'd memory, each null when
// there are no records. A packet built from them with its destroy-data flag
// set frees them.
struct UpdateArrays {
    int32_t* kinds;
    uint32_t* parents;
    uint32_t* children;
    char** hosts;
    uint16_t* ports;
    uint32_t count;
};

// At most MaxArrayCount records.
UpdateArrays new_UpdateArrays(const std::vector<UpdateRecord>& records);

}  // namespace TVL

#endif
