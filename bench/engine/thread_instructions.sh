#!/usr/bin/env bash
# Instructions the offline replay executes on 1 thread and on more, counted by
# callgrind: the parallel cycle's own cost (hand-out, joins, per-worker copies, the
# split of scoring and claiming), free of what the machine adds to CPU time (wake-ups
# through a hypervisor, caches shared with other programs). Under valgrind every run is
# slow enough to take all the threads it may use. User-space instructions only: the
# kernel's part of waking and sleeping is not counted (see thread_cpu.sh for CPU time).
#   bench/engine/thread_instructions.sh BUILD_DIR
# Environment: LOG=fr079, PARTICLES=100, STEPS=300, THREADS="1 2 15" (the first is the
# reference), OPTIONS="" (more options of the runner, e.g. "--profile robust").
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DATASETS=${MOVO_DATASETS:-$ROOT/../shared/datasets}
BUILD=$(cd "${1:?usage: thread_instructions.sh BUILD_DIR}" && pwd)
LOG=${LOG:-fr079}
PARTICLES=${PARTICLES:-100}
STEPS=${STEPS:-300}
THREADS=${THREADS:-"1 2 15"}
OPTIONS=${OPTIONS:-}
DIR=$DATASETS/$LOG
RUNNER=$BUILD/tools/offline/pose_finder_offline
command -v valgrind > /dev/null || { echo "(instruction counts skipped: valgrind is not installed)"; exit 0; }
[ -x "$RUNNER" ] && [ -d "$DIR/log/data" ] || { echo "(instruction counts skipped)"; exit 0; }
"$ROOT/bench/build_check.sh" "$BUILD"
read -r _ X Y H < <(grep -v '^#' "$DIR/reference_keyframes.txt" | head -1)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
# All thread counts at once (valgrind runs a program's threads one at a time).
for t in $THREADS; do
  valgrind --tool=callgrind --callgrind-out-file="$TMP/out$t" "$RUNNER" --log "$DIR/log" --map "$DIR/map.png" \
    --Particle "$PARTICLES" --threads "$t" --seed 1 --USE_INIT_POSE 1 --INIT_X "$X" --INIT_Y "$Y" \
    --INIT_HEADING "$H" --steps "$STEPS" $OPTIONS > "$TMP/est$t" 2> "$TMP/err$t" &
done
wait
echo "== Instructions of the $LOG replay, $PARTICLES particles, $STEPS steps${OPTIONS:+, $OPTIONS} (callgrind)"
printf '%-8s %16s %12s %10s\n' threads instructions "vs first" estimates
first=$(echo "$THREADS" | awk '{ print $1 }')
count() { awk '/Collected :/ { print $NF }' "$TMP/err$1"; }
n1=$(count "$first")
for t in $THREADS; do
  n=$(count "$t")
  # Columns 1-4 are the step and the pose; the fifth is the step's time.
  same=$(cmp -s <(cut -d' ' -f1-4 "$TMP/est$first") <(cut -d' ' -f1-4 "$TMP/est$t") && echo same || echo DIFFER)
  printf '%-8s %16s %+11.2f%% %10s\n' "$t" "$n" "$(echo "100 * ($n / $n1 - 1)" | bc -l)" "$same"
done
