#!/bin/sh
# Runs a test front-end on a real tree and checks what it printed:
#   suite_check.sh [--failing] SUITE BACK_ENDS REMOTE_STARTS FRONT TOPOLOGY [NUM_STREAMS] BACKEND
#   suite_check.sh --no-back-ends SUITE 0 0 FRONT TOPOLOGY
# SUITE is basic, basic_lw, multistream, multistream_lw, builtinfilter,
# array or array_lw. The front-end must end with status 0 after its banner,
# every sub-test's start and result line in order, and the verdict: all
# passed and no summary, or with --failing every sub-test failed and the
# summary lists them in name order (the back-ends are then another suite's).
# With --no-back-ends the front-end runs without back-end program, and every
# sub-test ends with an unknown status, which is no failure.
# Without --failing no back-end reports a failure on standard error and each
# prints its line for every request (built-in-filter and array back-ends).
# The remote-shell stand-in started REMOTE_STARTS processes, each on
# 127.0.0.2 or 127.0.0.3.
failing=0 verdict=SUCCESS
case $1 in
--failing) failing=1 verdict=FAILURE; shift ;;
--no-back-ends) verdict="Unknown test status"; shift ;;
esac
suite=$1 back_ends=$2 remote_starts=$3
shift 3
[ "$verdict" = "Unknown test status" ] && set -- "$@" ""
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
out=$dir/stdout errors=$dir/stderr expected=$dir/expected actual=$dir/actual
export RSH_STANDIN_LOG="$dir/rsh.log"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# Sub-test names in the order they run: routines outer, modes (separated
# by ";") inner.
names() {
    suffix=$1 modes=$2
    shift 2
    for routine in "$@"; do
        (IFS=';'; for mode in $modes; do printf 'test_%s(%s%s)\n' "$routine" "$mode" "$suffix"; done)
    done
}
all_modes="stream_specific, blocking_recv;stream_specific, non-blocking_recv;stream_anonymous, non-blocking_recv;stream_anonymous, blocking_recv"
blocking_modes="stream_specific, blocking_recv;stream_anonymous, blocking_recv"
basic="char short ushort int uint long ulong float double string all"
arrays="char_array uchar_array int16_array uint16_array int32_array uint32_array int64_array uint64_array float_array double_array"
types="char_t uchar_t int16_t uint16_t int32_t uint32_t int64_t uint64_t float_t double_t"
sums="CHAR UCHAR INT16 UINT16 INT32 UINT32 INT64 UINT64 FLOAT DOUBLE"
array_prots="CHAR UCHAR SHORT USHORT INT UINT LONG ULONG FLOAT DOUBLE"
cpp_title="C++" test_name="Tavlo Basic Test" banner_out=$out
case $suite in
basic) names "" "$all_modes" $basic >"$expected.names" ;;
basic_lw) names "" "$blocking_modes" $basic >"$expected.names"; cpp_title="C" ;;
multistream|multistream_lw)
    streams=$3
    modes="stream_specific, blocking_recv"
    [ "$suite" = multistream ] && modes="stream_specific, non-blocking_recv;$modes"
    names ", $streams streams" "$modes" all >"$expected.names"
    test_name="Tavlo Multiple Streams Test" ;;
builtinfilter)
    for type in $types; do echo "test_Sum($type)"; done >"$expected.names"
    test_name="Tavlo Native Filter Test" banner_out=$errors ;;
array) names "" "$all_modes" $arrays >"$expected.names"; array_modes=4 ;;
array_lw) names "" "$blocking_modes" $arrays >"$expected.names"; array_modes=2 ;;
*) echo "unknown suite $suite" >&2; exit 2 ;;
esac

case $suite in
multistream*)
    banner="Tavlo C++ Interface *Multiple Streams* Test Suite
--------------------------------------------
This test suite performs test that exercise
Tavlo's multiple streams functionality.
" ;;
builtinfilter)
    banner="Tavlo C++ Interface *Native Filter* Test Suite
--------------------------------------
This test suite performs tests that exercise
Tavlo's built-in filters.
" ;;
*)
    banner="
 ##########################################
 # Tavlo $cpp_title Interface *Basic* Test Suite #
 ##########################################

   This test suite performs many tests that exercise
 Tavlo's basic functionality. These tests use all Tavlo
 data types, and the popular functions in the interface.
" ;;
esac

"$@" >"$out" 2>"$errors"
status=$?
cat "$out"
cat "$errors" >&2
[ "$status" -eq 0 ] || fail "status $status, expected 0"

printf '%s\n' "$banner" >"$expected.banner"
head -c "$(wc -c <"$expected.banner")" "$banner_out" | cmp -s - "$expected.banner" || fail "no banner first"

sed "s/.*/start &\nend & $verdict/" "$expected.names" >"$expected"
sed -n -E 's/^    \*\*Starting SubTest: "(.*)"$/start \1/p
s/^      (.*): (SUCCESS|FAILURE|COMPLETED|Unknown test status)! \([0-9.]+ secs\)$/end \1 \2/p' "$out" >"$actual"
diff "$expected" "$actual" >&2 || fail "sub-tests differ from the expected ones (< expected, > printed)"
echo "sub-tests: $(grep -c " $verdict\$" "$actual") $verdict!"

count=$(wc -l <"$expected.names")
if [ "$failing" -eq 0 ]; then
    [ "$(grep -cx "Test $test_name Complete. All tests passed." "$out")" -eq 1 ] || fail "no \"All tests passed\" verdict"
    ! grep -q '^Sub-test Summary:' "$out" || fail "a summary after all passed"
    ! grep -E 'failure|Unknown Protocol' "$errors" >&2 || fail "a failure reported on standard error"
else
    grep -qx "Test $test_name Complete. There were $count failures" "$out" || fail "no verdict of $count failures"
    LC_ALL=C sort "$expected.names" | sed 's/.*/& FAILURE/' >"$expected.summary"
    sed -n '/^Sub-test Summary:$/,$p' "$out" |
        sed -n -E 's/^([^ ].*): (SUCCESS|FAILURE|COMPLETED|Unknown test status)! \([0-9.]+ secs\)$/\1 \2/p' >"$actual.summary"
    diff "$expected.summary" "$actual.summary" >&2 || fail "the summary differs (< expected, > printed)"
fi

# Every back-end's line per request it answered, and per exit, when the
# back-ends are the suite's own.
expect_lines() {
    line=$1 wanted=$2
    got=$(grep -cxF -- "$line" "$out")
    [ "$got" -eq "$wanted" ] || fail "$got lines \"$line\", expected $wanted"
}
[ "$failing" -eq 1 ] || case $suite in
builtinfilter)
    for sum in $sums; do expect_lines "Processing ${sum}_SUM ..." "$back_ends"; done
    expect_lines "Processing PROT_EXIT ..." "$back_ends" ;;
array*)
    for prot in $array_prots; do expect_lines "Processing PROT_${prot}_ARRAY ..." $((back_ends * array_modes)); done
    expect_lines "Processing PROT_EXIT ..." "$back_ends" ;;
esac

# One stand-in record per remote start, on the other hosts only.
starts=0
if [ -f "$RSH_STANDIN_LOG" ]; then
    hosts=$(tr '\0' '\n' <"$RSH_STANDIN_LOG" | awk '
        left == 0 { left = $0; host = ""; next }
        { left--; if (host == "" && $0 !~ /^-/) { host = $0; print host } }')
    starts=$(printf '%s\n' "$hosts" | grep -c .)
    ! printf '%s\n' "$hosts" | grep -vxE '127\.0\.0\.[23]' >&2 || fail "a remote start on another host"
fi
[ "$starts" -eq "$remote_starts" ] || fail "$starts remote starts through the stand-in, expected $remote_starts"
exit $failed
