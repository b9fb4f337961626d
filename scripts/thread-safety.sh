#!/usr/bin/env bash
# Builds the service with clang and its thread-safety analysis (in build-clang/), so that a field
# touched without its lock, or a ...Locked helper called without it, fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${THREAD_SAFETY_BUILD_DIR:-build-clang}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTAVREL_THREAD_SAFETY=ON \
  -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" --target tavrel-server -j "$(nproc)"
echo "thread-safety: clean"
