// Built when the JS8 decoder library is not part of the tree: decoding fails plainly.
#include <stdexcept>

#include "js8/tovrek/decoder_link.hpp"

namespace tovrek {

void run_js8_decoder(std::int32_t, std::int32_t, std::int32_t, std::span<const std::int16_t>, std::int32_t,
                     const FrameCallback&) {
    throw std::runtime_error("JS8 decoding is not available in this build");
}

}  // namespace tovrek
