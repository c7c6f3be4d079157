#!/usr/bin/env bash
# Network faults between the hosts of the localizer system:
#   tools/hosts/fault_run.sh BUILD_DIR [OPTIONS]
#
# Each case runs the lockstep system (the simulated robot's frames, each sent once the
# estimate of the one before came back) with every program on a host of its own
# (tools/hosts/netns_hosts.sh): the naming service, GridHostComp ("mapper"),
# PoseFinderComp ("localizer"), SimRobotComp ("robot", the sensors), the pose recorder
# and rtsys ("tools"). A case sets one fault on one link, with real tools: loss and
# partitions with nftables on the hosts' switch, delay with jitter on a host's cable
# with vde hubs joined by wirefilter. The links:
#   sensor  robot - localizer (the delay line is the robot's cable, so the robot's
#           frames to the recorder are delayed too; loss and partitions hit only
#           robot - localizer)
#   map     localizer - mapper (the map fetch at activation; the delay line is the
#           mapper's cable)
# Cases (a link, a dash, a fault):
#   none                  no fault (the figures to compare with)
#   sensor-delay          --delay ± --jitter ms each way on the robot's cable
#   sensor-loss           --loss % of the frames between robot and localizer dropped
#   sensor-delay-loss     both
#   sensor-partition      robot - localizer cut for --partition-s seconds from frame
#                         --partition-at on, then healed
#   map-delay, map-loss, map-delay-loss   the same on the map link
#   map-partition         localizer - mapper cut from before the localizer's activation
#                         (it waits for the map) for --partition-s seconds
#   map-fetch-partition   the mapper's cable delayed (--delay, --jitter) and the link cut
#                         --fetch-cut-s seconds after the activation, while the map is
#                         on its way, for --partition-s seconds
# Options:
#   --cases LIST          comma-separated cases (default: every case above)
#   --frames N            frames of the route to run (default 150)
#   --delay MS --jitter MS   (default 200 and 50)
#   --loss PERCENT        (default 10)
#   --partition-s S       (default 15)   --partition-at FRAME (default 40)
#   --fetch-cut-s S       (default 1.0)
#   --answer-timeout-ms MS   the robot sends a frame again after MS without its
#                         estimate (its timeout_ms; default 3000: an answer lost on a
#                         cut link costs a few seconds, not the 30 s default)
#   --out DIR             logs and the table (default BUILD_DIR/fault_run)
#   --check               exit status 1 unless every case passed its checks (below)
# Per case the table gives the seconds from the localizer's activation to its first
# answer (the map fetch and the first cycle), the frames sent, answered, answered late (after a newer
# frame was sent) and not answered; frames sent again (no answer in the robot's
# timeout_ms); the frames nftables dropped; the localizer's stale-input reports on its
# quality port (as recorded); after a heal, the seconds to the next answer and the
# localizer cycles until the estimate is within 0.3 m again; the estimates the
# localizer wrote, those the recorder got, and the estimate samples whose put the
# localizer could not confirm (timed out; summed over its connections to the robot
# and the recorder); the position RMSE; the peak resident memory of every program. A case passes when every frame was answered, no program
# ended, every estimate written reached the recorder or was not confirmed, a partition of the sensor link was
# reported as stale input, and the estimate was within 0.3 m again in at most 5
# cycles after a heal.
# Needs root and Debian's nftables (vde2 for the delay line); without them it ends with
# status 77 and says why.
set -euo pipefail

main() {
usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }
if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  usage
  [ $# -ge 1 ] && exit 0 || exit 2
fi
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=$(cd "$1" && pwd)
shift
ALL_CASES=none,sensor-delay,sensor-loss,sensor-delay-loss,sensor-partition,map-delay,map-loss,map-delay-loss,map-partition,map-fetch-partition
CASES=$ALL_CASES
FRAMES=150
DELAY_MS=200
JITTER_MS=50
LOSS=10
PARTITION_S=15
PARTITION_AT=40
FETCH_CUT_S=1.0
ANSWER_TIMEOUT_MS=3000
OUT=$BUILD_DIR/fault_run
CHECK=0
die() { echo "fault_run: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cases) CASES=$2; shift 2 ;;
    --frames) FRAMES=$2; shift 2 ;;
    --delay) DELAY_MS=$2; shift 2 ;;
    --jitter) JITTER_MS=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --partition-s) PARTITION_S=$2; shift 2 ;;
    --partition-at) PARTITION_AT=$2; shift 2 ;;
    --fetch-cut-s) FETCH_CUT_S=$2; shift 2 ;;
    --answer-timeout-ms) ANSWER_TIMEOUT_MS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
for n in "$FRAMES" "$DELAY_MS" "$JITTER_MS" "$LOSS" "$PARTITION_AT" "$ANSWER_TIMEOUT_MS"; do
  [[ $n =~ ^[0-9]+$ ]] || die "frame counts, milliseconds and percentages are whole numbers"
done
[[ $PARTITION_S =~ ^[0-9]+(\.[0-9]+)?$ ]] && [[ $FETCH_CUT_S =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  die "--partition-s and --fetch-cut-s need seconds"
IFS=, read -r -a CASE_LIST <<<"$CASES"
for c in "${CASE_LIST[@]}"; do
  [[ ,$ALL_CASES, == *",$c,"* ]] || die "unknown case $c (cases: $ALL_CASES)"
done

# shellcheck source=netns_hosts.sh
source "$ROOT/tools/hosts/netns_hosts.sh"
RTSYS=$BUILD_DIR/tools/rtsys/rtsys
GRIDHOST=$BUILD_DIR/mapserver/GridHostComp
POSEFINDER=$BUILD_DIR/localizer/PoseFinderComp
SIM=$BUILD_DIR/tools/sim/SimRobotComp
RECORDER=$BUILD_DIR/tools/recorder/PoseRecorderComp
for program in "$RTSYS" "$GRIDHOST" "$POSEFINDER" "$SIM" "$RECORDER"; do
  [ -x "$program" ] || { echo "fault_run: $program is missing (build the project first)" >&2; exit 1; }
done
command -v omniNames >/dev/null 2>&1 ||
  { echo "fault_run: omniNames (Debian package omniorb-nameserver) is not installed" >&2; exit 1; }
# Status 77 (a skip for CTest) where the hosts or the fault tools cannot be had.
hosts_can_create || { echo "SKIP: $HOSTS_WHY_NOT"; exit 77; }
NEEDS=
[[ ,$CASES, =~ ,[a-z]+-delay|fetch ]] && NEEDS=delay
hosts_can_fault $NEEDS || { echo "SKIP: $HOSTS_WHY_NOT"; exit 77; }
hosts_reap_stale
MAP=$ROOT/maps/sample_map.png
ROUTE=$ROOT/tools/sim/routes/sample_tour.txt
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
TABLE=$OUT/table.txt
ROLES=(names mapper localizer robot recorder)
declare -gA PID_OF
CASE_DIR=
FAILED_CASES=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  stop_all
  hosts_destroy
  exit "$status"
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
rt() { hosts_run tools "$RTSYS" "$@"; }
quiet() { rt "$@" >/dev/null || { echo "fault_run: rtsys $* failed" >&2; return 1; }; }
last_step() { { grep -E '^step [0-9]+ of' "$CASE_DIR/robot.err" || true; } | tail -n 1 | awk '{print $2 + 0}'; }
steps_answered() { grep -cE '^step [0-9]+ of' "$CASE_DIR/robot.err" || true; }

start_role() {  # role, program
  local role=$1 dir=$CASE_DIR/$1
  mkdir -p "$dir"
  {
    echo "corba.endpoints: $(hosts_addr "$role")"
    echo "corba.nameservers: $(hosts_addr names):2809"
    echo "naming.update.interval: 1.0"
    # The two ends of the map transfer set the same message size limit.
    echo "corba.giop_max_msg_size: 67108864"
    # Frames at 10 per second at most (a laser's pace; lockstep keeps the estimates
    # as they are), so that a fault set at a frame meets the run.
    [ "$role" != robot ] || echo "exec_cxt.periodic.rate: 10"
  } >"$dir/rtc.conf"
  (cd "$dir" && hosts_start "$role" "$2") >"$CASE_DIR/$role.out" 2>"$CASE_DIR/$role.err" &
  PID_OF[$role]=$!
}

stop_all() {
  local role pid
  for role in recorder robot localizer mapper names; do
    pid=${PID_OF[$role]:-}
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
  done
  for role in recorder robot localizer mapper names; do
    pid=${PID_OF[$role]:-}
    [ -n "$pid" ] || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PID_OF=()
}

# Peak resident memory (MB) of every program, read while they run.
peaks() {
  local role out=
  for role in "${ROLES[@]}"; do
    out+="$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/${PID_OF[$role]}/status" 2>/dev/null || echo -)/"
  done
  echo "${out%/}"
}

# Seconds from a heal to the next answered frame, and the localizer's cycles from the
# heal until an estimate within 0.3 m (the robot's step lines after the heal).
after_heal() {  # answered count at the heal, time of the heal
  local before=$1 healed=$2 first_new_at=
  for _ in $(seq 600); do
    if [ "$(steps_answered)" -gt "$before" ]; then first_new_at=$(now); break; fi
    sleep 0.1
  done
  if [ -z "$first_new_at" ]; then
    RECOVERY_S=never
    RECOVERY_CYCLES=never
    return
  fi
  RECOVERY_S=$(awk -v a="$healed" -v b="$first_new_at" 'BEGIN { printf "%.1f", b - a }')
  sleep 2
  RECOVERY_CYCLES=$(grep -E '^step [0-9]+ of' "$CASE_DIR/robot.err" | tail -n +"$((before + 1))" |
    awk '{ n++; if ($6 + 0 < 0.3) { print n; found = 1; exit } } END { if (!found) print "never" }')
}

# The link between the localizer and PEER cut (unless "already" cut) for --partition-s,
# healed, and the recovery measured.
cut_and_heal() {  # peer [already]
  local answered healed
  [ "${2:-}" = already ] || hosts_link localizer "$1" partition
  answered=$(steps_answered)
  sleep "$PARTITION_S"
  PARTITION_DROPPED=$(hosts_link_dropped localizer "$1")
  hosts_link localizer "$1" clear
  healed=$(now)
  after_heal "$answered" "$healed"
}

run_case() {
  local case=$1 link=${1%%-*} fault=${1#*-}
  [ "$case" != none ] || { link=-; fault=none; }
  CASE_DIR=$OUT/$case
  rm -rf "$CASE_DIR"
  mkdir -p "$CASE_DIR"
  local started
  started=$(now)
  echo "== $case"
  hosts_create names mapper localizer robot recorder tools ||
    { echo "fault_run: the hosts could not be created" >&2; return 1; }
  local peer=robot
  [ "$link" != map ] || peer=mapper
  case "$fault" in
    delay|delay-loss|fetch-partition) hosts_cable_delay "$peer" "$DELAY_MS" "$JITTER_MS" ;;
  esac
  hosts_static_arp
  case "$fault" in
    loss|delay-loss) hosts_link localizer "$peer" loss "$LOSS" ;;
  esac

  mkdir -p "$CASE_DIR/names/data"
  (cd "$CASE_DIR/names" && hosts_start names omniNames -start 2809 -always -datadir "$CASE_DIR/names/data" \
    -ORBendPoint "giop:tcp:$(hosts_addr names):2809") >"$CASE_DIR/names.out" 2>"$CASE_DIR/names.err" &
  PID_OF[names]=$!
  local naming
  naming=$(hosts_addr names):2809
  wait_until 100 rt -t 1 ls "$naming" || { echo "fault_run: no naming service" >&2; return 1; }
  start_role mapper "$GRIDHOST"
  start_role localizer "$POSEFINDER"
  start_role robot "$SIM"
  start_role recorder "$RECORDER"
  local mapserver=$naming/mapper.host_cxt/GridHost0.rtc localizer=$naming/localizer.host_cxt/Localization0.rtc
  local source=$naming/robot.host_cxt/SimRobot0.rtc recorder=$naming/recorder.host_cxt/PoseRecorder0.rtc
  local path
  for path in "$mapserver" "$localizer" "$source" "$recorder"; do
    wait_until 300 rt -t 3 cat "$path" || { echo "fault_run: $path did not register" >&2; return 1; }
  done
  quiet -t 30 connect "$localizer:AbsoluteMapService" "$mapserver:AbsoluteMapService"
  quiet -t 30 connect "$source:RobotPose" "$localizer:RobotPose"
  quiet -t 30 connect "$source:RangeData" "$localizer:RangeData"
  quiet -t 30 connect "$localizer:PosePair" "$source:PosePair"
  quiet -t 30 connect "$localizer:PosePair" "$recorder:PosePair"
  quiet -t 30 connect "$localizer:LocalizationQuality" "$recorder:LocalizationQuality"
  quiet -t 30 connect "$source:GroundTruth" "$recorder:GroundTruth"
  quiet -t 30 conf "$mapserver" set MapData "$MAP"
  quiet -t 30 conf "$mapserver" set InputMapScale 0.1
  quiet -t 30 conf "$recorder" set output_file "$CASE_DIR/poses.csv"
  quiet -t 30 conf "$source" set mode lockstep
  quiet -t 30 conf "$source" set camera 0
  quiet -t 30 conf "$source" set map_file "$MAP"
  quiet -t 30 conf "$source" set route_file "$ROUTE"
  quiet -t 30 conf "$source" set seed 1
  quiet -t 30 conf "$source" set max_frames "$FRAMES"
  quiet -t 30 conf "$source" set timeout_ms "$ANSWER_TIMEOUT_MS"
  local init init_x init_y init_heading
  init=$(awk '{sub(/#.*/, ""); gsub(/,/, " ")} NF >= 2 {n++; x[n] = $1; y[n] = $2}
              n == 2 {printf "%s %s %.6f", x[1], y[1], atan2(y[2] - y[1], x[2] - x[1]); exit}' "$ROUTE")
  read -r init_x init_y init_heading <<<"$init"
  quiet -t 30 conf "$localizer" set Particle 100
  quiet -t 30 conf "$localizer" set seed 5
  quiet -t 30 conf "$localizer" set USE_INIT_POSE 1
  quiet -t 30 conf "$localizer" set INIT_X "$init_x"
  quiet -t 30 conf "$localizer" set INIT_Y "$init_y"
  quiet -t 30 conf "$localizer" set INIT_HEADING "$init_heading"
  quiet -t 30 activate "$recorder"
  quiet -t 30 activate "$source"

  RECOVERY_S=-
  RECOVERY_CYCLES=-
  if [ "$fault" = partition ] && [ "$link" = map ]; then
    hosts_link localizer mapper partition
  fi
  local activated_at
  activated_at=$(now)
  rt -t 60 activate "$localizer" >/dev/null 2>&1 &
  local activating=$!
  # Seconds from the activation to the first answer (the map fetch and the first cycle).
  ( first() { [ "$(steps_answered)" -gt 0 ]; }
    wait_until 1200 first && since "$activated_at" >"$CASE_DIR/first_answer_s" ) &
  local first_watch=$!
  if [ "$fault" = fetch-partition ]; then
    sleep "$FETCH_CUT_S"
    cut_and_heal mapper
  elif [ "$fault" = partition ] && [ "$link" = map ]; then
    cut_and_heal mapper already
  elif [ "$fault" = partition ] && [ "$link" = sensor ]; then
    reached() { [ "$(last_step)" -ge "$PARTITION_AT" ]; }
    wait_until 1200 reached || echo "fault_run: frame $PARTITION_AT not reached" >&2
    cut_and_heal robot
  fi
  wait "$activating" || true
  wait "$first_watch" || true
  local first_s
  first_s=$(cat "$CASE_DIR/first_answer_s" 2>/dev/null || echo never)
  local limit=$((FRAMES * 30 + 600))  # tenths of a second
  wait_until "$limit" grep -q "Simulation finished" "$CASE_DIR/robot.err" ||
    echo "fault_run: $case did not finish in $((limit / 10)) s" >&2
  local dropped=-
  case "$fault" in
    loss|delay-loss) dropped=$(hosts_link_dropped localizer "$peer") ;;
    *partition) dropped=${PARTITION_DROPPED:-0} ;;
  esac
  local peak died=0 role
  peak=$(peaks)
  for role in "${ROLES[@]}"; do kill -0 "${PID_OF[$role]}" 2>/dev/null || died=1; done
  rt -t 30 deactivate "$source" >/dev/null 2>&1 || true
  rt -t 30 deactivate "$localizer" >/dev/null 2>&1 || true
  sleep 1
  rt -t 30 deactivate "$recorder" >/dev/null 2>&1 || true
  wait_until 50 grep -q "Recorded" "$CASE_DIR/recorder.err" || true
  stop_all
  hosts_destroy

  # ---- figures ----
  local counts sent answered late unanswered resent written recorded stale rmse
  counts=$(grep -E '^Frame counts \(final\):' "$CASE_DIR/robot.err" | tail -n 1 || true)
  [ -n "$counts" ] || counts=$(grep -E '^Frame counts:' "$CASE_DIR/robot.err" | tail -n 1 || true)
  count() { sed -n "s/.*[:,] \([0-9]*\) $1.*/\1/p" <<<"$counts"; }
  sent=$(count sent)
  answered=$(count answered,)
  late=$(count 'answered late')
  unanswered=$(count 'not answered')
  resent=$(grep -c "sending it again" "$CASE_DIR/robot.err" || true)
  local lost_estimates
  lost_estimates=$(sed -n 's/.*not confirmed.*PosePair \([0-9]*\),.*/\1/p' "$CASE_DIR/localizer.err" | tail -n 1)
  written=$(grep -c "^Output Estimated Robot Pose" "$CASE_DIR/localizer.err" || true)
  recorded=$(grep -c "^PosePair," "$CASE_DIR/poses.csv" 2>/dev/null || true)
  # Stale reports up to the last estimate (an idle localizer after the run reports too).
  stale=$(awk -F, '$1 == "LocalizationQuality" && $5 == 3 { n++ } $1 == "PosePair" { before = n }
                   END { print before + 0 }' "$CASE_DIR/poses.csv" 2>/dev/null || echo 0)
  rmse=$(sed -n 's/.*position RMSE \([0-9.]*\) m.*/\1/p' "$CASE_DIR/robot.err" | tail -n 1)
  local verdict=pass why=()
  [ -n "$sent" ] && [ "$answered" = "$sent" ] && [ "$sent" = "$FRAMES" ] || why+=("not every frame answered")
  [ "$died" = 0 ] || why+=("a program ended")
  # Every estimate written reached the recorder, or a put of it was not confirmed.
  [ "$((recorded + ${lost_estimates:-0}))" -ge "$written" ] ||
    why+=("recorder got $recorded of $written estimates, ${lost_estimates:-0} not confirmed")
  if [ "$case" = sensor-partition ] && [ "$stale" = 0 ]; then why+=("no stale input reported"); fi
  if [ "$RECOVERY_CYCLES" != - ]; then
    [ "$RECOVERY_CYCLES" != never ] && [ "$RECOVERY_CYCLES" -le 5 ] || why+=("not tracking within 5 cycles of the heal")
  fi
  if [ ${#why[@]} -gt 0 ]; then
    verdict="FAIL ($(IFS=';'; echo "${why[*]}" | sed 's/;/; /g'))"
    FAILED_CASES+=("$case")
  fi
  local fault_text=$fault
  case "$fault" in
    delay) fault_text="${DELAY_MS}±${JITTER_MS} ms" ;;
    loss) fault_text="$LOSS % loss" ;;
    delay-loss) fault_text="${DELAY_MS}±${JITTER_MS} ms, $LOSS % loss" ;;
    partition) fault_text="${PARTITION_S} s cut" ;;
    fetch-partition) fault_text="${DELAY_MS}±${JITTER_MS} ms, ${PARTITION_S} s cut in the fetch" ;;
  esac
  printf '| %-19s | %-6s | %-30s | %5s | %4s | %4s | %4s | %4s | %4s | %6s | %5s | %8s | %6s | %5s | %5s | %6s | %6s | %-17s | %5s | %s |\n' \
    "$case" "$link" "$fault_text" "$first_s" "${sent:--}" "${answered:--}" "${late:--}" "${unanswered:--}" "$resent" \
    "$dropped" "$stale" "$RECOVERY_S" "$RECOVERY_CYCLES" "$written" "$recorded" "${lost_estimates:--}" "${rmse:--}" "$peak" \
    "$(since "$started")" "$verdict" | tee -a "$TABLE"
}

{
  echo "fault_run on $(date -u +%Y-%m-%dT%H:%MZ): $FRAMES frames, seeds sim 1 / localizer 5, 100 particles"
  echo "peak MB: names/mapper/localizer/robot/recorder; rec s / cycles: after the heal"
  printf '| %-19s | %-6s | %-30s | %5s | %4s | %4s | %4s | %4s | %4s | %6s | %5s | %8s | %6s | %5s | %5s | %6s | %6s | %-17s | %5s | %s |\n' \
    case link fault "1st s" sent ansd late lost rsnt droppd stale "rec s" "rec cyc" wrttn recd unconf RMSE "peak MB" "run s" verdict
} | tee "$TABLE"
for c in "${CASE_LIST[@]}"; do
  run_case "$c" || { FAILED_CASES+=("$c"); stop_all; hosts_destroy; }
done
echo "table: $TABLE; logs in $OUT/CASE"
if [ "$CHECK" = 1 ] && [ ${#FAILED_CASES[@]} -gt 0 ]; then
  echo "failed: ${FAILED_CASES[*]}"
  exit 1
fi
}

main "$@"; exit $?  # on one line: an edit of this file during a run is never read
