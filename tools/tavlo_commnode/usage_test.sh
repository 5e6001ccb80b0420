#!/bin/sh
# usage_test.sh <tavlo_commnode> [arguments...]: the program must print its
# usage line on standard error and end with status 1.
program=$1
shift
err=$("$program" "$@" 2>&1 >/dev/null)
status=$?
case "$err" in
  "usage: "*"<parent host> <parent port> <parent rank> <host> <rank>"*) ;;
  *) echo "no usage line: $err"; exit 1 ;;
esac
[ "$status" -eq 1 ] || { echo "status $status, not 1"; exit 1; }
