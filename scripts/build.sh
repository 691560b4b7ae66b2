#!/usr/bin/env bash
# Configures and builds into build/ (or $NUBELIA_BUILD_DIR); arguments go to CMake's
# configure step, e.g. -DNUBELIA_SANITIZE=address,undefined or -DCMAKE_BUILD_TYPE=Debug.
# With CI=true: build type CI (-O1, no debug information) and warnings as errors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${NUBELIA_BUILD_DIR:-$root/build}
jobs=${NUBELIA_JOBS:-$(nproc)}
options=()
if [[ "${CI:-}" == "true" ]]; then
  options+=(-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-CI} -DNUBELIA_WARNINGS_AS_ERRORS=ON)
else
  options+=(-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo})
fi
# Later arguments win, so the caller's own -D settings override the defaults above.
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" "$@"
cmake --build "$build" -j "$jobs"
