#!/usr/bin/env bash
# Builds and runs every test: natively, again under AddressSanitizer and UBSan, a short fuzz
# run of the settings reader, the Qt-free layer for Windows under Wine, every other source
# compiled for Windows against Qt's headers, then everything again against Qt 6.8 in Debian 13.
# Stages can be named to run only those:
#   scripts/test.sh [format] [native] [sanitizers] [fuzz] [windows] [wincompile] [qt68]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
root=$PWD
jobs=$(nproc)
stages=("$@")
((${#stages[@]})) || stages=(format native sanitizers fuzz windows wincompile qt68)
# Several checkouts of this tree on one machine share compiled objects when ccache is there.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# A failing stage fails the run, but the later stages still run and report. Inside a stage
# `set -e` does not act (it runs as the left side of ||), so each step says `|| return`.
status=0
summary=()
run_stage() {
  local name=$1 start=$SECONDS result=passed
  shift
  echo "== $name"
  "$@" || { result=FAILED; status=1; }
  summary+=("$(printf '%5ds  %-7s %s' $((SECONDS - start)) "$result" "$name")")
}
print_summary() {
  echo "== time per stage"
  printf '%s\n' "${summary[@]}"
  printf '%5ds  total\n' "$SECONDS"
}
trap print_summary EXIT
wanted() { [[ " ${stages[*]} " == *" $1 "* ]]; }

# Every C++ source of the tree in the committed style, every QML file as qmlformat writes it
# and passing qmllint; the lists name the files that are not.
qt_tools=/usr/lib/qt6/bin
format() {
  local deviating result=0 f
  deviating=$(git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run 2>&1 | sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
  if [[ -n "$deviating" ]]; then
    echo "Not in the committed style (clang-format -i FILE):"
    echo "$deviating"
    result=1
  fi
  local qml=()
  mapfile -t qml < <(git ls-files '*.qml')
  deviating=""
  for f in "${qml[@]}"; do
    "$qt_tools/qmlformat" "$f" | cmp -s - "$f" || deviating+="$f"$'\n'
  done
  if [[ -n "$deviating" ]]; then
    echo "Not as qmlformat writes it ($qt_tools/qmlformat -i FILE):"
    printf '%s' "$deviating"
    result=1
  fi
  qml_lint "${qml[@]}" || result=1
  return $result
}

# qmllint sees the screens as the module "Kestrane" (a folder of that name with its qmldir)
# but not the types registered from C++ (Kestrane.Models), and Qt 6.4's does not know the
# roles of DialogButtonBox. Files that use neither are held to every check; in the others
# what depends on them (imports, unqualified names, their properties and types) is shown,
# not failed, while syntax, signal handlers, required properties and aliases still fail.
qml_lint() {
  local lint=build-qmllint/Kestrane f name strict=() lenient=() result=0
  rm -rf build-qmllint
  mkdir -p "$lint"
  {
    echo "module Kestrane"
    for f in "$@"; do
      name=$(basename "$f" .qml)
      if grep -q '^pragma Singleton' "$f"; then echo "singleton $name 1.0 $name.qml"; else echo "$name 1.0 $name.qml"; fi
    done
  } >"$lint/qmldir"
  cp "$@" "$lint/"
  for f in "$@"; do
    if grep -qE 'import Kestrane\.Models|DialogButtonBox\.[A-Z][a-z]+Role' "$f"; then
      lenient+=("./$(basename "$f")")
    else
      strict+=("./$(basename "$f")")
    fi
  done
  # An id given inside a control's contentItem makes it built at once: fine for our sizes.
  (cd "$lint" && "$qt_tools/qmllint" -I .. --deferred-property-id info --compiler disable "${strict[@]}") || result=1
  local out
  out=$(cd "$lint" && "$qt_tools/qmllint" -I .. --import info --unqualified info --property info --type info \
    --deferred-property-id info --compiler disable "${lenient[@]}" 2>&1) || { printf '%s\n' "$out"; result=1; }
  return $result
}

native() {
  cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_WERROR=ON "${launcher[@]}" || return
  cmake --build build-test -j "$jobs" || return
  # Tests that need a real X server (the tray) find one here; the rest run offscreen.
  xvfb-run -a -s "-screen 0 1280x800x24" \
    ctest --test-dir build-test --output-on-failure --no-tests=error -j "$jobs" --timeout 300
}

# Its own build folder and flags: nothing is shared with the native build. Clang 14 cannot
# compile the coroutine code with -fsanitize=function; every other UBSan check is fatal.
sanitize_flags="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
sanitizer_configure() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_WERROR=ON -DKESTRANE_BUILD_BENCH=OFF "${launcher[@]}" \
    -DCMAKE_CXX_FLAGS="$sanitize_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitize_flags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$sanitize_flags" -DKESTRANE_FUZZ=ON
}
sanitizers() {
  sanitizer_configure || return
  cmake --build build-asan -j "$jobs" || return
  # See the comment in keep_modules_loaded.c: third-party modules stay loaded for the leak check.
  clang -shared -fPIC -O2 -o build-asan/libkeep_modules_loaded.so tests/sanitizers/keep_modules_loaded.c || return
  ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
    LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    xvfb-run -a -s "-screen 0 1280x800x24" \
    env LD_PRELOAD="$root/build-asan/libkeep_modules_loaded.so" \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" --timeout 600
}

# The checked-in corpus seeds it; what the run finds stays in the build folder. A crash, an
# input that takes over a second, a leak or a round-trip mismatch fails it.
fuzz() {
  sanitizer_configure >/dev/null || return
  cmake --build build-asan -j "$jobs" --target settings_fuzzer || return
  mkdir -p build-asan/fuzz/corpus build-asan/fuzz/artifacts
  # libFuzzer logs every new input; the end of its log holds the figures or the failure.
  local result=0
  build-asan/tests/fuzz/settings_fuzzer -max_total_time=60 -timeout=1 -print_final_stats=1 \
    -artifact_prefix=build-asan/fuzz/artifacts/ build-asan/fuzz/corpus tests/fuzz/settings_corpus \
    >build-asan/fuzz/log.txt 2>&1 || result=$?
  tail -n 40 build-asan/fuzz/log.txt
  echo "(whole log: build-asan/fuzz/log.txt)"
  return $result
}

windows() {
  cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRANE_BASE_ONLY=ON -DKESTRANE_WERROR=ON "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" || return
  cmake --build build-win -j "$jobs" || return
  export WINEPREFIX="$root/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [[ -f "$WINEPREFIX/system.reg" ]] || wineboot -i >/dev/null 2>&1
  # A warm, persistent wine server makes each test take a tenth of a second instead of
  # three; a server still lingering from wineboot would refuse to become persistent.
  wineserver -k 2>/dev/null || true
  wineserver -w
  wineserver -p
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  local result=0
  ctest --test-dir build-win --output-on-failure --no-tests=error --timeout 300 || result=$?
  wineserver -k || true
  return $result
}

# Qt for Windows cannot be built here, so the Qt layers, tests and benches are compiled for the
# Windows target without linking: the nearest check of a POSIX-only header or call before a
# Windows runner sees it. The Qt-free layer and its tests are built and run in the stage above.
# The same rule as CMake's leaves out files written for other systems.
wincompile() {
  local qt=/usr/include/x86_64-linux-gnu/qt6 module
  # The modules' QT_*_LIB switch on Qt Test's GUI helpers; the paths CMake gives the tests
  # only need to be strings here.
  # The same warnings as every other build, as errors (GCC 12's -Wrestrict false positive aside).
  local flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-restrict -Werror
    -DQT_STATIC -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN
    -DQT_CORE_LIB -DQT_GUI_LIB -DQT_WIDGETS_LIB -DQT_QML_LIB -DQT_QUICK_LIB -DQT_QUICKCONTROLS2_LIB
    -DQT_CONCURRENT_LIB -DQT_NETWORK_LIB -DQT_TESTLIB_LIB
    -DKESTRANE_EXECUTABLE='"kestrane.exe"' -DKESTRANE_FAKE_GAME='"fake_game.exe"' -DKESTRANE_TEST_HELPER_DIR='"."'
    -Isrc -Itests -Ibench/process_list -isystem "$qt")
  for module in "$qt"/Qt*/; do flags+=(-isystem "${module%/}"); done
  flags+=(-isystem /usr/include/qcoro6 -isystem /usr/include/qcoro6/qcoro -isystem /usr/include/qcoro6/QCoro
    -isystem /usr/src/googletest/googletest/include -isystem /usr/src/googletest/googlemock/include)
  local sources
  mapfile -t sources < <(find src/core src/app src/main.cpp tests bench -name '*.cpp' -not -path 'tests/base/*' |
    grep -v '_posix\.cpp$' | sort)
  echo "compiling ${#sources[@]} sources for Windows (syntax only)"
  # Every file is tried, then the failed ones are named again. xargs puts the file name last.
  mkdir -p build-wincompile
  printf '%s\0' "${sources[@]}" |
    xargs -0 -n 1 -P "$jobs" sh -c 'for f; do :; done; x86_64-w64-mingw32-g++-posix "$@" || echo "FAILED: $f"' \
      _ "${flags[@]}" >build-wincompile/log.txt 2>&1
  cat build-wincompile/log.txt
  ! grep '^FAILED: ' build-wincompile/log.txt
}

# Every native test again against Qt 6.8, the series the Windows build uses, in a Debian 13
# root (scripts/trixie-root.sh) kept between runs on this machine; the first run makes it.
qt68() {
  scripts/trixie-root.sh ensure || return
  # Inside the root the tree has the same path; its ccache shares the machine's cache.
  scripts/trixie-root.sh run bash -c '
    set -e
    cd "$1"
    mkdir -p build-qt68
    cmake -S . -B build-qt68 -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_WERROR=ON -DKESTRANE_BUILD_BENCH=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >build-qt68/configure.log
    cmake --build build-qt68 -j "$2"
    xvfb-run -a -s "-screen 0 1280x800x24" \
      ctest --test-dir build-qt68 --output-on-failure --no-tests=error -j "$2" --timeout 300' _ "$root" "$jobs"
}

wanted format && run_stage "source format" format
wanted native && run_stage "native build and tests" native
wanted sanitizers && run_stage "AddressSanitizer and UBSan build and tests" sanitizers
wanted fuzz && run_stage "settings reader fuzzed for 60 s" fuzz
wanted windows && run_stage "Windows build of the Qt-free layer, tests under Wine" windows
wanted wincompile && run_stage "Qt layers, tests and benches compiled for Windows" wincompile
wanted qt68 && run_stage "native build and tests against Qt 6.8 (Debian 13 root)" qt68
exit $status
