#!/usr/bin/env bash
# Builds and runs every test: natively, then the Qt-free layer for Windows under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
root=$PWD
jobs=$(nproc)
# Several checkouts of this tree on one machine share compiled objects when ccache is there.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "== native build and tests"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}"
cmake --build build-test -j "$jobs"
# Tests that need a real X server (the tray) find one here; the rest run offscreen.
xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300

echo "== Windows build of the Qt-free layer, tests under Wine"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_BASE_ONLY=ON "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
cmake --build build-win -j "$jobs"
export WINEPREFIX="$root/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[[ -f "$WINEPREFIX/system.reg" ]] || wineboot -i >/dev/null 2>&1
# A warm, persistent wine server makes each test take a tenth of a second instead of
# three; a server still lingering from wineboot would refuse to become persistent.
wineserver -k 2>/dev/null || true
wineserver -w
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
status=0
ctest --test-dir build-win --output-on-failure --timeout 300 || status=$?
wineserver -k || true
exit $status
