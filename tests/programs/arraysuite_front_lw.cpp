// The array test with lightweight back-ends, in the two blocking modes.
//   arraysuite_front_lw <topology file> <backend_exe>
#include "array_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_ArraySuite(argc, argv, TVL_test::BlockingModes);
}
