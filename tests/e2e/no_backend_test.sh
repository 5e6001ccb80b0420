#!/bin/sh
# A tree without a back-end program comes up and down, and every process in
# the front-end's topology has its port.
#   no_backend_test.sh FRONT TOPOLOGY
out=${TAVLO_E2E_DIR:?runs under tavlo_e2e_test}/front.out
"$1" "$2" "" >"$out" || { cat "$out"; exit 1; }
cat "$out"
topology=$(sed -n 's/^topology: //p' "$out")
nodes=$(printf '%s' "$topology" | tr -cd '[' | wc -c)
if [ "$nodes" -eq 0 ] || printf '%s' "$topology" | grep -q ':65535:'; then
    echo "FAIL: a process without its port in \"$topology\"" >&2
    exit 1
fi
