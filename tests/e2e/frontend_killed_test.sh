#!/bin/sh
# The front-end killed once the tree is up: every other process of the tree
# finds no new parent and ends with status 255 within 15 s, and the driver
# sees every process end within its grace period. Each back-end and internal
# process runs under a wrapper that records its status in $dir/status.
#   frontend_killed_test.sh FRONT BACK TOPOLOGY
dir=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}
commnode=${TVL_COMM_PATH:?the internal-node program}
out=$dir/front.out
mkdir -p "$dir/status"

# wrap NAME PROGRAM: $dir/NAME runs PROGRAM with its arguments and records
# the status in $dir/status/NAME.<pid>.
wrap() {
    cat >"$dir/$1" <<EOF
#!/bin/sh
"$2" "\$@"
echo \$? >"$dir/status/$1.\$\$"
EOF
    chmod +x "$dir/$1"
}
wrap back "$2"
wrap commnode "$commnode"
# Every process but the front-end: each node of the topology but its root.
processes=$(($(tr -s ' ' '\n' <"$3" | grep ':[0-9]*$' | sort -u | wc -l) - 1))

TVL_COMM_PATH=$dir/commnode E2E_HOLD_FILE=$dir/never "$1" "$3" "$dir/back" >"$out" &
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

for _ in $(seq 300); do
    [ "$(ls "$dir/status" | wc -l)" -ge "$processes" ] && break
    sleep 0.05
done
ended=$(ls "$dir/status" | wc -l)
if [ "$ended" -ne "$processes" ]; then
    echo "FAIL: $ended of $processes processes ended within 15 s" >&2
    exit 1
fi
for file in "$dir"/status/*; do
    if [ "$(cat "$file")" != 255 ]; then
        echo "FAIL: ${file##*/} ended with status $(cat "$file"), expected 255" >&2
        exit 1
    fi
done
echo "$processes processes ended with status 255"
