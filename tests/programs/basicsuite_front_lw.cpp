// The basic test with lightweight back-ends, in the two blocking modes.
//   basicsuite_front_lw <topology file> <backend_exe>
#include "basic_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_BasicSuite(argc, argv, TVL_test::CBasicBanner, TVL_test::BlockingModes);
}
