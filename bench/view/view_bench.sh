#!/usr/bin/env bash
# Figures of the browser view, with headless Chromium as the browser:
#   bench/view/view_bench.sh BUILD_DIR [latency|cycle|frozen|all]   (default all)
# latency  from the localizer's write of an estimate to the page's drawing of it
#          (median and 99th percentile over a demo run; one clock, one machine):
#          frames at the simulated robot's pace, and lockstep (as fast as it goes)
# cycle    the localizer's cycle time over a lockstep demo run without a view, and
#          with the view and a browser on it (1000 particles, camera off)
# frozen   a browser stopped (SIGSTOP) for 60 s in the middle of a run at the robot's
#          pace (three rounds of the sample tour, 1000 particles), while a second
#          client reads the stream: the localizer's cycle times (from the frames) and
#          the view component's resident memory before, during and after
# Needs chromium and curl. Prints the figures; leaves nothing running.
set -euo pipefail
BUILD_DIR=$(cd "${1:?usage: view_bench.sh BUILD_DIR [latency|cycle|frozen|all]}" && pwd)
WHAT=${2:-all}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DEMO=$ROOT/tools/demo/demo.sh
PROBE=$BUILD_DIR/tools/view/movo_browser_probe
command -v chromium >/dev/null || { echo "view bench: no chromium (Debian package chromium)"; exit 0; }
command -v curl >/dev/null || { echo "view bench: no curl"; exit 0; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/movo-view-bench-XXXXXX")
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the demo in the background with the given options; DEMO_PID, DEMO_OUT.
start_demo() {
  local name=$1
  shift
  DEMO_OUT=$WORK/$name
  mkdir -p "$DEMO_OUT"
  MOVO_DEMO_VIEW_HOLD_S=${HOLD_S:-4} "$DEMO" "$BUILD_DIR" --out "$DEMO_OUT" --camera off "$@" \
    >"$DEMO_OUT/demo.txt" 2>&1 &
  DEMO_PID=$!
  PIDS+=("$DEMO_PID")
}
view_url() {
  local i
  for i in $(seq 600); do
    VIEW_URL=$(grep -m1 -o 'View: open http://[^ ]*' "$DEMO_OUT/demo.txt" 2>/dev/null | sed 's/View: open //' || true)
    [ -n "$VIEW_URL" ] && return 0
    kill -0 "$DEMO_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "view bench: the demo printed no view address; its output:" >&2
  tail -n 20 "$DEMO_OUT/demo.txt" >&2
  return 1
}
# Median and 99th percentile of the numbers on standard input, and their count.
percentiles() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "no samples"; exit }
    m = v[int((NR + 1) / 2)]; i = int(NR * 0.99 + 0.999); if (i > NR) i = NR
    printf "median %.1f ms, 99th percentile %.1f ms, max %.1f ms over %d frames\n", m, v[i], v[NR], NR }'
}
cycle_line() { grep -m1 "localizer cycle time average" "$1" | sed 's/.*average *//'; }
# The browser until the run has sent nothing for 3 s; prints the page's latencies.
watch_run() {
  "$PROBE" "$VIEW_URL" --timeout 900 --wait "movoView.frames > 0" \
    --wait "Date.now() - movoView.lastFrameMs > 3000" \
    --eval "({frames: movoView.frames, skipped: movoView.skipped, late: movoView.late})" \
    --eval "movoView.latencies.join(' ')"
}

latency() {
  local mode
  for mode in realtime lockstep; do
    local flags=(--view --view-port 0)
    [ "$mode" = realtime ] && flags+=(--realtime)
    start_demo "latency-$mode" "${flags[@]}"
    view_url
    watch_run >"$DEMO_OUT/page.txt"
    wait "$DEMO_PID" || true
    echo "latency, frames at the $( [ "$mode" = realtime ] && echo "robot's pace (2.5 a second)" || echo "lockstep pace" ): page $(sed -n 1p "$DEMO_OUT/page.txt")"
    sed -n 2p "$DEMO_OUT/page.txt" | tr -d '"' | tr ' ' '\n' | grep . | percentiles | sed 's/^/  /'
  done
}

cycle() {
  local round
  for round in 1 2; do
    start_demo "cycle-plain-$round" --particles 1000
    wait "$DEMO_PID"
    echo "cycle time, 1000 particles, lockstep, no view (run $round): $(cycle_line "$DEMO_OUT/demo.txt")"
    start_demo "cycle-view-$round" --particles 1000 --view --view-port 0
    view_url
    watch_run >"$DEMO_OUT/page.txt"
    wait "$DEMO_PID" || true
    echo "cycle time, 1000 particles, lockstep, view and a browser (run $round): $(cycle_line "$DEMO_OUT/demo.txt"), page $(sed -n 1p "$DEMO_OUT/page.txt")"
  done
}

frozen() {
  local route=$WORK/tour3.txt
  { grep -v '^#' "$ROOT/tools/sim/routes/sample_tour.txt"; grep -v '^#' "$ROOT/tools/sim/routes/sample_tour.txt" | tail -n +2
    grep -v '^#' "$ROOT/tools/sim/routes/sample_tour.txt" | tail -n +2; } | grep . >"$route"
  start_demo frozen --particles 1000 --realtime --route "$route" --view --view-port 0
  view_url
  # The second client reads the stream the whole time.
  curl -sN "${VIEW_URL}events" >"$DEMO_OUT/events.txt" &
  PIDS+=($!)
  local reader=$!
  local view_pid
  view_pid=$(pgrep -f "^$BUILD_DIR/tools/view/LocalizationViewComp" | while read -r p; do
    [ "$(readlink "/proc/$p/cwd")" = "$DEMO_OUT/run" ] && echo "$p"; done | head -n 1)
  ( while kill -0 "$view_pid" 2>/dev/null; do
      echo "$(date +%s%3N) $(awk '/VmRSS/ {print $2}' "/proc/$view_pid/status" 2>/dev/null)"; sleep 1
    done ) >"$DEMO_OUT/rss.txt" &
  PIDS+=($!)
  "$PROBE" "$VIEW_URL" --wait "movoView.frames > 0" --hold 20 --freeze 60 --hold 20 \
    --eval "({frames: movoView.frames, skipped: movoView.skipped})" >"$DEMO_OUT/probe.txt"
  kill "$reader" 2>/dev/null || true
  wait "$DEMO_PID" || true
  local t0 t1
  t0=$(awk '/freeze start/ {print $3}' "$DEMO_OUT/probe.txt")
  t1=$(awk '/freeze end/ {print $3}' "$DEMO_OUT/probe.txt")
  echo "frozen browser for 60 s ($(( (t1 - t0) / 1000 )) s measured); page afterwards: $(tail -n 1 "$DEMO_OUT/probe.txt")"
  # Frames the reading client got: writtenMs and cycleMs of each.
  grep '^data: .*"cycleMs"' "$DEMO_OUT/events.txt" |
    sed -E 's/.*"cycleMs":([-0-9.e]+).*"writtenMs":([0-9.e+]+).*/\2 \1/' >"$DEMO_OUT/cycles.txt" || true
  awk -v t0="$t0" -v t1="$t1" '
    { phase = ($1 < t0) ? 1 : ($1 <= t1 ? 2 : 3); n[phase]++; s[phase] += $2; if ($2 > m[phase]) m[phase] = $2 }
    END { split("before,during,after", name, ",");
      for (p = 1; p <= 3; p++) printf "  localizer cycle %-6s the freeze: mean %.1f ms, max %.1f ms over %d frames seen by the other client\n", name[p], n[p] ? s[p] / n[p] : 0, m[p], n[p] }' \
    "$DEMO_OUT/cycles.txt"
  awk -v t0="$t0" -v t1="$t1" '
    NF == 2 { phase = ($1 < t0) ? 1 : ($1 <= t1 ? 2 : 3); if (!(phase in lo) || $2 < lo[phase]) lo[phase] = $2; if ($2 > hi[phase]) hi[phase] = $2 }
    END { split("before,during,after", name, ",");
      for (p = 1; p <= 3; p++) printf "  view component resident memory %-6s: %d .. %d kB\n", name[p], lo[p], hi[p] }' \
    "$DEMO_OUT/rss.txt"
}

echo "== Browser view (headless Chromium; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
case "$WHAT" in
  latency) latency ;;
  cycle) cycle ;;
  frozen) frozen ;;
  all) latency; cycle; frozen ;;
  *) echo "view bench: latency, cycle, frozen or all" >&2; exit 2 ;;
esac
