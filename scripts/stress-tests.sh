#!/usr/bin/env bash
# Runs the suite (or the tests matching a ctest regular expression) N times in a row and stops
# at the first failure, to find tests that fail only now and then.
#   scripts/stress-tests.sh N [REGEX]      e.g. scripts/stress-tests.sh 20 'Terminals|Engine'
# Builds first; BUILD_DIR as for scripts/build.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
count="${1:?usage: scripts/stress-tests.sh N [REGEX]}"
filter=()
[ $# -ge 2 ] && filter=(-R "$2")
BUILD_DIR="$build_dir" "$root/scripts/build.sh"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
started=$(date +%s)
ctest --test-dir "$build_dir" --output-on-failure --stop-on-failure -j "$jobs" \
  --repeat "until-fail:$count" "${filter[@]}"
echo "stress-tests: $count runs passed in $(( $(date +%s) - started )) s"
