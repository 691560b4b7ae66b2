#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then, when clang is present,
# fuzzes the page dispatcher for a bounded time. Arguments starting with -D go to CMake
# (scripts/build.sh), the others to ctest:
#   NUBELIA_BUILD_DIR=build-asan bash scripts/test.sh -DNUBELIA_SANITIZE=address,undefined -L unit
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake_args=()
ctest_args=()
for arg in "$@"; do
  if [[ "$arg" == -D* ]]; then cmake_args+=("$arg"); else ctest_args+=("$arg"); fi
done
bash "$root/scripts/install-deps.sh"
# CI refuses a tree whose layout differs from .clang-format; the naming check
# (scripts/check-style.sh without arguments) needs a configured build and runs on demand.
if [[ "${CI:-}" == "true" ]]; then bash "$root/scripts/check-style.sh" --format-only; fi
bash "$root/scripts/build.sh" "${cmake_args[@]}"
source "$root/scripts/build_dir.sh"
jobs=${NUBELIA_JOBS:-$(nproc)}

# The test programs and the fuzzers run in a network namespace of their own that holds only
# loopback, so a test that reaches beyond the machine fails there instead of passing. That
# takes root (`unshare -n`); elsewhere they run with the machine's network, as the line says.
loopback_only=()
if [[ "$(id -u)" -eq 0 ]] && unshare -n ip link set lo up 2>/dev/null; then
  loopback_only=(unshare -n bash -c 'ip link set lo up && exec "$@"' loopback-only)
  echo "The tests run in a network namespace with loopback only."
else
  echo "No network namespace here (it needs root and unshare -n): the tests run with the machine's network."
fi

status=0
(cd "$build" && "${loopback_only[@]}" ctest --output-on-failure -j "$jobs" "${ctest_args[@]}") || status=$?

# Checks that need what the repository does not hold (the published schemas beside the
# checkout, a program of the install list) skip without it; the run ends by naming them.
# Under CI=true such a check fails instead, so a green CI run has skipped none of them.
mark="missing for this check: "
log="$build/Testing/Temporary/LastTest.log"
if [[ -f "$log" ]] && grep -q "^$mark" "$log"; then
  echo "$(grep -c "^$mark" "$log") checks did not run because something they need is missing:"
  grep -h "^$mark" "$log" | sed "s/^$mark//" | sort | uniq -c
  if [[ "${CI:-}" == "true" ]]; then status=1; fi
else
  echo "No check was skipped for a missing schema or tool."
fi
if [[ $status -ne 0 ]]; then exit "$status"; fi

# The fuzz build is a second build folder of the core alone, instrumented by clang.
fuzz_seconds=${NUBELIA_FUZZ_SECONDS:-60}
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzz run of the page dispatcher is skipped"
  exit 0
fi
fuzz_build="${build}-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNUBELIA_BUILD_PLATFORM=OFF -DNUBELIA_BUILD_TESTS=OFF -DNUBELIA_BUILD_BENCH=OFF -DNUBELIA_BUILD_FUZZ=ON
cmake --build "$fuzz_build" -j "$jobs" --target dispatch_fuzzer tabular_fuzzer
# New inputs go to the build folder, never to the committed seeds; paths are absolute, as
# the fuzzer works inside a temporary folder of its own.
mkdir -p "$fuzz_build/corpus" "$fuzz_build/artifacts"
"${loopback_only[@]}" "$fuzz_build/fuzz/dispatch_fuzzer" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$fuzz_build/artifacts/" "$fuzz_build/corpus" "$root/fuzz/corpus/dispatch"
echo "fuzz run of the page dispatcher: ${fuzz_seconds} s without a find"
# The CSV and workbook readers take files from outside: the same bounded run over them.
mkdir -p "$fuzz_build/corpus-tabular"
"${loopback_only[@]}" "$fuzz_build/fuzz/tabular_fuzzer" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
  -artifact_prefix="$fuzz_build/artifacts/" "$fuzz_build/corpus-tabular" "$root/fuzz/corpus/tabular"
echo "fuzz run of the CSV and XLSX readers: ${fuzz_seconds} s without a find"
