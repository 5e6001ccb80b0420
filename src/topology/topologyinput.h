#ifndef TAVLO_TOPOLOGYINPUT_H
#define TAVLO_TOPOLOGYINPUT_H

#include <cstddef>

// Shared by the generated scanner and parser of topology texts.
namespace TVL {

// The line the scanner is on, from 1.
extern int TopologyLineNum;

// Fills buf with at most max_size bytes of the topology input; 0 at its end.
size_t read_TopologyInput(char* buf, size_t max_size);
// Drops what the scanner has buffered and every input position.
void reset_TopologyScanner();

}  // namespace TVL

#endif
