#!/usr/bin/env bash
# The main job: a real tree of processes on this machine.
#   scripts/run.sh [topology]   (default: tests/e2e/topologies/default.top,
#                                2 internal processes and 8 back-ends)
# Installs what is missing, builds, starts the tree, runs the reduction
# waves of e2e_front through it and takes it down.
set -euo pipefail
cd "$(dirname "$0")/.."

topology=${1:-tests/e2e/topologies/default.top}
dir=build/normal

scripts/deps.sh
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)" --target e2e_front e2e_back tavlo_commnode

logs=$dir/run-log
rm -rf "$logs" && mkdir -p "$logs"
export TVL_COMM_PATH=$PWD/$dir/tools/tavlo_commnode/tavlo_commnode
export TAVLO_DEBUG_LOG_DIRECTORY=$PWD/$logs

if "$dir/tests/e2e/e2e_front" "$topology" "$PWD/$dir/tests/e2e/e2e_back"; then
    echo "result: every sum matched (logs in $logs)"
else
    status=$?
    echo "result: FAILED with status $status (logs in $logs)" >&2
    exit "$status"
fi
