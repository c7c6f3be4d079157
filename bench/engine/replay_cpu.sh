#!/usr/bin/env bash
# CPU seconds of the whole offline replay of a shared log at 100 particles, classic
# profile, one thread, from the reference start pose; with a second build folder, the
# same replay by that build in the same run, and whether both give the same estimates.
#   bench/engine/replay_cpu.sh BUILD_DIR [BEFORE_BUILD_DIR]
# Environment: LOG=fr079 (or intel), PARTICLES=100, THREADS=1, SEED=1, STEPS=K.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DATASETS=${MOVO_DATASETS:-$ROOT/../shared/datasets}
LOG=${LOG:-fr079}
PARTICLES=${PARTICLES:-100}
THREADS=${THREADS:-1}
SEED=${SEED:-1}
AFTER=$(cd "${1:?usage: replay_cpu.sh BUILD_DIR [BEFORE_BUILD_DIR]}" && pwd)
BEFORE=${2:-}
DIR=$DATASETS/$LOG
[ -d "$DIR/log/data" ] || { echo "(replay skipped: $DIR/log missing)"; exit 0; }
read -r _ X Y H < <(grep -v '^#' "$DIR/reference_keyframes.txt" | head -1)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

replay() {  # build label -> prints "label cpu wall cycles", estimates into $TMP/label.txt
  local build=$1 label=$2
  local runner=$build/tools/offline/pose_finder_offline
  if [ ! -x "$runner" ]; then
    echo "($label: $runner not built)"
    return
  fi
  /usr/bin/time -f "%U %S %e" -o "$TMP/$label.time" "$runner" --log "$DIR/log" --map "$DIR/map.png" \
    --Particle "$PARTICLES" --threads "$THREADS" --seed "$SEED" --USE_INIT_POSE 1 --INIT_X "$X" \
    --INIT_Y "$Y" --INIT_HEADING "$H" ${STEPS:+--steps "$STEPS"} 2>/dev/null | awk '{ print $1, $2, $3, $4 }' \
    > "$TMP/$label.txt"
  read -r user sys wall < "$TMP/$label.time"
  printf '%-8s %10.1f %10.1f %8d\n' "$label" "$(echo "$user + $sys" | bc)" "$wall" "$(wc -l < "$TMP/$label.txt")"
}

# Refuses a sanitised or unoptimised build (and says what is measured).
[ -n "$BEFORE" ] && "$ROOT/bench/build_check.sh" "$BEFORE"
"$ROOT/bench/build_check.sh" "$AFTER"
echo "== Offline replay of $LOG: $PARTICLES particles, classic, $THREADS thread(s), seed $SEED"
printf '%-8s %10s %10s %8s\n' build "CPU [s]" "wall [s]" cycles
[ -n "$BEFORE" ] && replay "$(cd "$BEFORE" && pwd)" before
replay "$AFTER" after
if [ -n "$BEFORE" ] && [ -s "$TMP/before.txt" ] && [ -s "$TMP/after.txt" ]; then
  if cmp -s "$TMP/before.txt" "$TMP/after.txt"; then
    echo "estimates of both builds: identical"
  else
    echo "estimates of both builds: DIFFER"
  fi
  b=$(awk '{ print $1 + $2 }' "$TMP/before.time")
  a=$(awk '{ print $1 + $2 }' "$TMP/after.time")
  echo "CPU after / before: $(echo "scale=3; $a / $b" | bc) ($(echo "scale=2; $b / $a" | bc)x less)"
fi
