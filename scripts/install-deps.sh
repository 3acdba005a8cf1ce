#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages that building, running and testing need; skips what is there.
set -euo pipefail

packages=(
  cmake ninja-build clang g++ pkg-config ccache clang-format
  qt6-base-dev qt6-declarative-dev qcoro-qt6-dev libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-controls
  googletest libgtest-dev libgmock-dev libxxhash-dev
  # Copies off the PC ("Second place") go through the player's rclone; its tests serve
  # WebDAV with it on the loopback address.
  rclone
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(
    g++-mingw-w64-x86-64-posix wine wine64
    xvfb xauth trayer xdotool x11-utils openbox imagemagick rsync xxhash
    # A real drive that ignores case, for the copies of names that differ only in case.
    exfat-fuse exfatprogs
    # qmlformat and qmllint for the format stage.
    qt6-declarative-dev-tools
    # The Qt 6.8 stage's Debian 13 root (scripts/trixie-root.sh); util-linux gives unshare.
    debootstrap debian-archive-keyring util-linux
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
