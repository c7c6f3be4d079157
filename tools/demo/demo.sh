#!/usr/bin/env bash
# Localizer demo run by "./run demo": tools/demo/demo.sh BUILD_DIR [OPTIONS]
#
# Starts a private naming service (omniNames on a free loopback port, its own
# temporary data folder), GridHostComp with the map, PoseFinderComp, a sensor source
# (the simulated robot, or the log player with --log) and the pose recorder; connects
# every port and configures the components with rtsys as a user would; activates
# them; runs lockstep to the end of the route or log; stops everything it started
# (also on Ctrl-C); prints the errors and cycle times and writes the pictures.
#
# Options:
#   --log DIR          replay the log folder DIR (holding data/) instead of simulating
#   --map FILE         map image or map.yaml (default maps/sample_map.png; with --log,
#                      DIR/../map.png); poses, --init and the route are in its map frame
#   --particles N      particle count of the localizer (default 100)
#   --profile NAME     the localizer's filter profile: classic (default) or robust
#   --localizer-seed N the localizer's seed (default 0: from the clock; other: a
#                      repeatable run)
#   --set NAME=VALUE   any other configuration parameter of the localizer, such as a
#                      robust part's (pose_finder_offline --help lists them); repeatable
#   --camera on|off    camera image and stereo grid (default on; logs without image
#                      files have none anyway)
#   --window           show the localizer's result window (debug_window 1)
#   --global           global localization: no start pose (the default with --log)
#   --init X,Y,HEADING start pose in metres and radians (default: the route's start)
#   --seed N           simulation seed (default 1)
#   --route FILE       route of the simulated robot (default tools/sim/routes/sample_tour.txt)
#   --world NAME=VALUE a changed world for the simulated robot (its world_* parameters:
#                      furniture, doors, people that the map does not show), such as
#                      --world world_people=5; repeatable
#   --frames N         stop after N frames
#   --realtime         send the frames at their own pace instead of lockstep: the
#                      sensor ports are connected so that a slow localizer drops
#                      samples instead of slowing the sender (see --sensor-subscription)
#   --sensor-subscription new|periodic|flush
#                      how the sensor ports are connected in real-time mode (default
#                      new: the newest sample is pushed from a thread of the
#                      connection, older unsent ones are dropped; periodic: the newest
#                      at --push-rate Hz; flush: inside the sender's write, which waits
#                      for the localizer); lockstep always uses flush
#   --push-rate HZ     push rate of --sensor-subscription periodic (default 10)
#   --localizer-cpu P  hold the localizer to P % of one core (a cgroup v1 cpu quota;
#                      root only), as on a robot computer busy with other work
#   --ports NAME       the localizer's ports: "specified" (default: RobotPose, RangeData,
#                      AbsoluteMapService, ...) or "community" (odometry, range, mapServer,
#                      estimatedPose: the OpenRTM mobile-robot components' ports; no camera)
#   --laser-offset X   the simulated laser sits X m ahead of the robot's centre
#   --out DIR          result folder (default BUILD_DIR/demo)
#   --hosts            every program on a host of its own: network namespaces on a
#                      private bridge, each host with its rtc.conf (needs root)
#   --view             also start the browser view (LocalizationViewComp) and print the
#                      address to open; with --hosts it runs on a host of its own
#   --view-port N      the view's port (default 8090; 0 = a free one)
#   -h, --help         this text
# The table gives the frames sent, skipped at the source, answered and answered late
# (after a newer frame was sent), the estimate's age (frame sent to estimate back) and
# the errors; the last line is the verdict. Exit status 1 when the system failed (a
# component died, the last frame was never answered, nothing to evaluate) or the robot
# was lost (position error above 1 m in more than 10 % of the answered frames).
# Environment: MOVO_DEMO_KEEP=1 keeps the temporary folder of the naming service;
# MOVO_DEMO_STALL_S (default 300) ends a run that gets no estimate for that long;
# MOVO_DEMO_VIEW_HOLD_S keeps the view up that long after the run (default: until
# Enter is pressed on a terminal, not at all otherwise).
# MOVO_DEMO_DRAIN_S (default 60) is how long a real-time run waits for the answer to
# its last frame.
set -euo pipefail

# The whole script is one function, read completely before it runs, so that editing
# the file during a run cannot change what the run does.
main() {
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  usage
  [ $# -ge 1 ] && exit 0 || exit 2
fi
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
shift

LOG_DIR=
MAP=
PARTICLES=100
PROFILE=classic
LOCALIZER_SEED=0
CAMERA=on
WINDOW=0
GLOBAL=0
INIT=
SEED=1
ROUTE=$ROOT/tools/sim/routes/sample_tour.txt
FRAMES=0
MODE=lockstep
OUT=$BUILD_DIR/demo
HOSTS=0
VIEW=0
VIEW_PORT=8090
PORTS=specified
LASER_OFFSET=
LOCALIZER_SETTINGS=()
WORLD_SETTINGS=()
SUBSCRIPTION=new
PUSH_RATE=10
LOCALIZER_CPU=
die() { echo "demo: $*" >&2; exit 2; }
need_value() { [ $# -ge 2 ] || die "option $1 needs a value"; }
absolute() { (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")"); }
while [ $# -gt 0 ]; do
  case "$1" in
    --log) need_value "$@"; LOG_DIR=$2; shift 2 ;;
    --map) need_value "$@"; MAP=$2; shift 2 ;;
    --particles) need_value "$@"; PARTICLES=$2; shift 2 ;;
    --profile) need_value "$@"; PROFILE=$2; shift 2 ;;
    --localizer-seed) need_value "$@"; LOCALIZER_SEED=$2; shift 2 ;;
    --set)
      need_value "$@"
      [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*=.+$ ]] || die "--set needs NAME=VALUE, got '$2'"
      LOCALIZER_SETTINGS+=("$2"); shift 2 ;;
    --world)
      need_value "$@"
      [[ $2 =~ ^world_[a-z_]+=[0-9.]+$ ]] || die "--world needs world_NAME=NUMBER, got '$2'"
      WORLD_SETTINGS+=("$2"); shift 2 ;;
    --camera) need_value "$@"; CAMERA=$2; shift 2 ;;
    --window) WINDOW=1; shift ;;
    --global) GLOBAL=1; shift ;;
    --init) need_value "$@"; INIT=$2; shift 2 ;;
    --seed) need_value "$@"; SEED=$2; shift 2 ;;
    --route) need_value "$@"; ROUTE=$2; shift 2 ;;
    --frames) need_value "$@"; FRAMES=$2; shift 2 ;;
    --realtime) MODE=realtime; shift ;;
    --sensor-subscription) need_value "$@"; SUBSCRIPTION=$2; shift 2 ;;
    --push-rate) need_value "$@"; PUSH_RATE=$2; shift 2 ;;
    --localizer-cpu) need_value "$@"; LOCALIZER_CPU=$2; shift 2 ;;
    --out) need_value "$@"; OUT=$2; shift 2 ;;
    --ports) need_value "$@"; PORTS=$2; shift 2 ;;
    --laser-offset) need_value "$@"; LASER_OFFSET=$2; shift 2 ;;
    --hosts) HOSTS=1; shift ;;
    --view) VIEW=1; shift ;;
    --view-port) need_value "$@"; VIEW_PORT=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
case "$PARTICLES" in ''|*[!0-9]*|0) die "--particles needs a positive whole number" ;; esac
case "$SEED" in ''|*[!0-9]*) die "--seed needs a whole number" ;; esac
case "$PROFILE" in classic|robust) ;; *) die "--profile is classic or robust" ;; esac
case "$LOCALIZER_SEED" in ''|*[!0-9]*) die "--localizer-seed needs a whole number" ;; esac
case "$FRAMES" in ''|*[!0-9]*) die "--frames needs a whole number" ;; esac
case "$CAMERA" in on|off) ;; *) die "--camera is on or off" ;; esac
case "$VIEW_PORT" in ''|*[!0-9]*) die "--view-port needs a port number" ;; esac
[ "$VIEW_PORT" -le 65535 ] || die "--view-port needs a port number"
case "$PORTS" in specified) ;; community) CAMERA=off ;; *) die "--ports is specified or community" ;; esac
if [ -n "$LASER_OFFSET" ] && ! [[ "$LASER_OFFSET" =~ ^-?[0-9]*\.?[0-9]+$ ]]; then
  die "--laser-offset needs a number of metres"
fi
case "$SUBSCRIPTION" in new|periodic|flush) ;; *) die "--sensor-subscription is new, periodic or flush" ;; esac
[[ $PUSH_RATE =~ ^[0-9]+(\.[0-9]+)?$ ]] && [ "$PUSH_RATE" != 0 ] || die "--push-rate needs a positive number"
if [ -n "$LOCALIZER_CPU" ]; then
  [[ $LOCALIZER_CPU =~ ^[0-9]+$ ]] && [ "$LOCALIZER_CPU" -ge 1 ] && [ "$LOCALIZER_CPU" -le 1500 ] ||
    die "--localizer-cpu needs a whole percentage of one core (1..1500)"
  [ -d /sys/fs/cgroup/cpu ] && [ -w /sys/fs/cgroup/cpu ] ||
    die "--localizer-cpu needs the cgroup v1 cpu controller at /sys/fs/cgroup/cpu, writable (root)"
fi
if [ -n "$INIT" ] && ! [[ "$INIT" =~ ^-?[0-9.]+,-?[0-9.]+,-?[0-9.]+$ ]]; then
  die "--init needs X,Y,HEADING (metres, radians)"
fi

if [ -n "$LOG_DIR" ]; then
  [ -d "$LOG_DIR/data" ] || die "$LOG_DIR has no data folder"
  LOG_DIR=$(cd "$LOG_DIR" && pwd)
  [ -n "$MAP" ] || MAP=$LOG_DIR/../map.png
  [ -n "$INIT" ] || GLOBAL=1
  SOURCE=player
else
  [ -n "$MAP" ] || MAP=$ROOT/maps/sample_map.png
  [ -f "$ROUTE" ] || die "route file $ROUTE not found"
  ROUTE=$(absolute "$ROUTE")
  SOURCE=sim
fi
[ -f "$MAP" ] || die "map image $MAP not found"
# Without a display the localizer says so itself and runs without its window.
if [ "$WINDOW" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: --window without a display (DISPLAY is not set): the localizer will run without its window" >&2
fi
MAP=$(absolute "$MAP")
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

RTSYS=$BUILD_DIR/tools/rtsys/rtsys
GRIDHOST=$BUILD_DIR/mapserver/GridHostComp
POSEFINDER=$BUILD_DIR/localizer/PoseFinderComp
RECORDER=$BUILD_DIR/tools/recorder/PoseRecorderComp
EVAL=$BUILD_DIR/tools/eval/movo_eval
VIEWER=$BUILD_DIR/tools/view/LocalizationViewComp
if [ "$SOURCE" = sim ]; then SOURCE_PROGRAM=$BUILD_DIR/tools/sim/SimRobotComp; SOURCE_NAME=SimRobot0
else SOURCE_PROGRAM=$BUILD_DIR/tools/player/LogPlayerComp; SOURCE_NAME=LogPlayer0; fi
for program in "$RTSYS" "$GRIDHOST" "$POSEFINDER" "$RECORDER" "$EVAL" "$SOURCE_PROGRAM"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build the project first (./run build)" >&2; exit 1; }
done
if [ "$VIEW" = 1 ] && [ ! -x "$VIEWER" ]; then
  echo "demo: $VIEWER is missing; build the project first (./run build)" >&2
  exit 1
fi
command -v omniNames >/dev/null 2>&1 ||
  { echo "demo: omniNames (Debian package omniorb-nameserver) is not installed" >&2; exit 1; }

if [ "$HOSTS" = 1 ]; then
  # shellcheck source=../hosts/netns_hosts.sh
  source "$ROOT/tools/hosts/netns_hosts.sh"
  hosts_can_create || { echo "demo: --hosts cannot run here: $HOSTS_WHY_NOT" >&2; exit 1; }
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/movo-demo-XXXXXX")
RUN=$OUT/run  # working folder and output of the components
rm -rf "$RUN"
mkdir -p "$RUN"
STARTED_PIDS=()
PROGRESS_SHOWN=0
CPU_GROUP=
if [ -n "$LOCALIZER_CPU" ]; then
  # 100 ms periods; the localizer's threads together get P % of one of them.
  CPU_GROUP=/sys/fs/cgroup/cpu/movo-demo-$$
  mkdir -p "$CPU_GROUP"
  echo 100000 >"$CPU_GROUP/cpu.cfs_period_us"
  echo $((LOCALIZER_CPU * 1000)) >"$CPU_GROUP/cpu.cfs_quota_us"
fi

stop_all() {
  local status=$?
  trap - EXIT INT TERM
  [ "$PROGRESS_SHOWN" = 1 ] && echo
  # Components first, the naming service last (it was started first).
  local i pid
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${STARTED_PIDS[$i]}" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$HOSTS" = 1 ]; then hosts_destroy; fi
  if [ -n "$CPU_GROUP" ]; then rmdir "$CPU_GROUP" 2>/dev/null || true; fi
  if [ "${MOVO_DEMO_KEEP:-0}" = 1 ]; then echo "Naming service files kept in $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
trap stop_all EXIT
trap 'echo; echo "Interrupted; stopping."; exit 130' INT TERM

step() { echo; echo "== $*"; }
run() { echo "\$ rtsys $*"; "$RTSYS" "$@"; }
quiet() { echo "\$ rtsys $*"; "$RTSYS" "$@" >/dev/null; }
wait_until() {  # tenths of a second, then the command to retry
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

NAMING_IP=127.0.0.1
ON_NAMES_HOST=()
if [ "$HOSTS" = 1 ]; then
  step "Hosts"
  hosts_reap_stale
  HOST_LIST=(names mapper localizer robot recorder tools)
  [ "$VIEW" = 1 ] && HOST_LIST+=(viewer)
  hosts_create "${HOST_LIST[@]}" || { echo "demo: the hosts could not be made" >&2; exit 1; }
  for h in "${HOSTS_NAMES[@]}"; do echo "host $h: $(hosts_addr "$h") (namespace $HOSTS_PREFIX-$h)"; done
  echo "bridge in namespace $HOSTS_PREFIX-switch; no route out of these namespaces"
  NAMING_IP=$(hosts_addr names)
  ON_NAMES_HOST=(hosts_start names)
  # rtsys runs on the host "tools".
  printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$HOSTS_PREFIX-tools" "$RTSYS" >"$WORK/rtsys"
  chmod +x "$WORK/rtsys"
  RTSYS=$WORK/rtsys
fi

step "Naming service"
# The port is drawn below the kernel's range of ephemeral ports where it can, so that
# no outgoing connection holds it; a port taken between the check and omniNames'
# start (another demo starting at the same time) is given up for another one.
read -r EPHEMERAL_LOW _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || EPHEMERAL_LOW=32768
PORT_LOW=20000
PORT_SPAN=$((EPHEMERAL_LOW > PORT_LOW + 1000 ? EPHEMERAL_LOW - PORT_LOW : 40000))
mkdir -p "$WORK/names"
NAMING_UP=0
for attempt in 1 2 3 4 5; do
  PORT=
  [ "$HOSTS" = 0 ] || PORT=2809  # a host of its own: every port is free
  for _ in $(seq 20); do
    [ -z "$PORT" ] || break
    candidate=$((PORT_LOW + RANDOM % PORT_SPAN))
    if ! port_in_use "$candidate"; then PORT=$candidate; break; fi
  done
  [ -n "$PORT" ] || { echo "demo: no free port found" >&2; exit 1; }
  NAMING_ADDR=localhost:$PORT
  [ "$HOSTS" = 0 ] || NAMING_ADDR=$NAMING_IP:$PORT
  "${ON_NAMES_HOST[@]}" omniNames -start "$PORT" -always -datadir "$WORK/names" \
    -ORBendPoint "giop:tcp:$NAMING_IP:$PORT" >"$WORK/omniNames.log" 2>&1 &
  NAMES_PID=$!
  STARTED_PIDS+=("$NAMES_PID")
  if wait_until 100 "$RTSYS" -t 1 ls "$NAMING_ADDR"; then NAMING_UP=1; break; fi
  # Only a port taken meanwhile is worth another try.
  if [ "$HOSTS" = 0 ] && ! kill -0 "$NAMES_PID" 2>/dev/null && grep -q "Failed to bind" "$WORK/omniNames.log"; then
    echo "demo: port $PORT was taken meanwhile (attempt $attempt); trying another" >&2
    rm -rf "$WORK/names" && mkdir -p "$WORK/names"
    continue
  fi
  break
done
if [ "$NAMING_UP" != 1 ]; then
  echo "demo: omniNames did not come up on port $PORT:" >&2
  cat "$WORK/omniNames.log" >&2
  exit 1
fi
echo "omniNames on $NAMING_ADDR"

step "Components"
HOST=$(uname -n)
CXT=localhost:$PORT/$HOST.host_cxt
MAPSERVER=$CXT/GridHost0.rtc
LOCALIZER=$CXT/Localization0.rtc
SOURCE_PATH=$CXT/$SOURCE_NAME.rtc
RECORDER_PATH=$CXT/PoseRecorder0.rtc
VIEW_PATH=$CXT/LocalizationView0.rtc
if [ "$HOSTS" = 1 ]; then
  VIEW_PATH=$NAMING_ADDR/viewer.host_cxt/LocalizationView0.rtc
  MAPSERVER=$NAMING_ADDR/mapper.host_cxt/GridHost0.rtc
  LOCALIZER=$NAMING_ADDR/localizer.host_cxt/Localization0.rtc
  SOURCE_PATH=$NAMING_ADDR/robot.host_cxt/$SOURCE_NAME.rtc
  RECORDER_PATH=$NAMING_ADDR/recorder.host_cxt/PoseRecorder0.rtc
fi
declare -A HOST_OF_LOG=([mapserver]=mapper [localizer]=localizer [sim]=robot [player]=robot [recorder]=recorder [view]=viewer)
start_component() {  # program, log name[, cgroup folder the process starts in]
  # The subshell joins the group before it starts the program, so that every process
  # and thread of the program is in it from the start.
  local group=${3:-}
  join() { [ -z "$group" ] || echo "$BASHPID" >"$group/cgroup.procs"; }
  if [ "$HOSTS" = 1 ]; then
    # Each host's working folder holds its rtc.conf: its own address and the naming
    # service's, as on a real machine.
    local host=${HOST_OF_LOG[$2]}
    mkdir -p "$RUN/host-$host"
    printf 'corba.endpoints: %s\ncorba.nameservers: %s\n' "$(hosts_addr "$host")" "$NAMING_ADDR" \
      >"$RUN/host-$host/rtc.conf"
    echo "host $host, rtc.conf: $(tr '\n' ' ' <"$RUN/host-$host/rtc.conf")"
    (join && cd "$RUN/host-$host" && hosts_start "$host" "$1") >"$RUN/$2.out" 2>"$RUN/$2.err" &
  else
  # The run folder is the working directory: no stray rtc.conf, saved files land there.
  (join && cd "$RUN" && exec "$1" -o "corba.nameservers:localhost:$PORT") >"$RUN/$2.out" 2>"$RUN/$2.err" &
  fi
  STARTED_PIDS+=($!)
  echo "$(basename "$1") (output in $RUN/$2.out and .err)"
}
start_component "$GRIDHOST" mapserver
start_component "$POSEFINDER" localizer "$CPU_GROUP"
LOCALIZER_PID=${STARTED_PIDS[-1]}
[ -z "$CPU_GROUP" ] || echo "localizer held to $LOCALIZER_CPU % of one core (cgroup $CPU_GROUP)"
start_component "$SOURCE_PROGRAM" "$SOURCE"
start_component "$RECORDER" recorder
COMPONENT_PATHS=("$MAPSERVER" "$LOCALIZER" "$SOURCE_PATH" "$RECORDER_PATH")
if [ "$VIEW" = 1 ]; then
  start_component "$VIEWER" view
  COMPONENT_PATHS+=("$VIEW_PATH")
fi
for path in "${COMPONENT_PATHS[@]}"; do
  if ! wait_until 150 "$RTSYS" -t 1 cat "$path"; then
    echo "demo: $path did not appear in the naming service; see the logs in $RUN" >&2
    tail -n 5 "$RUN"/*.err >&2 || true
    exit 1
  fi
done
run ls "$NAMING_ADDR"

step "Connect"
# In real time the sensor data must never wait for the localizer: the connections
# drop what a slow localizer cannot take (lockstep waits for every estimate anyway).
SENSOR_OPTIONS=()
if [ "$MODE" = realtime ]; then
  SENSOR_OPTIONS=(-p "dataport.subscription_type=$SUBSCRIPTION")
  [ "$SUBSCRIPTION" != periodic ] || SENSOR_OPTIONS+=(-p "dataport.publisher.push_rate=$PUSH_RATE")
fi
sensor() { quiet connect "$SOURCE_PATH:$1" "$LOCALIZER:$1" ${SENSOR_OPTIONS[@]+"${SENSOR_OPTIONS[@]}"}; }
if [ "$PORTS" = community ]; then
  # Only the ports of the OpenRTM mobile-robot components carry data.
  quiet connect "$LOCALIZER:mapServer" "$MAPSERVER:mapServer"
  sensor odometry
  sensor range
  quiet connect "$LOCALIZER:estimatedPose" "$SOURCE_PATH:estimatedPose"
  quiet connect "$LOCALIZER:estimatedPose" "$RECORDER_PATH:estimatedPose"
else
quiet connect "$LOCALIZER:AbsoluteMapService" "$MAPSERVER:AbsoluteMapService"
sensor RobotPose
sensor RangeData
if [ "$CAMERA" = on ]; then
  sensor Image
  sensor StereoData
fi
quiet connect "$LOCALIZER:PosePair" "$SOURCE_PATH:PosePair"
quiet connect "$LOCALIZER:EstimatedPose" "$RECORDER_PATH:EstimatedPose"
quiet connect "$LOCALIZER:PosePair" "$RECORDER_PATH:PosePair"
fi
[ "$SOURCE" = sim ] && quiet connect "$SOURCE_PATH:GroundTruth" "$RECORDER_PATH:GroundTruth"
if [ "$VIEW" = 1 ]; then
  # "new": the localizer hands the newest record to a sender thread of its own and
  # never waits for the view.
  quiet connect "$LOCALIZER:LocalizationView" "$VIEW_PATH:LocalizationView" \
    -p dataport.subscription_type=new
  quiet connect "$VIEW_PATH:AbsoluteMapService" "$MAPSERVER:AbsoluteMapService"
fi

step "Configure"
CAMERA_FLAG=1
[ "$CAMERA" = on ] || CAMERA_FLAG=0
quiet conf "$MAPSERVER" set MapData "$MAP"
quiet conf "$MAPSERVER" set InputMapScale 0.1
quiet conf "$RECORDER_PATH" set output_file "$RUN/poses.csv"
quiet conf "$SOURCE_PATH" set mode "$MODE"
quiet conf "$SOURCE_PATH" set camera "$CAMERA_FLAG"
if [ "$SOURCE" = sim ]; then
  quiet conf "$SOURCE_PATH" set map_file "$MAP"
  quiet conf "$SOURCE_PATH" set route_file "$ROUTE"
  quiet conf "$SOURCE_PATH" set seed "$SEED"
  quiet conf "$SOURCE_PATH" set max_frames "$FRAMES"
  for setting in ${WORLD_SETTINGS[@]+"${WORLD_SETTINGS[@]}"}; do
    quiet conf "$SOURCE_PATH" set "${setting%%=*}" "${setting#*=}"
  done
  [ -z "$LASER_OFFSET" ] || quiet conf "$SOURCE_PATH" set laser_offset_x "$LASER_OFFSET"
  if [ -z "$INIT" ]; then
    # The route starts on its first waypoint, looking at the second.
    INIT=$(awk '{sub(/#.*/, ""); gsub(/,/, " ")} NF >= 2 {n++; x[n] = $1; y[n] = $2; h[n] = (NF >= 3 ? $3 : "")}
                n == 2 {exit} END {
                  if (h[1] != "") printf "%s,%s,%s", x[1], y[1], h[1];
                  else printf "%s,%s,%.6f", x[1], y[1], atan2(y[2] - y[1], x[2] - x[1]) }' "$ROUTE")
  fi
else
  quiet conf "$SOURCE_PATH" set log_dir "$LOG_DIR"
  quiet conf "$SOURCE_PATH" set max_frames "$FRAMES"
fi
quiet conf "$LOCALIZER" set Particle "$PARTICLES"
quiet conf "$LOCALIZER" set profile "$PROFILE"
quiet conf "$LOCALIZER" set seed "$LOCALIZER_SEED"
quiet conf "$LOCALIZER" set debug_window "$WINDOW"
for setting in ${LOCALIZER_SETTINGS[@]+"${LOCALIZER_SETTINGS[@]}"}; do
  quiet conf "$LOCALIZER" set "${setting%%=*}" "${setting#*=}"
done
if [ "$GLOBAL" = 1 ]; then
  quiet conf "$LOCALIZER" set USE_INIT_POSE 0
  START_TEXT="unknown (global localization)"
else
  IFS=, read -r INIT_X INIT_Y INIT_HEADING <<<"$INIT"
  quiet conf "$LOCALIZER" set USE_INIT_POSE 1
  quiet conf "$LOCALIZER" set INIT_X "$INIT_X"
  quiet conf "$LOCALIZER" set INIT_Y "$INIT_Y"
  quiet conf "$LOCALIZER" set INIT_HEADING "$INIT_HEADING"
  START_TEXT="($INIT_X m, $INIT_Y m, $INIT_HEADING rad) through USE_INIT_POSE"
fi
echo "map $MAP, $PARTICLES particles, profile $PROFILE, camera $CAMERA, start pose $START_TEXT"

if [ "$VIEW" = 1 ]; then
  quiet conf "$VIEW_PATH" set port "$VIEW_PORT"
  # On a host of its own the view listens on that host's address; otherwise on
  # 127.0.0.1 (its default), which only this machine's browsers reach.
  [ "$HOSTS" = 1 ] && quiet conf "$VIEW_PATH" set address "$(hosts_addr viewer)"
fi

step "Activate"
if [ "$VIEW" = 1 ]; then
  quiet activate "$VIEW_PATH" ||
    { echo "demo: the view did not start; its log:" >&2; tail -n 5 "$RUN/view.err" >&2; exit 1; }
  wait_until 50 grep -q "^view: http" "$RUN/view.out" || true
  VIEW_URL=$(grep -m1 "^view: http" "$RUN/view.out" | sed 's/^view: //')
  echo "View: open $VIEW_URL in a browser"
  if [ "$HOSTS" = 1 ]; then
    echo "      (from a host of this set, e.g. ip netns exec $HOSTS_PREFIX-tools chromium ... $VIEW_URL)"
  fi
fi
quiet activate "$RECORDER_PATH"
quiet activate "$SOURCE_PATH"
# The localizer waits in its activation for the first pose and the map; the call may
# return before that is done.
"$RTSYS" activate "$LOCALIZER" >/dev/null 2>&1 || true
echo "\$ rtsys activate $LOCALIZER"

if [ "$MODE" = lockstep ]; then
  step "Running (lockstep: each frame waits for the estimate of the one before)"
else
  step "Running (realtime: frames at their own pace, sensor ports \"$SUBSCRIPTION\")"
fi
FAILURES=()
SOURCE_ERR=$RUN/$SOURCE.err
FINISHED="Simulation finished|Replay finished"
START_TIME=$(date +%s)
# On a terminal the progress line is rewritten in place; elsewhere (a log file) one
# line is written every 10 s.
if [ -t 1 ]; then TTY=1; else TTY=0; fi
last_shown=0
last_line=
last_change=$START_TIME
# A run without a new estimate for this long is stuck (a failed activation, say).
STALL_LIMIT=${MOVO_DEMO_STALL_S:-300}
show() {
  if [ "$TTY" = 1 ]; then
    printf '\r%-90s' "$1"
    PROGRESS_SHOWN=1
  elif [ $(( $(date +%s) - last_shown )) -ge 10 ]; then
    echo "$1"
    last_shown=$(date +%s)
  fi
}
# A component that ends during the run: the run stops there, what was recorded is
# still scored, and the demo ends with status 1.
component_died() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill -0 "$pid" 2>/dev/null || return 0
  done
  return 1
}
while true; do
  if grep -Eq "$FINISHED" "$SOURCE_ERR" 2>/dev/null; then break; fi
  if component_died; then
    echo
    echo "demo: a component ended unexpectedly; last lines of the logs in $RUN:" >&2
    tail -n 5 "$RUN"/*.err >&2 || true
    FAILURES+=("a component ended during the run")
    break
  fi
  line=$(grep -E '^step [0-9]+ of' "$SOURCE_ERR" 2>/dev/null | tail -n 1 || true)
  if [ "$line" != "$last_line" ]; then
    last_line=$line
    last_change=$(date +%s)
  elif [ $(( $(date +%s) - last_change )) -ge "$STALL_LIMIT" ]; then
    echo
    echo "demo: no estimate for $STALL_LIMIT s; last lines of the localizer's log:" >&2
    tail -n 8 "$RUN/localizer.err" >&2 || true
    FAILURES+=("no estimate for $STALL_LIMIT s")
    break
  fi
  if [ -n "$line" ]; then
    show "$line"
  else
    show "waiting for the first estimate ($(( $(date +%s) - START_TIME )) s)"
  fi
  sleep 0.5
done
# In real time the localizer may still be working on the last frame: its answer is
# waited for (a localizer that never answers it has failed).
LAST_FRAME=$(sed -n 's/^Frame counts: \([0-9]*\) frames.*/\1/p' "$SOURCE_ERR" 2>/dev/null | tail -n 1 || true)
if [ "$MODE" = realtime ] && [ ${#FAILURES[@]} -eq 0 ] && [ -n "$LAST_FRAME" ]; then
  drain_until=$(( $(date +%s) + ${MOVO_DEMO_DRAIN_S:-60} ))
  while ! grep -q "^step $LAST_FRAME of " "$SOURCE_ERR" && [ "$(date +%s)" -lt "$drain_until" ]; do
    component_died && break
    show "waiting for the answer to the last frame"
    sleep 0.5
  done
  grep -q "^step $LAST_FRAME of " "$SOURCE_ERR" ||
    FAILURES+=("the last frame was not answered within ${MOVO_DEMO_DRAIN_S:-60} s")
fi
line=$(grep -E '^step [0-9]+ of' "$SOURCE_ERR" | tail -n 1 || true)
if [ "$TTY" = 1 ]; then printf '\r%-90s\n' "$line"; else echo "$line"; fi
PROGRESS_SHOWN=0
grep -E "$FINISHED" "$SOURCE_ERR" | tail -n 1 || true
ELAPSED=$(( $(date +%s) - START_TIME ))
# The localizer's own word when it could not open its window.
if [ "$WINDOW" = 1 ]; then grep -m1 "No result window" "$RUN/localizer.err" || true; fi

# The localizer's peak resident memory, read while it still runs.
LOCALIZER_PEAK=$(awk '/^VmHWM:/ { printf "%.0f MB", $2 / 1024 }' "/proc/$LOCALIZER_PID/status" 2>/dev/null || true)
if [ "$VIEW" = 1 ]; then
  if [ -n "${MOVO_DEMO_VIEW_HOLD_S:-}" ]; then
    echo "The view stays up for ${MOVO_DEMO_VIEW_HOLD_S} s at $VIEW_URL"
    sleep "$MOVO_DEMO_VIEW_HOLD_S"
  elif [ -t 0 ]; then
    read -r -p "The view stays up at $VIEW_URL; press Enter to stop. " _ || true
  fi
fi

step "Stop"
# The source first (its final counts take the estimates that came until then), the
# localizer last: a starved localizer may be slow to stop, and what was recorded is
# scored whatever it does.
for path in "$SOURCE_PATH" "$RECORDER_PATH" "$LOCALIZER"; do
  quiet deactivate "$path" || echo "demo: $path did not stop in time; going on" >&2
done
# The localizer writes its statistics on deactivation.
wait_until 50 grep -q "Minimum" "$RUN/localizer.out" || true
[ "$VIEW" = 1 ] && { quiet deactivate "$VIEW_PATH" || true; quiet exit "$VIEW_PATH" || true; }
for path in "$SOURCE_PATH" "$RECORDER_PATH" "$LOCALIZER" "$MAPSERVER"; do quiet exit "$path" || true; done

step "Evaluation"
EVAL_ARGS=(--poses "$RUN/poses.csv" --map "$MAP" --out "$OUT/demo")
if [ "$SOURCE" = sim ]; then
  EVAL_ARGS+=(--title "simulated robot, camera $CAMERA, $PARTICLES particles, seed $SEED")
else
  SENSORS="camera $CAMERA"
  compgen -G "$LOG_DIR/data/image*.jpg" >/dev/null || SENSORS="laser only (no images in the log)"
  START="global localization"
  [ "$GLOBAL" = 1 ] || START="start pose $INIT"
  EVAL_ARGS+=(--log "$LOG_DIR" --title "log $LOG_DIR, $SENSORS, $PARTICLES particles, $START")
  # A simulated log (movo_sim_log) carries its true path.
  [ -f "$LOG_DIR/truth.csv" ] && EVAL_ARGS+=(--reference "$LOG_DIR/truth.csv")
fi
EVALUATED=1
"$EVAL" "${EVAL_ARGS[@]}" >"$OUT/summary.txt" 2>"$OUT/eval.err" || EVALUATED=0
if [ "$EVALUATED" = 0 ]; then
  echo "demo: no evaluation possible: $(head -n 1 "$OUT/eval.err")" >&2
  FAILURES+=("no evaluation possible")
fi
value() { grep -m1 "^$1" "$OUT/summary.txt" | sed 's/^[^:]*: *//'; }
cycle() { grep -m1 "$1" "$RUN/localizer.out" | sed 's/.*: *//'; }
# The source's counts: final (taken at its deactivation) when it gave them.
COUNTS=$(grep -E '^Frame counts \(final\):' "$SOURCE_ERR" | tail -n 1 || true)
[ -n "$COUNTS" ] || COUNTS=$(grep -E '^Frame counts:' "$SOURCE_ERR" | tail -n 1 || true)
count() { sed -n "s/.*[:,] \([0-9]*\) $1.*/\1/p" <<<"$COUNTS"; }
age() { sed -n "s/.*estimate age.* $1 \([0-9]*\) ms.*/\1/p" <<<"$COUNTS"; }
echo
if [ -n "$COUNTS" ]; then
  printf '%-38s %s\n' "frames of the route" "$(count frames)"
  printf '%-38s %s\n' "frames sent" "$(count sent)"
  printf '%-38s %s\n' "frames skipped at the source" "$(count 'skipped at the source')"
  printf '%-38s %s\n' "frames answered" "$(count answered,)"
  printf '%-38s %s\n' "frames answered late" "$(count 'answered late')"
  printf '%-38s %s\n' "frames sent, not answered" "$(count 'not answered')"
  printf '%-38s %s\n' "estimate age median / p99 / max" "$(age median) / $(age p99) / $(age max) ms"
  printf '%-38s %s\n' "estimate age / last two cycles, max" \
    "$(sed -n 's/.*at most \([0-9.]*\) of the time since.*/\1/p' <<<"$COUNTS")"
fi
printf '%-38s %s\n' "estimates recorded" "$(value steps)"
if grep -q "^position error" "$OUT/summary.txt"; then
  printf '%-38s %s\n' "position error mean" "$(value 'position error mean')"
  printf '%-38s %s\n' "position error RMSE" "$(value 'position error RMSE')"
  printf '%-38s %s\n' "position error max" "$(value 'position error max')"
  printf '%-38s %s\n' "position error at the end" "$(value 'position error final')"
  printf '%-38s %s\n' "heading error mean" "$(value 'heading error mean')"
  printf '%-38s %s\n' "heading error RMSE" "$(value 'heading error RMSE')"
  printf '%-38s %s\n' "heading error max" "$(value 'heading error max')"
  printf '%-38s %s\n' "within 0.5 m from step" "$(value 'settled below')"
fi
if grep -q "^scan fit" "$OUT/summary.txt"; then
  printf '%-38s %s\n' "scan fit, mean of the second half" "$(value 'scan fit mean')"
  printf '%-38s %s\n' "scan fit settled at step" "$(value 'scan fit settled')"
fi
# A map.yaml with an origin: the errors above are in its map frame; the end in its world.
if grep -q "^estimate at the end, world frame" "$OUT/summary.txt"; then
  printf '%-38s %s\n' "estimate at the end, map.yaml's world" "$(value 'estimate at the end, world frame')"
fi
printf '%-38s %s\n' "localizer cycle time average" "$(cycle 'Average')"
printf '%-38s %s\n' "localizer cycle time maximum" "$(cycle 'Maximum')"
printf '%-38s %s\n' "localizer cycle time minimum" "$(cycle 'Minimum')"
[ -z "$LOCALIZER_PEAK" ] || printf '%-38s %s\n' "localizer peak resident memory" "$LOCALIZER_PEAK"
[ -z "$LOCALIZER_CPU" ] || printf '%-38s %s\n' "localizer CPU quota" "$LOCALIZER_CPU % of one core"
printf '%-38s %s\n' "wall-clock time of the run" "$ELAPSED s"
echo
if [ "$EVALUATED" = 1 ]; then
  echo "picture:        $(value picture)"
  echo "per-step table: $(value 'per-step table')"
  echo "replay (HTML):  $(value replay)"
fi
echo "recorded poses: $RUN/poses.csv"
echo "component logs: $RUN"
# Lost: position error above 1 m in more than 10 % of the answered frames (with a
# reference to compare with).
LOST=
STEPS_CSV=$(value 'per-step table' 2>/dev/null || true)
if [ "$EVALUATED" = 1 ] && [ -f "$STEPS_CSV" ]; then
  LOST=$(awk -F, 'NR > 1 && $12 != "" { n++; if ($12 > 1.0) far++ }
    END { if (n > 0 && far > 0.1 * n) printf "%d of %d answered frames (%.0f %%) more than 1 m off", far, n, 100 * far / n }' "$STEPS_CSV")
fi
echo
if [ ${#FAILURES[@]} -gt 0 ]; then
  echo "verdict: FAILED ($(IFS=';'; echo "${FAILURES[*]}" | sed 's/;/; /g'))"
  exit 1
elif [ -n "$LOST" ]; then
  echo "verdict: LOST ($LOST)"
  exit 1
else
  echo "verdict: tracked"
fi
}

main "$@"; exit $?  # on one line: an edit of this file during a run is never read
