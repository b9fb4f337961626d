#!/usr/bin/env bash
# The Docker engine stopped in the middle of runs: running submissions must end "failed" with an
# explanatory output, the service must keep answering, and runs must succeed again once the
# engine is back. Needs root and the dockerd that scripts/setup.sh starts. Bounded in time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
log=$(mktemp)
PORT=$port CONCURRENT_EXECUTIONS=4 "$build_dir/src/tavrel-server" 2>"$log" &
service=$!
trap 'kill $service 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 100); do curl -sf "$base/api/health" >/dev/null && break; sleep 0.1; done

submit() { curl -s -X POST "$base/api/submit" -d "{\"id\":\"$1\",\"language\":\"python\",\"code\":\"$2\"}" >/dev/null; }
status() { curl -s "$base/api/status/$1" | sed -E 's/.*"status":"([a-z]+)".*/\1/'; }
wait_final() {
  for _ in $(seq 1 600); do
    case $(status "$1") in completed|failed) status "$1"; return;; esac
    sleep 0.2
  done
  echo "not finished"
}

for i in 1 2 3 4; do submit "during-$i" "import time\\nprint('started', flush=True)\\ntime.sleep(30)"; done
sleep 3
echo "stopping the Docker engine"
pkill -x dockerd
for _ in $(seq 1 100); do pgrep -x dockerd >/dev/null || break; sleep 0.2; done
failed=0
for i in 1 2 3 4; do
  s=$(wait_final "during-$i")
  out=$(curl -s "$base/api/result/during-$i" | sed -E 's/.*"output":"([^"]*)".*/\1/')
  echo "during-$i: $s; output: ${out:0:120}"
  [ "$s" = failed ] && failed=$((failed + 1))
done
answering=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/health")
echo "service while the engine is down: HTTP $answering"

echo "starting the Docker engine again"
bash "$root/scripts/setup.sh" >/dev/null
submit after "print('back')"
after=$(wait_final after)
echo "after: $after"
echo "engine fault: 4 running, $failed failed, health $answering, afterwards $after"
[ "$failed" = 4 ] && [ "$answering" = 200 ] && [ "$after" = completed ]
