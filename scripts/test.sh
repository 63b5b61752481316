#!/usr/bin/env bash
# Install dependencies, configure, build and run every test. Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-includes.sh
scripts/check-function-length.py src
scripts/check-folders.sh
scripts/check-format.sh
build=${BUILD_DIR:-build}
jobs=$(nproc)
# In CI (CI set, as CI services set it) a compiler warning fails the build; MORLITH_WERROR
# says so by hand either way.
werror=${MORLITH_WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}
export MORLITH_WERROR=$werror
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORLITH_WERROR="$werror"
cmake --build "$build" -j "$jobs"
# The fuzz programs are built (not run) with clang and libFuzzer, so they cannot rot;
# scripts/fuzz.sh runs them with the sanitizers, and the suite replays their corpus.
FUZZ_BUILD="$build-fuzz" FUZZ_SANITIZE=0 JOBS=$jobs scripts/fuzz.sh 0
# Most cases wait on child programs, sockets, browsers and X servers more than they compute:
# twice as many at once as there are processors keeps the processors busy, and four more
# hold the longest cases, which mostly wait for minutes (pages left idle, a log left to
# grow, packages built and installed) and start first: on 2 processors they took all but
# one of 4 slots, and the processors stood half idle. A case that keeps several busy says
# so (PROCESSORS) and takes their slots. TEST_JOBS overrides.
ctest --test-dir "$build" --output-on-failure -j "${TEST_JOBS:-$((jobs * 2 + 4))}" "$@"
