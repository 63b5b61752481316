#pragma once
// The period-decoded digital modes, decoder channels and demodulations of the engine.
#include <cstdint>
#include <optional>
#include <string_view>

enum class DigitalMode : std::int32_t {
    FT8 = 0,
    FT4 = 1,
    JS8 = 2,
    JS8_FAST = 3,
    JS8_TURBO = 4,
    JS8_SLOW = 5,
    WSPR = 6,
};

// One decoder channel: the USB dial frequency in Hz and its mode.
struct DecoderChannel {
    double dial = 0;
    DigitalMode mode = DigitalMode::FT8;
    bool operator==(const DecoderChannel&) const = default;
};

enum class Modulation : std::int32_t {
    USB = 0,
    LSB = 1,
    AM = 2,
    FM = 3,
};

// "FT8", "FT4", "JS8", "JS8-FAST", "JS8-TURBO", "JS8-SLOW", "WSPR"; "unknown" otherwise.
const char* digital_mode_name(DigitalMode mode);
// "USB", "LSB", "AM", "FM"; any other value prints as "AM".
const char* modulation_name(Modulation modulation);
// The audio width of a decoder channel: --bandwidth, but at least 4000 Hz for FT8.
double channel_bandwidth(DigitalMode mode, double bandwidth);
// Trims blanks, tabs, CR and LF, folds to upper case and matches a mode name exactly;
// throws the user's message otherwise.
DigitalMode digital_mode(std::string_view text);
// The mode whose name is exactly `name` (as ALL.TXT and the profiles write it), else none.
// Inline: the Stats model asks it once per line of the decode log.
inline std::optional<DigitalMode> digital_mode_named(std::string_view name) {
    switch (name.size()) {
        case 3:
            if (name == "FT8") return DigitalMode::FT8;
            if (name == "FT4") return DigitalMode::FT4;
            if (name == "JS8") return DigitalMode::JS8;
            return std::nullopt;
        case 4:
            if (name == "WSPR") return DigitalMode::WSPR;
            return std::nullopt;
        case 8:
            if (name == "JS8-FAST") return DigitalMode::JS8_FAST;
            if (name == "JS8-SLOW") return DigitalMode::JS8_SLOW;
            return std::nullopt;
        case 9:
            if (name == "JS8-TURBO") return DigitalMode::JS8_TURBO;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}
// Samples at 12 kHz of one period of the mode (15 s for values outside the table).
std::int64_t period_samples(DigitalMode mode);
// period_samples / 12000, so FT4 is exactly 7.5.
double period_seconds(DigitalMode mode);
