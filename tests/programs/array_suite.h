#ifndef TAVLO_TEST_ARRAY_SUITE_H
#define TAVLO_TEST_ARRAY_SUITE_H

// The array test: an array of 1000 elements of every fixed-size type echoed
// by every back-end, each sub-test in each of the given receive modes.

#include <vector>

#include "front_end.h"

namespace TVL_test {

// The whole program: arguments <topology file> <backend_exe>.
int run_ArraySuite(int argc, char** argv, const std::vector<Mode>& modes);

}  // namespace TVL_test

#endif
