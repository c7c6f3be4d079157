#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from the build tree, installed
# with dpkg into a scratch root, and the map server, the localizer and the log player run from
# the unpacked files alone: programs, sample rtc.conf, sample map.yaml and route.
# Where the test may (root, mount namespaces), the source and build trees are hidden
# under empty folders while the programs run, so nothing can reach them; elsewhere
# the programs are checked to carry no path into the build tree.
#   install_test.sh BUILD_DIR SOURCE_DIR
# Status 77 (a skip) when dpkg, cpack or omniNames is missing.
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
SOURCE_DIR=$(cd "$2" && pwd)

for tool in dpkg dpkg-deb cpack omniNames; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed (Debian's dpkg, cmake, omniorb-nameserver)"; exit 77; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/movo-install-XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== package"
(cd "$BUILD_DIR" && cpack -G DEB -B "$WORK/package" >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log"; echo "FAIL: cpack"; exit 1; }
DEB=$(ls "$WORK"/package/*.deb)
echo "$DEB"
dpkg-deb -f "$DEB" Package Version Depends
# Every declared dependency names a package this machine knows (and has: it built).
for dep in $(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" ||
    { echo "FAIL: the package depends on $dep, which is not an installed Debian package"; exit 1; }
done

# dpkg's own database in the scratch root knows none of the system's packages: the
# dependencies were checked against this machine above.
ROOT=$WORK/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
dpkg --root="$ROOT" --force-depends --force-not-root -i "$DEB" >"$WORK/dpkg.log" 2>&1 ||
  { cat "$WORK/dpkg.log"; echo "FAIL: dpkg -i"; exit 1; }
dpkg --root="$ROOT" -l movo-localization | tail -n 1
BIN=$ROOT/usr/bin
SHARE=$ROOT/usr/share/movo_localization
for f in "$BIN/GridHostComp" "$BIN/PoseFinderComp" "$BIN/LogPlayerComp" "$BIN/rtsys" \
         "$BIN/movo_sim_log" "$SHARE/conf/rtc.conf" "$SHARE/maps/sample_map.yaml" \
         "$SHARE/maps/sample_map.png" "$SHARE/routes/sample_tour.txt" "$SHARE/idl/Movo.idl" \
         "$SHARE/idl/rtc/RTC.idl"; do
  [ -e "$f" ] || { echo "FAIL: $f is not in the package"; exit 1; }
done
for program in "$BIN"/*; do
  if readelf -d "$program" | grep -E "RPATH|RUNPATH" | grep -q -e "$BUILD_DIR" -e "$SOURCE_DIR"; then
    echo "FAIL: $program has a run path into the build tree"; exit 1
  fi
done

# The scenario, run with nothing but the unpacked files.
cat >"$WORK/scenario.sh" <<'SCENARIO'
set -euo pipefail
WORK=$1 BIN=$2 SHARE=$3
export PATH=$BIN:/usr/bin:/bin
cd "$WORK/run"
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_until() { local n=$1; shift; for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
for _ in $(seq 50); do
  PORT=$((20000 + RANDOM % 10000))
  port_in_use "$PORT" || break
done
mkdir -p names
omniNames -start "$PORT" -always -datadir names -ORBendPoint "giop:tcp:127.0.0.1:$PORT" >names.log 2>&1 &
echo $! >>pids
# The sample rtc.conf, with this run's naming service.
sed "s/^corba.nameservers:.*/corba.nameservers: localhost:$PORT/" "$SHARE/conf/rtc.conf" >rtc.conf
wait_until 100 rtsys -t 1 ls "localhost:$PORT" || { cat names.log; echo "FAIL: omniNames"; exit 1; }

# A simulated log of the sample route on the sample map.yaml.
movo_sim_log --map "$SHARE/maps/sample_map.yaml" --route "$SHARE/routes/sample_tour.txt" \
  --out log --frames 40 --camera off >sim.out 2>sim.err || { cat sim.err; echo "FAIL: movo_sim_log"; exit 1; }

for program in GridHostComp PoseFinderComp LogPlayerComp; do
  "$program" -f rtc.conf >"$program.out" 2>"$program.err" &
  echo $! >>pids
done
CXT=localhost:$PORT/$(uname -n).host_cxt
MAP=$CXT/GridHost0.rtc LOC=$CXT/Localization0.rtc PLAYER=$CXT/LogPlayer0.rtc
for path in "$MAP" "$LOC" "$PLAYER"; do
  wait_until 150 rtsys -t 1 cat "$path" || { tail -n 5 ./*.err; echo "FAIL: $path did not appear"; exit 1; }
done
q() { rtsys "$@" >/dev/null || { echo "FAIL: rtsys $*"; exit 1; }; }
q connect "$LOC:AbsoluteMapService" "$MAP:AbsoluteMapService"
q connect "$PLAYER:RobotPose" "$LOC:RobotPose"
q connect "$PLAYER:RangeData" "$LOC:RangeData"
q connect "$LOC:PosePair" "$PLAYER:PosePair"
q conf "$MAP" set MapData "$SHARE/maps/sample_map.yaml"
q conf "$PLAYER" set log_dir "$WORK/run/log"
q conf "$PLAYER" set camera 0
q conf "$LOC" set USE_INIT_POSE 1
q conf "$LOC" set INIT_X 3.0
q conf "$LOC" set INIT_Y 10.5
q conf "$LOC" set INIT_HEADING 0
q conf "$LOC" set seed 1
q activate "$PLAYER"
rtsys activate "$LOC" >/dev/null 2>&1 || true
wait_until 600 grep -q "Replay finished" LogPlayerComp.err ||
  { tail -n 5 ./*.err; echo "FAIL: the replay did not finish"; exit 1; }
grep "Replay finished" LogPlayerComp.err
grep -q "Replay finished: 40 frames, 40 estimates" LogPlayerComp.err ||
  { echo "FAIL: not every frame was answered"; exit 1; }
# The estimates follow the route: the last one within 1 m of the last true pose.
last=$(grep -E '^step [0-9]+ of' LogPlayerComp.err | tail -n 1 | sed 's/.*( *//; s/ *).*//')
truth=$(tail -n 1 log/truth.csv)
echo "last estimate ($last), truth: $truth"
awk -v e="$last" -v t="$truth" 'BEGIN {
  split(e, a, /, */); n = split(t, b, /[ ,]+/)
  d = sqrt((a[1] - b[2]) ^ 2 + (a[2] - b[3]) ^ 2); printf "error %.3f m\n", d; exit !(d < 1.0) }' ||
  { echo "FAIL: the estimate is off the route"; exit 1; }
echo "PASS: the installed programs ran the replay"
SCENARIO

mkdir -p "$WORK/run"
echo "== run from $ROOT"
set +e
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  echo "(source and build trees hidden in a mount namespace)"
  unshare --mount bash -c '
    # The build tree first: it may lie inside the source tree.
    mount -t tmpfs tmpfs "$1" && mount -t tmpfs tmpfs "$2" || exit 1
    shift 2
    exec bash "$@"' hide "$BUILD_DIR" "$SOURCE_DIR" "$WORK/scenario.sh" "$WORK" "$BIN" "$SHARE"
else
  bash "$WORK/scenario.sh" "$WORK" "$BIN" "$SHARE"
fi
status=$?
set -e
# The scenario's programs are ended here (the namespace keeps no process of its own).
if [ -f "$WORK/run/pids" ]; then
  while read -r pid; do PIDS+=("$pid"); done <"$WORK/run/pids"
fi
[ "$status" = 0 ] || exit "$status"
# And it goes again without a trace.
dpkg --root="$ROOT" --force-depends --force-not-root -r movo-localization >"$WORK/dpkg.log" 2>&1 ||
  { cat "$WORK/dpkg.log"; echo "FAIL: dpkg -r"; exit 1; }
left=$( (find "$ROOT/usr" -type f 2>/dev/null || true) | wc -l)
[ "$left" = 0 ] || { find "$ROOT/usr" -type f; echo "FAIL: $left files left after dpkg -r"; exit 1; }
echo "removed: no file left under $ROOT/usr"
