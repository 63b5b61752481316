// libFuzzer program for fuzz::router_replies (scripts/fuzz.sh builds and runs it).
#include "fuzz/fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::router_replies(data, size);
    return 0;
}
