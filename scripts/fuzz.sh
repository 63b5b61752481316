#!/bin/sh
# Builds the fuzz programs (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a while, starting from the kept corpus.
#   scripts/fuzz.sh [SECONDS per program, default 60; 0 builds only] [program ...]
# Programs: fuzz-decoder-lines, fuzz-configuration, fuzz-catalog, fuzz-control-request,
# fuzz-cluster-lines, fuzz-mqtt, fuzz-cty, fuzz-master-scp, fuzz-tovrek-wav, fuzz-sdp,
# fuzz-channel-message, and the web SDR's fuzz-public-request, fuzz-listener-messages,
# fuzz-router-replies, fuzz-relay-frames. FUZZ_BUILD names
# another build folder, JOBS the parallel compile jobs. A crash leaves its input as
# crash-* in build-fuzz/findings/; add it to tests/fuzz/corpus/<entry>/ once mended, so the
# normal test suite replays it.
# FUZZ_SANITIZE=0 (with SECONDS 0) builds the programs without the sanitizers, without the
# coverage instrumentation only a run needs (a fifth of that build), without optimising and
# without debug information: enough to show they still compile with clang and link with
# libFuzzer (scripts/test.sh does this; the normal suite replays the corpus).
# MORLITH_WERROR=ON makes a compiler warning an error, as in the normal build.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
programs=${*:-fuzz-decoder-lines fuzz-configuration fuzz-catalog fuzz-control-request fuzz-cluster-lines fuzz-mqtt
    fuzz-cty fuzz-master-scp fuzz-tovrek-wav fuzz-sdp fuzz-channel-message fuzz-public-request fuzz-listener-messages
    fuzz-router-replies fuzz-relay-frames}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y clang
fi

if [ "${FUZZ_SANITIZE:-1}" = 0 ]; then
    if [ "$seconds" != 0 ]; then
        echo "fuzz.sh: FUZZ_SANITIZE=0 only builds (SECONDS 0): a run needs the sanitizers" >&2
        exit 2
    fi
    # The build type that adds no line tables: nothing here is debugged or profiled.
    type=Release flags="" optimise="-O0" link=""
else
    type=RelWithDebInfo
    flags="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
    optimise="-O2 -g -DNDEBUG" link="-fsanitize=address,undefined"
fi
typed=$(echo "$type" | tr '[:lower:]' '[:upper:]')
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_C_FLAGS_"$typed"="$optimise" -DCMAKE_CXX_FLAGS_"$typed"="$optimise" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DMORLITH_FUZZ=ON -DMORLITH_WERROR="${MORLITH_WERROR:-OFF}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $programs
[ "$seconds" = 0 ] && exit 0

build=$(cd "$build" && pwd)
mkdir -p "$build/findings"
for program in $programs; do
    entry=$(echo "${program#fuzz-}" | tr - _)
    work=$build/corpus/$entry
    mkdir -p "$work"
    echo "== $program for $seconds s"
    (cd "$build/findings" &&
        "$build/bin/$program" -max_len=102400 -timeout=10 -max_total_time="$seconds" \
            "$work" "$root/tests/fuzz/corpus/$entry")
done
