/*
 * Turns the text of a band, such as "40m" or "70CM", into a row of one fixed table and reads dials
 * and RF ranges from that row. Lookups by text pass through band_id, which normalises the
 * spelling, and preset_of, which throws when no row has the resulting id. The other functions
 * stand apart from the table: they label an id, choose the tuner frequency, split comma lists and
 * name the modes in use.
 */
#include "engine/core/band_presets.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "engine/core/options.hpp"

namespace {

bool ends_in_cm(std::string_view id) { return id.size() > 2 && id.substr(id.size() - 2) == "cm"; }

const BandPreset& preset_of(std::string_view text) {
    std::string id = band_id(text);
    for (const auto& preset : band_presets())
        if (id == preset.id) return preset;
    throw std::runtime_error("Unsupported band: " + id +
                             "; choose 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm");
}

}  // namespace

const std::vector<BandPreset>& band_presets() {
    static const std::vector<BandPreset> table = {
        {"160", 1840000, 0, 1843500, 1836600, 0},
        {"80", 3573000, 3575000, 3578000, 3568600, 0},
        {"60", 5357000, 5357000, 0, 0, 0},
        {"40", 7074000, 7047500, 7078000, 7038600, 0},
        {"30", 10136000, 10140000, 10130000, 10138700, 0},
        {"20", 14074000, 14080000, 14078000, 14095600, 0},
        {"17", 18100000, 18104000, 18104000, 18104600, 0},
        {"15", 21074000, 21140000, 21078000, 21094600, 0},
        {"12", 24915000, 24919000, 24922000, 24924600, 0},
        {"10", 28074000, 28180000, 28078000, 28124600, 0},
        {"6", 50313000, 50318000, 50318000, 50293000, 0},
        {"2", 144174000, 144170000, 144178000, 144489000, 146000000},
        {"70cm", 432174000, 0, 0, 432300000, 435000000},
    };
    return table;
}

std::string band_id(std::string_view text) {
    std::string id = ascii_lower(std::string(text));
    // The test for "cm" comes first: "70cm" must keep its final letter to match the table, while
    // "40m" becomes "40". One "m" is removed, so "40mm" becomes "40m" and finds no row.
    if (!ends_in_cm(id) && !id.empty() && id.back() == 'm') id.pop_back();
    return id;
}

std::string band_label(std::string_view id) { return ends_in_cm(id) ? std::string(id) : std::string(id) + "m"; }

double band_frequency(std::string_view text, DigitalMode mode) {
    if (text.empty()) throw std::runtime_error("--bands contains an empty band");
    const auto& p = preset_of(text);
    switch (mode) {
        case DigitalMode::WSPR: return p.wspr;
        case DigitalMode::JS8:
        case DigitalMode::JS8_FAST:
        case DigitalMode::JS8_TURBO:
        case DigitalMode::JS8_SLOW: return p.js8;
        case DigitalMode::FT4: return p.ft4;
        default: return p.ft8;
    }
}

std::pair<double, double> known_band_span(std::string_view text) {
    const auto& p = preset_of(text);
    double low = 0, high = 0;
    bool any = false;
    for (double dial : {p.ft8, p.ft4, p.js8, p.wspr}) {
        // A zero dial means no preset and must not count, or the low edge would drop to 0 Hz.
        if (dial <= 0) continue;
        low = any ? std::min(low, dial) : dial;
        high = any ? std::max(high, dial) : dial;
        any = true;
    }
    // For "20" the dials run from 14074000 to 14095600, which gives 14074000..14098600.
    return {low, high + 3000};
}

double receiver_rf_frequency(const Options& o) {
    if (o.wideband) return o.frequency;
    double f = o.frequency;
    // The tuner sits 8000 Hz from the wanted frequency, above it for USB and below it otherwise. A
    // result under 1000 Hz or over 2 GHz flips to the other side: 5000 Hz in a non-USB mode gives
    // -3000, so 13000 is returned.
    double tuned = o.modulation == Modulation::USB ? f + 8000 : f - 8000;
    if (tuned < 1000) return f + 8000;
    if (tuned > 2000000000.0) return f - 8000;
    return tuned;
}

std::vector<std::string> items(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(',', start);
        out.emplace_back(trim_blanks(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

std::string channel_mode_names(const std::vector<DecoderChannel>& channels) {
    std::string text;
    // Modes are visited by number from 0 to WSPR, so a mode numbered above WSPR would be left out
    // of the text.
    for (int m = 0; m <= static_cast<int>(DigitalMode::WSPR); ++m) {
        auto mode = static_cast<DigitalMode>(m);
        bool present = std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.mode == mode; });
        if (!present) continue;
        if (!text.empty()) text += '/';
        text += digital_mode_name(mode);
    }
    return text;
}
