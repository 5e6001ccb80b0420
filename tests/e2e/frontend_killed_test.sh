#!/bin/sh
# The front-end killed once the tree is up: the driver then sees every other
# process of the tree end within its grace period.
#   frontend_killed_test.sh FRONT BACK TOPOLOGY
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
out=$dir/front.out
E2E_HOLD_FILE=$dir/never "$1" "$3" "$2" >"$out" &
front_pid=$!
for _ in $(seq 1200); do
    grep -q '^tree up' "$out" && break
    kill -0 $front_pid 2>/dev/null || break
    sleep 0.05
done
if ! grep -q '^tree up' "$out"; then
    echo "FAIL: the tree never came up" >&2
    cat "$out"
    exit 1
fi
kill -KILL $front_pid
wait $front_pid
exit 0
