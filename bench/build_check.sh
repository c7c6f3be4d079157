#!/usr/bin/env bash
# Says what a build folder holds (build type, sanitizer, compiler and its flags, the
# commit of the sources) and fails unless it is an optimised build without the
# sanitizers: figures of a sanitised or debug build mean nothing. The benchmark scripts
# run it on every build they measure.
#   bench/build_check.sh BUILD_DIR
set -euo pipefail
BUILD=${1:?usage: build_check.sh BUILD_DIR}
CACHE=$BUILD/CMakeCache.txt
if [ ! -f "$CACHE" ]; then
  echo "build $BUILD: no CMakeCache.txt, so what it measures is unknown; not measured" >&2
  exit 1
fi
cached() { sed -n "s/^$1:[A-Z]*=//p" "$CACHE" | head -1; }
type=$(cached CMAKE_BUILD_TYPE)
sanitize=$(cached MOVO_SANITIZE)
compiler=$(cached CMAKE_CXX_COMPILER)
flags="$(cached CMAKE_CXX_FLAGS) $(cached "CMAKE_CXX_FLAGS_${type^^}")"
source=$(cached CMAKE_HOME_DIRECTORY)
commit=$(git -C "${source:-.}" describe --always --dirty 2>/dev/null || echo unknown)
echo "build $BUILD: ${type:-no type}, sanitizer ${sanitize:-OFF}, $compiler $(echo $flags), sources $commit"
sanitised=0
case "${sanitize^^}" in ON | 1 | TRUE | YES | Y) sanitised=1 ;; esac
case "$flags" in *-fsanitize*) sanitised=1 ;; esac
if [ $sanitised = 1 ]; then
  echo "build $BUILD is sanitised: not measured (./run bench without MOVO_SANITIZE measures build/)" >&2
  exit 1
fi
case "$type" in
  Release | RelWithDebInfo) ;;
  *)
    echo "build $BUILD is not an optimised build (${type:-no type}): not measured" >&2
    exit 1
    ;;
esac
