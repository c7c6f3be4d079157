#!/usr/bin/env bash
# A shared log's 0.1 m map written as a ROS-style map at 0.05 m per cell with an origin
# and a yaw (movo_map_export), then: the cells it reads back as at 0.1 m against the
# image, and the offline runner's estimates on it (world frame) against the estimates
# on the image (map frame) turned into the world frame.
#   bench/maps/ros_map_check.sh BUILD_DIR [DATASETS_DIR]
# Environment: LOG (intel), ORIGIN (X,Y,YAW; default -8.4,12.6,0.5236), PROFILE (robust),
#              SEED (1), STEPS (all).
set -euo pipefail
BUILD=$(cd "$1" && pwd)
DATA=$(cd "${2:-$(dirname "$0")/../../../shared/datasets}" && pwd)
LOG=${LOG:-intel}
ORIGIN=${ORIGIN:--8.4,12.6,0.5236}
OUT=$(mktemp -d "${TMPDIR:-/tmp}/ros-map-XXXXXX")
trap 'rm -rf "$OUT"' EXIT
O=$BUILD/tools/offline/pose_finder_offline
X=$BUILD/tools/offline/movo_map_export
"$X" --map "$DATA/$LOG/map.png" --out "$OUT/map" --resolution 0.05 --origin "$ORIGIN"
cat "$OUT/map.yaml"
echo "cells read back at 0.1 m: $("$X" --map "$DATA/$LOG/map.png" --compare "$OUT/map.yaml")"

read -r _ x y h <<<"$(grep -v "^#" "$DATA/$LOG/reference_keyframes.txt" | head -n 1)"
IFS=, read -r ox oy yaw <<<"$ORIGIN"
# The start pose in the world frame; the runner says where it puts it in the map frame,
# and the image run starts there, so that both filters start from the same numbers.
world=$(awk -v x="$x" -v y="$y" -v h="$h" -v ox="$ox" -v oy="$oy" -v a="$yaw" 'BEGIN {
  printf "%.17g %.17g %.17g", ox + cos(a) * x - sin(a) * y, oy + sin(a) * x + cos(a) * y, h + a }')
read -r wx wy wh <<<"$world"
common=(--Particle 100 --USE_INIT_POSE 1 --seed "${SEED:-1}" --profile "${PROFILE:-robust}")
[ -z "${STEPS:-}" ] || common+=(--steps "$STEPS")
t0=$(date +%s.%N)
"$O" --log "$DATA/$LOG/log" --map "$OUT/map.yaml" "${common[@]}" --INIT_X "$wx" --INIT_Y "$wy" \
  --INIT_HEADING "$wh" >"$OUT/world.txt" 2>"$OUT/world.err"
t1=$(date +%s.%N)
read -r mx my mh <<<"$(sed -n 's/^Start pose in the map frame of [^:]*: //p' "$OUT/world.err")"
"$O" --log "$DATA/$LOG/log" --map "$DATA/$LOG/map.png" "${common[@]}" --INIT_X "$mx" --INIT_Y "$my" \
  --INIT_HEADING "$mh" >"$OUT/image.txt" 2>/dev/null
t2=$(date +%s.%N)
echo "start: map frame ($x, $y, $h), world frame ($wx, $wy, $wh)"
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN { printf "runner: %.1f s on map.yaml, %.1f s on the image\n", t1 - t0, t2 - t1 }'
# Each image estimate turned into the world frame against the YAML run's estimate; the
# tables print 4 decimals (headings 5), so up to about 1.2e-4 m is printing.
paste -d' ' "$OUT/image.txt" "$OUT/world.txt" | awk -v ox="$ox" -v oy="$oy" -v a="$yaw" '
  { if ($1 != $6) { print "step numbers differ at line " NR; bad = 1; exit 1 }
    wx = ox + cos(a) * $2 - sin(a) * $3; wy = oy + sin(a) * $2 + cos(a) * $3; wh = $4 + a
    d = sqrt((wx - $7) ^ 2 + (wy - $8) ^ 2); e = wh - $9; if (e < 0) e = -e
    if (d > dmax) dmax = d; if (e > emax) emax = e; n++ }
  END { if (!bad) printf "%d estimates: world-frame estimates on map.yaml against the image run turned: largest difference %.2g m, %.2g rad\n", n, dmax, emax }'
