// libFuzzer program for fuzz::decoder_lines (scripts/fuzz.sh builds and runs it).
#include "fuzz/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::decoder_lines(data, size);
    return 0;
}
