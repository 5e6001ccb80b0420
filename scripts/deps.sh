#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
#   scripts/deps.sh          what the build and the test suite need
#   scripts/deps.sh bench    what scripts/bench.sh adds: MPI for the
#                            side-by-side run, perf for profiles
set -euo pipefail

case "${1:-}" in
  "") packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev bison flex iproute2) ;;
  bench) packages=(openmpi-bin libopenmpi-dev linux-perf) ;;
  *) echo "usage: $0 [bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# libFuzzer ships with clang's runtime package.
if [ -z "${1:-}" ] && ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  missing+=(libclang-rt-dev)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
