// The JS8 decoder library behind tovrek's decode call.
#include "js8/decoder.hpp"
#include "js8/tovrek/decoder_link.hpp"

namespace tovrek {

// The decoder lives for one call. DecodedFrame is filled by position, so the values must follow
// its field order. The lambda borrows callback, which must outlast the decode.
void run_js8_decoder(std::int32_t mask, std::int32_t low_hz, std::int32_t high_hz,
                     std::span<const std::int16_t> samples, std::int32_t end_utc, const FrameCallback& callback) {
    gfsk8::Decoder decoder(mask, low_hz, high_hz);
    decoder.decode(samples, end_utc, [&](const gfsk8::Decoded& d) {
        callback(DecodedFrame{d.frame, d.snr, d.frequency, d.dt, d.mode, d.quality, d.type, d.utc});
    });
}

}  // namespace tovrek
