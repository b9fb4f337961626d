#!/usr/bin/env bash
# SERVICE_SETUP for http_vs_nginx.sh: stores one submission and prints its status path.
set -euo pipefail
id=$(curl -s -X POST "$1/api/submit" -d '{"code":"print(1)","language":"python"}' |
  sed -E 's/.*"id":"([^"]+)".*/\1/')
echo "/api/status/$id"
