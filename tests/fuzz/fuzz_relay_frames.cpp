// libFuzzer program for fuzz::relay_frames (scripts/fuzz.sh builds and runs it).
#include "fuzz/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::relay_frames(data, size);
    return 0;
}
