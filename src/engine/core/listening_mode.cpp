/*
 * Translates listening modes to and from their names, and turns a mode, frequency and requested
 * width into an audio channel with limits suited to that mode.
 */
#include "engine/core/listening_mode.hpp"

#include <algorithm>
#include <array>

namespace {

// CW is heard as a tone this far above the dial.
constexpr double cw_tone = 700;

constexpr std::array<std::pair<ListeningMode, const char*>, 6> names = {{{ListeningMode::USB, "USB"},
                                                                          {ListeningMode::LSB, "LSB"},
                                                                          {ListeningMode::CW, "CW"},
                                                                          {ListeningMode::AM, "AM"},
                                                                          {ListeningMode::FM, "FM"},
                                                                          {ListeningMode::FM_W, "FM-W"}}};

}  // namespace

// A value missing from the list reads as "USB".
const char* listening_mode_name(ListeningMode mode) {
    for (const auto& [m, name] : names)
        if (m == mode) return name;
    return "USB";
}

// Exact, case-sensitive match; "usb" gives no mode.
std::optional<ListeningMode> listening_mode(std::string_view name) {
    for (const auto& [m, text] : names)
        if (name == text) return m;
    return std::nullopt;
}

AudioChannel listening_channel(ListeningMode mode, double frequency, double width, double low_cut) {
    AudioChannel c;
    c.frequency = frequency;
    c.low_cut = 0;
    switch (mode) {
        case ListeningMode::CW: {
            const double w = std::min(width, 2000.0);
            c.modulation = Modulation::USB;
            // The dial moves down so that the signal lands on the tone, and the filter is centred
            // there: width 500 passes 450 to 950 Hz, while width 2000 passes 0 to 1700 because the
            // lower edge stops at zero.
            c.frequency = frequency - cw_tone;
            c.low_cut = std::max(0.0, cw_tone - w / 2);
            c.bandwidth = cw_tone + w / 2;
            break;
        }
        case ListeningMode::FM_W:
            c.modulation = Modulation::FM;
            c.bandwidth = 25000;
            break;
        case ListeningMode::AM:
            c.modulation = Modulation::AM;
            c.bandwidth = std::min(width, 10000.0);
            break;
        case ListeningMode::FM:
            c.modulation = Modulation::FM;
            // Widths over 8000 up to 30000 are capped at 10000, so 12500 gives 10000, yet 50000
            // stays 50000.
            c.bandwidth = width < 8000 ? 8000 : width > 30000 ? std::min(width, 200000.0) : std::min(width, 10000.0);
            break;
        case ListeningMode::USB:
        case ListeningMode::LSB:
            c.modulation = mode == ListeningMode::USB ? Modulation::USB : Modulation::LSB;
            c.bandwidth = std::min(width, 5000.0);
            // Leaves at least 200 Hz of passband when the bandwidth allows: bandwidth 2700 with
            // low cut 2600 gives 2500.
            c.low_cut = std::max(0.0, std::min(std::max(low_cut, 0.0), c.bandwidth - 200));
            break;
    }
    return c;
}
