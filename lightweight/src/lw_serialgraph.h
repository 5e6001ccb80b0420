#ifndef TAVLO_LW_SERIALGRAPH_H
#define TAVLO_LW_SERIALGRAPH_H

#include <cstdint>
#include <string>

// A tree as one text: a leaf is "[host:port:rank:0]", a subtree root is
// "[host:port:rank:1" followed by its children and "]".
struct LwSerialGraph {
    std::string byte_array;
    // Where the next child entry starts.
    int32_t buf_idx;
};

// A copy of the text, or the empty text for null.
LwSerialGraph* SerialGraph_new(const char* text);
void SerialGraph_delete(LwSerialGraph* graph);
const char* SerialGraph_get_ByteArray(const LwSerialGraph* graph);

// Whether a peer's text may become a topology: one well-formed tree (the
// shared check: at most 64 MiB, hosts a topology carries, no rank twice)
// nested less than 10,000 deep.
bool SerialGraph_is_Acceptable(const char* text, size_t length);

// Writers. A host the text cannot carry is refused: nothing is appended and
// the result is false.
bool SerialGraph_add_Leaf(LwSerialGraph* graph, const char* host, uint16_t port, uint32_t rank);
bool SerialGraph_add_SubTreeRoot(LwSerialGraph* graph, const char* host, uint16_t port,
                                 uint32_t rank);
void SerialGraph_end_SubTree(LwSerialGraph* graph);

// Walks the children of the root: set_ToFirstChild, then get_NextChild until
// null (each a new graph the caller deletes).
void SerialGraph_set_ToFirstChild(LwSerialGraph* graph);
LwSerialGraph* SerialGraph_get_NextChild(LwSerialGraph* graph);

// Root readers. A malloc'd copy of the host the caller frees.
char* SerialGraph_get_RootHostName(const LwSerialGraph* graph);
uint16_t SerialGraph_get_RootPort(const LwSerialGraph* graph);
// -1 (as unsigned) when the text has fewer fields.
uint32_t SerialGraph_get_RootRank(const LwSerialGraph* graph);
int SerialGraph_is_RootBackEnd(const LwSerialGraph* graph);

// The subtree whose root entry is that process, as a new graph, or null.
LwSerialGraph* SerialGraph_get_SubTree(const LwSerialGraph* graph, const char* host, uint16_t port,
                                       uint32_t rank);

#endif
