#!/usr/bin/env bash
# GET /api/status/{id} against nginx (bench/http_vs_nginx.sh with bench/status_setup.sh), with
# AUTH_TOKENS set and without, alternating ROUNDS times in one invocation. Prints the median
# ratio of each and how far the one with tokens lies from the one without (target: within 5 %),
# and the same for the service's CPU time per request, which other load on the host disturbs
# less than the request rates. The order alternates between rounds.
#
#   ROUNDS=3 BENCH_DURATION=10s bench/status_with_tokens.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rounds="${ROUNDS:-3}"
token="bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# The ratio from the two request rates, to more digits than the script prints it.
ratio() { awk '/^nginx:/ {n = $2} /^service:/ {s = $2} END {printf "%.4f\n", s / n}'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cpu() { awk '/^service CPU per request:/ {print $5}'; }
run() {
  if [ "$1" = with ]; then
    AUTH_TOKEN="$token" SERVICE_SETUP="$here/status_setup.sh" "$here/http_vs_nginx.sh"
  else
    env -u AUTH_TOKEN SERVICE_SETUP="$here/status_setup.sh" "$here/http_vs_nginx.sh"
  fi
}

declare -A ratios cpus
for round in $(seq 1 "$rounds"); do
  order=(without with)
  [ $((round % 2)) -eq 0 ] && order=(with without)
  for kind in "${order[@]}"; do
    out=$(run "$kind")
    ratios[$kind]+="$(echo "$out" | ratio) "
    cpus[$kind]+="$(echo "$out" | cpu) "
    echo "round $round, $kind tokens: ratio $(echo "$out" | ratio), $(echo "$out" | cpu) us CPU/request"
  done
done
pick() { printf '%s\n' $1 | median; }
awk -v a="$(pick "${ratios[without]}")" -v b="$(pick "${ratios[with]}")" \
  -v c="$(pick "${cpus[without]}")" -v d="$(pick "${cpus[with]}")" 'BEGIN {
  printf "median ratio service/nginx: without tokens %.3f, with tokens %.3f\n", a, b
  printf "with/without: %.3f (target: 0.95 to 1.05)\n", b / a
  printf "median service CPU per request: without tokens %.2f us, with tokens %.2f us (%+.1f %%)\n", c, d, (d / c - 1) * 100
}'
