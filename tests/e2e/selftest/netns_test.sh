#!/usr/bin/env bash
# Namespaces made by netns.sh reach each other and this namespace over TCP,
# the stand-in runs a host's commands inside its namespace, and netns.sh
# cleans up after itself and after a crashed run.
#   netns_test.sh NETNS STANDIN TCP_PROBE
netns=$1 standin=$2 probe=$3
. "$(dirname "$0")/common.sh"
prefix=${TAVLO_E2E_NETNS_PREFIX:?}
unset RSH_STANDIN_LOG RSH_STANDIN_UNREACHABLE

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
setpriv --reuid=65534 --regid=65534 --clear-groups "$netns" up "$prefix" 1 2>/dev/null
check_status "up without root" 3 $?

trap '"$netns" down "$prefix"' EXIT
"$netns" up "$prefix" 1 >/dev/null
status=$?
if [ $status -eq 3 ]; then
    echo "skipped: network namespaces cannot be made here"
    exit 77
fi
check_status "up" 0 $status
# Again without a down, as after a crash: what was left is replaced.
setup=$("$netns" up "$prefix" 2)
check_status "up over a crashed run" 0 $?
eval "$setup"
export RSH_STANDIN_NETNS_MAP
read -r a b <<<"$NETNS_HOSTS"
[ "$NETNS_NAMES" = "$prefix-1 $prefix-2" ] || fail "up made \"$NETNS_NAMES\""
for ns in $NETNS_NAMES; do
    ip -n "$ns" -o link show lo | grep -q ',UP' || fail "$ns: loopback is down"
done

# Hosts outside the map run here.
for host in "$a=$prefix-1" "$b=$prefix-2" "127.0.0.2="; do
    got=$("$standin" "${host%%=*}" "'ip' 'netns' 'identify'")
    [ "$got" = "${host#*=}" ] || fail "a start on ${host%%=*} ran in namespace \"$got\""
done

# reach FROM TO: a probe started on host FROM connects to one listening on
# host TO's address; the root namespace's address is started here.
reach() {
    local from=$1 to=$2 port listener
    exec {listener}< <("$standin" "$to" "'$probe' 'listen' '$to'")
    local pid=$!
    read -r port <&$listener
    "$standin" "$from" "'$probe' 'connect' '$to' '$port'"
    check_status "$from reaching $to" 0 $?
    wait $pid
    check_status "$to answering $from" 0 $?
    exec {listener}<&-
}
reach "$a" "$b"
reach "$b" "$NETNS_ROOT"
reach "$NETNS_ROOT" "$a"

for pass in first second; do
    "$netns" down "$prefix"
    check_status "$pass down" 0 $?
    [ -z "$(ip netns list | grep "^$prefix-")" ] || fail "$pass down left namespaces"
    [ -z "$(ip -o link show | grep ": $prefix-")" ] || fail "$pass down left links"
done
trap - EXIT

finish
