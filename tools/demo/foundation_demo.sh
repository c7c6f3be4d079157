#!/usr/bin/env bash
# Foundation demo: a private naming service on a free loopback port, the example
# producer and consumer components in their own processes, connected and activated
# with rtsys, data flowing for a few seconds, then everything stopped again.
#
#   tools/demo/foundation_demo.sh BUILD_DIR [SECONDS]
#
# SECONDS (default 5) is how long the data flow is shown. Everything the script
# starts is stopped on exit, on error and on Ctrl-C; its files live in a temporary
# folder that is removed at the end (set MOVO_DEMO_KEEP=1 to keep it).
set -euo pipefail

if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  [ $# -ge 1 ] && exit 0 || exit 2
fi
BUILD_DIR=$(cd "$1" && pwd)
SHOW_SECONDS=${2:-5}
case "$SHOW_SECONDS" in
  ''|*[!0-9]*) echo "foundation_demo: SECONDS must be a whole number, got '$SHOW_SECONDS'" >&2; exit 2 ;;
esac

RTSYS=$BUILD_DIR/tools/rtsys/rtsys
PRODUCER=$BUILD_DIR/tools/examples/ExampleProducer
CONSUMER=$BUILD_DIR/tools/examples/ExampleConsumer
PRODUCER_NAME=ExampleProducer0
CONSUMER_NAME=ExampleConsumer0
RATE_HZ=2  # execution rate of both components: a readable amount of output
for program in "$RTSYS" "$PRODUCER" "$CONSUMER"; do
  if [ ! -x "$program" ]; then
    echo "foundation_demo: $program is missing; build the project first (./run build)" >&2
    exit 1
  fi
done
if ! command -v omniNames >/dev/null 2>&1; then
  echo "foundation_demo: omniNames (Debian package omniorb-nameserver) is not installed" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/movo-demo-XXXXXX")
STARTED_PIDS=()

stop_all() {
  local status=$?
  trap - EXIT INT TERM
  # Stop in reverse order of start: components first, the naming service last.
  local i pid
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STARTED_PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in $(seq 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "${MOVO_DEMO_KEEP:-0}" = 1 ]; then
    echo "Demo files kept in $WORK"
  else
    rm -rf "$WORK"
  fi
  exit "$status"
}
trap stop_all EXIT
trap 'echo; echo "Interrupted; stopping."; exit 130' INT TERM

step() { echo; echo "== $*"; }
run() { echo "\$ rtsys $*"; "$RTSYS" "$@"; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_until() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A sleep that a signal interrupts at once (the trap runs without waiting for it).
pause() {
  sleep "$1" &
  local sleeper=$!
  STARTED_PIDS+=("$sleeper")
  wait "$sleeper" || true
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

step "Naming service"
# The port is drawn below the kernel's range of ephemeral ports, so that no outgoing
# connection holds it, and a port taken between the check and omniNames' start (a
# test or demo starting at the same time) is given up for another one.
read -r EPHEMERAL_LOW _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || EPHEMERAL_LOW=32768
PORT_LOW=20000
PORT_SPAN=$((EPHEMERAL_LOW > PORT_LOW + 1000 ? EPHEMERAL_LOW - PORT_LOW : 40000))
NAMING_UP=0
for attempt in 1 2 3 4 5; do
  PORT=
  for _ in $(seq 20); do
    candidate=$((PORT_LOW + RANDOM % PORT_SPAN))
    if ! port_in_use "$candidate"; then PORT=$candidate; break; fi
  done
  [ -n "$PORT" ] || { echo "foundation_demo: no free port found" >&2; exit 1; }
  rm -rf "$WORK/names" && mkdir -p "$WORK/names"
  omniNames -start "$PORT" -always -datadir "$WORK/names" \
    -ORBendPoint "giop:tcp:127.0.0.1:$PORT" >"$WORK/omniNames.log" 2>&1 &
  NAMES_PID=$!
  STARTED_PIDS+=("$NAMES_PID")
  if wait_until 100 "$RTSYS" -t 1 ls "localhost:$PORT"; then NAMING_UP=1; break; fi
  # Only a port taken meanwhile is worth another try.
  if ! kill -0 "$NAMES_PID" 2>/dev/null && grep -q "Failed to bind" "$WORK/omniNames.log"; then
    echo "foundation_demo: port $PORT was taken meanwhile (attempt $attempt); trying another" >&2
    continue
  fi
  break
done
if [ "$NAMING_UP" != 1 ]; then
  echo "foundation_demo: omniNames did not come up on port $PORT:" >&2
  cat "$WORK/omniNames.log" >&2
  exit 1
fi
echo "omniNames on localhost:$PORT (data in $WORK/names)"

step "Components"
HOST=$(uname -n)
PRODUCER_PATH=localhost:$PORT/$HOST.host_cxt/$PRODUCER_NAME.rtc
CONSUMER_PATH=localhost:$PORT/$HOST.host_cxt/$CONSUMER_NAME.rtc
start_component() {
  local program=$1 log=$2
  # Own working folder so no stray rtc.conf is picked up.
  (cd "$WORK" && exec "$program" -o "corba.nameservers:localhost:$PORT" \
     -o "exec_cxt.periodic.rate:$RATE_HZ") >"$log" 2>&1 &
  STARTED_PIDS+=($!)
}
start_component "$PRODUCER" "$WORK/producer.log"
start_component "$CONSUMER" "$WORK/consumer.log"
for path in "$PRODUCER_PATH" "$CONSUMER_PATH"; do
  if ! wait_until 150 "$RTSYS" -t 1 cat "$path"; then
    echo "foundation_demo: $path did not appear in the naming service; its output:" >&2
    cat "$WORK/producer.log" "$WORK/consumer.log" >&2
    exit 1
  fi
done
run ls "localhost:$PORT"

step "Connect and activate"
for port in Long DoubleSeq Sample; do
  run connect "$PRODUCER_PATH:$port" "$CONSUMER_PATH:$port"
done
run connect "$CONSUMER_PATH:Service" "$PRODUCER_PATH:Service"
run conf "$CONSUMER_PATH" set CallService 1
run activate "$CONSUMER_PATH"
run activate "$PRODUCER_PATH"
run cat "$CONSUMER_PATH"

step "Data arriving at $CONSUMER_NAME for $SHOW_SECONDS s"
tail -n +1 -f "$WORK/consumer.log" &
TAIL_PID=$!
STARTED_PIDS+=("$TAIL_PID")
pause $((SHOW_SECONDS / 2))
echo "--- changing the producer's configuration while it runs"
run conf "$PRODUCER_PATH" set Step 10
run conf "$PRODUCER_PATH" set Label demo
pause $((SHOW_SECONDS - SHOW_SECONDS / 2))
kill "$TAIL_PID" 2>/dev/null || true
wait "$TAIL_PID" 2>/dev/null || true

step "Stop"
run deactivate "$PRODUCER_PATH"
run deactivate "$CONSUMER_PATH"
run exit "$PRODUCER_PATH"
run exit "$CONSUMER_PATH"
echo "Demo finished."
