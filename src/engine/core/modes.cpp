/*
 * Maps the period-decoded modes to their names and back, to their period length and to the audio
 * width their channels need. Names and mode values meet by position in one table. Seconds are
 * worked out from the sample counts, so the two cannot disagree.
 */
#include "engine/core/modes.hpp"

#include <algorithm>

#include <array>
#include <stdexcept>
#include <string>

#include "engine/core/ascii.hpp"

namespace {

// The order must follow DigitalMode's values: a mode indexes this table directly, and a matched
// index is cast back to a mode.
constexpr std::array<const char*, 7> digital_names = {"FT8",      "FT4",       "JS8",     "JS8-FAST",
                                                      "JS8-TURBO", "JS8-SLOW", "WSPR"};

}  // namespace

const char* digital_mode_name(DigitalMode mode) {
    auto i = static_cast<std::int32_t>(mode);
    return i >= 0 && i < static_cast<std::int32_t>(digital_names.size()) ? digital_names[i] : "unknown";
}

const char* modulation_name(Modulation modulation) {
    switch (modulation) {
        case Modulation::USB: return "USB";
        case Modulation::LSB: return "LSB";
        case Modulation::FM: return "FM";
        default: return "AM";
    }
}

DigitalMode digital_mode(std::string_view text) {
    std::string upper = ascii_upper(std::string(trim_blanks(text)));
    for (std::size_t i = 0; i < digital_names.size(); ++i)
        if (upper == digital_names[i]) return static_cast<DigitalMode>(i);
    throw std::runtime_error("Digital mode must be FT8, FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW or WSPR: " + upper);
}

std::int64_t period_samples(DigitalMode mode) {
    switch (mode) {
        case DigitalMode::FT8: return 180000;
        case DigitalMode::FT4: return 90000;
        case DigitalMode::JS8: return 180000;
        case DigitalMode::JS8_FAST: return 120000;
        case DigitalMode::JS8_TURBO: return 72000;
        case DigitalMode::JS8_SLOW: return 360000;
        case DigitalMode::WSPR: return 1440000;
    }
    return 180000;
}

double period_seconds(DigitalMode mode) { return static_cast<double>(period_samples(mode)) / 12000.0; }

// A bandwidth of 3000 Hz becomes 4000 Hz for FT8 and stays 3000 Hz for FT4.
double channel_bandwidth(DigitalMode mode, double bandwidth) {
    return mode == DigitalMode::FT8 ? std::max(bandwidth, 4000.0) : bandwidth;
}
