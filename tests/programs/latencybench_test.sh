#!/bin/sh
# Checks of the micro-benchmark, run under tavlo_e2e_test. No figure is
# checked, only the lines and statuses.
#
#   latencybench_test.sh run RT TH STARTS FRONT BACK TOPOLOGY
#       RT round trips and TH reductions: status 0, the seven lines in order
#       with the counts as given, four back-ends, no "FE:" or "BE:" line on
#       standard error, and STARTS starts through the remote-shell stand-in.
#       A count of 0 gives an average (or a throughput) of 0.
#   latencybench_test.sh usage FRONT ARGS...
#       the usage line alone on standard error, nothing on standard output,
#       status 255.
#   latencybench_test.sh early_end PROBE BACK TOPOLOGY TAG...
#       the probe sends the tags instead of the benchmark's phases: each of
#       the four back-ends says the first tag ended its round trips, warns of
#       a second one as a go-away, and ends with status 0.
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
out=$dir/stdout err=$dir/stderr
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

finish() {
    if [ $failures -ne 0 ]; then
        echo "--- standard output"; cat "$out"
        echo "--- standard error"; cat "$err"
        exit 1
    fi
    exit 0
}

check_status() {
    [ "$1" -eq "$2" ] || fail "status $1, expected $2"
}

# The number of records in the stand-in's log: a count, then that many fields.
standin_starts() {
    [ -f "$1" ] || { echo 0; return; }
    tr '\0' '\n' <"$1" | awk 'skip > 0 { skip--; next } { skip = $0; starts++ } END { print starts + 0 }'
}

number='[-+]?[0-9.]+(e[-+]?[0-9]+)?'
# The figure a count of 0 must give.
figure_for() {
    if [ "$1" -eq 0 ]; then echo 0; else echo "$number"; fi
}

run() {
    rt=$1 th=$2 starts=$3 front=$4 back=$5 topology=$6
    RSH_STANDIN_LOG=$dir/rsh.log "$front" "$rt" "$th" "$topology" "$back" >"$out" 2>"$err"
    check_status $? 0
    expected=$dir/expected
    cat >"$expected" <<LINES
^FE: net instantiation: \$
^ latency\\(sec\\): $number\$
^FE: broadcast communicator has 4 backends\$
^FE: roundtrip latency: total\\(sec\\): $number, nIters: $rt, avg\\(sec\\): $(figure_for "$rt")\$
^FE: starting reduction throughput experiment\$
^FE: reduction throughput: nIters: $th, latency\\(sec\\): $number, throughput\\(ops/sec\\): $(figure_for "$th")\$
^FE: deleting net\$
LINES
    [ "$(wc -l <"$out")" -eq 7 ] || fail "$(wc -l <"$out") lines on standard output, expected 7"
    line=0
    while IFS= read -r pattern; do
        line=$((line + 1))
        sed -n "${line}p" "$out" | grep -qE -- "$pattern" || fail "line $line does not match $pattern"
    done <"$expected"
    if grep -qE '^(FE|BE):' "$err"; then fail "an FE: or BE: line on standard error"; fi
    got=$(standin_starts "$dir/rsh.log")
    [ "$got" -eq "$starts" ] || fail "$got starts through the stand-in, expected $starts"
    finish
}

usage() {
    front=$1
    shift
    "$front" "$@" >"$out" 2>"$err"
    check_status $? 255
    [ "$(cat "$err")" = "Usage: $front<roundtrip_iters> <thru_iters> <topology file> <backend exe>" ] ||
        fail "standard error is not the usage line"
    [ -s "$out" ] && fail "standard output is not empty"
    finish
}

# $dir/back runs BACK and records its status in $dir/status/<pid>.
wrap_back() {
    mkdir -p "$dir/status"
    cat >"$dir/back" <<WRAPPER
#!/bin/sh
"$1" "\$@"
echo \$? >"$dir/status/\$\$"
WRAPPER
    chmod +x "$dir/back"
}

early_end() {
    probe=$1 topology=$3
    wrap_back "$2"
    shift 3
    first=$1 second=$2
    "$probe" "$topology" "$dir/back" "$@" >"$out" 2>"$err"
    check_status $? 0
    for _ in $(seq 300); do
        [ "$(ls "$dir/status" | wc -l)" -ge 4 ] && break
        sleep 0.05
    done
    [ "$(ls "$dir/status" | wc -l)" -eq 4 ] || fail "$(ls "$dir/status" | wc -l) of 4 back-ends ended"
    for file in "$dir"/status/*; do
        [ "$(cat "$file")" = 0 ] || fail "a back-end ended with status $(cat "$file")"
    done
    ended=$(grep -cx "BE: unexpected tag $first seen to end roundtrip experiments" "$err")
    [ "$ended" -eq 4 ] || fail "$ended back-ends said tag $first ended their round trips, expected 4"
    if [ -n "$second" ]; then warned=4; else warned=0; fi
    got=$(grep -cx "BE: received unexpected go-away tag $second" "$err")
    [ "$got" -eq "$warned" ] || fail "$got go-away warnings, expected $warned"
    others=$(grep -E '^BE:' "$err" | grep -vx "BE: unexpected tag $first seen to end roundtrip experiments" |
             grep -vxc "BE: received unexpected go-away tag $second")
    [ "$others" -eq 0 ] || fail "$others other BE: lines"
    if grep -q 'Assertion failed' "$err"; then fail "an assertion failed"; fi
    finish
}

mode=$1
shift
case $mode in
    run|usage|early_end) "$mode" "$@" ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
