#!/usr/bin/env bash
# GET /api/status/{id} against nginx (bench/http_vs_nginx.sh with bench/status_setup.sh), with
# AUTH_TOKENS set and without, alternating ROUNDS times in one invocation. Prints the median
# ratio of each and how far the one with tokens lies from the one without (target: within 5 %).
#
#   ROUNDS=3 BENCH_DURATION=10s bench/status_with_tokens.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rounds="${ROUNDS:-3}"
token="bench-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# The ratio from the two request rates, to more digits than the script prints it.
ratio() { awk '/^nginx:/ {n = $2} /^service:/ {s = $2} END {printf "%.4f\n", s / n}'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

without=()
with=()
for round in $(seq 1 "$rounds"); do
  a=$(env -u AUTH_TOKEN SERVICE_SETUP="$here/status_setup.sh" "$here/http_vs_nginx.sh" | ratio)
  b=$(AUTH_TOKEN="$token" SERVICE_SETUP="$here/status_setup.sh" "$here/http_vs_nginx.sh" | ratio)
  echo "round $round: ratio without tokens $a, with tokens $b"
  without+=("$a")
  with+=("$b")
done
m_without=$(printf '%s\n' "${without[@]}" | median)
m_with=$(printf '%s\n' "${with[@]}" | median)
awk -v a="$m_without" -v b="$m_with" 'BEGIN {
  printf "median ratio service/nginx: without tokens %.3f, with tokens %.3f\n", a, b
  printf "with/without: %.3f (target: 0.95 to 1.05)\n", b / a
}'
