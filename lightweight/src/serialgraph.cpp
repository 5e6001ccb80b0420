/*
 * Writes a tree of hosts as nested text and reads it back. An entry is "[host:port:rank:" followed
 * by "0]" for a leaf, or by "1", the child entries and "]" for a subtree, as in
 * "[a:1:0:1[b:2:1:0]]". Writing appends to byte_array, so calls must come in tree order, with
 * SerialGraph_end_SubTree after the last child. Reading sets the cursor buf_idx with
 * SerialGraph_set_ToFirstChild, then takes children one by one, each a separate graph that the
 * caller deletes.
 */
#include "lw_serialgraph.h"

#include <cstdlib>
#include <cstring>

#include "lw_assert.h"
#include "lw_debug.h"
#include "wire/serial_text.h"
#include "wire/topology_names.h"

// Null gives an empty text to append to. The cursor starts on the root's own "[", so
// SerialGraph_get_NextChild would return the whole root if SerialGraph_set_ToFirstChild were not
// called first.
LwSerialGraph* SerialGraph_new(const char* text)
{
    if (text != nullptr)
        lw_printf(LW_DBG_DETAIL, "Creating new serial graph with byte_array=%s\n", text);
    else
        lw_printf(LW_DBG_DETAIL, "Creating new serial graph with byte_array=NULL\n");
    LwSerialGraph* graph = new LwSerialGraph();
    if (text != nullptr)
        graph->byte_array = text;
    graph->buf_idx = 0;
    return graph;
}

void SerialGraph_delete(LwSerialGraph* graph)
{
    delete graph;
}

// The pointer is good only until the text is next changed or the graph is deleted.
const char* SerialGraph_get_ByteArray(const LwSerialGraph* graph)
{
    return graph->byte_array.c_str();
}

bool SerialGraph_is_Acceptable(const char* text, size_t length)
{
    return TVL::is_AcceptableSerialText(std::string_view(text, length));
}

// Shared by writing and searching, so both use the same form. The "[" and the last ":" bound the
// match: "[a:7000:1:" finds neither host "ba" nor rank 12.
static std::string entry_Key(const char* host, uint16_t port, uint32_t rank)
{
    return std::string("[") + host + ":" + std::to_string(port) + ":" + std::to_string(rank) + ":";
}

// The host is tested before anything is appended, so a refused entry leaves the text as it was.
static bool add_Entry(LwSerialGraph* graph, const char* host, uint16_t port, uint32_t rank, const char* kind)
{
    if (!TVL::is_TopologyHostName(host, strlen(host))) {
        lw_printf(LW_DBG_FAIL, "host \"%s\" cannot be serialized\n", host);
        return false;
    }
    graph->byte_array += entry_Key(host, port, rank) + kind;
    return true;
}

bool SerialGraph_add_Leaf(LwSerialGraph* graph, const char* host, uint16_t port, uint32_t rank)
{
    if (!add_Entry(graph, host, port, rank, "0]"))
        return false;
    lw_printf(LW_DBG_DETAIL, "adding leaf: %s\n", graph->byte_array.c_str());
    return true;
}

// Leaves the entry open. Each success needs one SerialGraph_end_SubTree after the children; after
// a failure there must be none, or its "]" would close the parent.
bool SerialGraph_add_SubTreeRoot(LwSerialGraph* graph, const char* host, uint16_t port, uint32_t rank)
{
    if (!add_Entry(graph, host, port, rank, "1"))
        return false;
    lw_printf(LW_DBG_DETAIL, "adding sub tree root:%s\n", graph->byte_array.c_str());
    return true;
}

void SerialGraph_end_SubTree(LwSerialGraph* graph)
{
    graph->byte_array += ']';
}

// Length of the entry that starts with the "[" at begin, its "]" included;
// 0 when it does not close within the text.
static size_t entry_Length(const std::string& text, size_t begin)
{
    // Counts open brackets, so nested entries are passed over: in "[a:1:0:1[b:2:1:0]]" the entry
    // at 8 closes at 16 and has length 9. begin must stand on a "[", as the unsigned count would
    // wrap on a "]" met first.
    size_t open = 0;
    for (size_t pos = begin; pos < text.size(); pos++) {
        if (text[pos] == '[')
            open++;
        else if (text[pos] == ']' && --open == 0)
            return pos - begin + 1;
    }
    return 0;
}

void SerialGraph_set_ToFirstChild(LwSerialGraph* graph)
{
    // Searching from 1 skips the root's own "[". In the text above the cursor lands on 8; a root
    // without children puts it at the end, where the walk stops at once.
    size_t next = graph->byte_array.find('[', 1);
    graph->buf_idx = static_cast<int32_t>(next == std::string::npos ? graph->byte_array.size() : next);
    lw_printf(LW_DBG_DETAIL, "set_ToFirstChild: byte_array=%s, buf_idx=%d\n", graph->byte_array.c_str(),
              graph->buf_idx);
}

LwSerialGraph* SerialGraph_get_NextChild(LwSerialGraph* graph)
{
    const std::string& text = graph->byte_array;
    size_t begin = static_cast<size_t>(graph->buf_idx);
    // On a valid text the cursor stands on the next child's "[" or on the
    // root's closing "]"; anything else ends the walk.
    if (begin >= text.size() || text[begin] != '[')
        return nullptr;
    size_t length = entry_Length(text, begin);
    if (length == 0)
        return nullptr;
    lw_printf(LW_DBG_DETAIL, "begin=%zu, end=%zu\n", begin, begin + length - 1);
    LwSerialGraph* child = SerialGraph_new(text.substr(begin, length).c_str());
    // Moves past the child's "]": 8 + 9 = 17, which is the root's "]", so the next call returns
    // null.
    graph->buf_idx = static_cast<int32_t>(begin + length);
    lw_printf(LW_DBG_DETAIL, "returned sg byte array :\"%s\"\n", child->byte_array.c_str());
    return child;
}

// Field n (from 0) of the root entry: the text after the n-th ":" (the host
// after the "["), up to the next ":"; npos when the text has fewer fields.
static size_t field_Start(const std::string& text, int n)
{
    // In "[b:2:1:0]" field 0 starts at 1, field 1 at 3 and field 3 at 7.
    size_t pos = 1;
    for (int i = 0; i < n; i++) {
        pos = text.find(':', pos);
        if (pos == std::string::npos)
            return pos;
        pos++;
    }
    // An empty text has no position 1 and gives npos. A text that ends in ":" gives its size, so
    // callers must expect a field without characters.
    return pos <= text.size() ? pos : std::string::npos;
}

// The caller releases the copy with free. Without a ":" it is an empty string, not null.
char* SerialGraph_get_RootHostName(const LwSerialGraph* graph)
{
    const std::string& text = graph->byte_array;
    size_t end = text.find(':', 1);
    std::string host = end == std::string::npos ? std::string() : text.substr(1, end - 1);
    char* copy = strdup(host.c_str());
    lw_assert(copy != NULL);
    return copy;
}

// Returns none both when the field is absent and when it has no digits. The callers narrow the
// result, so max and none must fit their type.
static uint64_t root_Number(const LwSerialGraph* graph, int field, uint64_t max, uint64_t none)
{
    size_t start = field_Start(graph->byte_array, field);
    if (start == std::string::npos)
        return none;
    uint64_t value;
    TVL::DecimalRead read = TVL::read_Decimal(graph->byte_array.data() + start, graph->byte_array.size() - start,
                                              max, value);
    return read.digits > 0 ? value : none;
}

uint16_t SerialGraph_get_RootPort(const LwSerialGraph* graph)
{
    return static_cast<uint16_t>(root_Number(graph, 1, UINT16_MAX, LW_UNKNOWN_PORT));
}

uint32_t SerialGraph_get_RootRank(const LwSerialGraph* graph)
{
    return static_cast<uint32_t>(root_Number(graph, 2, UINT32_MAX, LW_UNKNOWN_RANK));
}

// Field 3 is the kind, "0" for a leaf. An incomplete entry counts as no back-end, and the size
// test keeps the index inside the text.
int SerialGraph_is_RootBackEnd(const LwSerialGraph* graph)
{
    size_t start = field_Start(graph->byte_array, 3);
    return start != std::string::npos && start < graph->byte_array.size() && graph->byte_array[start] == '0';
}

// Searches the whole text, root included, and returns a copy that the caller deletes. An entry
// that is missing and one that never closes both end up as length 0 and give null.
LwSerialGraph* SerialGraph_get_SubTree(const LwSerialGraph* graph, const char* host, uint16_t port, uint32_t rank)
{
    std::string key = entry_Key(host, port, rank);
    const std::string& text = graph->byte_array;
    size_t begin = text.find(key);
    size_t length = begin == std::string::npos ? 0 : entry_Length(text, begin);
    if (length == 0) {
        lw_printf(LW_DBG_FAIL, "No SubTreeRoot:\"%s\" found in byte_array:\"%s\"\n", key.c_str(), text.c_str());
        return nullptr;
    }
    LwSerialGraph* subtree = SerialGraph_new(text.substr(begin, length).c_str());
    lw_printf(LW_DBG_DETAIL, "SubTreeRoot:\"%s\" byte_array=\"%s\"\n", key.c_str(), text.c_str());
    lw_printf(LW_DBG_DETAIL, "returned sg byte array :\"%s\"\n", subtree->byte_array.c_str());
    return subtree;
}
