#!/usr/bin/env bash
# A Debian 13 root with Qt 6.8 (the series the Windows build uses), to build and test there.
#   scripts/trixie-root.sh ensure        makes the root, or brings its packages up to the list
#   scripts/trixie-root.sh run CMD...    runs CMD inside it, in this tree, as root
# The root is kept between runs in KESTRANE_TRIXIE_ROOT (default /var/cache/kestrane/trixie-root)
# and made afresh where it is missing. Needs root (debootstrap, chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
target=${KESTRANE_TRIXIE_ROOT:-/var/cache/kestrane/trixie-root}

packages=(
  ca-certificates cmake ninja-build clang pkg-config ccache
  qt6-base-dev qt6-declarative-dev qcoro-qt6-dev libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-controls
  googletest libgtest-dev libgmock-dev libxxhash-dev xxhash
  xvfb xauth trayer xdotool rsync imagemagick
)

# The machine's own Debian mirror, from either form of apt's source list (a mirror of another
# distribution serves no Debian 13).
mirror() {
  local uri
  uri=$({
    sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    awk '$1 == "deb" { print ($2 ~ /^\[/) ? $3 : $2 }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -E '/debian/?$' | head -n 1 || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Runs "$@" in a private mount namespace: whatever is mounted for the root goes away with it,
# even when the run is killed.
in_namespace() {
  unshare --mount --propagation private -- "$@"
}

inside() {
  local root=$1
  shift
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs -o size=4g tmpfs "$root/tmp"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  # The tree keeps its own path inside, so build folders and ccache's base dir mean the same.
  mkdir -p "$root$tree"
  mount --bind "$tree" "$root$tree"
  local cache_dir="" env=(HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)
  if command -v ccache >/dev/null; then
    cache_dir=$(ccache -k cache_dir 2>/dev/null || true)
  fi
  if [[ -n "$cache_dir" ]]; then
    # One cache for both roots: entries of clang 14 and clang 19 never match each other.
    mkdir -p "$cache_dir" "$root/ccache"
    mount --bind "$cache_dir" "$root/ccache"
    env+=(CCACHE_DIR=/ccache "CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$tree")}")
  fi
  env+=("${KESTRANE_ROOT_ENV[@]}")
  chroot "$root" /usr/bin/env -i "${env[@]}" "$@"
}

install_packages() {
  local log
  log="$(dirname "$target")/install.log"
  in_namespace "$0" _install "$1" >"$log" 2>&1 ||
    { tail -n 30 "$log"; echo "Installing the packages into the Debian 13 root failed (whole log: $log)" >&2; return 1; }
}

ensure() {
  local wanted
  wanted=$(printf '%s\n' "${packages[@]}")
  if [[ -f "$target/.kestrane-ready" ]]; then
    [[ "$(cat "$target/.kestrane-ready")" == "$wanted" ]] && return 0
    echo "Bringing the Debian 13 root's packages up to the list"
    install_packages "$target" || return
    printf '%s\n' "$wanted" >"$target/.kestrane-ready"
    return 0
  fi
  # Made under another name and renamed when complete: a stopped run leaves no half root.
  local partial="$target.partial"
  rm -rf "$partial"
  mkdir -p "$(dirname "$target")"
  echo "Making a Debian 13 root in $target from $(mirror) (a few minutes, once per machine)"
  local log
  log="$(dirname "$target")/debootstrap.log"
  in_namespace debootstrap --variant=minbase trixie "$partial" "$(mirror)" >"$log" 2>&1 ||
    { tail -n 30 "$log"; echo "debootstrap failed (whole log: $log)" >&2; return 1; }
  install_packages "$partial" || return
  printf '%s\n' "$wanted" >"$partial/.kestrane-ready"
  rm -rf "$target"
  mv "$partial" "$target"
}

case "${1:-}" in
  ensure) ensure ;;
  run)
    shift
    [[ -f "$target/.kestrane-ready" ]] || { echo "No Debian 13 root yet: run '$0 ensure'" >&2; exit 1; }
    KESTRANE_ROOT_ENV=()
    in_namespace "$0" _run "$target" "$@"
    ;;
  # Steps that run inside the private mount namespace.
  _install)
    KESTRANE_ROOT_ENV=(DEBIAN_FRONTEND=noninteractive)
    inside "$2" sh -c "apt-get update -qq && apt-get install -y --no-install-recommends ${packages[*]} && apt-get clean"
    ;;
  _run)
    root=$2
    shift 2
    KESTRANE_ROOT_ENV=()
    inside "$root" "$@"
    ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
