#!/usr/bin/env bash
# SERVICE_SETUP for http_vs_nginx.sh: stores one submission and prints its status path.
set -euo pipefail
# With AUTH_TOKEN set (http_vs_nginx.sh passes it on), the submit carries it.
auth=()
[ -n "${AUTH_TOKEN:-}" ] && auth=(-H "Authorization: Bearer $AUTH_TOKEN")
id=$(curl -s "${auth[@]}" -X POST "$1/api/submit" -d '{"code":"print(1)","language":"python"}' |
  sed -E 's/.*"id":"([^"]+)".*/\1/')
echo "/api/status/$id"
