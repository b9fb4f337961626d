#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan/UBSan, in build-fuzz/) and runs each for a bounded
# time on a copy of its seed corpus, after replaying its saved regression inputs. Everything runs
# in-process (no sockets, no containers) and stops by itself.
#   FUZZ_SECONDS   fuzzing time per target (default 30)
#   FUZZ_TARGETS   space-separated subset of the targets (default all)
#   FUZZ_CXX       the clang++ to build with (default clang++)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
# Exits non-zero when the build fails, a regression input crashes, or fuzzing finds a crash.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
all_targets=(http_request_fuzz json_decoder_fuzz client_input_fuzz websocket_frames_fuzz)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

say() { printf 'fuzz: %s\n' "$*" >&2; }
die() {
  printf 'fuzz: %s\n' "$*" >&2
  exit 1
}

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  die "FUZZ_SECONDS must be a positive integer"
fi

cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  cxx=clang++
fi
command -v "$cxx" >/dev/null || die "$cxx not found (scripts/setup.sh installs clang)"

say "configuring $build_dir with $cxx"
mkdir -p "$build_dir"
# The same clang build checks the lock marks (thread-safety analysis as errors), so the test
# command needs no clang build of its own for them.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DENABLE_ASAN=ON -DTAVREL_FUZZ=ON -DTAVREL_THREAD_SAFETY=ON \
  -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log" >&2; die "configuring failed"; }
say "building ${targets[*]}"
cmake --build "$build_dir" --target "${targets[@]}" || die "building failed"

runs_dir="$build_dir/fuzz-runs"
rm -rf "$runs_dir"
mkdir -p "$runs_dir"
# Leaks count as crashes; UBSan findings abort (the build sets -fno-sanitize-recover) with a trace.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Readable traces: the sanitizers do not look for a symbolizer by themselves; the compiler's own
# LLVM may lack one, and the default llvm-symbolizer reads clang 16's debug information too.
symbolizer="$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-symbolizer"
[ -x "$symbolizer" ] || symbolizer="$(command -v llvm-symbolizer || true)"
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

# Replays fuzz/regressions/<target>/* once each; they must not crash.
replay() {
  local target=$1 bin=$2 log=$3
  local inputs=()
  local f
  for f in "$root/fuzz/regressions/$target"/*; do
    [ -f "$f" ] && inputs+=("$f")
  done
  if [ ${#inputs[@]} -eq 0 ]; then
    echo 0 >"$log.count"
    return 0
  fi
  echo "${#inputs[@]}" >"$log.count"
  "$bin" -runs=1 "${inputs[@]}" >"$log" 2>&1
}

# Fuzzes one target on a copy of its corpus; finds land in its artifacts directory.
fuzz_target() {
  local target=$1 bin=$2
  local dir="$runs_dir/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -r "$root/fuzz/corpus/$target/." "$dir/corpus/"
  if ! replay "$target" "$bin" "$dir/replay.log"; then
    echo replay >"$dir/status"
    return 0
  fi
  local rc=0
  # The outer timeout only guards against a hung target; libFuzzer stops itself at max_total_time.
  timeout --kill-after=10 $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" >"$dir/fuzz.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/status"
}

say "fuzzing each target for ${seconds}s"
pids=()
for target in "${targets[@]}"; do
  bin="$build_dir/fuzz/$target"
  [ -x "$bin" ] || die "no fuzz target $target in $build_dir/fuzz"
  fuzz_target "$target" "$bin" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid"
done

failed=0
printf '%-24s %12s %10s %8s %10s  %s\n' target executions per_second crashes regressions result
for target in "${targets[@]}"; do
  dir="$runs_dir/$target"
  status=$(cat "$dir/status" 2>/dev/null || echo missing)
  regressions=$(cat "$dir/replay.log.count" 2>/dev/null || echo 0)
  runs=$(grep -Eo '^Done [0-9]+ runs' "$dir/fuzz.log" 2>/dev/null | tail -n 1 | awk '{print $2}' || true)
  rate=$(grep -Eo 'average_exec_per_sec: +[0-9]+' "$dir/fuzz.log" 2>/dev/null | awk '{print $2}' || true)
  crashes=$(find "$dir/artifacts" -type f 2>/dev/null | wc -l)
  result=ok
  if [ "$status" = replay ]; then
    result="a regression input crashed (see $dir/replay.log)"
    failed=1
  elif [ "$status" != 0 ] || [ "$crashes" -gt 0 ]; then
    result="crashed (exit $status; log $dir/fuzz.log)"
    failed=1
  fi
  printf '%-24s %12s %10s %8s %10s  %s\n' "$target" "${runs:--}" "${rate:--}" "$crashes" \
    "$regressions" "$result"
done
for target in "${targets[@]}"; do
  dir="$runs_dir/$target"
  if [ "$(cat "$dir/status" 2>/dev/null)" = replay ]; then
    tail -n 40 "$dir/replay.log" >&2
    continue
  fi
  for artifact in "$dir/artifacts"/*; do
    [ -f "$artifact" ] || continue
    say "$target: $artifact (add it to fuzz/regressions/$target/ once understood)"
    grep -E -A 30 '^==[0-9]+==ERROR|runtime error|^SUMMARY|deadly signal|handler threw' \
      "$dir/fuzz.log" | head -n 60 >&2 || true
  done
done
if [ "$failed" -ne 0 ]; then
  die "failed"
fi
say "no crashes"
