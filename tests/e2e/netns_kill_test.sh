#!/bin/sh
# An internal process killed in a three-level tree whose processes each run
# in a network namespace of their own, started through the stand-in: its
# orphans re-attach to a new parent on another host than the failed one,
# across the namespaces' links (e2e_kill_front's checks).
#   netns_kill_test.sh NETNS KILL_FRONT BACK FILTER INDEX
netns=$1
shift
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
prefix=${TAVLO_E2E_NETNS_PREFIX:?}

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: network namespaces need root"
    exit 77
fi
trap '"$netns" down "$prefix"' EXIT
setup=$("$netns" up "$prefix" 10)
case $? in
    0) ;;
    3) echo "skipped: network namespaces cannot be made here"; exit 77 ;;
    *) exit 1 ;;
esac
eval "$setup"
export RSH_STANDIN_NETNS_MAP

topology="$dir/netns_kill.top"
set -- $NETNS_HOSTS "$@"
cat >"$topology" <<TOP
$NETNS_ROOT:0 => $1:0 $2:0 ;
$1:0 => $3:0 $4:0 $5:0 ;
$3:0 => $6:0 $7:0 $8:0 ;
$2:0 => $9:0 ${10}:0 ;
TOP
shift 10
front=$1 back=$2 filter=$3 index=$4
"$front" recover "$topology" "$back" "$filter" "$index"
