#!/bin/sh
# An internal process killed in a three-level tree whose processes each run
# in a network namespace of their own, started through the stand-in: its
# orphans re-attach to a new parent on another host than the failed one,
# across the namespaces' links (e2e_kill_front's checks).
#   netns_kill_test.sh NETNS KILL_FRONT BACK FILTER INDEX
netns=$1
shift
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
. "$(dirname "$0")/netns_hosts.sh"
netns_hosts "$netns" 10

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
