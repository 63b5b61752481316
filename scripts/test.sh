#!/usr/bin/env bash
# Install dependencies, configure, build and run every test. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-includes.sh
scripts/check-function-length.py
scripts/check-folders.sh
scripts/check-format.sh
build=${BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
# The fuzz programs are built (not run) with clang, so they cannot rot; scripts/fuzz.sh runs them.
FUZZ_BUILD="$build-fuzz" JOBS=$jobs scripts/fuzz.sh 0
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
