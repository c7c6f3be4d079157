#!/usr/bin/env bash
# Runs every libFuzzer target of tests/robust/fuzz for a bounded time and prints a
# table: target, result, executions, coverage, new inputs.
#   tools/robust/fuzz.sh [--seconds N] [--build DIR] [--jobs N] [--only NAME]
# --seconds  time per target (default 60)
# --build    clang build folder (default build-fuzz); configured and built when needed
#            with CC=clang CXX=clang++ -DMOVO_FUZZ=ON -DMOVO_SANITIZE=ON
# --jobs     targets run at the same time (default: half the cores)
# --only     run only this target (e.g. payload_laser)
# Seeds come from tests/robust/corpus/<target>; new inputs go to <build>/fuzz/corpus/<target>,
# crashes, leaks and time-outs to <build>/fuzz/artifacts/<target>. A found input is made a
# regression test by copying it into tests/robust/corpus/<target>/ (robust_corpus_test
# replays it in every build).
set -uo pipefail

# The whole script is one function, read completely before it runs, so that editing
# the file during a run cannot change what the run does.
main() {
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SECONDS_PER_TARGET=60
BUILD=$ROOT/build-fuzz
JOBS=$(( $(nproc) / 2 ))
[ "$JOBS" -ge 1 ] || JOBS=1
ONLY=
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_PER_TARGET=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$SECONDS_PER_TARGET" in ''|*[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is not installed (Debian: clang, libclang-rt-14-dev)" >&2; exit 1; }

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMOVO_FUZZ=ON -DMOVO_SANITIZE=ON -DMOVO_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null || exit 1
fi
# One build at a time when several runs share the folder.
flock "$BUILD/.fuzz-build.lock" cmake --build "$BUILD" -j "$(nproc)" --target robust_fuzz >"$BUILD/fuzz-build.log" 2>&1 ||
  { tail -n 30 "$BUILD/fuzz-build.log" >&2; echo "fuzz.sh: build failed" >&2; exit 1; }

TARGETS=()
for dir in "$ROOT"/tests/robust/corpus/*/; do
  name=$(basename "$dir")
  [ -z "$ONLY" ] || [ "$name" = "$ONLY" ] || continue
  [ -x "$BUILD/tests/robust/fuzz/fuzz_$name" ] && TARGETS+=("$name")
done
[ ${#TARGETS[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz programs found in $BUILD" >&2; exit 1; }
OUT=$BUILD/fuzz
mkdir -p "$OUT"

run_one() {
  local name=$1
  local corpus=$OUT/corpus/$name artifacts=$OUT/artifacts/$name/
  mkdir -p "$corpus" "$artifacts"
  # Abort on the first UB report as well, and report leaks.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
  LSAN_OPTIONS=suppressions=$ROOT/tools/robust/lsan.supp \
  "$BUILD/tests/robust/fuzz/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" \
    -timeout=10 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "$ROOT/tests/robust/corpus/$name" \
    >"$OUT/$name.log" 2>&1
  echo $? >"$OUT/$name.rc"
}

echo "Fuzzing ${#TARGETS[@]} targets for $SECONDS_PER_TARGET s each, $JOBS at a time (logs in $OUT)"
running=0
for name in "${TARGETS[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
printf '%-20s %-8s %12s %8s %8s  %s\n' target result executions cov inputs finding
for name in "${TARGETS[@]}"; do
  log=$OUT/$name.log
  rc=$(cat "$OUT/$name.rc" 2>/dev/null || echo 1)
  execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
  cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  found=$(ls "$OUT/corpus/$name" 2>/dev/null | wc -l)
  finding=$(ls "$OUT/artifacts/$name" 2>/dev/null | head -n 1)
  if [ "$rc" = 0 ] && [ -z "$finding" ]; then result=ok; else result=FAILED; status=1; fi
  reason=
  [ -n "$finding" ] && reason="$(grep -m1 -E 'ERROR: |runtime error|fuzz invariant broken|out-of-memory|timeout' "$log" | cut -c1-90) ($OUT/artifacts/$name/$finding)"
  printf '%-20s %-8s %12s %8s %8s  %s\n' "$name" "$result" "${execs:-?}" "${cov:-?}" "$found" "$reason"
done
return $status
}

main "$@"; exit $?
