#!/bin/sh
# A tree with an internal node on 127.0.0.2 and back-ends on 127.0.0.3 and
# here, whose back-ends take arguments a shell would split or expand: every
# remote start goes through the stand-in with the right words, every local
# one bypasses it.
#   remote_start_test.sh FRONT BACK CHECKER TOPOLOGY
front=$1 back=$2 checker=$3 topology=$4
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
export RSH_STANDIN_LOG="$dir/rsh.log" E2E_ARGV_DIR="$dir/argv"
mkdir -p "$E2E_ARGV_DIR" || exit 1

"$front" "$topology" "$back" "a b" "it's" '$HOME' || exit 1
# The internal node and the two back-ends on 127.0.0.3; four back-ends.
exec "$checker" "$RSH_STANDIN_LOG" "$E2E_ARGV_DIR" 3 4 "a b" "it's" '$HOME'
