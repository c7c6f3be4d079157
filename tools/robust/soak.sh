#!/usr/bin/env bash
# Long lockstep run of the localizer: tools/robust/soak.sh BUILD_DIR [OPTIONS]
#
# A private naming service, GridHostComp with the sample map, PoseFinderComp and the
# simulated robot (SimRobotComp, lockstep: each frame waits for the estimate of the
# one before) driving the sample tour again and again, wired with rtsys. The
# localizer's resident memory is sampled during the run. At the end everything is
# stopped the ordinary way (rtsys exit), so sanitizer leak reports are written too.
#
# Options:
#   --frames N      laser cycles to run (default 2000)
#   --particles N   particle count (default 100)
#   --camera on|off camera image and stereo grid (default off: laser cycles only)
#   --wrap CMD      run PoseFinderComp under CMD (e.g. "valgrind --error-exitcode=99")
#   --sample S      seconds between memory samples (default 5)
#   --out DIR       result folder (default BUILD_DIR/soak)
#   --max-seconds T end the run after T seconds even if frames are left (the frames
#                   answered by then are reported; 0 = no limit, the default)
# Prints "key: value" lines: frames, seconds, rss_* (KiB), errors; exit status 0 when
# every frame was answered and no sanitizer or valgrind error was reported.
set -uo pipefail

main() {
[ $# -ge 1 ] || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "$1" && pwd) || exit 2
shift
FRAMES=2000
PARTICLES=100
CAMERA=off
WRAP=
SAMPLE=5
OUT=$BUILD_DIR/soak
MAX_SECONDS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) FRAMES=$2; shift 2 ;;
    --particles) PARTICLES=$2; shift 2 ;;
    --camera) CAMERA=$2; shift 2 ;;
    --wrap) WRAP=$2; shift 2 ;;
    --sample) SAMPLE=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --max-seconds) MAX_SECONDS=$2; shift 2 ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$FRAMES" in ''|*[!0-9]*|0) echo "soak: --frames needs a positive whole number" >&2; exit 2 ;; esac

RTSYS=$BUILD_DIR/tools/rtsys/rtsys
GRIDHOST=$BUILD_DIR/mapserver/GridHostComp
POSEFINDER=$BUILD_DIR/localizer/PoseFinderComp
SIM=$BUILD_DIR/tools/sim/SimRobotComp
for p in "$RTSYS" "$GRIDHOST" "$POSEFINDER" "$SIM"; do
  [ -x "$p" ] || { echo "soak: $p is missing (build it first)" >&2; exit 1; }
done
MAP=$ROOT/maps/sample_map.png
# Sanitizer builds: the ORB's process-lifetime type codes are no leak; UB reports
# carry their stack.
export LSAN_OPTIONS="suppressions=$ROOT/tools/robust/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RUN=$OUT/run
rm -rf "$RUN"
mkdir -p "$RUN/names"
PIDS=()
LOC_PID=

stop_all() {
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[$i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM
wait_until() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# The sample tour as often as the frame count needs (about 150 frames per round).
ROUTE=$RUN/route.txt
ROUNDS=$(( FRAMES / 100 + 2 ))
{ echo "# sample tour repeated $ROUNDS times"
  for _ in $(seq "$ROUNDS"); do grep -v '^#' "$ROOT/tools/sim/routes/sample_tour.txt" | grep -v '^ *$'; done
} >"$ROUTE"

# A free port for the naming service; another program may take it first, so retry.
PORT=
for _ in $(seq 10); do
  c=$((20000 + RANDOM % 40000))
  port_in_use "$c" && continue
  omniNames -start "$c" -always -datadir "$RUN/names" -ORBendPoint "giop:tcp:127.0.0.1:$c" \
    >"$RUN/omniNames.log" 2>&1 &
  pid=$!
  if wait_until 50 "$RTSYS" -t 1 ls "localhost:$c"; then PIDS+=("$pid"); PORT=$c; break; fi
  kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  rm -rf "$RUN/names"; mkdir -p "$RUN/names"
done
[ -n "$PORT" ] || { echo "soak: omniNames did not start" >&2; cat "$RUN/omniNames.log" >&2; exit 1; }
CXT=localhost:$PORT/$(uname -n).host_cxt
start() {  # name, program...
  local name=$1; shift
  (cd "$RUN" && exec "$@" -o "corba.nameservers:localhost:$PORT") >"$RUN/$name.out" 2>"$RUN/$name.err" &
  PIDS+=($!)
}
start mapserver "$GRIDHOST"
# shellcheck disable=SC2086
start localizer $WRAP "$POSEFINDER"
LOC_PID=${PIDS[-1]}
start sim "$SIM"
for path in GridHost0 Localization0 SimRobot0; do
  wait_until 1200 "$RTSYS" -t 2 cat "$CXT/$path.rtc" ||
    { echo "soak: $path did not appear" >&2; tail -n 5 "$RUN"/*.err >&2; exit 1; }
done
L=$CXT/Localization0.rtc S=$CXT/SimRobot0.rtc M=$CXT/GridHost0.rtc
r() { "$RTSYS" -t 60 "$@" >/dev/null || { echo "soak: rtsys $* failed" >&2; exit 1; }; }
r connect "$L:AbsoluteMapService" "$M:AbsoluteMapService"
r connect "$S:RobotPose" "$L:RobotPose"
r connect "$S:RangeData" "$L:RangeData"
if [ "$CAMERA" = on ]; then r connect "$S:Image" "$L:Image"; r connect "$S:StereoData" "$L:StereoData"; fi
r connect "$L:PosePair" "$S:PosePair"
r conf "$M" set MapData "$MAP"
r conf "$M" set InputMapScale 0.1
r conf "$S" set mode lockstep
r conf "$S" set camera "$([ "$CAMERA" = on ] && echo 1 || echo 0)"
r conf "$S" set map_file "$MAP"
r conf "$S" set route_file "$ROUTE"
r conf "$S" set max_frames "$FRAMES"
r conf "$L" set Particle "$PARTICLES"
r conf "$L" set USE_INIT_POSE 1
r conf "$L" set INIT_X 3.0
r conf "$L" set INIT_Y 10.5
r conf "$L" set INIT_HEADING 0
r activate "$S"
"$RTSYS" -t 60 activate "$L" >/dev/null 2>&1 || true

# The wrapper (valgrind) may run the program as a child of its own process: sample
# the process that really is PoseFinderComp.
RSS_PID=$LOC_PID
echo "seconds,frame,rss_kib" >"$OUT/rss.csv"
START=$(date +%s)
TIME_LIMITED=0
status=0
while true; do
  if grep -q "Simulation finished" "$RUN/sim.err" 2>/dev/null; then break; fi
  if [ "$MAX_SECONDS" -gt 0 ] && [ $(( $(date +%s) - START )) -ge "$MAX_SECONDS" ]; then
    TIME_LIMITED=1; break
  fi
  for pid in "${PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || { echo "soak: a component ended during the run" >&2; tail -n 20 "$RUN"/*.err >&2; status=1; break 2; }
  done
  frame=$(grep -E '^step [0-9]+ of' "$RUN/sim.err" 2>/dev/null | tail -n 1 | awk '{print $2}')
  echo "$(( $(date +%s) - START )),${frame:-0},$(rss_of "$RSS_PID")" >>"$OUT/rss.csv"
  sleep "$SAMPLE"
done
ELAPSED=$(( $(date +%s) - START ))
answered=$(grep -E '^step [0-9]+ of' "$RUN/sim.err" | tail -n 1 | awk '{print $2}')
last_rss=$(rss_of "$RSS_PID")
"$RTSYS" -t 60 deactivate "$L" >/dev/null 2>&1 || true
for p in "$S" "$L" "$M"; do "$RTSYS" -t 60 exit "$p" >/dev/null 2>&1 || true; done
# Let the programs end on their own (leak reports are written at exit).
for pid in "${PIDS[@]:1}"; do
  for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
done
stop_all

errors=$(cat "$RUN"/localizer.err "$RUN"/mapserver.err "$RUN"/sim.err |
  grep -cE 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|Invalid (read|write)|uninitialised|definitely lost: [1-9]|indirectly lost: [1-9]|ERROR SUMMARY: [1-9]')
# Memory after warm-up (the sample at a tenth of the run) against the end.
awk -F, -v last="$last_rss" 'NR > 1 && $3 != "" { n++; f[n] = $2; r[n] = $3; if ($3 > max) max = $3 }
  END { if (n == 0) { print "rss_samples: 0"; exit }
        w = int(n / 10) + 1; if (w > n) w = n;
        printf "rss_samples: %d\nrss_warm_kib: %d (frame %d)\nrss_end_kib: %d\nrss_max_kib: %d\n", n, r[w], f[w], (last != "" ? last : r[n]), max }' "$OUT/rss.csv"
echo "frames: ${answered:-0} of $FRAMES"
echo "seconds: $ELAPSED"
echo "errors: $errors"
grep -m1 "Simulation finished" "$RUN/sim.err" | sed 's/^/sim: /'
grep -E "ERROR SUMMARY|definitely lost|indirectly lost" "$RUN/localizer.err" | sed 's/^==[0-9]*== /valgrind: /'
echo "logs: $RUN"
[ "$TIME_LIMITED" = 1 ] && echo "stopped: time limit of $MAX_SECONDS s"
[ "${answered:-0}" = "$FRAMES" ] || [ "$TIME_LIMITED" = 1 ] || status=1
[ "${answered:-0}" -gt 0 ] || status=1
[ "$errors" = 0 ] || status=1
trap - EXIT
return $status
}

main "$@"; exit $?
