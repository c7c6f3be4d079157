#!/usr/bin/env bash
# Memory of long camera-on runs: peak resident memory and landmarks per particle.
#   bench/vision/camera_memory.sh BUILD_DIR [--particles N] [--profile NAME]
#       [--cycles K] [--threads T] [--limit-mb M] [--runner PROGRAM] [--log DIR]
# Simulates the sample tour with the camera (seed 1, 176 frames, about 500 MB; kept in
# $MOVO_BENCH_TMP, default /tmp/movo-camera-memory, and reused), and replays it back and
# forth (0..175, 174..1, 0.., symlinks in a folder of its own) for K processed cycles
# with pose_finder_offline --memory, 100 particles, from the route's start pose.
# Prints the runner's memory lines (every 100 cycles: cycle, resident and peak
# resident MB, landmarks per particle mean and max) and the peak at 1000 and 10 000
# cycles. --limit-mb puts the run in a cgroup (v1 memory controller) with that limit,
# so that a run that would grow beyond it is stopped there; the last line then says
# how far it got (cycles counted from the runner's table, one line per cycle).
# --runner replays with another build's pose_finder_offline.
set -euo pipefail
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$1" && pwd)
shift
PARTICLES=100 PROFILE=classic CYCLES=1000 THREADS=0 LIMIT=0
RUNNER=$BUILD/tools/offline/pose_finder_offline
TMP=${MOVO_BENCH_TMP:-/tmp/movo-camera-memory}
LOG=
while [ $# -gt 0 ]; do
  case "$1" in
    --particles) PARTICLES=$2; shift 2 ;;
    --profile) PROFILE=$2; shift 2 ;;
    --cycles) CYCLES=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --limit-mb) LIMIT=$2; shift 2 ;;
    --runner) RUNNER=$2; shift 2 ;;
    --log) LOG=$2; shift 2 ;;
    *) echo "camera_memory: unknown option $1" >&2; exit 2 ;;
  esac
done
mkdir -p "$TMP"
if [ -z "$LOG" ]; then
  LOG=$TMP/tour
  if [ ! -f "$LOG/truth.csv" ]; then
    "$BUILD/tools/sim/movo_sim_log" --map "$ROOT/maps/sample_map.png" \
      --route "$ROOT/tools/sim/routes/sample_tour.txt" --out "$LOG" --seed 1 --camera on >&2
  fi
fi
FRAMES=$(find "$LOG/data" -name 'lrf*.txt' | wc -l)
[ "$FRAMES" -ge 2 ] || { echo "camera_memory: $LOG has fewer than 2 frames" >&2; exit 1; }
# The back-and-forth replay: file set i of the new folder is set p(i) of the log.
LOOP=$TMP/loop-$(basename "$LOG")-$CYCLES
if [ ! -f "$LOOP/.complete" ]; then
  rm -rf "$LOOP"
  mkdir -p "$LOOP/data"
  awk -v n="$FRAMES" -v k="$CYCLES" -v src="$LOG/data" -v dst="$LOOP/data" 'BEGIN {
    period = 2 * (n - 1)
    for (i = 0; i < k + 1; ++i) {
      r = i % period; p = r < n ? r : period - r
      split("lrf txt pose txt stereo txt image jpg", t, " ")
      for (j = 1; j <= 8; j += 2)
        printf "%s/%s%06d.%s %s/%s%06d.%s\n", src, t[j], p, t[j + 1], dst, t[j], i, t[j + 1]
    }
  }' | while read -r from to; do [ -e "$from" ] && ln -s "$from" "$to"; done
  touch "$LOOP/.complete"
fi
OUT=$TMP/memory-$PROFILE-$PARTICLES-$CYCLES-$$.txt
START=$(head -2 "$LOG/truth.csv" | tail -1 | awk -F, '{print $2, $3, $4}')
read -r X Y H <<<"$START"
cmd=("$RUNNER" --log "$LOOP" --map "$ROOT/maps/sample_map.png" --Particle "$PARTICLES"
  --seed 1 --threads "$THREADS" --USE_INIT_POSE 1 --INIT_X "$X" --INIT_Y "$Y" --INIT_HEADING "$H"
  --profile "$PROFILE" --steps "$CYCLES" --memory "$OUT")
CG=
if [ "$LIMIT" -gt 0 ]; then
  CG=/sys/fs/cgroup/memory/movo-camera-memory-$$
  mkdir "$CG"
  echo $((LIMIT * 1024 * 1024)) >"$CG/memory.limit_in_bytes"
  echo 0 >"$CG/memory.swappiness" 2>/dev/null || true
  cleanup() { [ -d "$CG" ] && rmdir "$CG" 2>/dev/null || true; }
  trap cleanup EXIT
  cmd=(bash -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$CG" "${cmd[@]}")
fi
t0=$(date +%s)
status=0
"${cmd[@]}" >"$OUT.table" 2>"$OUT.err" || status=$?
CYCLES_RUN=$(grep -c . "$OUT.table" || true)
t1=$(date +%s)
echo "# $PROFILE, $PARTICLES particles, $THREADS threads (0 = all), up to $CYCLES cycles: $((t1 - t0)) s, exit $status"
cat "$OUT"
last=$(tail -1 "$OUT")
awk -v limit="$LIMIT" -v status="$status" -v want="$CYCLES" -v ran="$CYCLES_RUN" '
  !/^#/ { c = $1; peak = $3; if (c <= 1000) p1 = peak; if (c <= 10000) p10 = peak; lm = $4; mx = $5 }
  END {
    if (c == "") c = 0
    if (p1 != "") printf "peak resident at cycle %d (of 1000): %.0f MB\n", (c < 1000 ? c : 1000), p1
    if (c > 1000) printf "peak resident at cycle %d (of 10000): %.0f MB\n", (c < 10000 ? c : 10000), p10
    printf "landmarks per particle at the end: mean %.0f, max %d\n", lm, mx
    if (ran < want) printf "stopped after %d of %d cycles (exit %d%s)\n", ran, want, status,
      (limit > 0 ? ", memory limit " limit " MB" : "")
  }' "$OUT"
[ -n "$CG" ] && [ -f "$CG/memory.max_usage_in_bytes" ] &&
  echo "cgroup peak usage: $(($(cat "$CG/memory.max_usage_in_bytes") / 1048576)) MB, limit hits: $(cat "$CG/memory.failcnt")"
exit 0
