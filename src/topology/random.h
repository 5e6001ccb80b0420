#ifndef TAVLO_RANDOM_H
#define TAVLO_RANDOM_H

// The generator lives with the wire code, which the lightweight library
// shares.
#include "wire/random.h"

#endif
