#!/usr/bin/env bash
# Fails when a source of the playground (web/) or of its tests (tests/web/) differs from what
# Prettier makes of it (the version pinned in web/package.json, the committed .prettierrc.json).
#   scripts/check-web-format.sh           check
#   scripts/check-web-format.sh --write   format them in place
# The package files are npm's to write and are left as npm writes them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
prettier=web/node_modules/.bin/prettier
[ -x "$prettier" ] || {
  echo "check-web-format: $prettier is missing: scripts/setup.sh installs it (npm ci in web/)" >&2
  exit 1
}
mode=--check
[ "${1:-}" = --write ] && mode=--write
mapfile -t files < <(git ls-files -- {web,tests/web}/'*'.{js,mjs,html,css} 'languages/*.json' 'tests/api/*.json')
[ ${#files[@]} -gt 0 ] || exit 0
"$prettier" "$mode" --log-level warn "${files[@]}"
