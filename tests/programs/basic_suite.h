#ifndef TAVLO_TEST_BASIC_SUITE_H
#define TAVLO_TEST_BASIC_SUITE_H

// The basic test: every scalar type and the string echoed by every back-end,
// each sub-test in each of the given receive modes.

#include <vector>

#include "basic_protocol.h"
#include "front_end.h"

namespace TVL_test {

extern const char CppBasicBanner[];
extern const char CBasicBanner[];

// The whole program: arguments <topology file> <backend_exe>.
int run_BasicSuite(int argc, char** argv, const char* banner, const std::vector<Mode>& modes);

// The values of every PROT_ALL packet the front-ends send; the string is not
// to be freed.
Basic::AllValues sent_AllValues();

// Unpacks a PROT_ALL reply and compares it with what was sent, printing the
// failures through the test under the sub-test's name: false when it differs.
bool judge_AllValues(TVL::Packet& reply, Test& test, const std::string& subtest);

}  // namespace TVL_test

#endif
