#!/usr/bin/env bash
# The main job: test programs on a real tree of processes on this machine.
#   scripts/run.sh [topology]   (default: tests/e2e/topologies/default.top,
#                                2 internal processes and 8 back-ends)
# Installs what is missing, builds, and runs the built-in-filter test, the
# array test and the basic test with lightweight back-ends (the tests whose
# replies are taken without pauses), each on a tree of its own from the
# topology; prints each verdict and fails when a test does.
set -euo pipefail
cd "$(dirname "$0")/.."

topology=${1:-tests/e2e/topologies/default.top}
dir=build/normal
programs=$dir/tests/programs
# front-end:back-end
runs=(builtinfilter_front:builtinfilter_back arraysuite_front:arraysuite_back
      basicsuite_front_lw:basicsuite_back_lw)

scripts/deps.sh
cmake -S . -B "$dir" -G Ninja >/dev/null
targets=(tavlo_commnode)
for run in "${runs[@]}"; do targets+=("${run%%:*}" "${run##*:}"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

logs=$dir/run-log
rm -rf "$logs" && mkdir -p "$logs"
export TVL_COMM_PATH=$PWD/$dir/tools/tavlo_commnode/tavlo_commnode
export TAVLO_DEBUG_LOG_DIRECTORY=$PWD/$logs

failed=0
for run in "${runs[@]}"; do
    front=${run%%:*} back=${run##*:}
    out=$logs/$front.out
    status=0
    "$programs/$front" "$topology" "$PWD/$programs/$back" >"$out" || status=$?
    verdict=$(grep '^Test .* Complete\. ' "$out" || true)
    if [ "$status" -eq 0 ] && [[ "$verdict" == *"All tests passed."* ]]; then
        echo "$front: $verdict"
    else
        echo "$front: FAILED with status $status: ${verdict:-no verdict} (output in $out)" >&2
        sed -n '/^Sub-test Summary:$/,$p' "$out" >&2
        failed=1
    fi
done
echo "logs in $logs"
exit "$failed"
