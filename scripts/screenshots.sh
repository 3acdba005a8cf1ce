#!/usr/bin/env bash
# Takes docs/setup.png and docs/dashboard.png from the built program under Xvfb, which
# draws every Material effect. Usage: scripts/screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shoot() { # folder output
    local folder=$1 out=$2
    xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        "$0/kestrane" & pid=$!
        sleep 3
        # The window is centred on the 1280 x 800 screen; no window manager draws a frame.
        /usr/bin/import -window root -crop 800x600+240+100 +repage "$1"
        kill $pid' "$folder" "$out"
}

mkdir -p "$work/first" "$work/configured/game/saves" "$work/configured/backups" docs
for d in first configured; do
    cp "$build/kestrane" "$work/$d/"
    cp -r "$build/assets" "$work/$d/"
done
shoot "$work/first" "$root/docs/setup.png"

game="$work/configured/game/ForzaHorizon6.exe"
printf 'MZ' >"$game"
cat >"$work/configured/kestrane_config.ini" <<INI
[Paths]
GameExecutablePath = $game
SaveDirectory = $work/configured/game/saves
BackupDirectory = $work/configured/backups
BackupIntervalMinutes = 5
BackupOnLaunch = true
INI
shoot "$work/configured" "$root/docs/dashboard.png"
echo "docs/setup.png docs/dashboard.png"
