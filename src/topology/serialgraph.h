#ifndef TAVLO_SERIALGRAPH_H
#define TAVLO_SERIALGRAPH_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tavlo/types.h"
#include "wire/serial_text.h"

namespace TVL {

// A tree as one text: a leaf is "[host:port:rank:0]", a subtree root is
// "[host:port:rank:1" followed by its children and "]". No blanks anywhere.
//
// Texts from peers are outside input: check them with is_Valid() before
// trusting their shape. On a text that is not valid no operation asserts,
// reads past the text or loops; the readers give their failure values.
class SerialGraph {
public:
    // No writer of this system comes near it; a peer's text above it is refused.
    static const size_t MaxTextSize = MaxSerialTextSize;

    SerialGraph() {}
    explicit SerialGraph(const std::string& text) : byte_array(text) {}

    const std::string& get_ByteArray() const { return byte_array; }
    bool is_Empty() const { return byte_array.empty(); }
    int get_NumNodes() const { return num_nodes; }
    int get_NumLeaves() const { return num_leaves; }

    // True when the text is exactly one well-formed tree: balanced brackets,
    // every entry with a non-empty host free of "[", "]" and ":", a port up to
    // 65535, a rank up to 4294967295, kind 0 (closed at once) or 1, no rank
    // twice, and at most MaxTextSize bytes. The empty text is not valid.
    bool is_Valid() const;

    // Writers. A host that cannot be written (empty, or holding "[", "]" or
    // ":") is refused: nothing is appended and the result is false.
    bool add_Leaf(const std::string& host, Port port, Rank rank);
    bool add_SubTreeRoot(const std::string& host, Port port, Rank rank);
    void end_SubTree();

    // Root readers. Without the entry's ":" they give false, "", UnknownPort
    // and UnknownRank.
    bool is_RootBackEnd() const;
    std::string get_RootHostName() const;
    Port get_RootPort() const;
    Rank get_RootRank() const;

    // The subtree whose root entry is that process, or null (also when its
    // brackets do not close within the text).
    std::unique_ptr<SerialGraph> get_MySubTree(const std::string& host, Port port, Rank rank) const;

    // Walk the children of the root: set_ToFirstChild(), then get_NextChild()
    // until null.
    void set_ToFirstChild();
    std::unique_ptr<SerialGraph> get_NextChild();

    // Fills in the port of that process's entry while it is still UnknownPort.
    bool set_Port(const std::string& host, Port port, Rank rank);

    // The entries of a text, as the wire code reads them.
    typedef SerialEntry Entry;
    typedef SerialEntryReader EntryReader;

private:
    static std::string make_Key(const std::string& host, Port port, Rank rank);
    bool add_Entry(const std::string& host, Port port, Rank rank, char kind);
    // Length of the subtree that starts with the "[" at begin, its "]"
    // included; 0 when it does not close within the text.
    size_t subtree_Length(size_t begin) const;
    // Position of the n-th ":" (n from 1) at or after from, or npos.
    size_t find_Colon(size_t from, int n) const;

    std::string byte_array;
    size_t child_cursor = std::string::npos;
    int num_nodes = 0;
    int num_leaves = 0;
};

}  // namespace TVL

#endif
