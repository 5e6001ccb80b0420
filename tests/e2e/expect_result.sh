#!/bin/sh
# expect_result.sh STATUS TEXT program args...
# The program must end with STATUS, and the extended regular expression TEXT
# must match its standard error or a log of the test's directory.
status_wanted=$1 text=$2
shift 2
errors=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}/stderr
"$@" 2>"$errors"
status=$?
cat "$errors" >&2
failed=0
if [ "$status" -ne "$status_wanted" ]; then
    echo "FAIL: status $status, expected $status_wanted" >&2
    failed=1
fi
if ! grep -qE -- "$text" "$errors" && ! grep -rqE -- "$text" "${TAVLO_DEBUG_LOG_DIRECTORY:-/nonexistent}" 2>/dev/null; then
    echo "FAIL: \"$text\" neither on standard error nor in a log" >&2
    failed=1
fi
exit $failed
