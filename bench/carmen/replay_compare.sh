#!/usr/bin/env bash
# The shared raw CARMEN logs replayed straight from their .clf.bz2 against the converted
# log folders: the offline runner's tables (step, x, y, heading) compared line by line,
# and the time the runner takes to read each raw log.
#   bench/carmen/replay_compare.sh BUILD_DIR [DATASETS_DIR]
# Environment: PROFILES (default "classic robust"), SEEDS (default "1 2"), PARTICLES (100).
set -euo pipefail
BUILD=$(cd "$1" && pwd)
DATA=$(cd "${2:-$(dirname "$0")/../../../shared/datasets}" && pwd)
O=$BUILD/tools/offline/pose_finder_offline
OUT=$(mktemp -d "${TMPDIR:-/tmp}/carmen-compare-XXXXXX")
trap 'rm -rf "$OUT"' EXIT
declare -A FIRST=([intel]=169 [fr079]=1)
declare -A START=([intel]="21.500266 24.267967 -0.354665" [fr079]="25.601236 9.298932 0.000029")
printf '%-6s %-8s %-5s %-8s %-10s %-10s %-12s %s\n' log profile seed steps folder_s carmen_s read_clf_s tables
for log in intel fr079; do
  read -r x y h <<<"${START[$log]}"
  for profile in ${PROFILES:-classic robust}; do
    for seed in ${SEEDS:-1 2}; do
      args=(--map "$DATA/$log/map.png" --Particle "${PARTICLES:-100}" --USE_INIT_POSE 1
            --INIT_X "$x" --INIT_Y "$y" --INIT_HEADING "$h" --seed "$seed" --profile "$profile")
      t0=$(date +%s.%N)
      "$O" --log "$DATA/$log/log" "${args[@]}" >"$OUT/folder.txt" 2>/dev/null
      t1=$(date +%s.%N)
      "$O" --log "$DATA/$log/log.clf.bz2" --first-scan "${FIRST[$log]}" "${args[@]}" \
        >"$OUT/carmen.txt" 2>"$OUT/carmen.err"
      t2=$(date +%s.%N)
      read_s=$(sed -n 's/.* in \([0-9.]*\) s: .*/\1/p' "$OUT/carmen.err" | head -n 1)
      # The raw log has more scans after the converted folder's last step: compare the
      # folder's steps.
      n=$(wc -l <"$OUT/folder.txt")
      cut -d' ' -f1-4 "$OUT/folder.txt" >"$OUT/a"
      head -n "$n" "$OUT/carmen.txt" | cut -d' ' -f1-4 >"$OUT/b"
      if cmp -s "$OUT/a" "$OUT/b"; then same=identical; else same="differ from line $(cmp "$OUT/a" "$OUT/b" | sed 's/.*line //')"; fi
      printf '%-6s %-8s %-5s %-8s %-10.1f %-10.1f %-12s %s\n' "$log" "$profile" "$seed" "$n" \
        "$(awk -v a="$t0" -v b="$t1" "BEGIN { print b - a }")" "$(awk -v a="$t1" -v b="$t2" "BEGIN { print b - a }")" "$read_s" "$same"
    done
  done
done
