#ifndef TAVLO_TEST_MULTISTREAM_SUITE_H
#define TAVLO_TEST_MULTISTREAM_SUITE_H

// The multiple-streams test: one all-types packet on each of N streams over
// the same back-ends, all sent before any reply is taken, then every reply
// of every stream checked; once per given receive mode.

#include <vector>

#include "front_end.h"

namespace TVL_test {

// The whole program: arguments <topology file> <num streams> <backend_exe>.
int run_MultiStreamSuite(int argc, char** argv, const std::vector<Mode>& modes);

}  // namespace TVL_test

#endif
