#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                      normal build in build/normal
#   TAVLO_SANITIZE=address scripts/test.sh   ASan + UBSan build in build/address
#   TAVLO_SANITIZE=thread scripts/test.sh    TSan build in build/thread
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${TAVLO_SANITIZE:-none}
case "$sanitize" in none) dir=build/normal ;; address|thread) dir=build/$sanitize ;;
  *) echo "TAVLO_SANITIZE must be none, address or thread" >&2; exit 2 ;; esac

scripts/deps.sh

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DTAVLO_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs"

# Any sanitizer report fails the run.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=66"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
