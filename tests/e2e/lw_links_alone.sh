#!/bin/sh
# A lightweight program links no libtavlo and nothing thread-based: ldd
# names neither, nm shows no pthread_ and no Zeplo:: symbol. The full
# library's program must fail the same check, so that the check itself is
# known to see them.
#   lw_links_alone.sh LIGHTWEIGHT_PROGRAM FULL_PROGRAM

# What the program links that a lightweight one must not; empty when none.
threads_Or_Full() {
    { ldd "$1" | grep -E 'libtavlo|pthread'; nm -C "$1" | grep -E 'pthread_|Zeplo::'; } | head -n 3
}

found=$(threads_Or_Full "$1")
if [ -n "$found" ]; then
    echo "FAIL: $1 links what a lightweight program must not:" >&2
    echo "$found" >&2
    exit 1
fi
if [ -z "$(threads_Or_Full "$2")" ]; then
    echo "FAIL: the check finds nothing in $2 either" >&2
    exit 1
fi
echo "$1 links no libtavlo and nothing thread-based"
