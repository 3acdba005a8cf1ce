#!/usr/bin/env bash
# Builds Kestrane and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKESTRANE_BUILD_TESTS=OFF
cmake --build build --target kestrane
exec build/kestrane
