// The multiple-streams test with full-library back-ends, in a non-blocking
// and a blocking run.
//   multistream_front <topology file> <num streams> <backend_exe>
#include "multistream_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_MultiStreamSuite(argc, argv, {{false, false}, {false, true}});
}
