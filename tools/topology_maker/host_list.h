#ifndef TAVLO_HOST_LIST_H
#define TAVLO_HOST_LIST_H

#include <cstdio>
#include <string>

#include "tree.h"

namespace TVL {

// Reads whitespace-separated tokens "host" (one processor) or "host:count"
// until the end of the input; the counts of one host are added. False, with
// a message naming source, for a token over MaxHostNameLength characters or
// a failed read.
bool read_HostListStream(std::FILE* in, const std::string& source, HostList& hosts);

}  // namespace TVL

#endif
