#!/bin/sh
# Stands in for ssh in tests: runs the remote command the way the remote side
# would, the words after the host joined by blanks and read by a shell, here
# or inside the host's network namespace. Options before the host are ssh's:
# those that take a value take the next word unless it is attached.
#
# RSH_STANDIN_LOG          every start appends one record to this file: the
#                          number of arguments, then each argument, every
#                          field ended by a NUL. "-x host 'true'" is
#                          "3\0-x\0host\0'true'\0". Starts on unreachable
#                          hosts are recorded too.
# RSH_STANDIN_UNREACHABLE  blank-separated hosts that cannot be reached: a
#                          start there runs nothing and exits 255, as ssh does.
# RSH_STANDIN_NETNS_MAP    blank-separated host=namespace pairs, such as
#                          "10.77.0.2=tvl-1 10.77.0.3=tvl-2": a start on such
#                          a host runs under "ip netns exec namespace"; any
#                          other host runs in this namespace.
set -f

# Parallel starts append whole records: the lock keeps them apart.
append_record() {
    exec 9>>"$RSH_STANDIN_LOG" && flock 9 || return
    printf '%s\0' "$#" >&9
    for arg in "$@"; do printf '%s\0' "$arg"; done >&9
}

if [ -n "$RSH_STANDIN_LOG" ] && ! (append_record "$@"); then
    echo "rsh_standin: cannot append to $RSH_STANDIN_LOG" >&2
    exit 255
fi

while [ $# -gt 0 ]; do
    case $1 in
        --) shift; break ;;
        -[BbcDEeFIiJLlmOoPpQRSWw])
            [ $# -ge 2 ] || exit 255
            shift 2 ;;
        -*) shift ;;
        *) break ;;
    esac
done
host=$1
[ -n "$host" ] || exit 255
shift

for unreachable in $RSH_STANDIN_UNREACHABLE; do
    if [ "$unreachable" = "$host" ]; then
        echo "rsh_standin: connect to host $host: No route to host" >&2
        exit 255
    fi
done
for pair in $RSH_STANDIN_NETNS_MAP; do
    if [ "${pair%%=*}" = "$host" ]; then
        exec ip netns exec "${pair#*=}" sh -c "$*"
    fi
done
exec sh -c "$*"
