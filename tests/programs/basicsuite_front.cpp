// The basic test with full-library back-ends, in four receive modes.
//   basicsuite_front <topology file> <backend_exe>
#include "basic_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_BasicSuite(argc, argv, TVL_test::CppBasicBanner, TVL_test::AllModes);
}
