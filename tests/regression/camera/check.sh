#!/usr/bin/env bash
# Compares camera-on estimates and landmark maps with the recorded ones.
#   tests/regression/camera/check.sh [BUILD_DIR]   (from the project root; default build)
# Simulates 40 frames of the sample tour with the camera (seed 1, about 120 MB in a
# temporary folder), replays them with 100 particles from the route's start in both
# profiles, and compares the estimates (step, x, y, heading) and the saved landmark
# file of the best particle with the files beside this script. classic is also run on
# 4 threads: the results must not depend on the thread count.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "${1:-build}" && pwd)
runner=$build/tools/offline/pose_finder_offline
sim=$build/tools/sim/movo_sim_log
for p in "$runner" "$sim"; do
  [ -x "$p" ] || { echo "camera fingerprints: $p not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$sim" --map "$root/maps/sample_map.png" --route "$root/tools/sim/routes/sample_tour.txt" \
  --out "$work/log" --frames 40 --seed 1 --camera on >/dev/null 2>&1 ||
  { echo "camera fingerprints: the simulation failed" >&2; exit 1; }
rc=0
compare() {  # name profile threads
  local name=$1 profile=$2 threads=$3 dir=$work/$2-$3
  mkdir -p "$dir"
  (cd "$dir" && "$runner" --log "$work/log" --map "$root/maps/sample_map.png" --Particle 100 \
    --seed 1 --threads "$threads" --USE_INIT_POSE 1 --INIT_X 3.0 --INIT_Y 10.5 --INIT_HEADING 0 \
    --profile "$profile" --save 2>/dev/null) | awk 'NF >= 5 {print $1, $2, $3, $4}' >"$dir/estimates.txt"
  if cmp -s "$dir/estimates.txt" "$here/$name.txt"; then
    echo "camera fingerprint $name ($threads threads): estimates identical"
  else
    echo "camera fingerprint $name ($threads threads): estimates DIFFER"; rc=1
  fi
  local sum
  sum=$(sha256sum "$dir/save/landmark.txt" 2>/dev/null | awk '{print $1}')
  if [ "$sum" = "$(cat "$here/${name}_landmarks.sha256")" ]; then
    echo "camera fingerprint $name ($threads threads): landmarks identical"
  else
    echo "camera fingerprint $name ($threads threads): landmarks DIFFER"; rc=1
  fi
}
compare classic40 classic 1
compare classic40 classic 4
compare robust40 robust 1
exit $rc
