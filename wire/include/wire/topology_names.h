#ifndef TAVLO_WIRE_TOPOLOGY_NAMES_H
#define TAVLO_WIRE_TOPOLOGY_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a host name of a topology may hold and how a topology's decimal
// numbers read: one rule for the topology-file scanner, the serialized
// topology and the topology generator, so that what one writes the others
// read.

namespace TVL {

// The longest host name a topology carries.
const size_t MaxHostNameLength = 255;

// Letters, digits, "-", ".", "_", "[" and the double quote: the characters
// the topology-file scanner takes into one host token.
bool is_HostNameChar(char c);

// A host that both a topology file and a serialized topology carry: 1 to
// MaxHostNameLength host characters beginning with a letter or a digit,
// without "[" (it opens a serialized entry), and not a number to the scanner
// (digits only, unless they begin with 0 and are more than one).
bool is_TopologyHostName(const char* name, size_t len);
inline bool is_TopologyHostName(const std::string& name)
{
    return is_TopologyHostName(name.data(), name.size());
}

// Reads the decimal digits at the start of text (at most len bytes) into
// value. A value above max saturates at max and sets overflow.
struct DecimalRead {
    size_t digits;
    bool overflow;
};
DecimalRead read_Decimal(const char* text, size_t len, uint64_t max, uint64_t& value);

// Reads one or more decimal digits of text at pos; false when there are none
// or the value exceeds max. pos ends on the first non-digit.
bool read_DecimalAt(std::string_view text, size_t& pos, uint64_t max, uint64_t& value);

}  // namespace TVL

#endif
