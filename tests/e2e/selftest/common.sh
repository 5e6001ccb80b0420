# Sourced by the harness's own tests: a scratch directory, failures counted,
# and the end of the test.
work=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}/scratch
mkdir -p "$work" || exit 1
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check_status WHAT WANTED GOT
check_status() {
    [ "$3" -eq "$2" ] || fail "$1: status $3, expected $2"
}

finish() {
    if [ $failures -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    exit 0
}
