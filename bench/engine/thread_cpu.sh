#!/usr/bin/env bash
# CPU time against wall time of the offline replay on 1, 2 and 4 threads: each thread
# count REPS times, interleaved (so drifting load on the machine hits all alike), the
# medians printed with the CPU of each count relative to one thread, and the range of
# the REPS runs.
#   bench/engine/thread_cpu.sh BUILD_DIR
# Environment: LOG=fr079, PARTICLES=100, STEPS=1000, REPS=5, THREADS="1 2 4" (the first
# is the reference), OPTIONS="" (more options of the runner, e.g. "--profile robust").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DATASETS=${MOVO_DATASETS:-$ROOT/../shared/datasets}
BUILD=$(cd "${1:?usage: thread_cpu.sh BUILD_DIR}" && pwd)
LOG=${LOG:-fr079}
PARTICLES=${PARTICLES:-100}
STEPS=${STEPS:-1000}
REPS=${REPS:-5}
THREADS=${THREADS:-"1 2 4"}
OPTIONS=${OPTIONS:-}
DIR=$DATASETS/$LOG
RUNNER=$BUILD/tools/offline/pose_finder_offline
[ -x "$RUNNER" ] && [ -d "$DIR/log/data" ] || { echo "(thread CPU runs skipped)"; exit 0; }
"$ROOT/bench/build_check.sh" "$BUILD"
read -r _ X Y H < <(grep -v '^#' "$DIR/reference_keyframes.txt" | head -1)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
for rep in $(seq "$REPS"); do
  for t in $THREADS; do
    /usr/bin/time -f "%U %S %e" -o "$TMP/time" "$RUNNER" --log "$DIR/log" --map "$DIR/map.png" \
      --Particle "$PARTICLES" --threads "$t" --seed 1 --USE_INIT_POSE 1 --INIT_X "$X" --INIT_Y "$Y" \
      --INIT_HEADING "$H" --steps "$STEPS" $OPTIONS > /dev/null 2>&1
    awk '{ print $1 + $2, $3 }' "$TMP/time" >> "$TMP/t$t"
  done
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f..%.2f", v[1], v[NR] }'; }
echo "== CPU and wall time of the $LOG replay, $PARTICLES particles, $STEPS steps${OPTIONS:+, $OPTIONS}, median of $REPS"
printf '%-8s %10s %10s %12s %12s %14s %14s\n' threads "CPU [s]" "wall [s]" "CPU vs 1" "wall gain" "CPU range" "wall range"
first=$(echo "$THREADS" | awk '{ print $1 }')
cpu1=$(awk '{ print $1 }' "$TMP/t$first" | median)
wall1=$(awk '{ print $2 }' "$TMP/t$first" | median)
for t in $THREADS; do
  cpu=$(awk '{ print $1 }' "$TMP/t$t" | median)
  wall=$(awk '{ print $2 }' "$TMP/t$t" | median)
  printf '%-8s %10.2f %10.2f %+11.1f%% %11.2fx %14s %14s\n' "$t" "$cpu" "$wall" "$(echo "100 * ($cpu / $cpu1 - 1)" | bc -l)" \
    "$(echo "$wall1 / $wall" | bc -l)" "$(awk '{ print $1 }' "$TMP/t$t" | range)" "$(awk '{ print $2 }' "$TMP/t$t" | range)"
done
