#!/usr/bin/env bash
# Fault and soak scenarios of the localizer: tools/robust/robust.sh BUILD_DIR [OPTIONS]
#
# Runs, and prints one table row each (scenario, result, figures):
#   - the fuzz corpus replayed through the fuzz entries, and the bad-value tests;
#   - the fault scenarios with real processes (hostile samples, a map server that never
#     answers, one killed during the map fetch, a restarted naming service, a sensor
#     killed and restarted, 100 activations with the resident memory before and after);
#   - where every program listens (loopback by default, opened by corba.endpoints);
#   - a long lockstep run under the address and undefined-behaviour sanitizers and a
#     short one under valgrind (memory sampled; errors counted);
#   - optionally every fuzz target for a bounded time (--fuzz-seconds).
# Options:
#   --frames N           laser cycles of the sanitizer soak (default 20000)
#   --soak-seconds T     end the sanitizer soak after T s whatever is left (default 0: none)
#   --particles N        particle count of the soak runs (default 50)
#   --valgrind-frames N  laser cycles under valgrind (default 150; 0 skips it)
#   --asan-build DIR     sanitizer build folder (default BUILD_DIR-asan; configured with
#                        -DMOVO_SANITIZE=ON and built when needed)
#   --fuzz-seconds S     also run tools/robust/fuzz.sh for S s per target (default 0: no)
#   --fuzz-build DIR     clang build folder of the fuzz programs (default BUILD_DIR-fuzz)
#   --no-soak            only the fast scenarios
# Exit status 0 when every row is ok.
set -uo pipefail

main() {
[ $# -ge 1 ] && [ "$1" != -h ] && [ "$1" != --help ] || { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$1" && pwd) || exit 2
shift
FRAMES=20000
SOAK_SECONDS=0
PARTICLES=50
VG_FRAMES=150
ASAN_BUILD=
FUZZ_SECONDS=0
FUZZ_BUILD=
SOAK=1
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) FRAMES=$2; shift 2 ;;
    --soak-seconds) SOAK_SECONDS=$2; shift 2 ;;
    --particles) PARTICLES=$2; shift 2 ;;
    --valgrind-frames) VG_FRAMES=$2; shift 2 ;;
    --asan-build) ASAN_BUILD=$2; shift 2 ;;
    --fuzz-seconds) FUZZ_SECONDS=$2; shift 2 ;;
    --fuzz-build) FUZZ_BUILD=$2; shift 2 ;;
    --no-soak) SOAK=0; shift ;;
    *) echo "robust: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$ASAN_BUILD" ] || ASAN_BUILD=${BUILD%/}-asan
[ -n "$FUZZ_BUILD" ] || FUZZ_BUILD=${BUILD%/}-fuzz
OUT=$BUILD/robust
mkdir -p "$OUT"
ROWS=$OUT/table.txt
: >"$ROWS"
status=0
row() {  # scenario, result, figures
  printf '%-58s %-7s %s\n' "$1" "$2" "$3" >>"$ROWS"
  printf '%-58s %-7s %s\n' "$1" "$2" "$3"
  [ "$2" = ok ] || status=1
}

cmake --build "$BUILD" -j "$(nproc)" --target robust_corpus_test robust_bad_values_test \
  robust_fault_test robust_exposure_test >"$OUT/build.log" 2>&1 ||
  { tail -n 20 "$OUT/build.log" >&2; echo "robust: build failed" >&2; exit 1; }

# One gtest program; a row per test with the figure lines it printed.
gtest_rows() {  # label prefix, program, extra env...
  local prefix=$1 program=$2 log=$OUT/$(basename "$2").log
  shift 2
  env "$@" "$program" >"$log" 2>"$log.err"
  awk -v prefix="$prefix" '
    function label(n,   words) {  # "Programs/X.Test/GridHostComp" -> "GridHostComp"; CamelCase -> words
      sub(/^[^.]*\./, "", n)
      if (n ~ /\//) { sub(/^.*\//, "", n); return n }
      words = n; gsub(/[A-Z]/, " &", words); sub(/^ /, "", words)
      return tolower(words)
    }
    /^\[ RUN      \]/ { name = label($4); figures = ""; next }
    /^\[       OK \]/ { ms = $(NF-1); sub(/\(/, "", ms); printf "%s%s\tok\t%s%.1f s\n", prefix, name, figures, ms / 1000; next }
    /^\[  FAILED  \]/ && name != "" { printf "%s%s\tFAILED\t%s(see log)\n", prefix, name, figures; name = ""; next }
    /^\[/ { next }
    name != "" && NF > 0 { line = $0; sub(/[; ]+$/, "", line); figures = figures line "; " }' "$log" |
  while IFS=$'\t' read -r scenario result figures; do row "$scenario" "$result" "$figures"; done
  grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log" || status=1
}

echo "Reliability scenarios (build $BUILD)"
printf '%-58s %-7s %s\n' scenario result figures
inputs=$(find "$ROOT/tests/robust/corpus" -type f | wc -l)
if "$BUILD/tests/robust/robust_corpus_test" >"$OUT/corpus.log" 2>&1; then
  row "fuzz corpus replay" ok "$inputs kept inputs through 11 entries"
else
  row "fuzz corpus replay" FAILED "see $OUT/corpus.log"
fi
if "$BUILD/tests/robust/robust_bad_values_test" >"$OUT/bad_values.log" 2>&1; then
  open=$("$BUILD/tests/robust/robust_bad_values_test" --gtest_list_tests | grep -c DISABLED_)
  row "bad values in logs and port samples" ok "$open open findings kept as DISABLED_ tests"
else
  row "bad values in logs and port samples" FAILED "see $OUT/bad_values.log"
fi
gtest_rows "fault: " "$BUILD/tests/robust/robust_fault_test" ROBUST_ACTIVATION_ROUNDS=100
gtest_rows "exposure: " "$BUILD/tests/robust/robust_exposure_test"

if [ "$SOAK" = 1 ]; then
  if [ ! -f "$ASAN_BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVO_SANITIZE=ON \
      -DMOVO_BUILD_BENCH=OFF >"$OUT/asan-configure.log" 2>&1 || { row "soak (sanitizers)" FAILED "configure failed"; }
  fi
  if cmake --build "$ASAN_BUILD" -j "$(nproc)" --target PoseFinderComp GridHostComp SimRobotComp rtsys \
       >"$OUT/asan-build.log" 2>&1; then
    # A small quarantine of freed memory, so the resident memory shows the program's own
    # growth rather than the sanitizer's store of freed blocks (256 MB by default).
    ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    soak_row "soak, address+UB sanitizers" "$ASAN_BUILD" "$OUT/soak-asan" --frames "$FRAMES" \
      --max-seconds "$SOAK_SECONDS" --sample 10
  else
    row "soak, address+UB sanitizers" FAILED "build failed ($OUT/asan-build.log)"
  fi
  soak_row "soak, plain build" "$BUILD" "$OUT/soak-plain" --frames "$FRAMES" --max-seconds "$SOAK_SECONDS" --sample 10
  if [ "$VG_FRAMES" -gt 0 ]; then
    if command -v valgrind >/dev/null; then
      soak_row "soak, valgrind (PoseFinderComp)" "$BUILD" "$OUT/soak-valgrind" --frames "$VG_FRAMES" --sample 5 \
        --wrap "valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --num-callers=30 --suppressions=$ROOT/tools/robust/valgrind.supp"
    else
      row "soak, valgrind" FAILED "valgrind is not installed (apt-get install valgrind)"
    fi
  fi
fi

if [ "$FUZZ_SECONDS" -gt 0 ]; then
  "$ROOT/tools/robust/fuzz.sh" --seconds "$FUZZ_SECONDS" --build "$FUZZ_BUILD" >"$OUT/fuzz.log" 2>&1
  fuzz_status=$?
  sed -n '/^target/,$p' "$OUT/fuzz.log" | tail -n +2 | while read -r name result execs cov found rest; do
    row "fuzz $name ($FUZZ_SECONDS s)" "$result" "$execs runs, cov $cov, $found inputs${rest:+, $rest}"
  done
  [ "$fuzz_status" = 0 ] || status=1
fi

echo
echo "Table in $ROWS; logs in $OUT"
return $status
}

# One soak run as a row: memory after warm-up and at the end, frames, errors.
soak_row() {  # label, build, out, soak options...
  local label=$1 build=$2 out=$3
  shift 3
  "$ROOT/tools/robust/soak.sh" "$build" --out "$out" --particles "$PARTICLES" "$@" >"$out.log" 2>&1
  local rc=$?
  local v
  v() { grep -m1 "^$1:" "$out.log" | sed 's/^[^:]*: *//'; }
  local growth=
  if [ -n "$(v rss_warm_kib)" ] && [ -n "$(v rss_end_kib)" ]; then
    local warm end warm_frame frames_done
    warm=$(v rss_warm_kib | awk '{print $1}'); end=$(v rss_end_kib)
    warm_frame=$(v rss_warm_kib | sed -n 's/.*frame \([0-9]*\).*/\1/p')
    frames_done=$(v frames | awk '{print $1}')
    growth=$(awk -v w="$warm" -v e="$end" -v f0="$warm_frame" -v f1="$frames_done" 'BEGIN {
      d = f1 - f0; printf "RSS %d -> %d KiB after warm-up (frame %d), %.2f KiB per 1000 frames", w, e, f0, (d > 0 ? (e - w) * 1000 / d : 0) }')
  fi
  local figures
  figures="$(v frames) frames in $(v seconds) s, errors $(v errors), $growth"
  [ -n "$(v stopped)" ] && figures="$figures, stopped at the time limit"
  local vg
  vg=$(grep -m1 '^valgrind: ERROR SUMMARY' "$out.log" | sed 's/valgrind: //; s/ (suppressed.*//')
  [ -n "$vg" ] && figures="$figures, $vg"
  if [ "$rc" = 0 ]; then row "$label" ok "$figures"; else row "$label" FAILED "$figures ($out.log)"; fi
}

main "$@"; exit $?
