/*
 * Writes, checks and walks a tree that is kept as one bracketed text. A subtree root leaves its
 * bracket open until end_SubTree(), so writer calls must nest as the tree does. Readers work on
 * the text itself, counting colons and matching brackets, and subtrees come back as new objects
 * with their own text. The child walk keeps its position in the object, so one graph carries one
 * walk at a time.
 */
#include "topology/serialgraph.h"

#include <cstdint>

#include "packets/utils.h"
#include "topology/topology_names.h"

namespace TVL {

bool SerialGraph::is_Valid() const
{
    return is_ValidSerialText(byte_array);
}

// The bracket and the last colon make the search match whole fields: "[h:70:1:" does not match an
// entry of rank 12 or of a host that merely ends in h.
std::string SerialGraph::make_Key(const std::string& host, Port port, Rank rank)
{
    return "[" + host + ":" + std::to_string(port) + ":" + std::to_string(rank) + ":";
}

bool SerialGraph::add_Entry(const std::string& host, Port port, Rank rank, char kind)
{
    if (!is_TopologyHostName(host)) {
        tvl_printf(TVL_DBG_FAIL, "host \"%s\" cannot be serialized\n", host.c_str());
        return false;
    }
    byte_array += make_Key(host, port, rank);
    byte_array += kind;
    // Only the writers count; a graph built from a text starts with both counts at 0.
    ++num_nodes;
    return true;
}

bool SerialGraph::add_Leaf(const std::string& host, Port port, Rank rank)
{
    if (!add_Entry(host, port, rank, '0'))
        return false;
    byte_array += ']';
    ++num_leaves;
    return true;
}

bool SerialGraph::add_SubTreeRoot(const std::string& host, Port port, Rank rank)
{
    return add_Entry(host, port, rank, '1');
}

void SerialGraph::end_SubTree()
{
    byte_array += ']';
}

// The result is the colon itself, so the step past it is left out after the last one. In
// "[h:70:3:0]", from 0, n = 2 gives 5 and n = 3 gives 7, just before the kind.
size_t SerialGraph::find_Colon(size_t from, int n) const
{
    size_t pos = from;
    for (int i = 0; i < n; ++i) {
        pos = byte_array.find(':', pos);
        if (pos == std::string::npos)
            return pos;
        if (i + 1 < n)
            ++pos;
    }
    return pos;
}

bool SerialGraph::is_RootBackEnd() const
{
    size_t colon = find_Colon(0, 3);
    return colon != std::string::npos && colon + 1 < byte_array.size() && byte_array[colon + 1] == '0';
}

std::string SerialGraph::get_RootHostName() const
{
    size_t colon = find_Colon(1, 1);
    if (colon == std::string::npos)
        return std::string();
    return byte_array.substr(1, colon - 1);
}

Port SerialGraph::get_RootPort() const
{
    // A valid host fills at least position 1, so its colon is at 2 or later.
    size_t pos = find_Colon(2, 1);
    uint64_t value;
    if (pos == std::string::npos || !read_DecimalAt(byte_array, ++pos, UnknownPort, value))
        return UnknownPort;
    return static_cast<Port>(value);
}

Rank SerialGraph::get_RootRank() const
{
    size_t pos = find_Colon(0, 2);
    uint64_t value;
    // The npos test must come first: ++pos would wrap npos to 0.
    if (pos == std::string::npos || !read_DecimalAt(byte_array, ++pos, UnknownRank, value))
        return UnknownRank;
    return static_cast<Rank>(value);
}

size_t SerialGraph::subtree_Length(size_t begin) const
{
    // The bracket at begin is counted before the loop. In "[a:1:0:1[b:1:1:0]]" the length is 18
    // from 0 and 9 from 8.
    size_t open = 1, close = 0, length = 1;
    for (size_t pos = begin + 1; pos < byte_array.size(); ++pos) {
        ++length;
        if (byte_array[pos] == '[')
            ++open;
        else if (byte_array[pos] == ']')
            ++close;
        if (open == close)
            return length;
    }
    return 0;
}

std::unique_ptr<SerialGraph> SerialGraph::get_MySubTree(const std::string& host, Port port, Rank rank) const
{
    std::string key = make_Key(host, port, rank);
    tvl_printf(TVL_DBG_DETAIL, "SubTreeRoot:\"%s\" byte_array:\"%s\"\n", key.c_str(), byte_array.c_str());
    size_t begin = is_TopologyHostName(host) ? byte_array.find(key) : std::string::npos;
    size_t length = begin == std::string::npos ? 0 : subtree_Length(begin);
    if (length == 0) {
        tvl_printf(TVL_DBG_FAIL, "No SubTreeRoot:\"%s\" found in byte_array:\"%s\"\n", key.c_str(),
                   byte_array.c_str());
        return nullptr;
    }
    std::unique_ptr<SerialGraph> subtree(new SerialGraph(byte_array.substr(begin, length)));
    tvl_printf(TVL_DBG_DETAIL, "returned sg byte array :\"%s\"\n", subtree->byte_array.c_str());
    return subtree;
}

void SerialGraph::set_ToFirstChild()
{
    // Starting at 1 skips the root's own bracket. A leaf has no other, so the cursor becomes npos
    // and the walk ends at once.
    child_cursor = byte_array.empty() ? std::string::npos : byte_array.find('[', 1);
}

std::unique_ptr<SerialGraph> SerialGraph::get_NextChild()
{
    // On a valid text the cursor stands on the next child's "[" or on the
    // root's closing "]"; anything else ends the walk.
    if (child_cursor >= byte_array.size() || byte_array[child_cursor] != '[')
        return nullptr;
    size_t length = subtree_Length(child_cursor);
    if (length == 0) {
        child_cursor = std::string::npos;
        return nullptr;
    }
    std::unique_ptr<SerialGraph> child(new SerialGraph(byte_array.substr(child_cursor, length)));
    child_cursor += length;
    tvl_printf(TVL_DBG_DETAIL, "returned sg byte array :\"%s\"\n", child->byte_array.c_str());
    return child;
}

bool SerialGraph::set_Port(const std::string& host, Port port, Rank rank)
{
    // Searching with UnknownPort means that an entry whose port is already filled in is not found
    // and stays as it is.
    std::string key = make_Key(host, UnknownPort, rank);
    size_t begin = is_TopologyHostName(host) ? byte_array.find(key) : std::string::npos;
    if (begin == std::string::npos) {
        tvl_printf(TVL_DBG_FAIL, "Host :\"%s\" whose port is to changed is not found in byte_array:\"%s\"\n",
                   key.c_str(), byte_array.c_str());
        return false;
    }
    // The offset skips the bracket, the host and its colon: 4 for "[ab:" at 0. A shorter port
    // moves the text behind it, so start a child walk afresh afterwards.
    byte_array.replace(begin + 1 + host.size() + 1, 5, std::to_string(port));
    return true;
}

}  // namespace TVL
