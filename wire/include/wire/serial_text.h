#ifndef TAVLO_WIRE_SERIAL_TEXT_H
#define TAVLO_WIRE_SERIAL_TEXT_H

// The serialized topology as both libraries read it from peers: a leaf is
// "[host:port:rank:0]", a subtree root is "[host:port:rank:1" followed by its
// children and "]". No blanks anywhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace TVL {

// No writer of this system comes near it; a peer's text above it is refused.
const size_t MaxSerialTextSize = 64u << 20;
// A topology nested this deep or deeper is refused: walks over a tree go
// that far.
const size_t MaxSerialTextDepth = 10000;

// One entry as the entry reader meets it.
struct SerialEntry {
    std::string_view host;  // within the text read
    uint16_t port;
    uint32_t rank;
    bool is_backend;  // kind 0: the entry closes at once
    size_t depth;     // subtrees open around it: 0 for the text's root
};

// Reads the entries of one text in text order, checking the form of each as
// it goes; the one reader of entries, in one pass and without copies.
class SerialEntryReader {
public:
    // The text must outlive the reader.
    explicit SerialEntryReader(std::string_view text) : text(text) {}
    explicit SerialEntryReader(std::string&&) = delete;
    // False after the text's root has closed and at the first fault.
    bool read_Next(SerialEntry& entry);
    // True once the text was read up to its end as exactly one tree.
    bool is_Complete() const;

private:
    std::string_view text;
    size_t pos = 0;
    size_t open = 0;
    bool started = false;
    bool failed = false;
};

// Exactly one well-formed tree: balanced brackets, every entry with a host a
// topology carries (is_TopologyHostName), a port up to 65535, a rank up to
// 4294967295, kind 0 (closed at once) or 1, no rank twice, and at most
// MaxSerialTextSize bytes. The empty text is not valid.
bool is_ValidSerialText(std::string_view text);
// A valid text nested less than MaxSerialTextDepth deep: one a topology may
// be built from.
bool is_AcceptableSerialText(std::string_view text);

}  // namespace TVL

#endif
