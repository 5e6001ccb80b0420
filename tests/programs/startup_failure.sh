#!/bin/sh
# A front-end whose tree does not come up ends with status 255 and the
# library's report, before it makes any stream or starts any sub-test: its
# standard output ends with the test's start line.
#   startup_failure.sh TEXT program args...
text=$1
shift
out=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}/stdout
"$(dirname "$0")/../e2e/expect_result.sh" 255 "$text" "$@" >"$out"
status=$?
cat "$out"
last=$(tail -n 1 "$out")
case $last in
'  * Starting Test: '*) ;;
*) echo "FAIL: printed after the test's start line: $last" >&2; status=1 ;;
esac
exit $status
