#!/bin/sh
# A front-end that cannot go on ends with status 255, the library's report
# (TEXT, on standard error or in a log) and, as the last line of its standard
# output, one that matches the extended regular expression LAST: nothing
# after the failure.
#   front_failure.sh TEXT LAST program args...
text=$1 last=$2
shift 2
out=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}/stdout
"$(dirname "$0")/../e2e/expect_result.sh" 255 "$text" "$@" >"$out"
status=$?
cat "$out"
if ! tail -n 1 "$out" | grep -qE -- "$last"; then
    echo "FAIL: the last line printed is not \"$last\"" >&2
    status=1
fi
exit $status
