#!/usr/bin/env bash
# Checks the layout (.clang-format) of src tests bench fuzz and the naming rules
# (.clang-tidy) of src/. Exits non-zero on any finding.
# Needs a configured build folder for the compile commands: NUBELIA_BUILD_DIR (default build).
# NUBELIA_STYLE_JOBS sets how many clang-tidy processes run at once (default: all cores).
# --format-only checks the layout alone (seconds; CI runs it before building).
set -uo pipefail
format_only=false
[ "${1:-}" = "--format-only" ] && format_only=true

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${NUBELIA_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
JOBS="${NUBELIA_STYLE_JOBS:-$(nproc)}"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
CLANG_TIDY="${CLANG_TIDY:-clang-tidy}"
cd "$ROOT"

status=0

echo "== clang-format"
if ! find src tests bench fuzz \( -name '*.h' -o -name '*.cpp' \) -print0 |
    xargs -0 -P "$JOBS" -n 25 "$CLANG_FORMAT" --dry-run -Werror; then
  echo "clang-format: files differ from .clang-format (fix with: clang-format -i <files>)" >&2
  status=1
fi

if $format_only; then
  [ $status -eq 0 ] && echo "layout check passed"
  exit $status
fi

echo "== clang-tidy"
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "clang-tidy: $BUILD_DIR/compile_commands.json is missing; configure the build first" >&2
  exit 2
fi
# clang cannot read the compiler's precompiled headers, so the checks run on a copy of the
# compile commands whose forced includes point at copies of the plain prefix headers.
# Only the sources of src/ that the build compiles; their headers are checked through them
# (HeaderFilterRegex in .clang-tidy).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
files=$(python3 - "$BUILD_DIR/compile_commands.json" "$ROOT/src/" "$work" <<'PY'
import json, os, shlex, shutil, sys
commands, root, work = sys.argv[1], sys.argv[2], sys.argv[3]
entries = json.load(open(commands))
for entry in entries:
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    for i, arg in enumerate(args):
        if arg == "-Winvalid-pch":
            continue
        if i > 0 and args[i - 1] == "-include" and arg.endswith(".hxx"):
            copy = os.path.join(work, arg.strip("/").replace("/", "_"))
            if not os.path.exists(copy):
                shutil.copyfile(arg, copy)
            arg = copy
        out.append(arg)
    entry.pop("command", None)
    entry["arguments"] = out
json.dump(entries, open(os.path.join(work, "compile_commands.json"), "w"))
print("\n".join(sorted({e["file"] for e in entries if e["file"].startswith(root)})))
PY
)
# NUBELIA_STYLE_ONLY (an extended regular expression) limits the naming check to the
# sources whose path matches it, for a quick look at a change.
if [ -n "${NUBELIA_STYLE_ONLY:-}" ]; then files=$(printf '%s\n' "$files" | grep -E "$NUBELIA_STYLE_ONLY" || true); fi
if [ -z "$files" ]; then
  echo "clang-tidy: no sources of src/ in $BUILD_DIR/compile_commands.json" >&2
  exit 2
fi
log="$work/clang-tidy.log"
printf '%s\n' "$files" |
  xargs -P "$JOBS" -n 4 "$CLANG_TIDY" -p "$work" --quiet --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1
tidy_rc=$?
if grep -E ': (warning|error): ' "$log" | sort -u; then status=1; fi
if [ $tidy_rc -ne 0 ]; then
  grep -E 'error' "$log" | sort -u | head -20 >&2
  echo "clang-tidy: failed (exit $tidy_rc)" >&2
  status=1
fi
[ $status -eq 0 ] && echo "style checks passed"
exit $status
