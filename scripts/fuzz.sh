#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# its seed corpus (a scratch copy, so the kept seeds stay as they are).
#   FUZZ_SECONDS=60 scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
dir=build/fuzz

scripts/deps.sh
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DTAVLO_FUZZ=ON -DTAVLO_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

shopt -s nullglob
pids=()
for target in "$dir"/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  work="$dir/corpus-run/$name"
  rm -rf "$work"; mkdir -p "$work"
  cp -r tests/fuzz/corpus/"${name%_fuzz}"/. "$work"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  ( cd "$dir" && "./tests/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -print_final_stats=1 "corpus-run/$name" >"corpus-run/$name.log" 2>&1 \
      || { tail -n 60 "corpus-run/$name.log"; exit 1; } ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
[ "$status" -eq 0 ] && echo "fuzzing: no crash found"
exit "$status"
