// The array test with full-library back-ends, in four receive modes.
//   arraysuite_front <topology file> <backend_exe>
#include "array_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_ArraySuite(argc, argv, TVL_test::AllModes);
}
