#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Arguments starting with -D go to
# CMake (scripts/build.sh), the others to ctest:
#   NUBELIA_BUILD_DIR=build-asan bash scripts/test.sh -DNUBELIA_SANITIZE=address,undefined -L unit
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
ctest_args=()
for arg in "$@"; do
  if [[ "$arg" == -D* ]]; then cmake_args+=("$arg"); else ctest_args+=("$arg"); fi
done
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "${cmake_args[@]}"
build=${NUBELIA_BUILD_DIR:-$root/build}
jobs=${NUBELIA_JOBS:-$(nproc)}
cd "$build"
ctest --output-on-failure -j "$jobs" "${ctest_args[@]}"
