// libFuzzer program for fuzz::control_request (scripts/fuzz.sh builds and runs it).
#include "fuzz/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::control_request(data, size);
    return 0;
}
