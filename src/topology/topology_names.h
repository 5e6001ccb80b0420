#ifndef TAVLO_TOPOLOGY_NAMES_H
#define TAVLO_TOPOLOGY_NAMES_H

// The topology's host-name and number rules live with the wire code, which
// the lightweight library shares.
#include "wire/topology_names.h"

#endif
