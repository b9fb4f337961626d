#!/usr/bin/env bash
# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrency tests
# (the tests labelled "concurrency": queues, store, supervision, engine, processes,
# terminals, HTTP server, endpoints) under ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

BUILD_DIR="$root/build-asan" "$root/scripts/build.sh" -DENABLE_ASAN=ON -DTAVREL_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -E browser_playground

BUILD_DIR="$root/build-tsan" "$root/scripts/build.sh" -DENABLE_TSAN=ON -DTAVREL_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" \
  -L concurrency
