#include "engine/core/modes.hpp"

#include <algorithm>

#include <array>
#include <stdexcept>
#include <string>

#include "engine/core/ascii.hpp"

namespace {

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

double channel_bandwidth(DigitalMode mode, double bandwidth) {
    return mode == DigitalMode::FT8 ? std::max(bandwidth, 4000.0) : bandwidth;
}
