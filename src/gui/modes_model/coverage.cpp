// What a known-mode cell switches on, in words, from the built-in windows and the RTTY scan.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/core/known_channels.hpp"
#include "gui/modes_model/table.hpp"

namespace modes {
namespace {

// The three PSK variants share the key "psk31", so they end up in one table row. A mode without a
// key gives nullptr and the caller skips it.
const char* mode_key(sig::SignalMode mode) {
    switch (mode) {
        case sig::SignalMode::RTTY:
            return "rtty";
        case sig::SignalMode::OLIVIA:
            return "olivia";
        case sig::SignalMode::CW:
            return "cw";
        case sig::SignalMode::SSTV:
            return "sstv";
        case sig::SignalMode::VORQ:
            return "vorq";
        case sig::SignalMode::MSK144:
            return "msk144";
        case sig::SignalMode::PSK31:
        case sig::SignalMode::QPSK31:
        case sig::SignalMode::PSK63:
            return "psk31";
        default:
            return nullptr;
    }
}

}  // namespace

// Whole kilohertz are written without a decimal and others with one: 14074000 gives "14074" and
// 14070500 gives "14070.5".
std::string kilohertz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, std::fmod(hz, 1000.0) == 0 ? "%.0f" : "%.1f", hz / 1000.0);
    return text;
}

// Maps mode key to band to text, one line per window. A pair that nothing covers has no entry at
// all, and TableModel makes no check box for it.
std::map<std::string, std::map<std::string, std::string>> known_coverage() {
    std::map<std::string, std::map<std::string, std::string>> texts;
    auto add = [&](const std::string& mode, const std::string& band, const std::string& line) {
        std::string& text = texts[mode][band];
        if (!text.empty()) text += '\n';
        text += line;
    };
    for (const auto& row : sig::known_channels()) {
        AnalysisChannel channel = sig::analysis_channel(row);
        // Fax windows are left out here because TableModel lists them one by one as fax
        // frequencies.
        if (sig::known_fax_window(channel)) continue;
        std::string band = sig::known_band_of(row.dial);
        if (band.empty()) continue;
        const auto& selection = channel.selection;
        // An automatic window counts for CW and PSK31 without a further test, for RTTY unless the
        // window skips it, and for Olivia only when it names Olivia settings.
        if (selection.auto_modes) {
            add("cw", band, row.description);
            add("psk31", band, row.description);
            if (std::find(selection.skip.begin(), selection.skip.end(), sig::SignalMode::RTTY) ==
                selection.skip.end())
                add("rtty", band, row.description);
            if (!selection.olivia.empty()) add("olivia", band, row.description);
        } else {
            for (sig::SignalMode mode : selection.modes)
                if (const char* key = mode_key(mode)) add(key, band, row.description);
        }
    }
    // These lines come after the window lines, so in an RTTY cell the scan is the last line of the
    // text.
    for (const auto& band : sig::amateur_bands()) {
        // A positive scan_lo marks a band with its own RTTY segment; otherwise the limits of the
        // whole band are used.
        bool segment = band.scan_lo > 0;
        double lo = segment ? band.scan_lo : band.lo, hi = segment ? band.scan_hi : band.hi;
        // The first four characters of the id are cut off to get the band key. An id shorter than
        // that would make substr throw, and the rest must equal a column id for the table to show
        // the line.
        add("rtty", std::string(band.id).substr(4),
            std::string(segment ? "The band's RTTY segment, " : "The whole band, ") +
                kilohertz(lo) + " to " + kilohertz(hi) + " kHz, scanned for RTTY");
    }
    return texts;
}

}  // namespace modes
