#!/usr/bin/env bash
# Prepares a Debian 12 host for building, testing and running the service:
# build dependencies, a running Docker engine and the language images.
# Idempotent: every step checks first and does nothing when already done.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
state_dir="${TAVREL_STATE_DIR:-/var/lib/tavrel-setup}"
dockerd_log="${DOCKERD_LOG:-/var/log/tavrel-dockerd.log}"

# The language table, and the recipes of the local images that stand in for its images where
# they cannot be pulled.
languages_file="$(cd "$here/.." && pwd)/languages/languages.json"
recipes_file="$(cd "$here/.." && pwd)/languages/images.json"

build_packages=(build-essential cmake pkg-config ninja-build git
  libboost1.81-dev libboost-json1.81-dev
  libspdlog-dev libfmt-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format clang-tidy chromium
  libclang-rt-14-dev llvm
  libpq-dev libssl-dev postgresql libcurl4-openssl-dev)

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
  { [ "${ID:-}" = debian ] && [ "${VERSION_ID:-}" = 12 ]; } ||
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
  # shellcheck disable=SC2086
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
  local _
  for _ in $(seq 1 30); do
    pgrep -x dockerd >/dev/null || break
    engine_answers && return 0
    sleep 1
  done
  if ! pgrep -x dockerd >/dev/null; then
    say "starting dockerd (log: $dockerd_log)"
    setsid nohup dockerd >"$dockerd_log" 2>&1 </dev/null &
  fi
  for _ in $(seq 1 60); do
    engine_answers && { say "Docker engine answers"; return 0; }
    sleep 1
  done
  tail -n 20 "$dockerd_log" >&2 || true
  die "the Docker engine did not answer 'docker info' within 60 s" \
    "see $dockerd_log; on a host where dockerd cannot run, start an engine by other means and rerun"
}

# "URI SUITE" for each suite of each enabled Debian source of apt, in the files' order: the
# one-line form's options ("[signed-by=...]") are skipped, deb822 stanzas are read whole.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i, $(i + 1)
    }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'function flush(  u, s, nu, ns, a, b) {
        if (types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false)$/) {
          nu = split(uris, u, " "); ns = split(suites, s, " ")
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) print u[a], s[b]
        }
        types = uris = suites = enabled = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      { key = tolower($1); $1 = "" }
      key == "types:" { types = $0 } key == "uris:" { uris = $0 }
      key == "suites:" { suites = $0 } key == "enabled:" { enabled = tolower($2) }
      END { flush() }' "$f"
  done
}

# The configured Debian mirror (SUITE_KIND "security": the security archive's) that debootstrap
# and apt in the images can use, i.e. one reached over http(s): a mirror+file:// or cdrom: source
# is the host's own business. Debian's own archive when there is none.
debian_mirror() {
  local kind=$1 uri suite
  while read -r uri suite; do
    [[ $uri =~ ^https?:// ]] || continue
    if [ "$kind" = security ]; then [[ $suite == *-security ]] || continue; else
      [[ $suite == *-security ]] && continue
    fi
    echo "${uri%/}"
    return
  done < <(apt_sources)
  if [ "$kind" = security ]; then echo http://deb.debian.org/debian-security; else
    echo http://deb.debian.org/debian
  fi
}

# Stops unless every key in LANGUAGES (a comma-separated list) is a row of the language table;
# run before anything is installed, so that a typo costs no time.
check_languages() {
  local keys=${LANGUAGES:-} unknown
  [ -n "$keys" ] || return 0
  unknown=$(jq -r --arg keys "$keys" \
    '($keys | split(",") | map(select(. != ""))) - [.languages[].key] | join(" ")' "$languages_file") ||
    die "cannot read $languages_file with jq"
  [ -z "$unknown" ] || die "LANGUAGES names keys that the language table lacks: $unknown" \
    "use keys from $languages_file: $(jq -r '[.languages[].key] | join(",")' "$languages_file")"
}

# The image names of the rows that LANGUAGES selects (unset or empty: every row), each once,
# sorted.
selected_images() {
  local keys=${LANGUAGES:-}
  if [ -z "$keys" ]; then
    jq -r '[.languages[].image] | unique[]' "$languages_file"
    return
  fi
  jq -r --arg keys "$keys" \
    '($keys | split(",")) as $k | [.languages[] | select(.key as $x | $k | index($x)) | .image] |
      unique[]' "$languages_file"
}

# The recipe tag that builds IMAGE (a recipe's own tag or one of its names); empty: none.
recipe_for() {
  jq -r --arg image "$1" \
    '.images[] | select(.tag == $image or ((.names // []) | index($image))) | .tag' "$recipes_file"
}

present() { docker image inspect "$1" >/dev/null 2>&1; }

# The base of every local image: Debian's minimal system with its updates and CA certificates. A subshell, so
# that the trap removing the scratch tree, on success or failure, ends with it.
build_base() (
  local tag=$1 root mirror security
  install_packages debootstrap
  root=$(mktemp -d /var/tmp/tavrel-rootfs.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$root'" EXIT
  mirror=$(debian_mirror main)
  security=$(debian_mirror security)
  say "debootstrap bookworm from the configured mirror (takes about a minute)"
  # ca-certificates: apt in the images must reach an https mirror too.
  debootstrap --variant=minbase --include=ca-certificates bookworm "$root" "$mirror" \
    >"$state_dir/debootstrap.log" 2>&1 ||
    die "debootstrap failed (see $state_dir/debootstrap.log)" "check that the Debian archive is reachable"
  # debootstrap names bookworm only: the images also take point and security updates.
  rm -f "$root/etc/apt/sources.list"
  cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  say "updating the base system from bookworm-updates and bookworm-security"
  { chroot "$root" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get upgrade -y -qq; } \
    >>"$state_dir/debootstrap.log" 2>&1 ||
    die "updating the base system failed (see $state_dir/debootstrap.log)" \
      "check that $mirror and $security are reachable"
  chroot "$root" apt-get clean || die "apt-get clean in the base system's tree $root failed"
  rm -rf "$root"/var/lib/apt/lists/*
  local changes=() env
  while IFS= read -r env; do
    changes+=(--change "ENV $env")
  done < <(jq -r '.base.env[]' "$recipes_file")
  say "importing the base image as $tag"
  tar -C "$root" -c . | docker import "${changes[@]}" - "$tag" >/dev/null ||
    die "docker import of the base image failed"
)

# Builds the recipe TAG from languages/images.json unless the image exists, its parents first.
# Each recipe is one layer of Debian packages (no recommends, no package lists kept) and its ENV
# lines on top of its parent, so images of one family share everything below. The further
# arguments are the recipes waiting for TAG, to tell a cycle of parents.
build_recipe() {
  local tag=$1 waiting
  shift
  for waiting in "$@"; do
    [ "$waiting" != "$tag" ] ||
      die "the parents of the recipes in $recipes_file form a cycle: $(printf '%s -> ' "$@")$tag" \
        "let one of them name $(jq -r '.base.tag' "$recipes_file") or another recipe as its parent"
  done
  present "$tag" && return 0
  local base parent
  base=$(jq -r '.base.tag' "$recipes_file")
  if [ "$tag" = "$base" ]; then
    build_base "$tag" || exit 1
    return
  fi
  [ "$(jq --arg tag "$tag" '[.images[] | select(.tag == $tag)] | length' "$recipes_file")" -gt 0 ] ||
    die "no recipe for $tag in $recipes_file${1:+ (the parent of ${*: -1})}"
  parent=$(jq -r --arg tag "$tag" '.images[] | select(.tag == $tag) | .parent // ""' "$recipes_file")
  [ -n "$parent" ] || die "the recipe for $tag in $recipes_file names no parent" \
    "give it \"parent\": $base or another recipe's tag"
  build_recipe "$parent" "$@" "$tag"
  local dockerfile log="$state_dir/build-${tag//[\/:]/_}.log" started=$SECONDS
  dockerfile=$(jq -r --arg tag "$tag" '.images[] | select(.tag == $tag) |
    "FROM \(.parent)",
    (select((.packages // []) | length > 0) |
      "RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq" +
      " --no-install-recommends \(.packages | join(" ")) >/dev/null &&" +
      " apt-get clean && rm -rf /var/lib/apt/lists/*"),
    ((.env // [])[] | "ENV \(.)")' "$recipes_file")
  say "building $tag"
  DOCKER_BUILDKIT=0 docker build -t "$tag" - <<<"$dockerfile" >"$log" 2>&1 ||
    die "building $tag failed (see $log)" "check that containers on the default bridge reach the Debian archive"
  say "built $tag in $((SECONDS - started)) s"
}

# Whether the registry answers pulls: unknown until the first pull has an answer; "no" after
# one failed for another reason than an unknown name (or took too long), so that a host without
# registry access waits for one pull, not one per name.
registry_answers=unknown
pull_seconds="${TAVREL_PULL_TIMEOUT:-60}"

# Pulls IMAGE; fails at once when an earlier pull found the registry unreachable.
pull() {
  local img=$1 out
  [ "$registry_answers" != no ] || return 1
  say "pulling $img"
  if out=$(timeout "$pull_seconds" docker pull -q "$img" 2>&1); then
    registry_answers=yes
    return 0
  fi
  if grep -qiE 'not found|manifest unknown|does not exist|pull access denied' <<<"$out"; then
    registry_answers=yes
    say "the registry has no $img"
    return 1
  fi
  registry_answers=no
  say "cannot pull $img (${out:-no answer within $pull_seconds s}): the registry is taken as" \
    "unreachable, no other name is pulled"
  return 1
}

# The keys of the rows that name IMAGE, comma-separated.
rows_naming() {
  jq -r --arg image "$1" '[.languages[] | select(.image == $image) | .key] | join(",")' \
    "$languages_file"
}

# Every image of the selected rows: present ones are left as they are; an official name is
# pulled, and where that fails its local stand-in is built and tagged with that name. Our own
# namespace is never pulled: anyone may register it on a registry.
ensure_images() {
  local images img recipe
  images=$(selected_images)
  for img in $images; do
    present "$img" && continue
    recipe=$(recipe_for "$img")
    if [ "$recipe" = "$img" ]; then
      build_recipe "$img"
      continue
    fi
    if [[ $img == tavrel-local/* ]]; then
      [ -n "$recipe" ] || die "row $(rows_naming "$img") names $img, which $recipes_file has no recipe for" \
        "add a recipe for $img to $recipes_file, or name an existing image in the row"
    elif pull "$img"; then
      continue
    fi
    [ -n "$recipe" ] || die "cannot pull $img (row $(rows_naming "$img")), and $recipes_file has no recipe for it"
    say "the local $recipe stands in for $img"
    build_recipe "$recipe"
    docker tag "$recipe" "$img" || die "docker tag $recipe $img failed"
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
  install_packages jq
  check_languages
  # procps: pgrep, to tell a dockerd still running.
  install_packages "${build_packages[@]}" procps
  ensure_node
  ensure_npm_packages
  [ "${1:-}" = --bench ] && install_packages wrk nginx-light
  start_engine
  ensure_images
  say "ready"
}

main "$@"
