#!/usr/bin/env bash
# Network faults between the hosts of the lockstep system, short:
#   tests/hosts/network_faults_test.sh BUILD_DIR
#
# With tools/hosts/fault_run.sh (every program on a host of its own, faults made with
# nftables on the hosts' switch):
#   - the link between the robot and the localizer cut for 6 s in the middle of the
#     run (longer than the 3 s that the localizer's first put to the cut robot may
#     hold up its cycle): the localizer's quality port says "stale input" meanwhile (as recorded), a
#     put that timed out keeps its connection, the run goes on after the heal and the
#     estimate is within 0.3 m again in at most 5 cycles; every frame is answered and
#     every estimate written reaches the recorder or is counted as not confirmed;
#   - the link between the localizer and the map server cut before the activation for
#     6 s: the localizer waits for the map and runs once the link is back.
# Needs root and nftables; elsewhere it ends with status 77 (a skip) and says why.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mktemp -d "${TMPDIR:-/tmp}/movo-netfaults-XXXXXX")
trap 'rm -rf "$OUT"' EXIT
status=0
bash "$ROOT/tools/hosts/fault_run.sh" "$1" --cases sensor-partition,map-partition --frames 40 \
  --partition-at 10 --partition-s 6 --out "$OUT" --check || status=$?
[ "$status" != 77 ] || exit 77
err=$OUT/sensor-partition/localizer.err
for said in "input stale" "Input again after" "samples not confirmed by a peer"; do
  grep -q "$said" "$err" 2>/dev/null || { echo "FAIL: the localizer did not say \"$said\""; status=1; }
done
if grep -q "connection .* dropped, peer failed" "$OUT"/*/*.err 2>/dev/null; then
  echo "FAIL: a connection was dropped on a cut link:"
  grep -h "dropped, peer failed" "$OUT"/*/*.err
  status=1
fi
[ "$status" = 0 ] && echo "PASS: network faults"
exit "$status"
