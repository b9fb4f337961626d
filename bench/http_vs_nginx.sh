#!/usr/bin/env bash
# Requests per second of the service against nginx serving a body of the same size, both under
# the same wrk load (keep-alive, 64 connections) in one invocation. Prints the ratio.
#
#   bench/http_vs_nginx.sh [PATH [NGINX_BODY]]
#
# PATH defaults to "/" (the banner); NGINX_BODY defaults to the banner text. Set SERVICE_SETUP to
# a command that prepares state on the service (it gets the base URL as $1) and prints the path
# to load, for endpoints that need a stored record first. Set AUTH_TOKEN to start the service
# with AUTH_TOKENS set to it; every request to either server then carries it as a bearer token
# (SERVICE_SETUP gets it in its environment).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
path="${1:-/}"
body="${2:-Tavrel Code Execution Server v1.0.0}"
duration="${BENCH_DURATION:-10s}"
connections=64
wrk_threads=4

command -v wrk >/dev/null && command -v nginx >/dev/null || "$root/scripts/setup.sh" --bench
[ -x "$build_dir/src/tavrel-server" ] || BUILD_DIR="$build_dir" "$root/scripts/build.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
auth=()
[ -n "${AUTH_TOKEN:-}" ] && auth=(-H "Authorization: Bearer $AUTH_TOKEN")
rps() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "${auth[@]}" "$1" >"$work/wrk.out"
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}
# CPU seconds (user + system) the service has used so far.
service_cpu() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f\n", ($14 + $15) / hz}' "/proc/$service_pid/stat"; }

service_port=$(free_port)
PORT=$service_port QUEUE_CAPACITY=100000 AUTH_TOKENS="${AUTH_TOKEN:-}" \
  "$build_dir/src/tavrel-server" 2>"$work/service.log" &
service_pid=$!
pids+=($service_pid)
wait_port "$service_port"
if [ -n "${SERVICE_SETUP:-}" ]; then
  path=$($SERVICE_SETUP "http://127.0.0.1:$service_port")
  # nginx serves the service's own reply body, so both send the same bytes.
  curl -s "${auth[@]}" -o "$work/body" "http://127.0.0.1:$service_port$path"
else
  printf '%s' "$body" > "$work/body"
fi

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work; try_files /body =404; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

size_service=$(curl -s "${auth[@]}" "http://127.0.0.1:$service_port$path" | wc -c)
size_nginx=$(curl -s "http://127.0.0.1:$nginx_port/" | wc -c)
echo "body bytes: service $size_service, nginx $size_nginx"

nginx_rps=$(rps "http://127.0.0.1:$nginx_port/")
cpu_before=$(service_cpu)
service_rps=$(rps "http://127.0.0.1:$service_port$path")
cpu_after=$(service_cpu)
service_requests=$(awk '/requests in/ {print $1}' "$work/wrk.out")
echo "nginx:   $nginx_rps requests/s"
echo "service: $service_rps requests/s ($path)"
# Less sensitive to other load on the host than the request rate.
awk -v a="$cpu_before" -v b="$cpu_after" -v r="$service_requests" \
  'BEGIN { printf "service CPU per request: %.2f us\n", (b - a) * 1e6 / r }'
awk -v s="$service_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio service/nginx: %.2f\n", s / n }'
