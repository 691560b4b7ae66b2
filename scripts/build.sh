#!/usr/bin/env bash
# Configures and builds into build/ (with CI=true: build-ci/; or $NUBELIA_BUILD_DIR);
# arguments go to CMake's configure step, e.g. -DNUBELIA_SANITIZE=address,undefined or
# -DCMAKE_BUILD_TYPE=Debug. With CI=true: build type CI (-O2, no debug information) and
# warnings as errors. NUBELIA_BUILD_TARGET builds one target instead of all.
# The CI build has a folder of its own, so the run and test commands never rebuild each
# other's tree, and each configure sets every option it depends on, whatever the cache holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/build_dir.sh"
jobs=${NUBELIA_JOBS:-$(nproc)}
options=()
if [[ "${CI:-}" == "true" ]]; then
  options+=(-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-CI} -DNUBELIA_WARNINGS_AS_ERRORS=ON)
else
  options+=(-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} -DNUBELIA_WARNINGS_AS_ERRORS=OFF)
fi
# Later arguments win, so the caller's own -D settings override the defaults above.
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" "$@"
if [[ -n "${NUBELIA_BUILD_TARGET:-}" ]]; then
  cmake --build "$build" -j "$jobs" --target "$NUBELIA_BUILD_TARGET"
else
  cmake --build "$build" -j "$jobs"
fi
