#!/usr/bin/env bash
# Prints the performance figures of the engine, the visual front end and the map
# server, each optimised path next to its straightforward version measured in the same
# run, and the time of whole offline runs of the Wean log.
#   bench/run_bench.sh BUILD_DIR [--quick]
# --quick: one repetition and short runs (a smoke run; figures are noisier).
# Environment: STEPS=K limits each offline run to its first K cycles; BEFORE_BUILD=DIR adds
# the fr079 replay by that build; LONG_CYCLES, LONG_PARTICLES, LONG_THREADS size the long run.
set -euo pipefail
BUILD_DIR=$(cd "${1:?usage: run_bench.sh BUILD_DIR [--quick]}" && pwd)
QUICK=0
[ "${2:-}" = "--quick" ] && QUICK=1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DATASETS=${MOVO_DATASETS:-$ROOT/../shared/datasets}
REPS=3
[ $QUICK = 1 ] && REPS=1

echo "== Build"
# Refuses a sanitised or unoptimised build (and says what is measured).
"$ROOT/bench/build_check.sh" "$BUILD_DIR"
echo
echo "== Machine"
echo "cores: $(nproc)   $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run() {
  local name=$1
  shift
  local binary=$BUILD_DIR/bench/$name
  if [ ! -x "$binary" ]; then
    echo "(not built: $name)"
    return
  fi
  echo
  echo "== $name"
  "$binary" --benchmark_repetitions=$REPS --benchmark_report_aggregates_only=true "$@"
}

run scan/scan_bench
run engine/engine_bench
run vision/vision_bench
run mapserver/mapserver_bench
run localizer/sample_cost_bench

OFFLINE=$BUILD_DIR/tools/offline/pose_finder_offline
LOG=$DATASETS/wean/log1
if [ -x "$OFFLINE" ] && [ -d "$LOG/data" ]; then
  echo
  echo "== Offline runs of wean/log1 (713 steps, global localization, seed 1)"
  printf '%-10s %-8s %12s %14s\n' particles threads "wall [s]" "ms per cycle"
  counts="100 1000 10000"
  [ $QUICK = 1 ] && counts="100 1000"
  for n in $counts; do
    estimates_one=
    for t in 1 0; do
      start=$(date +%s.%N)
      out=$("$OFFLINE" --log "$LOG" --map "$DATASETS/wean/map.png" --Particle "$n" --threads "$t" \
              --seed 1 ${STEPS:+--steps "$STEPS"} 2>/dev/null)
      end=$(date +%s.%N)
      cycles=$(printf '%s\n' "$out" | grep -c . || true)
      ms=$(printf '%s\n' "$out" | awk '{ s += $5 } END { if (NR) printf "%.1f", s / NR }')
      label=$t
      [ "$t" = 0 ] && label="all($(nproc))"
      # The estimates (all but the cycle time) of both thread counts must be the same.
      estimates=$(printf '%s\n' "$out" | awk '{ print $1, $2, $3, $4 }')
      same=
      if [ "$t" = 1 ]; then
        estimates_one=$estimates
      elif [ "$estimates" = "$estimates_one" ]; then
        same="   estimates identical to 1 thread"
      else
        same="   ESTIMATES DIFFER from 1 thread"
      fi
      printf '%-10s %-8s %12.1f %14s   (%s cycles)%s\n' "$n" "$label" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$ms" "$cycles" "$same"
    done
  done
else
  echo
  echo "(offline runs skipped: $OFFLINE or $LOG missing)"
fi

# CPU seconds of the whole fr079 replay (100 particles, classic, one thread); with
# BEFORE_BUILD=DIR the same replay by that build (e.g. of an earlier commit) in this run.
echo
"$ROOT/bench/engine/replay_cpu.sh" "$BUILD_DIR" ${BEFORE_BUILD:+"$BEFORE_BUILD"}

# Long runs: resampling time and memory at growing cycle counts. LONG_CYCLES=100000
# gives the full figures (about an hour at 1000 particles on 4 threads).
LONG=$BUILD_DIR/bench/engine/long_run_bench
if [ -x "$LONG" ]; then
  echo
  echo "== long_run_bench"
  cycles=${LONG_CYCLES:-10000}
  [ $QUICK = 1 ] && cycles=${LONG_CYCLES:-2000}
  "$LONG" --cycles "$cycles" --particles "${LONG_PARTICLES:-1000}" --threads "${LONG_THREADS:-4}" 2>&1 >/dev/null
fi

# The localizer on maps of building-complex size (tiled from the real maps): peak memory,
# global localization and the map search; --quick: the intel map and 1680 x 1680 only.
# LARGE_MAP_SIDES=1680,4200 chooses the tiled maps (default up to 10000 x 10000 = 10^8
# cells, which takes gigabytes and minutes); BEFORE_BUILD=DIR adds the rows of that build.
if [ -d "$DATASETS/intel/log/data" ]; then
  echo
  quick=()
  [ $QUICK = 1 ] && quick=(--quick)
  python3 "$ROOT/bench/large_map/large_map_bench.py" --build "$BUILD_DIR" "${quick[@]}" \
    ${LARGE_MAP_SIDES:+--sides "$LARGE_MAP_SIDES"} ${BEFORE_BUILD:+--before "$BEFORE_BUILD"}
fi

# Localizers on hosts of their own activated at once against one map server (root only:
# network namespaces); the fifty on the 4200 x 4200 map are run by hand (bench/README.md).
if [ -d "$DATASETS/intel/log/data" ]; then
  echo
  if [ "$(id -u)" = 0 ]; then
    hosts=10
    [ $QUICK = 1 ] && hosts=5
    python3 "$ROOT/bench/large_map/fleet.py" --build "$BUILD_DIR" --hosts $hosts --side 1680 \
      --frames 100 --memory-limit 4G || echo "(fleet: status $?)"
  else
    echo "(fleet of localizers skipped: network namespaces need root)"
  fi
fi
