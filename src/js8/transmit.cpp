/*
 * Builds what is needed to send a message: message_frames() splits text into frames, frame_tones()
 * turns one frame into 79 tone numbers, and frame_audio() renders those as samples at 12 kHz.
 * Nothing is kept between calls, and the submode's timing and tone spacing come from the Submode
 * functions.
 */
#include "js8/transmit.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "js8/codec/message_pack.hpp"
#include "js8/frame.hpp"
#include "js8/submode.hpp"

namespace gfsk8 {

namespace S = GFSK8::Submode;

TxParameters tx_parameters(std::int32_t submode) {
    return {S::samples_per_symbol(submode), S::tone_spacing_hz(submode), S::period_seconds(submode),
            S::start_delay_ms(submode),     79,
            12000,                          S::snr_threshold_db(submode)};
}

bool frame_tones(std::int32_t submode, std::int32_t type, const std::string& frame, std::vector<int>& tones) {
    const auto& set = S::costas_selector(submode) == 0 ? GFSK8::kCostasSet1 : GFSK8::kCostasSet2;
    // A wrong length leaves tones untouched. After a refused character it has already been
    // resized, so only a true result makes its content meaningful.
    if (frame.size() != 12) return false;
    tones.resize(79);
    GFSK8::Tones t;
    try {
        GFSK8::encode_frame_tones(type, set, frame, t);
    } catch (const std::invalid_argument&) {
        return false;
    }
    tones.assign(t.begin(), t.end());
    return true;
}

std::vector<float> frame_audio(std::int32_t submode, std::int32_t type, const std::string& frame, double base_hz) {
    std::vector<int> tones;
    if (!frame_tones(submode, type, frame, tones)) return {};
    const int n = S::samples_per_symbol(submode);
    const double s = S::tone_spacing_hz(submode);
    // Milliseconds to samples, rounded to the nearest: 500 ms gives 6000.
    const int delay = static_cast<int>(S::start_delay_ms(submode) * 12000 / 1000.0 + 0.5);
    std::vector<float> out(static_cast<std::size_t>(79 * n + delay), 0.0f);
    // The phase runs on from one tone to the next; restarting it would put a jump in the waveform
    // at each symbol boundary.
    double phase = 0.0;
    std::size_t pos = static_cast<std::size_t>(delay);
    for (int t : tones) {
        const double step = 2.0 * std::numbers::pi * (t * s + base_hz) / 12000.0;
        for (int i = 0; i < n; ++i) {
            out[pos++] = static_cast<float>(std::sin(phase));
            phase += step;
            // Wrapping keeps the sine's argument small without changing its value.
            if (phase > std::numbers::pi) phase -= 2.0 * std::numbers::pi;
        }
    }
    return out;
}

// Any packing value other than 0 turns packing on.
std::vector<std::pair<std::string, std::int32_t>> message_frames(const std::string& callsign, const std::string& grid,
                                                                 const std::string& text, std::int32_t packing) {
    const auto frames = js8::build_message_frames(callsign, grid, "", text, false, false, packing != 0);
    std::vector<std::pair<std::string, std::int32_t>> out;
    out.reserve(frames.size());
    for (const auto& f : frames) out.emplace_back(f.frame, static_cast<std::int32_t>(f.type_bits));
    return out;
}

}  // namespace gfsk8
