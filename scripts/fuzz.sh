#!/bin/sh
# Builds the fuzz programs (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a while, starting from the kept corpus.
#   scripts/fuzz.sh [SECONDS per program, default 60] [program ...]
# Programs: fuzz-decoder-lines, fuzz-configuration, fuzz-catalog, fuzz-sdp, fuzz-channel-message. A crash leaves its input as
# crash-* in build-fuzz/findings/; add it to tests/fuzz/corpus/<entry>/ once mended, so the
# normal test suite replays it.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
programs=${*:-fuzz-decoder-lines fuzz-configuration fuzz-catalog fuzz-sdp fuzz-channel-message}

if ! command -v clang++ >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y clang
fi

flags="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DMORLITH_FUZZ=ON >/dev/null
# shellcheck disable=SC2086
cmake --build build-fuzz -j4 --target $programs

mkdir -p build-fuzz/findings
for program in $programs; do
    entry=$(echo "${program#fuzz-}" | tr - _)
    work=build-fuzz/corpus/$entry
    mkdir -p "$work"
    echo "== $program for $seconds s"
    (cd build-fuzz/findings &&
        ../bin/"$program" -max_len=102400 -timeout=10 -max_total_time="$seconds" \
            "../../$work" "../../tests/fuzz/corpus/$entry")
done
