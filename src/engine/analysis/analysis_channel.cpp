/*
 * Turns the key=value text of an analysis channel into a checked AnalysisChannel and back, and
 * tests whether a channel fits the running capture. The parser fills the struct field by field and
 * validates it once at the end; the writer and the capture test begin with the same validation, so
 * a channel built or changed in code meets the same rules. The first broken rule throws a
 * std::runtime_error carrying its message, while a passband outside the capture throws
 * CaptureFitError instead. No state is kept between calls.
 */
#include "engine/analysis/analysis_channel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/channel_fields.hpp"
#include "engine/core/numbers.hpp"

namespace {

// Being noreturn, it lets functions such as truth() end in a call to it without returning a value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The names are written out by hand, here and in skip_message, so a change to the modes
// sig::parse_mode accepts has to be made in both texts too.
const char* modes_message =
    "Analysis modes must be auto or '+'-separated names from psk31, qpsk31, psk63, rtty, olivia, cw, wefax, sstv, vorq";
const char* skip_message =
    "Analysis skip must be '+'-separated names from psk31, qpsk31, psk63, rtty, olivia, cw, wefax, sstv, vorq";
const char* olivia_entry_message = "Analysis olivia entries are FORMAT@AUDIO_HZ, for example 8/250@1500";

double numeric(const std::string& text) {
    return specification_number(text, "Missing analysis channel number", "Invalid analysis channel number");
}

// Case matters here: "True" is refused, although modulation and modes=auto are read in any case.
bool truth(const std::string& value, const std::string& key) {
    if (value == "1" || value == "on" || value == "true") return true;
    if (value == "0" || value == "off" || value == "false") return false;
    fail("Analysis " + key + " must be true or false");
}

// Cuts at every '+'; a single '+' at the very end adds nothing.
std::vector<std::string> plus_items(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // An empty item between two signs is kept for the caller to judge: "a++b+" gives "a", "" and
    // "b".
    while (start < text.size()) {
        auto end = text.find('+', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // An empty value yields one empty item rather than none, so the caller's check of each item
    // still sees it.
    if (text.empty()) out.push_back("");
    return out;
}

// A name that parses to UNKNOWN is refused just like one that does not parse.
sig::SignalMode mode_item(const std::string& item, const char* message) {
    auto mode = sig::parse_mode(item);
    if (!mode || *mode == sig::SignalMode::UNKNOWN) fail(message);
    return *mode;
}

}  // namespace

// 4 and 8 tones go with every listed bandwidth, the higher counts only with the wider ones: 8/250
// and 16/500 pass, 32/500 does not.
bool sig::olivia_variant_supported(int tones, int bandwidth) {
    switch (bandwidth) {
        case 125: case 250: return tones == 4 || tones == 8;
        case 500: return tones == 4 || tones == 8 || tones == 16 || tones == 64;
        case 1000: case 2000: return tones == 4 || tones == 8 || tones == 16 || tones == 32 || tones == 64;
        default: return false;
    }
}

namespace {

bool olivia_entry_fits(const std::string& format, double audio, double channel_bandwidth) {
    int tones = 0, bandwidth = 0, consumed = 0;
    // %n stores how many characters were read and is not counted in the result, hence 2. Comparing
    // it with the length refuses trailing text such as "8/250x".
    if (std::sscanf(format.c_str(), "%d/%d%n", &tones, &bandwidth, &consumed) != 2) return false;
    if (consumed != static_cast<int>(format.size())) return false;
    if (!sig::olivia_variant_supported(tones, bandwidth)) return false;
    // The audio frequency is the middle of the signal: 8/250 at 1500 covers 1375 to 1625 Hz, so
    // the channel must be at least 1625 Hz wide. A NaN fails both comparisons and is refused.
    return audio - bandwidth / 2.0 >= 100 && audio + bandwidth / 2.0 <= channel_bandwidth;
}

// Writes the '+'-separated form that plus_items cuts apart again.
std::string mode_list(const std::vector<sig::SignalMode>& modes) {
    std::string text;
    for (auto m : modes) {
        if (!text.empty()) text += '+';
        text += ascii_lower(sig::mode_name(m));
    }
    return text;
}

}  // namespace

// The dial frequency is one edge of the passband, not its middle. With 14070000 and 3000 Hz, USB
// covers 14070000 to 14073000 and LSB 14067000 to 14070000.
std::pair<double, double> analysis_passband(const AnalysisChannel& c) {
    if (c.usb) return {c.frequency, c.frequency + c.bandwidth};
    return {c.frequency - c.bandwidth, c.frequency};
}

void validate_analysis_channel(const AnalysisChannel& c) {
    if (!valid_channel_id(c.id)) fail("Analysis channel ID must be 1..32 letters, digits, underscores or hyphens");
    // NaN is neither below 200 nor above 20000, so the range tests alone would let it through.
    if (!std::isfinite(c.frequency) || !std::isfinite(c.bandwidth) || c.bandwidth < 200 || c.bandwidth > 20000)
        fail("Analysis channel requires 200..20000 Hz bandwidth");
    auto [low, high] = analysis_passband(c);
    // Tests the edges rather than the dial: LSB at 3000 Hz with 2700 Hz bandwidth reaches down to
    // 300 and is refused.
    if (!(low >= 1000 && high <= 2000000000.0)) fail("Analysis passband must be within 1k..2000M Hz");
    const auto& s = c.selection;
    // With auto_modes set, the list is not looked at.
    if (!s.auto_modes) {
        if (s.modes.empty()) fail("Analysis modes must name at least one mode");
        if (std::find(s.modes.begin(), s.modes.end(), sig::SignalMode::UNKNOWN) != s.modes.end())
            fail("Analysis modes must not include unknown");
    }
    // The texts are compared exactly, since the writer puts them back into the specification as
    // they are.
    if (s.rtty != "auto" && s.rtty != "45.45/170" && s.rtty != "50/170" && s.rtty != "75/850")
        fail("Analysis rtty must be 45.45/170, 50/170, 75/850 or auto");
    if (s.wefax != "auto" && s.wefax != "120/576" && s.wefax != "60/288" && s.wefax != "90/576" &&
        s.wefax != "240/576")
        fail("Analysis wefax must be 120/576, 60/288, 90/576, 240/576 or auto");
    if (s.olivia.size() > 8) fail("At most 8 fixed Olivia decoders per analysis channel");
    // Each entry must lie within this channel's own bandwidth, so narrowing a channel can make its
    // entries invalid.
    for (const auto& [format, audio] : s.olivia)
        if (!olivia_entry_fits(format, audio, c.bandwidth))
            fail("Analysis olivia entries are FORMAT@AUDIO_HZ inside the channel, for example 8/250@1500");
}

AnalysisChannel parse_analysis_channel(const std::string& text) {
    auto fields = channel_fields(text, "Invalid analysis channel specification",
                                 "Analysis channel fields must be unique key=value pairs (separate modes with '+')");
    AnalysisChannel c;
    auto& s = c.selection;
    // Tells a missing frequency from one given, whatever value the struct starts with.
    bool have_frequency = false;
    for (const auto& [key, value] : fields) {
        if (key == "id") c.id = value;
        else if (key == "rtty") s.rtty = value;
        else if (key == "wefax") s.wefax = value;
        else if (key == "frequency") c.frequency = numeric(value), have_frequency = true;
        else if (key == "bandwidth") c.bandwidth = numeric(value);
        else if (key == "modulation") {
            std::string m = ascii_lower(value);
            if (m == "usb") c.usb = true;
            else if (m == "lsb") c.usb = false;
            else fail("Analysis modulation must be USB or LSB");
        } else if (key == "report") s.report = truth(value, key);
        else if (key == "enabled") c.enabled = truth(value, key);
        else if (key == "pairs") s.pairs = truth(value, key);
        else if (key == "modes") {
            s.auto_modes = ascii_lower(value) == "auto";
            s.modes.clear();
            if (!s.auto_modes)
                for (const auto& item : plus_items(value)) {
                    auto mode = mode_item(item, modes_message);
                    // A repeated mode is an error here, whereas a repeat in skip is quietly
                    // dropped.
                    if (std::find(s.modes.begin(), s.modes.end(), mode) != s.modes.end())
                        fail("Analysis modes must not repeat");
                    s.modes.push_back(mode);
                }
        } else if (key == "skip") {
            s.skip.clear();
            for (const auto& item : plus_items(value)) {
                auto mode = mode_item(item, skip_message);
                if (std::find(s.skip.begin(), s.skip.end(), mode) == s.skip.end()) s.skip.push_back(mode);
            }
        } else if (key == "olivia") {
            for (const auto& entry : plus_items(value)) {
                auto at = entry.find('@');
                // An '@' in first place means the format is missing. "8/250@1500" becomes the pair
                // "8/250" and 1500; whether it fits is left to the final validation, as bandwidth
                // may come later in the text.
                if (at == std::string::npos || at == 0) fail(olivia_entry_message);
                s.olivia.emplace_back(entry.substr(0, at), numeric(entry.substr(at + 1)));
            }
        } else {
            fail("Unknown analysis channel field: " + key);
        }
    }
    if (!have_frequency) fail("Analysis channel frequency is required");
    // Rules that join several fields can be tested only now, because the fields may come in any
    // order.
    validate_analysis_channel(c);
    return c;
}

void validate_analysis_capture(const AnalysisChannel& c, double center, double sample_rate) {
    validate_analysis_channel(c);
    // A disabled channel must still be valid in itself but need not fit the capture.
    if (!c.enabled) return;
    auto [low, high] = analysis_passband(c);
    // Uses 90% of the sampled width: at 192000 samples/s the passband must lie within 86400 Hz of
    // the centre.
    double half = 0.45 * sample_rate;
    // Written as a negated test so that a NaN centre or rate also counts as not fitting.
    if (!(low >= center - half && high <= center + half))
        throw CaptureFitError("Analysis passband is outside the running capture; receiver restart required");
}

std::string analysis_channel_specification(const AnalysisChannel& c) {
    // Validating first keeps a broken channel from being written out as text.
    validate_analysis_channel(c);
    const auto& s = c.selection;
    std::string text = "id=" + c.id + ",frequency=" + exact_number_text(c.frequency) +
                       ",modulation=" + (c.usb ? "USB" : "LSB") + ",bandwidth=" + exact_number_text(c.bandwidth) +
                       ",modes=" + (s.auto_modes ? std::string("auto") : mode_list(s.modes)) + ",rtty=" + s.rtty +
                       ",wefax=" + s.wefax + ",report=" + (s.report ? "on" : "off") +
                       ",enabled=" + (c.enabled ? "true" : "false");
    // The key is left out when there are no entries, because the parser would read "olivia=" as
    // one empty entry and refuse it.
    if (!s.olivia.empty()) {
        text += ",olivia=";
        for (std::size_t i = 0; i < s.olivia.size(); ++i) {
            if (i) text += '+';
            text += s.olivia[i].first + "@" + exact_number_text(s.olivia[i].second);
        }
    }
    if (!s.skip.empty()) text += ",skip=" + mode_list(s.skip);
    if (s.pairs) text += ",pairs=on";
    return text;
}

// Works on its own copy, so the caller's map is unchanged. The dot belongs to the prefix:
// "analysis.x" goes, "analysis_x" stays. Erasing invalidates only the erased iterator, and the
// loop goes on from the one erase returns.
std::map<std::string, std::string> without_analysis(std::map<std::string, std::string> settings) {
    for (auto it = settings.begin(); it != settings.end();)
        it = it->first.rfind("analysis.", 0) == 0 ? settings.erase(it) : std::next(it);
    return settings;
}
