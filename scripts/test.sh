#!/usr/bin/env bash
# Everything the tests need on a fresh Debian 12 machine, then the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
BUILD_DIR="$build_dir" "$root/scripts/build.sh"
"$root/scripts/check-format.sh"
"$root/scripts/check-web-format.sh"
"$root/scripts/check-layers.sh"
TIDY_BUILD_DIR="$build_dir" "$root/scripts/tidy.sh"
ctest --test-dir "$build_dir" --output-on-failure -j "$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@"
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh"
