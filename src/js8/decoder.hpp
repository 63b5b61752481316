#pragma once
// The JS8 period decoder: finds, demodulates and decodes every frame of the selected
// submodes in the last complete period of each within 60 s of 12 kHz audio.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace gfsk8 {

struct Decoded {
    std::string frame;
    std::int32_t snr;
    float frequency;
    float dt;
    std::int32_t mode;
    float quality;
    std::int32_t type;
    std::int32_t utc;
};

// First sample, within the 60 s block ending at `utc`, of the last complete period of
// a submode: its window ends (utc mod 60) mod period seconds before the block's end.
std::int32_t window_start(std::int32_t submode, std::int32_t utc);

class Decoder {
public:
    using Callback = std::function<void(const Decoded&)>;

    // mask: bit 1 code 0, 2 code 1, 4 code 2, 8 code 4, 16 code 8. Throws "Failed to
    // create FFT plan" or std::bad_alloc.
    Decoder(std::int32_t submode_mask, std::int32_t low_hz, std::int32_t high_hz);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Forgets what earlier decodes left (the soft-combining caches). On failure the
    // old state stays.
    void reset();

    // samples: up to 720,000 samples, the 60 s ending at `utc` (second of the day).
    // Each decoder has its own block, so decoders on different threads do not meet.
    void decode(std::span<const std::int16_t> samples, std::int32_t utc, const Callback& callback);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gfsk8
