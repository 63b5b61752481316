#pragma once
// The transmit side: parameters of a submode, a frame's tones and its 12 kHz audio.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace gfsk8 {

struct TxParameters {
    std::int32_t samples_per_symbol;
    double tone_spacing;
    std::int32_t period;
    std::int32_t start_delay_ms;
    std::int32_t tones_per_frame;
    std::int32_t sample_rate;
    std::int32_t snr_threshold;
};

TxParameters tx_parameters(std::int32_t submode);

// False for a text that is not 12 characters of the frame alphabet.
bool frame_tones(std::int32_t submode, std::int32_t type, const std::string& frame, std::vector<int>& tones);

// Start-delay silence then 79 continuous-phase tones of unit amplitude; empty when
// the frame is not valid.
std::vector<float> frame_audio(std::int32_t submode, std::int32_t type, const std::string& frame, double base_hz);

// Frames of a message in sending order (text, type flags), built by the message codec;
// its errors pass through.
std::vector<std::pair<std::string, std::int32_t>> message_frames(const std::string& callsign, const std::string& grid,
                                                                 const std::string& text, std::int32_t packing);

}  // namespace gfsk8
