#!/usr/bin/env bash
# Prepares a Debian 12 host for building, testing and running the service:
# build dependencies, a running Docker engine and the language images.
# Idempotent: every step checks first and does nothing when already done.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
state_dir="${TAVREL_STATE_DIR:-/var/lib/tavrel-setup}"
dockerd_log="${DOCKERD_LOG:-/var/log/tavrel-dockerd.log}"

# Every image name of the built-in language table.
images=(python:3.9-slim eclipse-temurin:11-jdk gcc:latest node:16-alpine golang:1.19-alpine)

build_packages=(build-essential cmake pkg-config ninja-build git
  libboost1.81-dev libboost-json1.81-dev
  libspdlog-dev libfmt-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format clang-tidy chromium
  libclang-rt-14-dev llvm
  libpq-dev libssl-dev postgresql)

say() { printf 'setup: %s\n' "$*" >&2; }
die() {
  printf 'setup: cannot continue: %s\n' "$1" >&2
  [ $# -gt 1 ] && printf 'setup: to fix: %s\n' "$2" >&2
  exit 1
}

check_host() {
  [ "$(id -u)" -eq 0 ] || die "this script must run as root (it installs packages and starts dockerd)" \
    "run it with sudo, or install the packages listed in README.md and start a Docker engine yourself"
  [ -r /etc/os-release ] || die "/etc/os-release is missing: cannot tell which system this is" \
    "run on Debian 12 (bookworm)"
  # shellcheck disable=SC1091
  . /etc/os-release
  [ "${ID:-}" = debian ] && [ "${VERSION_ID:-}" = 12 ] ||
    die "this host is ${PRETTY_NAME:-unknown}, not Debian 12" \
      "run on Debian 12, or install the equivalents of: ${build_packages[*]} docker.io"
}

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

apt_updated=0
install_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -n "$missing" ] || return 0
  if [ "$apt_updated" -eq 0 ]; then
    say "apt-get update"
    apt-get update -qq || die "apt-get update failed" "check that the Debian archive is reachable"
    apt_updated=1
  fi
  say "installing:" $missing
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null ||
    die "apt-get install failed for: $missing" "check the Debian archive and free disk space"
}

engine_answers() { timeout 20 docker info >/dev/null 2>&1; }

start_engine() {
  engine_answers && return 0
  install_packages docker.io
  # A dockerd that is still shutting down answers nothing: let it finish first.
  local wait
  for wait in $(seq 1 30); do
    pgrep -x dockerd >/dev/null || break
    engine_answers && return 0
    sleep 1
  done
  if ! pgrep -x dockerd >/dev/null; then
    say "starting dockerd (log: $dockerd_log)"
    setsid nohup dockerd >"$dockerd_log" 2>&1 </dev/null &
  fi
  local i
  for i in $(seq 1 60); do
    engine_answers && { say "Docker engine answers"; return 0; }
    sleep 1
  done
  tail -n 20 "$dockerd_log" >&2 || true
  die "the Docker engine did not answer 'docker info' within 60 s" \
    "see $dockerd_log; on a host where dockerd cannot run, start an engine by other means and rerun"
}

debian_mirror() {
  local uri
  uri=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' |
    grep -v security | head -n 1 || true)
  [ -n "$uri" ] || uri=$(grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' |
    grep -v security | head -n 1 || true)
  [ -n "$uri" ] || die "no Debian mirror found in the apt sources" "configure apt sources first"
  echo "$uri"
}

build_local_image() {
  local tag=$1 root
  install_packages debootstrap
  root=$(mktemp -d /var/tmp/tavrel-rootfs.XXXXXX)
  # shellcheck disable=SC2064
  trap "umount '$root/proc' 2>/dev/null || true; rm -rf '$root'" RETURN
  local mirror
  mirror=$(debian_mirror)
  say "debootstrap bookworm from the configured mirror (takes about a minute)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$state_dir/debootstrap.log" 2>&1 ||
    die "debootstrap failed (see $state_dir/debootstrap.log)" "check that the Debian archive is reachable"
  mount -t proc proc "$root/proc"
  chroot "$root" /usr/bin/env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends python3 python-is-python3 gcc g++ libc6-dev openjdk-17-jdk-headless \
    nodejs golang-go coreutils >"$state_dir/chroot-install.log" 2>&1 ||
    die "installing the toolchains into the image failed (see $state_dir/chroot-install.log)"
  chroot "$root" apt-get clean
  umount "$root/proc"
  say "importing the image as $tag"
  tar -C "$root" -c . | docker import \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'ENV GOMAXPROCS=1' --change 'ENV GOFLAGS=-p=1' --change 'ENV GOCACHE=/tmp/go-cache' \
    - "$tag" >/dev/null
}

ensure_images() {
  local missing=() img
  for img in "${images[@]}"; do
    docker image inspect "$img" >/dev/null 2>&1 || missing+=("$img")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local unpulled=()
  for img in "${missing[@]}"; do
    say "pulling $img"
    timeout 300 docker pull -q "$img" >/dev/null 2>&1 || unpulled+=("$img")
  done
  [ ${#unpulled[@]} -gt 0 ] || return 0
  say "cannot pull ${unpulled[*]}: building one local image offline for them"
  local local_tag=tavrel-local/toolchains:bookworm
  docker image inspect "$local_tag" >/dev/null 2>&1 || build_local_image "$local_tag"
  for img in "${unpulled[@]}"; do
    docker tag "$local_tag" "$img"
  done
}

ensure_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  install_packages nodejs npm
}

# `npm ci` in DIR unless its node_modules already holds exactly what the lock file names (npm
# writes node_modules/.package-lock.json at the end of an install).
npm_ci() {
  local dir=$1 what=$2
  local installed="$dir/node_modules/.package-lock.json"
  [ -f "$installed" ] && [ "$installed" -nt "$dir/package-lock.json" ] && return 0
  say "installing $what (npm ci in ${dir#"$here/../"})"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    die "npm ci failed in $dir" "check that the npm registry is reachable"
}

# The playground's editor, terminal, bundler and formatter, and the browser tests' driver
# (playwright-core), from the npm registry; the browser is Debian's.
ensure_npm_packages() {
  npm_ci "$here/../web" "the playground's packages (CodeMirror, xterm.js, esbuild, Prettier)"
  npm_ci "$here/../tests/web" "the browser test driver"
}

main() {
  check_host
  mkdir -p "$state_dir"
  install_packages "${build_packages[@]}"
  ensure_node
  ensure_npm_packages
  [ "${1:-}" = --bench ] && install_packages wrk nginx-light
  start_engine
  ensure_images
  say "ready"
}

main "$@"
