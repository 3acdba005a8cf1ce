#!/usr/bin/env bash
# Takes docs/setup.png, docs/dashboard.png, docs/backups.png and the dashboard at the
# scales 1, 1.5 and 2 of a 1920 x 1080 screen from the built program under Xvfb, which
# draws every Material effect. Usage: scripts/screenshots.sh [build-dir] [suffix]
# With a suffix only the first three are taken, named docs/setup<suffix>.png and so on: the
# Qt 6.8 build's are taken inside its Debian 13 root with
#   scripts/trixie-root.sh run bash -c "cd $PWD && scripts/screenshots.sh build-qt68 -qt68"
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
suffix=${2:-}
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A Kestrane of its own: another one running as this user (a test, a helper) would take its
# start as a second start and bring its own window forward instead.
export USER="kestrane-shots-$$" USERNAME="kestrane-shots-$$" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"

shoot() { # folder output [x y]: optionally click at window coordinates first
    local folder=$1 out=$2 click=${3:-}
    xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        "$0/kestrane" & pid=$!
        sleep 3
        # The window is centred on the 1280 x 800 screen; no window manager draws a frame.
        if [[ -n "$2" ]]; then
            xdotool mousemove $((240 + ${2% *})) $((100 + ${2#* })) click 1
            sleep 2
        fi
        /usr/bin/import -window root -crop 800x600+240+100 +repage "$1"
        kill $pid' "$folder" "$out" "$click"
}

# The window alone, on a 1920 x 1080 screen at a given QT_SCALE_FACTOR.
shoot_scaled() { # folder scale output
    xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
        QT_SCALE_FACTOR=$1 "$0/kestrane" & pid=$!
        sleep 3
        /usr/bin/import -window "$(xdotool search --onlyvisible --name "^Kestrane$" | head -1)" "$2"
        kill $pid' "$1" "$2" "$3"
}

mkdir -p "$work/first" "$work/configured/game/saves" "$work/configured/backups" docs
for d in first configured; do
    cp "$build/kestrane" "$work/$d/"
    cp -r "$build/assets" "$work/$d/"
done
shoot "$work/first" "$root/docs/setup$suffix.png"

# A game name of its own, so that no stand-in game elsewhere on the machine reads as running.
game="$work/configured/game/shots-$$.exe"
printf 'MZ' >"$game"
cat >"$work/configured/kestrane_config.ini" <<INI
[Paths]
GameExecutablePath = $game
SaveDirectory = $work/configured/game/saves
BackupDirectory = $work/configured/backups
BackupIntervalMinutes = 5
BackupOnLaunch = true
INI
# A few backups of every kind for the Backups page (the history button of the title bar).
b="$work/configured/backups"
for copy in first-boot/20251212_193005 manual-save/20251212_201500 first-boot/20251214_180102 \
            manual-save/20251214_183044 before-restore/20251213_090000; do
    mkdir -p "$b/${copy}_savefile/career"
    head -c 48000 /dev/urandom >"$b/${copy}_savefile/profile.dat"
    head -c 2200000 /dev/urandom >"$b/${copy}_savefile/career/progress.dat"
done
mkdir -p "$b/current-save/career"
head -c 48000 /dev/urandom >"$b/current-save/profile.dat"
head -c 2300000 /dev/urandom >"$b/current-save/career/progress.dat"
touch -d "12 minutes ago" "$b/current-save/profile.dat" "$b/current-save/career/progress.dat"
# The dashboard finds the newest of them at start.
shoot "$work/configured" "$root/docs/dashboard$suffix.png"
if [[ -z "$suffix" ]]; then
    for scale in 1 1.5 2; do
        shoot_scaled "$work/configured" "$scale" "$root/docs/dashboard-scale-$scale.png"
    done
fi

shoot "$work/configured" "$root/docs/backups$suffix.png" "716 28"
echo "docs/setup$suffix.png docs/dashboard$suffix.png docs/backups$suffix.png"
[[ -n "$suffix" ]] || echo "docs/dashboard-scale-{1,1.5,2}.png"
