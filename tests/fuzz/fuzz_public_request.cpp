// libFuzzer program for fuzz::public_request (scripts/fuzz.sh builds and runs it).
#include "fuzz/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::public_request(data, size);
    return 0;
}
