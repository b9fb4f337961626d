#!/usr/bin/env bash
# Checks identifier naming (.clang-tidy) in every source file of src/, against the compile
# commands of the build directory (default build, made by scripts/build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${TIDY_BUILD_DIR:-build}"
if [[ ! -f "$dir/compile_commands.json" ]]; then
  echo "tidy: $dir/compile_commands.json is missing; run scripts/build.sh first" >&2
  exit 1
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! run-clang-tidy -p "$dir" -quiet -j "$(nproc)" "$PWD/src/.*\.cpp$" >"$log" 2>&1; then
  findings="$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*(warning|error):' | sort -u || true)"
  if [[ -n "$findings" ]]; then
    echo "$findings" >&2
    echo "tidy: naming findings above" >&2
  else
    tail -n 40 "$log" >&2  # clang-tidy itself failed
    echo "tidy: clang-tidy failed" >&2
  fi
  exit 1
fi
echo "tidy: clean"
