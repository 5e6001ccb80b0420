#!/bin/sh
# A tree run with its log directory set writes every process's log there and
# none anywhere else (the fall-backs are HOME's tavlo-log and /tmp).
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
# A process logs to one file: none of those above may have another one in
# the fall-back places (names end in the process id).
for pid in $(find "$logs" -type f | sed 's/.*\.//'); do
    for other in "$HOME"/tavlo-log/*."$pid" /tmp/*_*."$pid"; do
        if [ -e "$other" ]; then
            echo "FAIL: a log outside the log directory: $other" >&2
            failed=1
        fi
    done
done
if [ -n "$(ls -A "$HOME/tavlo-log")" ]; then
    echo "FAIL: logs under HOME: $(ls "$HOME/tavlo-log")" >&2
    failed=1
fi
exit $failed
