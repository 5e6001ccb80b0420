#!/usr/bin/env bash
# The driver passes the command's status through, and fails a run that times
# out, leaves processes behind or writes a sanitizer report.
#   driver_test.sh DRIVER
driver=$1
. "$(dirname "$0")/common.sh"
err=$work/stderr
pidfile=$work/pid

# expect WHAT STATUS DRIVER-ARGUMENTS...: the driver's stderr is left in $err.
expect() {
    local what=$1 wanted=$2
    shift 2
    "$driver" "$@" >/dev/null 2>"$err"
    local got=$?
    check_status "$what" "$wanted" $got
    [ $got -eq "$wanted" ] || sed 's/^/    /' "$err" >&2
}

said() {
    grep -qF -- "$2" "$err" || fail "$1: stderr lacks \"$2\""
}

# The process whose id the command wrote is gone: killed and reaped.
gone() {
    local pid
    pid=$(cat "$pidfile")
    [ -n "$pid" ] && [ ! -e "/proc/$pid" ] || fail "$1: process \"$pid\" is still there"
}

for status in 0 3 77; do
    expect "exit $status" $status -- sh -c "exit $status"
    [ ! -s "$err" ] || fail "exit $status: the driver said something"
done
expect "killed by a signal" 143 -- sh -c 'kill -TERM $$'
expect "no such program" 127 -- /nonexistent/program
expect "no command" 120
expect "no command after the options" 120 --timeout 1 --
for bad in x 0 -1 nan; do
    expect "time-out $bad" 120 --timeout "$bad" -- true
done

expect "time-out" 124 --timeout 0.5 -- sh -c 'echo $$ >"$0"; exec sleep 30' "$pidfile"
said "time-out" "time-out of 0.5 s"
said "time-out" "left running: pid $(cat "$pidfile"): sleep 30"
gone "time-out"

# One left in the command's group, one in a session of its own that a kill
# of the group does not reach.
for start in 'sleep 31' 'setsid sleep 32'; do
    expect "left behind" 125 --grace 0.5 -- sh -c "($start >/dev/null 2>&1 & echo \$! >\"\$0\")" "$pidfile"
    said "left behind: $start" "still running 0.5 s after the command ended"
    said "left behind: $start" "left running: pid $(cat "$pidfile"): ${start#setsid }"
    gone "left behind: $start"
done

# Processes that end within the grace period are waited for.
expect "ended within the grace period" 5 -- sh -c '(sleep 0.5 >/dev/null 2>&1 & echo $! >"$0"); exit 5' "$pidfile"
gone "ended within the grace period"

reports=$work/reports
mkdir -p "$reports"
echo "from an earlier run" >"$reports/asan.1"
expect "earlier reports" 0 --sanitizer-logs "$reports" -- true
expect "sanitizer report" 126 --sanitizer-logs "$reports" -- \
    sh -c 'printf "ERROR: made-up report\nsecond line\n" >"$0/asan.2"' "$reports"
said "sanitizer report" "sanitizer report $reports/asan.2:"
said "sanitizer report" "  second line"

expect "standard error" 0 -- sh -c '(echo from a grandchild >&2 &); echo from the command >&2'
said "standard error" "from the command"
said "standard error" "from a grandchild"
expect "sanitizer report on standard error" 126 -- \
    sh -c '(echo "made-up.cpp:1:2: runtime error: made-up" >&2 &)'
said "sanitizer report on standard error" "sanitizer report on standard error: made-up.cpp:1:2: runtime error"

fresh=$work/fresh
mkdir -p "$fresh/sub"
touch "$fresh/sub/file" "$fresh/file"
expect "fresh directory" 0 --fresh-dir "$fresh" -- sh -c '[ -d "$0" ] && [ -z "$(ls -A "$0")" ]' "$fresh"

# Told to stop, the driver ends the command and everything it started.
ready=$work/ready
mkfifo "$ready"
"$driver" -- sh -c 'echo $$ >"$0"; echo >"$1"; exec sleep 33' "$pidfile" "$ready" 2>"$err" &
read -r _ <"$ready"
kill -TERM $!
wait $!
check_status "stopped" 143 $?
said "stopped" "stopped by signal 15"
gone "stopped"

finish
