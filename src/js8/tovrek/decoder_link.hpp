#pragma once
// The JS8 demodulator and decoder as tovrek uses it: one decode of 60 s of 12 kHz
// audio, each frame handed to a callback before the decode returns.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tovrek {

// One decoded frame, field for field the decoder's own record.
struct DecodedFrame {
    std::string frame;
    std::int32_t snr = 0;
    float frequency = 0;
    float dt = 0;
    std::int32_t mode = 0;
    float quality = 0;
    std::int32_t type = 0;
    std::int32_t utc = 0;
};

using FrameCallback = std::function<void(const DecodedFrame&)>;

// Creates a decoder for (mask, low, high), decodes `samples` ending at `end_utc` and
// releases it.
void run_js8_decoder(std::int32_t mask, std::int32_t low_hz, std::int32_t high_hz,
                     std::span<const std::int16_t> samples, std::int32_t end_utc, const FrameCallback& callback);

}  // namespace tovrek
