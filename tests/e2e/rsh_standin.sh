#!/bin/sh
# Stands in for ssh in tests: records its arguments (NUL-terminated) in
# $RSH_STANDIN_LOG when set, then runs the remote command on this machine
# the way the remote side would: the words after the host joined by blanks,
# read by a shell. Options before the host take no values here.
if [ -n "$RSH_STANDIN_LOG" ]; then
    for arg in "$@"; do printf '%s\0' "$arg"; done > "$RSH_STANDIN_LOG"
fi
while [ $# -gt 0 ]; do
    case $1 in
        -*) shift ;;
        *) break ;;
    esac
done
host=$1
shift
[ -n "$host" ] || exit 255
exec sh -c "$*"
