#ifndef TAVLO_TOPOLOGYPARSER_H
#define TAVLO_TOPOLOGYPARSER_H

#include <cstddef>
#include <cstdio>
#include <memory>

#include "topology/parsedgraph.h"

// Parses a whole topology text: 0 when it is a valid topology (the graph is
// in TVL::CurrentParsedGraph with its root set), 1 when it is not (one
// message on standard error), 2 when the parser's stack is exhausted. Every
// parse starts from clean scanner and parser state; a graph still held in
// TVL::CurrentParsedGraph is released then.
int tvlparse();

// The file read when no string source is set; standard input when null.
extern FILE* tvlin;

namespace TVL {

// The graph of the last parse; take it with std::move.
extern std::unique_ptr<ParsedGraph> CurrentParsedGraph;

// Reads the topology from length bytes at text (kept by the caller until the
// parse ends) instead of tvlin; null clears it.
void set_TopologyString(const char* text, size_t length);

}  // namespace TVL

#endif
