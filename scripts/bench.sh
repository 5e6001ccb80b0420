#!/usr/bin/env bash
# The micro-benchmark beside Open MPI, on this host. Runs by hand only (never
# from scripts/test.sh or CI): its figures are no pass condition.
#
#   scripts/bench.sh [-r repeats] [-l round trips] [-t reductions]
#                    [-s "back-end counts"] [-o raw output dir] [--scale]
#
# For each back-end count (default 4 8 16 64) and tree (flat, and 2-level
# with a fan-out of about the square root), latencybench_front runs with
# each back-end kind built, and mpi_reference runs at np = back-ends + 1 in
# Open MPI's default mode and yielding when idle; all interleaved, each
# `repeats` times (default 3). One table of medians follows: Tavlo, MPI (the
# better of the two modes, d or y) and their ratio, marked against the goals
# (round trip <= 1.0x, throughput >= 2x, start-up of 64 back-ends <= 1.0x).
# Without MPI, Tavlo's figures alone.
#
# --scale adds 3-level trees of 64, 256 and 1024 full back-ends (fan-out
# about the cube root), once each with a tenth of the counts: start-up, round
# trip, reductions per second, the largest resident memory of a back-end, an
# internal process and the front-end, and how start-up grows.
set -euo pipefail
cd "$(dirname "$0")/.."

repeats=3 roundtrips=2000 reductions=20000 counts="4 8 16 64" out="" scale=0
while [ $# -gt 0 ]; do
  case $1 in
    -r) repeats=$2; shift 2 ;;
    -l) roundtrips=$2; shift 2 ;;
    -t) reductions=$2; shift 2 ;;
    -s) counts=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    --scale) scale=1; shift ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
done

scripts/deps.sh bench || echo "warning: the benchmark's packages could not be installed" >&2
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVLO_SANITIZE=none \
      -DTAVLO_BENCH=ON >/dev/null
available=$(cmake --build "$dir" --target help)
has_target() { grep -q "^$1:" <<<"$available"; }
targets=(latencybench_front latencybench_back tavlo_commnode)
kinds=(full)
if has_target latencybench_back_lw; then targets+=(latencybench_back_lw); kinds+=(lw); fi
with_mpi=0
if has_target mpi_reference && command -v mpirun >/dev/null; then targets+=(mpi_reference); with_mpi=1; fi
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}" >/dev/null

programs=$PWD/$dir/tests/programs
out=${out:-$dir/results-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out/log" "$out/topologies"
out=$(cd "$out" && pwd)
export TVL_COMM_PATH=$PWD/$dir/tools/tavlo_commnode/tavlo_commnode
export TAVLO_DEBUG_LOG_DIRECTORY=$out/log
mpi_options=(--allow-run-as-root --oversubscribe --mca pml ob1 --mca btl self,tcp
             --mca btl_tcp_if_include lo)
run_seconds=600

back_of() { case $1 in full) echo "$programs/latencybench_back" ;; lw) echo "$programs/latencybench_back_lw" ;; esac; }

# ---- Topologies -------------------------------------------------------------

# tree_text FAN-OUT...: a tree on this host, each level's processes having
# the next fan-out's number of children; the last level's are back-ends.
tree_text() {
  awk -v fanouts="$*" 'BEGIN {
    levels = split(fanouts, fanout, " "); count = 1; current[1] = 0; next_id = 1
    for (l = 1; l <= levels; l++) {
      made = 0
      for (p = 1; p <= count; p++) {
        line = "127.0.0.1:" current[p] " =>"
        for (c = 0; c < fanout[l]; c++) { line = line " 127.0.0.1:" next_id; below[++made] = next_id++ }
        print line " ;"
      }
      count = made
      for (p = 1; p <= count; p++) current[p] = below[p]
    }
  }'
}

# The largest divisor of $1 whose power $2 is at most $1.
root_divisor() {
  local n=$1 power=$2 d best=1
  for ((d = 1; d <= n; d++)); do
    (( d ** power <= n )) || break
    (( n % d == 0 )) && best=$d
  done
  echo "$best"
}

# fanouts N LEVELS: the fan-outs of a tree of N back-ends in LEVELS levels.
fanouts() {
  local n=$1 levels=$2 first
  if [ "$levels" -eq 1 ]; then echo "$n"; return; fi
  first=$(root_divisor "$n" "$levels")
  echo "$first $(fanouts $((n / first)) $((levels - 1)))"
}

# topology N LEVELS: the file of that tree, made once.
topology() {
  local file="$out/topologies/$1-$2.top"
  [ -f "$file" ] || tree_text $(fanouts "$1" "$2") >"$file"
  echo "$file"
}

shape_name() { if [ "$2" -eq 1 ]; then echo flat; else fanouts "$1" "$2" | tr ' ' x; fi; }

# ---- Runs and their figures -------------------------------------------------

# figures FILE: "start-up round-trip throughput" (seconds, microseconds,
# reductions per second) from latencybench_front's or mpi_reference's lines,
# "-" for a figure missing.
figures() {
  awk '
    function value_after(label,   rest) {
      rest = substr($0, index($0, label) + length(label)); sub(/,.*/, "", rest); return rest + 0
    }
    /^ latency\(sec\): / { start = value_after("latency(sec): "); have_start = 1 }
    /avg\(sec\): / { trip = value_after("avg(sec): ") * 1000000; have_trip = 1 }
    /throughput\(ops\/sec\): / { rate = value_after("throughput(ops/sec): "); have_rate = 1 }
    END {
      printf "%s %s %s\n", have_start ? start : "-", have_trip ? trip : "-", have_rate ? rate : "-"
    }' "$1"
}

# in_group NAME COMMAND...: runs the command in a session of its own with the
# run's bound, its output in $out/NAME.out and .err; any process of it left
# 15 s after it ended is reported and ended. While it runs, $while_running
# (when set) is called every 0.1 s with the session's id.
while_running=""
in_group() {
  local name=$1 status=0 pid
  shift
  setsid timeout "$run_seconds" "$@" >"$out/$name.out" 2>"$out/$name.err" &
  pid=$!
  if [ -n "$while_running" ]; then
    while kill -0 "$pid" 2>/dev/null; do
      "$while_running" "$pid" || true
      sleep 0.1
    done
  fi
  wait "$pid" || status=$?
  for _ in $(seq 150); do
    pgrep -s "$pid" >/dev/null || break
    sleep 0.1
  done
  if pgrep -s "$pid" >/dev/null; then
    echo "warning: $name left $(pgrep -s "$pid" | wc -l) processes; ended" >&2
    kill -KILL -- -"$pid" 2>/dev/null || true
  fi
  [ "$status" -eq 0 ] || echo "warning: $name ended with status $status" >&2
  grep -E '^(FE|BE):' "$out/$name.err" | head -3 | sed "s/^/warning: $name: /" >&2 || true
}

run_tavlo() {  # N LEVELS KIND REPEAT
  local name="tavlo-$1-$(shape_name "$1" "$2")-$3-$4"
  in_group "$name" "$programs/latencybench_front" "$roundtrips" "$reductions" \
           "$(topology "$1" "$2")" "$(back_of "$3")"
  figures "$out/$name.out" >"$out/$name.fig"
}

run_mpi() {  # N MODE REPEAT
  local name="mpi-$1-$2-$3" extra=()
  [ "$2" = y ] && extra=(--mca mpi_yield_when_idle 1)
  MPI_REFERENCE_LAUNCH=$(date +%s.%N) in_group "$name" mpirun "${mpi_options[@]}" "${extra[@]}" \
      -np $(($1 + 1)) "$PWD/$dir/tests/bench/mpi_reference" "$roundtrips" "$reductions"
  figures "$out/$name.out" >"$out/$name.fig"
}

# median FIELD FILES...: the median of one figure over the runs, "-" if none.
median() {
  local field=$1
  shift
  cat "$@" | awk -v f="$field" '$f != "-" { print $f }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}

# ---- The side-by-side run ---------------------------------------------------

load_now() { cut -d' ' -f1-3 /proc/loadavg; }
load_start=$(load_now)
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l > 1) }'; then
  echo "warning: load average $load_start at start: figures of a loaded machine" >&2
fi

for ((rep = 1; rep <= repeats; rep++)); do
  for n in $counts; do
    for levels in 1 2; do
      for kind in "${kinds[@]}"; do
        echo "run $rep/$repeats: $n back-ends, $(shape_name "$n" "$levels"), $kind" >&2
        run_tavlo "$n" "$levels" "$kind" "$rep"
      done
    done
    if [ "$with_mpi" -eq 1 ]; then
      for mode in d y; do
        echo "run $rep/$repeats: MPI np $((n + 1)), mode $mode" >&2
        run_mpi "$n" "$mode" "$rep"
      done
    fi
  done
done
load_end=$(load_now)

# The better of MPI's two modes for one figure: "value mode", or "- -".
mpi_best() {  # N FIELD BETTER(min|max)
  local d y
  d=$(median "$2" "$out"/mpi-"$1"-d-*.fig)
  y=$(median "$2" "$out"/mpi-"$1"-y-*.fig)
  awk -v d="$d" -v y="$y" -v better="$3" 'BEGIN {
    if (d == "-" && y == "-") { print "- -"; exit }
    if (d == "-") { print y " y"; exit }
    if (y == "-") { print d " d"; exit }
    if ((better == "min") == (d + 0 <= y + 0)) print d " d"; else print y " y"
  }'
}

# cell TAVLO MPI MODE GOAL: "tavlo mpi(mode) ratio mark"; GOAL is "le 1.0",
# "ge 2" or "-" (no goal).
cell() {
  awk -v t="$1" -v m="$2" -v mode="$3" -v goal="$4" 'BEGIN {
    if (m == "-" || t == "-") { printf "%10s %12s %7s %4s", t, m, "-", ""; exit }
    ratio = m == 0 ? 0 : t / m
    split(goal, g, " ")
    mark = ""
    if (g[1] == "le") mark = ratio <= g[2] ? "ok" : "MISS"
    if (g[1] == "ge") mark = ratio >= g[2] ? "ok" : "MISS"
    printf "%10.4g %9.4g(%s) %6.2fx %4s", t, m, mode, ratio, mark
  }'
}

{
  echo "cores: $(nproc)   load average at start: $load_start   at end: $load_end"
  if [ "$with_mpi" -eq 1 ]; then
    echo "MPI: $(mpirun --version | head -1); mpirun ${mpi_options[*]} -np N+1, default (d) and --mca mpi_yield_when_idle 1 (y)"
  else
    echo "MPI: not available, Tavlo's figures alone"
  fi
  echo "counts: $roundtrips round trips, $reductions reductions; medians of $repeats runs; raw outputs in $out"
  printf '%-4s %-6s %-4s | %-36s | %-36s | %-36s\n' n tree kind \
    "start-up s: Tavlo MPI ratio" "round trip us: Tavlo MPI ratio" "reductions/s: Tavlo MPI ratio"
  for n in $counts; do
    read -r mpi_start start_mode <<<"$(mpi_best "$n" 1 min)"
    read -r mpi_trip trip_mode <<<"$(mpi_best "$n" 2 min)"
    read -r mpi_rate rate_mode <<<"$(mpi_best "$n" 3 max)"
    start_goal="-"
    [ "$n" -eq 64 ] && start_goal="le 1.0"
    for levels in 1 2; do
      for kind in "${kinds[@]}"; do
        runs=("$out"/tavlo-"$n"-"$(shape_name "$n" "$levels")"-"$kind"-*.fig)
        printf '%-4s %-6s %-4s | %s | %s | %s\n' "$n" "$(shape_name "$n" "$levels")" "$kind" \
          "$(cell "$(median 1 "${runs[@]}")" "$mpi_start" "$start_mode" "$start_goal")" \
          "$(cell "$(median 2 "${runs[@]}")" "$mpi_trip" "$trip_mode" "le 1.0")" \
          "$(cell "$(median 3 "${runs[@]}")" "$mpi_rate" "$rate_mode" "ge 2")"
      done
    done
  done
} | tee "$out/table.txt"

[ "$scale" -eq 1 ] || exit 0

# ---- The scale run ----------------------------------------------------------

# Each process holds a few descriptors per child; raise this run's own limit.
soft_before=$(ulimit -Sn) hard_before=$(ulimit -Hn)
ulimit -Hn "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"
echo "scale: open-files limit of this run: soft $soft_before -> $(ulimit -Sn), hard $hard_before -> $(ulimit -Hn)" |
  tee "$out/scale.txt"

# peak_memory SESSION: the largest VmHWM (KiB) so far of the session's
# back-ends, internal processes and front-end (by their 15-letter process
# names), kept in $memory_file; processes that end meanwhile are skipped.
peak_memory() {
  pgrep -s "$1" | sed 's|.*|/proc/&/status|' | xargs -r cat 2>/dev/null |
    awk '/^Name:/ { name = $2 } /^VmHWM:/ { print name, $2 }' | awk -v file="$memory_file" '
    BEGIN { getline line < file; close(file); split(line, max, " ") }
    $1 == "latencybench_ba" && $2 > max[1] { max[1] = $2 }
    $1 == "tavlo_commnode" && $2 > max[2] { max[2] = $2 }
    $1 == "latencybench_fr" && $2 > max[3] { max[3] = $2 }
    END { print max[1] + 0, max[2] + 0, max[3] + 0 > file }' || true
}

scale_trips=$((roundtrips / 10)) scale_reductions=$((reductions / 10))
printf '%-6s %-8s | %10s %14s %14s | %s\n' n tree "start-up s" "round trip us" "reductions/s" \
  "peak RSS KiB: back-end internal front-end" | tee -a "$out/scale.txt"
first_start=""
for n in 64 256 1024; do
  name="scale-$n"
  memory_file=$out/$name.mem
  echo "0 0 0" >"$memory_file"
  while_running=peak_memory
  in_group "$name" "$programs/latencybench_front" "$scale_trips" "$scale_reductions" \
           "$(topology "$n" 3)" "$(back_of full)"
  while_running=""
  read -r start trip rate <<<"$(figures "$out/$name.out")"
  read -r mem_back mem_internal mem_front <"$out/$name.mem"
  growth=""
  if [ -z "$first_start" ]; then first_start=$start; previous=$start
  else growth=$(awk -v s="$start" -v p="$previous" 'BEGIN { printf "x%.2f of the last", p == 0 ? 0 : s / p }'); previous=$start
  fi
  sums=$(grep -c "unexpected" "$out/$name.err" || true)
  printf '%-6s %-8s | %10s %14s %14s | %8s %8s %8s  %s%s\n' "$n" "$(shape_name "$n" 3)" \
    "$start" "$trip" "$rate" "$mem_back" "$mem_internal" "$mem_front" "$growth" \
    "$([ "$sums" -eq 0 ] || echo " $sums wrong sums")" | tee -a "$out/scale.txt"
done
