// The multiple-streams test with lightweight back-ends, in one blocking run.
//   multistream_front_lw <topology file> <num streams> <backend_exe>
#include "multistream_suite.h"

int main(int argc, char** argv)
{
    return TVL_test::run_MultiStreamSuite(argc, argv, {{false, true}});
}
