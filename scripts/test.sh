#!/usr/bin/env bash
# Builds and runs every test: natively, again under AddressSanitizer and UBSan, a short fuzz
# run of the settings reader, then the Qt-free layer for Windows under Wine.
# Stages can be named to run only those: scripts/test.sh [format] [native] [sanitizers] [fuzz] [windows]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
root=$PWD
jobs=$(nproc)
stages=("$@")
((${#stages[@]})) || stages=(format native sanitizers fuzz windows)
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

# Every C++ source of the tree in the committed style; the list names the files that are not.
format() {
  local deviating
  deviating=$(git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run 2>&1 | sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
  [[ -z "$deviating" ]] && return
  echo "Not in the committed style (clang-format -i FILE):"
  echo "$deviating"
  return 1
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
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_WERROR=ON "${launcher[@]}" \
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

wanted format && run_stage "source format" format
wanted native && run_stage "native build and tests" native
wanted sanitizers && run_stage "AddressSanitizer and UBSan build and tests" sanitizers
wanted fuzz && run_stage "settings reader fuzzed for 60 s" fuzz
wanted windows && run_stage "Windows build of the Qt-free layer, tests under Wine" windows
exit $status
