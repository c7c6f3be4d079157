#!/usr/bin/env bash
# The localizer system spread over several hosts: tests/hosts/hosts_test.sh BUILD_DIR SCENARIO
#
# Every process runs on a host of its own, a network namespace joined to the others
# by a bridge (tools/hosts/netns_hosts.sh): the naming service, GridHostComp,
# PoseFinderComp, the simulated robot, the pose recorder and rtsys. Each host's
# programs are told their own address and the naming service's by an rtc.conf in
# their working folder, as on real machines. rtsys drives the demo's lockstep run
# from its own host. The same run is made on one host (one namespace, every
# program on the loopback defaults) and the estimates of both runs must be equal.
#
# Scenarios:
#   plain    the run on six hosts; then a program left on the loopback default on a
#            seventh host: rtsys and the peer programs name its address and setting
#   faults   the map server stopped before the localizer's activation and started
#            again on its host (the localizer waits and then fetches the map), and
#            the naming service's host cut off the network mid-run for a few
#            seconds (every program says so once, and once when it is back)
#
# Needs root (network namespaces); anywhere else it ends with status 77 (a skip for
# CTest) and says why. Every namespace it made is removed at the end, also on failure
# or interruption; namespaces left by a run that was killed outright are removed by
# the next run. MOVO_HOSTS_KEEP=1 keeps the working folder with every log.
set -euo pipefail

main() {
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR plain|faults" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
SCENARIO=$2
case "$SCENARIO" in plain|faults) ;; *) echo "unknown scenario $SCENARIO" >&2; exit 2 ;; esac
SKIP=77
# shellcheck source=../../tools/hosts/netns_hosts.sh
source "$ROOT/tools/hosts/netns_hosts.sh"

RTSYS=$BUILD_DIR/tools/rtsys/rtsys
GRIDHOST=$BUILD_DIR/mapserver/GridHostComp
POSEFINDER=$BUILD_DIR/localizer/PoseFinderComp
SIM=$BUILD_DIR/tools/sim/SimRobotComp
RECORDER=$BUILD_DIR/tools/recorder/PoseRecorderComp
for program in "$RTSYS" "$GRIDHOST" "$POSEFINDER" "$SIM" "$RECORDER"; do
  [ -x "$program" ] || { echo "FAIL: $program is missing (build the project first)"; exit 1; }
done
if ! command -v omniNames >/dev/null 2>&1; then
  echo "SKIP: omniNames (Debian package omniorb-nameserver) is not installed"
  exit $SKIP
fi
if ! hosts_can_create; then
  echo "SKIP: $HOSTS_WHY_NOT"
  exit $SKIP
fi
hosts_reap_stale

MAP=$ROOT/maps/sample_map.png
ROUTE=$ROOT/tools/sim/routes/sample_tour.txt
SIM_SEED=1
LOCALIZER_SEED=5
PARTICLES=100
NAMING_PORT=2809
STARTED=$(date +%s.%N)
# Working folders of runs that were killed outright (their pid is in the name).
for stale in "${TMPDIR:-/tmp}"/movo-hosts-[0-9]*-*; do
  [ -d "$stale" ] || continue
  stale_pid=${stale##*/movo-hosts-}
  stale_pid=${stale_pid%%-*}
  kill -0 "$stale_pid" 2>/dev/null || rm -rf "$stale"
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/movo-hosts-$$-XXXXXX")
FAILED=0

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  hosts_destroy
  local left
  left=$(ip netns list 2>/dev/null | grep -c "^$HOSTS_TAG-$$-" || true)
  [ "$left" = 0 ] || echo "cleanup: $left namespaces of this run are still there" >&2
  if [ "${MOVO_HOSTS_KEEP:-0}" = 1 ]; then echo "logs kept in $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

elapsed() { awk -v a="$STARTED" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
say() { echo "[$(elapsed) s] $*"; }
fail() {
  echo "FAIL: $*"
  FAILED=1
}
die() {
  echo "FAIL: $*"
  show_logs
  exit 1
}
show_logs() {
  local f
  for f in "$WORK"/*/*/*.err; do
    [ -s "$f" ] || continue
    echo "--- last lines of ${f#"$WORK"/}"
    tail -n 8 "$f"
  done
}
count() { grep -cF -- "$1" "$2" 2>/dev/null || true; }
at_least() { [ "$(count "$2" "$3")" -ge "$1" ]; }  # N, text, file

# ---- one run of the system ----------------------------------------------------------
# Host of each role in this run, the naming service's address, the run's folder.
declare -A HOST_OF
NAMING=
RUN_DIR=
declare -A PID_OF

rt() { hosts_run "${HOST_OF[tools]}" "$RTSYS" "$@"; }
quiet() { rt "$@" >/dev/null || die "rtsys $* failed"; }

# Writes the rtc.conf of a component host: its own address and the naming service.
write_conf() {  # role, extra lines...
  local role=$1 dir=$RUN_DIR/$1
  shift
  mkdir -p "$dir"
  : >"$dir/rtc.conf"
  if [ "$MODE" != single ]; then
    {
      echo "corba.endpoints: $(hosts_addr "${HOST_OF[$role]}")"
      echo "corba.nameservers: $NAMING"
      printf '%s\n' "$@"
    } >"$dir/rtc.conf"
  fi
}

start_program() {  # role, program
  local role=$1 program=$2 dir=$RUN_DIR/$1
  mkdir -p "$dir"
  (cd "$dir" && hosts_start "${HOST_OF[$role]}" "$program") >>"$dir/$role.out" 2>>"$dir/$role.err" &
  PID_OF[$role]=$!
}

stop_program() {  # role
  local pid=${PID_OF[$1]}
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

path_of() { echo "$NAMING/${HOST_OF[$1]}.host_cxt/$2.rtc"; }

configure_mapserver() {
  quiet conf "$MAPSERVER" set MapData "$MAP"
  quiet conf "$MAPSERVER" set InputMapScale 0.1
}

# MODE: single (every program on one host, loopback defaults), hosts, faults.
run_system() {
  MODE=$1
  RUN_DIR=$WORK/$MODE
  mkdir -p "$RUN_DIR"
  local role
  if [ "$MODE" = single ]; then
    for role in names mapserver localizer robot recorder tools; do HOST_OF[$role]=single; done
    NAMING=localhost:$NAMING_PORT
  else
    HOST_OF=([names]=names [mapserver]=mapper [localizer]=localizer [robot]=robot
             [recorder]=recorder [tools]=tools)
    NAMING=$(hosts_addr names):$NAMING_PORT
  fi
  say "$MODE: naming service on ${HOST_OF[names]} ($NAMING)"
  mkdir -p "$RUN_DIR/names/data"
  local naming_host=127.0.0.1
  [ "$MODE" = single ] || naming_host=$(hosts_addr names)
  (cd "$RUN_DIR/names" && hosts_start "${HOST_OF[names]}" omniNames -start "$NAMING_PORT" -always \
    -datadir "$RUN_DIR/names/data" -ORBendPoint "giop:tcp:$naming_host:$NAMING_PORT") \
    >"$RUN_DIR/names/names.out" 2>"$RUN_DIR/names/names.err" &
  PID_OF[names]=$!
  wait_until 100 rt -t 1 ls "$NAMING" || die "the naming service did not answer at $NAMING"

  # The two ends of the map transfer set the same message size limit (a whole map
  # is one reply).
  write_conf mapserver "corba.giop_max_msg_size: 67108864" "naming.update.interval: 1.0"
  write_conf localizer "corba.giop_max_msg_size: 67108864" "naming.update.interval: 1.0"
  if [ "$MODE" = faults ]; then
    # Frames at 8 per second at most (lockstep keeps the estimates as they are), so the
    # naming service's outage falls in the middle of the run.
    write_conf robot "naming.update.interval: 1.0" "exec_cxt.periodic.rate: 8"
  else
    write_conf robot "naming.update.interval: 1.0"
  fi
  write_conf recorder "naming.update.interval: 1.0"
  start_program mapserver "$GRIDHOST"
  start_program localizer "$POSEFINDER"
  start_program robot "$SIM"
  start_program recorder "$RECORDER"
  MAPSERVER=$(path_of mapserver GridHost0)
  LOCALIZER=$(path_of localizer Localization0)
  SOURCE=$(path_of robot SimRobot0)
  RECORDER_PATH=$(path_of recorder PoseRecorder0)
  local path
  for path in "$MAPSERVER" "$LOCALIZER" "$SOURCE" "$RECORDER_PATH"; do
    wait_until 150 rt -t 1 cat "$path" || die "$path did not appear in the naming service"
  done
  rt ls "$NAMING" >"$RUN_DIR/ls.txt" || die "rtsys ls $NAMING failed"
  say "$MODE: components registered"
  sed 's/^/    /' "$RUN_DIR/ls.txt"

  quiet connect "$LOCALIZER:AbsoluteMapService" "$MAPSERVER:AbsoluteMapService"
  quiet connect "$SOURCE:RobotPose" "$LOCALIZER:RobotPose"
  quiet connect "$SOURCE:RangeData" "$LOCALIZER:RangeData"
  quiet connect "$LOCALIZER:PosePair" "$SOURCE:PosePair"
  quiet connect "$LOCALIZER:EstimatedPose" "$RECORDER_PATH:EstimatedPose"
  quiet connect "$LOCALIZER:PosePair" "$RECORDER_PATH:PosePair"
  quiet connect "$SOURCE:GroundTruth" "$RECORDER_PATH:GroundTruth"
  configure_mapserver
  quiet conf "$RECORDER_PATH" set output_file "$RUN_DIR/poses.csv"
  quiet conf "$SOURCE" set mode lockstep
  quiet conf "$SOURCE" set camera 0
  quiet conf "$SOURCE" set map_file "$MAP"
  quiet conf "$SOURCE" set route_file "$ROUTE"
  quiet conf "$SOURCE" set seed "$SIM_SEED"
  local init
  init=$(awk '{sub(/#.*/, ""); gsub(/,/, " ")} NF >= 2 {n++; x[n] = $1; y[n] = $2}
              n == 2 {printf "%s %s %.6f", x[1], y[1], atan2(y[2] - y[1], x[2] - x[1]); exit}' "$ROUTE")
  read -r init_x init_y init_heading <<<"$init"
  quiet conf "$LOCALIZER" set Particle "$PARTICLES"
  quiet conf "$LOCALIZER" set USE_INIT_POSE 1
  quiet conf "$LOCALIZER" set INIT_X "$init_x"
  quiet conf "$LOCALIZER" set INIT_Y "$init_y"
  quiet conf "$LOCALIZER" set INIT_HEADING "$init_heading"
  if rt conf "$LOCALIZER" get seed >/dev/null 2>&1; then
    quiet conf "$LOCALIZER" set seed "$LOCALIZER_SEED"
    SEEDED=1
  else
    SEEDED=0
  fi
  say "$MODE: connected and configured"

  if [ "$MODE" = faults ]; then
    stop_program mapserver
    say "faults: map server stopped on its host"
  fi
  quiet activate "$RECORDER_PATH"
  quiet activate "$SOURCE"
  # The localizer's activation waits for the first pose and the map.
  rt -t 1 activate "$LOCALIZER" >/dev/null 2>&1 || true

  if [ "$MODE" = faults ]; then
    fault_map_server
  fi
  wait_until 300 grep -q "^step 1 of" "$RUN_DIR/robot/robot.err" ||
    die "$MODE: no estimate within 30 s"
  say "$MODE: running (lockstep)"
  if [ "$MODE" = faults ]; then
    fault_naming_host
  fi
  wait_until 900 grep -Eq "Simulation finished" "$RUN_DIR/robot/robot.err" ||
    die "$MODE: the run did not finish within 90 s"
  FINISHED_LINE=$(grep -E "Simulation finished" "$RUN_DIR/robot/robot.err" | tail -n 1)
  say "$MODE: $FINISHED_LINE"
  quiet deactivate "$LOCALIZER"
  quiet deactivate "$SOURCE"
  quiet deactivate "$RECORDER_PATH"
  wait_until 50 grep -q "Recorded" "$RUN_DIR/recorder/recorder.err" || true
  if [ "$MODE" = hosts ]; then
    loopback_default_checks
  fi
  for role in recorder robot localizer mapserver names; do stop_program "$role"; done
}

# ---- faults -------------------------------------------------------------------------
fault_map_server() {
  local err=$RUN_DIR/localizer/localizer.err
  wait_until 100 at_least 2 "Service provider is not activated." "$err" ||
    die "faults: the localizer does not say that it waits for the map server"
  local waiting_lines
  waiting_lines=$(count "Service provider is not activated." "$err")
  say "faults: localizer waits ($waiting_lines x \"Service provider is not activated.\")"
  rt -t 2 ls "$NAMING" >"$RUN_DIR/ls-without-mapserver.txt" 2>&1 || true
  start_program mapserver "$GRIDHOST"
  wait_until 150 rt -t 1 cat "$MAPSERVER" || die "faults: the restarted map server did not register"
  configure_mapserver
  quiet connect "$LOCALIZER:AbsoluteMapService" "$MAPSERVER:AbsoluteMapService"
  say "faults: map server started again on its host and connected"
  wait_until 100 rt -t 1 cat "$LOCALIZER" ||
    die "faults: the localizer no longer answers"
}

fault_naming_host() {
  local err=$RUN_DIR/robot/robot.err role
  wait_until 200 grep -q "^step 20 of" "$err" || die "faults: the run does not reach step 20"
  hosts_cable names down
  local step_down
  step_down=$(grep -E '^step [0-9]+ of' "$err" | tail -n 1 | awk '{print $2}')
  say "faults: cable of the naming service's host pulled at step $step_down"
  for role in mapserver localizer robot recorder; do
    wait_until 150 grep -q "naming service $NAMING is not reachable" "$RUN_DIR/$role/$role.err" ||
      fail "faults: $role did not notice that the naming service is gone"
  done
  if rt -t 2 ls "$NAMING" >"$RUN_DIR/ls-outage.out" 2>"$RUN_DIR/ls-outage.err"; then
    fail "faults: rtsys ls succeeded while the naming service was cut off"
  fi
  say "faults: rtsys during the outage: $(cat "$RUN_DIR/ls-outage.err")"
  hosts_cable names up
  local step_up
  step_up=$(grep -E '^step [0-9]+ of' "$err" | tail -n 1 | awk '{print $2}')
  say "faults: cable plugged in again at step $step_up"
  for role in mapserver localizer robot recorder; do
    wait_until 150 grep -q "naming service $NAMING reachable again" "$RUN_DIR/$role/$role.err" ||
      fail "faults: $role did not register again"
  done
  wait_until 50 rt -t 2 cat "$LOCALIZER" || fail "faults: rtsys cannot reach the localizer again"
  say "faults: every program registered again"
  [ "$step_up" -gt "$step_down" ] || fail "faults: the frames did not go on during the outage"
}

# ---- a program left on the loopback default ------------------------------------------
loopback_default_checks() {
  HOST_OF[stray]=stray
  mkdir -p "$RUN_DIR/stray"
  # Only the naming service is set: the program listens on, and publishes, 127.0.0.1.
  echo "corba.nameservers: $NAMING" >"$RUN_DIR/stray/rtc.conf"
  start_program stray "$RECORDER"
  local stray_path
  stray_path=$(path_of stray PoseRecorder0)
  stray_registered() { rt -t 1 ls "$NAMING" 2>/dev/null | grep -q "stray.host_cxt"; }
  wait_until 150 stray_registered || die "the stray component did not register"
  local out status=0
  out=$(rt -t 2 cat "$stray_path" 2>&1 >/dev/null) || status=$?
  echo "$out" >"$RUN_DIR/stray-cat.txt"
  say "loopback default: rtsys cat says: $out"
  [ "$status" = 1 ] || fail "rtsys cat of a loopback component: status $status, not 1"
  case "$out" in
    *"$stray_path"*127.0.0.1:*corba.endpoints*) ;;
    *) fail "rtsys cat does not name the object, its loopback address and corba.endpoints" ;;
  esac
  [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] || fail "rtsys cat gave more than one line"
  rt ls "$NAMING" >"$RUN_DIR/stray-ls.txt" 2>&1 || true
  grep "PoseRecorder0" "$RUN_DIR/stray-ls.txt" | sed 's/^/    /'
  grep -q "stray.host_cxt" -A1 "$RUN_DIR/stray-ls.txt" &&
    grep -A1 "stray.host_cxt" "$RUN_DIR/stray-ls.txt" | grep -q "127.0.0.1:.*corba.endpoints" ||
    fail "rtsys ls does not show the loopback address of the stray component"

  # rtsys on the stray host itself reaches it over loopback; the localizer, on its own
  # host, cannot, and says so when it is asked to connect to it.
  local saved_tools=${HOST_OF[tools]}
  HOST_OF[tools]=stray
  out=$(rt -t 5 connect "$LOCALIZER:EstimatedPose" "$stray_path:EstimatedPose" 2>&1 >/dev/null) || true
  HOST_OF[tools]=$saved_tools
  say "loopback default: rtsys connect (run on the stray host) says: $out"
  local line
  line=$(grep -F "peer port failed while connecting" "$RUN_DIR/localizer/localizer.err" | tail -n 1 || true)
  say "loopback default: the localizer says: $line"
  case "$line" in
    *Localization0.EstimatedPose*127.0.0.1:*corba.endpoints*) ;;
    *) fail "the localizer does not name the peer's loopback address and corba.endpoints" ;;
  esac
  stop_program stray
}

# ---- the runs -----------------------------------------------------------------------
hosts_create names mapper localizer robot recorder tools stray single ||
  { echo "FAIL: the test hosts could not be created"; exit 1; }
say "hosts: $(for h in "${HOSTS_NAMES[@]}"; do printf '%s=%s ' "$h" "$(hosts_addr "$h")"; done)"
# Nothing of the test can reach the machine's own network: each host has only its
# loopback and its cable to the switch, and no route beyond the switch's subnet; the
# switch has only its bridge and the hosts' cables.
for h in "${HOSTS_NAMES[@]}"; do
  links=$(ip -n "$HOSTS_PREFIX-$h" -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' | sort | tr '\n' ' ')
  [ "$links" = "eth0 lo " ] || die "host $h has other interfaces: $links"
  [ -z "$(ip -n "$HOSTS_PREFIX-$h" route show default)" ] || die "host $h has a default route"
done
switch_links=$(ip -n "$HOSTS_PREFIX-switch" -o link show | awk -F': ' '{sub(/@.*/, "", $2); print $2}' |
               grep -Ev '^(lo|br0|p-.*)$' || true)
[ -z "$switch_links" ] || die "the switch has other interfaces: $switch_links"
say "hosts: bridge in namespace $HOSTS_PREFIX-switch; no default route, no cable to this machine"

run_system single
SINGLE_FINISHED=$FINISHED_LINE
SINGLE_SEEDED=$SEEDED
if [ "$SCENARIO" = plain ]; then run_system hosts; else run_system faults; fi
MULTI=$MODE

for mode in single "$MULTI"; do
  for role in mapserver localizer robot recorder; do
    [ -f "$WORK/$mode/$role/rtc.conf" ] || continue
    if [ -s "$WORK/$mode/$role/rtc.conf" ]; then
      echo "  $mode, host ${HOST_OF[$role]:-$role}, $role/rtc.conf:"
      [ "$mode" = single ] || sed 's/^/      /' "$WORK/$mode/$role/rtc.conf"
    fi
  done
done

# ---- results ------------------------------------------------------------------------
frames_of() { sed -n 's/.*Simulation finished: \([0-9]*\) frames, \([0-9]*\) estimates.*/\1 \2/p' <<<"$1"; }
read -r frames_single answers_single <<<"$(frames_of "$SINGLE_FINISHED")"
read -r frames_multi answers_multi <<<"$(frames_of "$FINISHED_LINE")"
say "frames answered: one host $answers_single of $frames_single, $MULTI $answers_multi of $frames_multi"
[ -n "$frames_single" ] && [ "$answers_single" = "$frames_single" ] || fail "one host: not every frame answered"
[ -n "$frames_multi" ] && [ "$answers_multi" = "$frames_multi" ] || fail "$MULTI: not every frame answered"
[ "$frames_single" = "$frames_multi" ] || fail "the runs sent different numbers of frames"

# A frame sent again after its cycle is answered again with the same estimate and stamp:
# the recorder logs both answers, so the estimates are compared once per distinct row.
for kind in GroundTruth PosePair EstimatedPose; do
  unique=()
  [ "$kind" = GroundTruth ] || unique=(-u)
  grep "^$kind," "$WORK/single/poses.csv" | sort "${unique[@]}" >"$WORK/single-$kind.csv" || true
  grep "^$kind," "$WORK/$MULTI/poses.csv" | sort "${unique[@]}" >"$WORK/$MULTI-$kind.csv" || true
done
rows=$(wc -l <"$WORK/single-PosePair.csv")
[ "$rows" -gt 0 ] || fail "no estimates recorded"
cmp -s "$WORK/single-GroundTruth.csv" "$WORK/$MULTI-GroundTruth.csv" ||
  fail "the simulated robot's true path differs between the runs"
if [ "$SINGLE_SEEDED" = 1 ]; then
  if cmp -s "$WORK/single-PosePair.csv" "$WORK/$MULTI-PosePair.csv" &&
     cmp -s "$WORK/single-EstimatedPose.csv" "$WORK/$MULTI-EstimatedPose.csv"; then
    say "estimates: all $rows equal to the one-host run (localizer seed $LOCALIZER_SEED)"
  else
    fail "estimates differ from the one-host run:"
    diff "$WORK/single-PosePair.csv" "$WORK/$MULTI-PosePair.csv" | head -n 6
  fi
else
  # Without a seed parameter the localizer's noise comes from the clock: only the
  # odometry half of every pair can be compared.
  cut -d, -f1-3,7-9 "$WORK/single-PosePair.csv" >"$WORK/single-odometry.csv"
  cut -d, -f1-3,7-9 "$WORK/$MULTI-PosePair.csv" >"$WORK/$MULTI-odometry.csv"
  cmp -s "$WORK/single-odometry.csv" "$WORK/$MULTI-odometry.csv" ||
    fail "the odometry of the estimates differs between the runs"
  say "estimates: $rows per run; the localizer has no seed parameter, so only their odometry is compared"
fi

if [ "$MULTI" = faults ]; then
  for role in mapserver localizer robot recorder; do
    local_err=$WORK/faults/$role/$role.err
    gone=$(count "naming service $NAMING is not reachable" "$local_err")
    back=$(count "naming service $NAMING reachable again" "$local_err")
    [ "$gone" = 1 ] && [ "$back" = 1 ] ||
      fail "$role: $gone messages for the naming service going and $back for it coming back (1 each expected)"
  done
  # Its messages other than the per-cycle progress and the initial particle list.
  echo "  localizer's messages in the faults run (count, text):"
  grep -Ev "^(Start|Finish|Input|Step:|Output Estimated|particle\[)|^-*$|^ *$" \
    "$WORK/faults/localizer/localizer.err" | uniq -c | sed 's/^/    /'
fi

say "done: $SCENARIO"
if [ "$FAILED" = 1 ]; then
  show_logs
  exit 1
fi
echo "PASS: $SCENARIO in $(elapsed) s"
}

main "$@"
