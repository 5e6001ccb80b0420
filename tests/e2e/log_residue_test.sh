#!/bin/sh
# A tree run with its log directory set writes every process's log there and
# none anywhere else: every process has its log there (a process logs to one
# file only, so none went to /tmp), and HOME's tavlo-log stays empty.
#   log_residue_test.sh FRONT BACK TOPOLOGY
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
logs=${TAVLO_DEBUG_LOG_DIRECTORY:?}
export HOME="$dir/home" TAVLO_OUTPUT_LEVEL=3
mkdir -p "$HOME/tavlo-log" || exit 1
"$1" "$3" "$2" || exit 1

failed=0
# The front-end, 2 internal processes and 8 back-ends.
count=$(find "$logs" -type f | wc -l)
if [ "$count" -ne 11 ]; then
    echo "FAIL: $count logs in the log directory, expected 11" >&2
    failed=1
fi
if [ -n "$(ls -A "$HOME/tavlo-log")" ]; then
    echo "FAIL: logs under HOME: $(ls "$HOME/tavlo-log")" >&2
    failed=1
fi
exit $failed
