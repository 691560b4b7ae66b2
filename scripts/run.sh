#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# Only the application and what it needs: the tests and benchmarks are the test command's.
NUBELIA_BUILD_TARGET=nubelia bash "$root/scripts/build.sh"
source "$root/scripts/build_dir.sh"
exec "$build/nubelia" "$@"
