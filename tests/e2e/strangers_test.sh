#!/bin/bash
# Strangers on the front-end's listening port while its children start:
# silent, garbage, a batch of a tag no parent takes, half a batch. The tree
# still comes up and sums right, and every stranger sees the front-end close
# its connection while the front-end holds the tree up.
#   strangers_test.sh FRONT BACK STRANGER TOPOLOGY
front=$1 back=$2 stranger=$3 topology=$4
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
release=$dir/release

# The back-ends wait for the strangers to be in place before they join.
slow_back=$dir/slow_back.sh
cat >"$slow_back" <<EOF_BACK
#!/bin/sh
while [ ! -e "$release" ]; do sleep 0.05; done
exec "$back" "\$@"
EOF_BACK
chmod +x "$slow_back"

hold=$dir/hold
E2E_HOLD_FILE=$hold "$front" "$topology" "$slow_back" >"$dir/front.out" &
front_pid=$!
port=
for _ in $(seq 1200); do
    port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$front_pid," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
    [ -n "$port" ] && break
    sleep 0.05
done
if [ -z "$port" ]; then
    echo "FAIL: the front-end never listened" >&2
    touch "$release" "$hold"
    wait $front_pid
    exit 1
fi

pids=()
for mode in silent garbage tag99 half; do
    "$stranger" 127.0.0.1 "$port" "$mode" 30 &
    pids+=($!)
done
touch "$release"

failed=0
for pid in "${pids[@]}"; do
    wait "$pid" || { echo "FAIL: a stranger's connection stayed open" >&2; failed=1; }
done
touch "$hold"
wait $front_pid || { echo "FAIL: the front-end ended with $?" >&2; failed=1; }
cat "$dir/front.out"
exit $failed
