#!/bin/sh
# A two-level tree whose internal processes and back-ends each run in a
# network namespace of their own, started through the stand-in: start-up,
# the sums and shutdown across hosts that really are other machines.
#   netns_tree_test.sh NETNS FRONT BACK
netns=$1 front=$2 back=$3
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
. "$(dirname "$0")/netns_hosts.sh"
netns_hosts "$netns" 6
export RSH_STANDIN_LOG="$dir/rsh.log"

set -- $NETNS_HOSTS
topology="$dir/netns.top"
cat >"$topology" <<TOP
$NETNS_ROOT:0 => $1:0 $2:0 ;
$1:0 => $3:0 $4:0 ;
$2:0 => $5:0 $6:0 ;
TOP
"$front" "$topology" "$back" || exit 1
starts=$(tr -cd '\0' <"$RSH_STANDIN_LOG" | wc -c)
# Six records of two fields and a count each: every child went through it.
if [ "$starts" -ne 18 ]; then
    echo "FAIL: the stand-in logged $starts fields, expected 18 (six starts)" >&2
    exit 1
fi
