#!/usr/bin/env bash
# A sanitizer report from a process under an e2e test lands where the
# test's driver looks, and fails the run.
#   sanitizer_test.sh DRIVER FAULT MODE:WHERE:TEXT...
# FAULT run with MODE makes a report that holds TEXT, written to the test's
# sanitizer directory (WHERE is log) or to standard error (stderr).
driver=$1 fault=$2
shift 2
. "$(dirname "$0")/common.sh"
reports=$TAVLO_E2E_DIR/sanitizer
err=$work/stderr

for case in "$@"; do
    IFS=: read -r mode where text <<<"$case"
    "$driver" --sanitizer-logs "$reports" -- "$fault" "$mode" >/dev/null 2>"$err"
    check_status "$mode" 126 $?
    case $where in
        log) named="sanitizer report $reports/" ;;
        *) named="sanitizer report on standard error" ;;
    esac
    grep -qF "$named" "$err" || fail "$mode: no \"$named\""
    grep -qF "$text" "$err" || fail "$mode: the report lacks \"$text\""
    # Seen: not this test's own failure.
    rm -f "$reports"/*
done

finish
