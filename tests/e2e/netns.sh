#!/bin/sh
# Network namespaces that tests use as other hosts (needs root).
#
#   netns.sh up PREFIX COUNT   makes namespaces PREFIX-1 .. PREFIX-COUNT, each
#                              with loopback up and one address on a /24 of
#                              10.77.0.0/16 that no other network here uses,
#                              joined by the bridge PREFIX-br, which holds the
#                              subnet's .1 in this namespace. Anything left
#                              under PREFIX is taken down first. Prints, for
#                              eval or for parsing:
#                                NETNS_ROOT="10.77.K.1"
#                                NETNS_HOSTS="10.77.K.2 10.77.K.3"
#                                NETNS_NAMES="PREFIX-1 PREFIX-2"
#                                RSH_STANDIN_NETNS_MAP="10.77.K.2=PREFIX-1 10.77.K.3=PREFIX-2"
#   netns.sh down PREFIX       removes them, the bridge and the links; whatever
#                              of them exists, also nothing at all.
#
# PREFIX is 1 to 10 lower-case letters and digits, beginning with a letter
# (interface names are short); COUNT is 1 to 250.
# Exit status: 0 done, 2 bad usage, 3 namespaces cannot be made here (not
# root, no ip, not allowed), 1 anything else.
set -u

lock=/run/lock/tavlo-netns.lock

usage() {
    echo "usage: netns.sh up PREFIX COUNT | down PREFIX" >&2
    exit 2
}

valid_prefix() {
    case $1 in
        '' | [!a-z]* | *[!a-z0-9]*) return 1 ;;
    esac
    [ ${#1} -le 10 ]
}

# Every change to namespaces, bridges and subnets is made under one lock, so
# that parallel tests never pick the same subnet.
locked() {
    mkdir -p "${lock%/*}" && exec 8>"$lock" && flock 8
}

down() {
    prefix=$1
    # A link deleted here takes its peer inside the namespace with it, at once.
    for link in $(ip -o link show | sed -n "s/^[0-9]*: \($prefix-h[0-9]*\)@.*/\1/p"); do
        ip link del "$link" 2>/dev/null
    done
    for ns in $(ip netns list | sed -n "s/^\($prefix-[0-9]*\)\( .*\)\{0,1\}$/\1/p"); do
        ip netns del "$ns" || return 1
    done
    if ip link show "$prefix-br" >/dev/null 2>&1; then
        ip link del "$prefix-br" || return 1
    fi
}

free_subnet() {
    used=$(ip -4 route show table all)
    k=0
    while [ $k -le 255 ]; do
        case $used in
            *"10.77.$k.0/24"*) ;;
            *) echo "10.77.$k"; return 0 ;;
        esac
        k=$((k + 1))
    done
    echo "netns.sh: no free subnet in 10.77.0.0/16" >&2
    return 1
}

make_host() {
    ns=$1 link=$2 address=$3
    ip link add "$prefix-h$link" type veth peer name "$prefix-n$link" netns "$ns" &&
        ip link set "$prefix-h$link" master "$prefix-br" up &&
        ip -n "$ns" link set lo up &&
        ip -n "$ns" addr add "$address/24" dev "$prefix-n$link" &&
        ip -n "$ns" link set "$prefix-n$link" up
}

up() {
    prefix=$1 count=$2
    down "$prefix" || return 1
    if ! ip netns add "$prefix-1" 2>/dev/null; then
        echo "netns.sh: cannot make network namespaces here" >&2
        return 3
    fi
    subnet=$(free_subnet) &&
        ip link add "$prefix-br" type bridge &&
        ip addr add "$subnet.1/24" dev "$prefix-br" &&
        ip link set "$prefix-br" up || return 1
    hosts="" names="" map=""
    i=1
    while [ $i -le "$count" ]; do
        ns=$prefix-$i address=$subnet.$((i + 1))
        if [ $i -gt 1 ]; then
            ip netns add "$ns" || return 1
        fi
        make_host "$ns" $i "$address" || return 1
        hosts="$hosts${hosts:+ }$address"
        names="$names${names:+ }$ns"
        map="$map${map:+ }$address=$ns"
        i=$((i + 1))
    done
    echo "NETNS_ROOT=\"$subnet.1\""
    echo "NETNS_HOSTS=\"$hosts\""
    echo "NETNS_NAMES=\"$names\""
    echo "RSH_STANDIN_NETNS_MAP=\"$map\""
}

[ $# -ge 2 ] && valid_prefix "$2" || usage
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
    echo "netns.sh: network namespaces need root and ip (iproute2)" >&2
    exit 3
fi
case $1 in
    up)
        [ $# -eq 3 ] || usage
        case $3 in '' | *[!0-9]*) usage ;; esac
        [ "$3" -ge 1 ] && [ "$3" -le 250 ] || usage
        locked || exit 1
        up "$2" "$3"
        status=$?
        if [ $status -ne 0 ]; then
            down "$2"
        fi
        exit $status ;;
    down)
        [ $# -eq 2 ] || usage
        locked && down "$2" ;;
    *) usage ;;
esac
