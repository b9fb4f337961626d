#!/usr/bin/env bash
# Sets up this machine (packages, Docker engine, images), builds, and runs the service in the
# foreground. Configuration comes from the environment (see README.md).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
BUILD_DIR="$build_dir" "$root/scripts/build.sh"
exec "$build_dir/src/tavrel-server"
