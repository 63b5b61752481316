// Channel groups: what must stay on one receiver, their signatures and labels, and the
// small text helpers of the planner's sentences.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/core/band_presets.hpp"
#include "gui/planner/planner.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {

// Throws a plain runtime_error, which Memory::get turns into a PlanError with PlanIssue::other.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// A missing "mode" key matches no mode.
bool mode_is(const Values& values, const char* mode) {
    auto it = values.find("mode");
    return it != values.end() && it->second == mode;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one. Callers decide
// whether a blank is an error or is skipped.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        out.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// The set is carried from group to group, so a clash between two bands or custom entries is found
// too. The same dial with another mode is allowed; dials must be exactly equal to clash.
void add_channels(std::set<std::pair<double, int>>& seen, const Group& group) {
    for (const auto& c : group.channels)
        if (!seen.insert({c.dial, static_cast<int>(c.mode)}).second)
            fail("Duplicate decoder frequency/mode");
}

}  // namespace

// Blank items are dropped, while order and repeats are kept. A band selected twice is therefore
// still visible to the caller.
std::vector<std::string> list(const std::string& text, bool as_bands) {
    std::vector<std::string> out;
    for (const auto& piece : split_commas(text)) {
        std::string item = as_bands ? band_id(piece) : upper(piece);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// The last separator stands only before the final item: a, b and c with " or " and ", " give "a, b
// or c", and two items use " or " alone. Passing "," for both gives a plain list.
std::string join(const std::vector<std::string>& items, const std::string& last,
                 const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? last : separator;
        out += items[i];
    }
    return out;
}

// Unlike split_commas this drops empty pieces, so "+FT8++FT4" gives FT8 and FT4, and an empty text
// gives nothing.
std::vector<std::string> pieces(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string short_number(double value, int decimals) {
    std::string text = platform::fixed(value, decimals);
    // Zeros are cut only behind a decimal point, so 100 stays "100", while "14.0740" becomes
    // "14.074" and "7.000" becomes "7".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text;
}

std::string setting_label(const std::string& key) {
    static const std::map<std::string, std::string> labels{{"sample-rate", "Sample rate"},
                                                           {"center-frequency", "Capture center"},
                                                           {"bandwidth", "Channel bandwidth"},
                                                           {"antenna", "Antenna"},
                                                           {"lna-state", "RF Gain"},
                                                           {"gain-reduction", "IF reduction"},
                                                           {"usb-mode", "USB transfer"},
                                                           {"ppm", "Correction (ppm)"},
                                                           {"audio-gain", "Audio gain"},
                                                           {"rx888-rate", "ADC sample rate"},
                                                           {"rx888-coverage", "Coverage"},
                                                           {"rx888-attenuation", "HF attenuator"},
                                                           {"rx888-gain", "VGA / RF gain"},
                                                           {"rtl-gain", "Tuner gain"},
                                                           {"direct-sampling", "Direct sampling"}};
    auto it = labels.find(key);
    // A key without a label is shown as it is, so a new setting still gets a readable sentence.
    return it == labels.end() ? key : it->second;
}

std::string group_label(const Group& group) {
    // Tested first because consumer groups also carry a name, "@" and their ID, which is not a
    // band.
    if (!group.consumer_id.empty())
        return (group.analysis ? "analysis channel " : "audio receiver ") + group.consumer_id;
    // Groups from custom frequencies have an empty name and are shown by the text that was
    // entered.
    if (!group.name.empty()) return band_label(group.name);
    return group.frequency_text;
}

std::string nothing_selected(const Values& values) {
    if (mode_is(values, "receivers"))
        return "No audio receiver is switched on. Add or enable one on the Audio Receivers tab.";
    if (!values.count("frequencies")) return "Tick at least one band.";
    return "Enter at least one frequency.";
}

// Validates one band or frequency as if it were the only selection, so an error concerns this item
// alone. Audio, analysis and other selections are removed from a copy; the caller's values stay
// unchanged.
Group digital_group(const Values& values, const std::string& item, bool is_band) {
    Values probe = without_analysis(without_audio(values));
    probe.erase("bands");
    probe.erase("frequencies");
    probe[is_band ? "bands" : "frequencies"] = item;
    // The receiver, its centre and its decoder setting are removed and the sample rate is fixed,
    // so the user's own capture settings do not shape the group.
    probe.erase("serial");
    probe.erase("center-frequency");
    probe.erase("decoders");
    probe["sample-rate"] = "10000000";
    Options options = validate(probe);

    Group g;
    // No decoder channel here means that the limits come from the known-channel span. The channel
    // list stays empty, so add_channels finds no duplicates in such a group.
    if (options.decoder_channels.empty()) {
        auto [low, high] = known_band_span(item);
        g.name = item;
        g.low = low;
        g.high = high;
        g.other_top = high - 3000;
        return g;
    }
    g.name = is_band ? item : "";
    g.frequency_text = is_band ? "" : item;
    // front() is valid because an empty list has returned above. Starting from a real dial keeps 0
    // from becoming the lower limit.
    g.low = g.high = options.decoder_channels.front().dial;
    for (const auto& c : options.decoder_channels) {
        g.low = std::min(g.low, c.dial);
        g.high = std::max(g.high, c.dial);
        // The highest FT8 dial and the highest other dial are kept apart, as signature reports
        // them separately. With FT8 at 14.074 MHz and FT4 at 14.080 MHz, ft8_top is 14.074 MHz,
        // while other_top and high are 14.080 MHz.
        double& top = c.mode == DigitalMode::FT8 ? g.ft8_top : g.other_top;
        top = std::max(top, c.dial);
    }
    g.channels = options.decoder_channels;
    g.channel_count = g.channels.size();
    return g;
}

namespace {

// The enabled channels stored under "<prefix><id>" keys, each checked against its key.
template <class Parse, class Passband>
void add_consumers(const Values& values, const std::string& prefix, const char* mismatch,
                   bool analysis, Parse parse, Passband passband, std::vector<Group>& out) {
    for (const auto& [key, value] : values) {
        if (key.rfind(prefix, 0) != 0) continue;
        auto channel = parse(value);
        // Checked before the enabled flag, so a disabled channel under the wrong key is an error
        // as well.
        if (key != prefix + channel.id) fail(mismatch);
        if (!channel.enabled) continue;
        Group g;
        g.name = "@" + channel.id;
        g.consumer_id = channel.id;
        g.analysis = analysis;
        std::tie(g.low, g.high) = passband(channel);
        g.frequency = channel.frequency;
        out.push_back(g);
    }
}

}  // namespace

// Stored audio and analysis channels count only in the "receivers" and "hybrid" modes; in other
// modes they are not even parsed.
std::vector<Group> consumer_groups(const Values& values) {
    std::vector<Group> out;
    if (!mode_is(values, "receivers") && !mode_is(values, "hybrid")) return out;
    add_consumers(values, "audio.", "Audio profile key and ID differ", false, parse_audio_channel,
                  audio_passband, out);
    add_consumers(values, "analysis.", "Analysis profile key and ID differ", true,
                  parse_analysis_channel, analysis_passband, out);
    return out;
}

// A stable sort keeps groups with the same lower limit in their order of entry, so the mask bits
// mean the same groups each time.
void sort_groups(std::vector<Group>& groups) {
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.low < b.low; });
}

// Collects decoder groups first, then consumers, and sorts at the end. The position in the result
// is the group's bit in the solver's masks, hence the order matters to callers.
std::vector<Group> groups(const Values& values) {
    std::vector<Group> out;
    std::set<std::pair<double, int>> seen;
    if (!mode_is(values, "receivers")) {
        // If both keys are present, "bands" wins and "frequencies" is ignored.
        if (auto bands = values.find("bands"); bands != values.end()) {
            // Needed beside add_channels, which cannot notice a repeated band whose group has no
            // decoder channels.
            std::set<std::string> named;
            for (const auto& piece : split_commas(bands->second)) {
                std::string band = band_id(piece);
                if (band.empty()) continue;  // an empty list ticks nothing
                if (!named.insert(band).second) fail("A band may be selected only once");
                Group g = digital_group(values, band, true);
                add_channels(seen, g);
                out.push_back(std::move(g));
            }
        } else if (auto frequencies = values.find("frequencies"); frequencies != values.end()) {
            // Blank items are not skipped here, unlike in the band list; they go on to validation.
            for (const auto& item : split_commas(frequencies->second)) {
                Group g = digital_group(values, item, false);
                add_channels(seen, g);
                out.push_back(std::move(g));
            }
        } else {
            fail("Select at least one band or custom channel");
        }
    }
    for (auto& g : consumer_groups(values)) out.push_back(std::move(g));
    // Tested after the consumers are added, so in hybrid mode an empty band list is accepted if a
    // channel is enabled.
    if (out.empty()) throw PlanError(PlanIssue::nothing_selected, nothing_selected(values));
    if (out.size() > 32)
        throw PlanError(PlanIssue::too_many_groups,
                        "Too many channel groups (" + std::to_string(out.size()) +
                            "); the limit is 32. Untick bands or remove audio receivers.");
    sort_groups(out);
    return out;
}

// Condenses a selection to the values under which a slot's verdicts are stored. Selections with
// equal signatures share a verdict, so whatever property of the groups can change the outcome of
// make_launch must show up here; plan_memo_matches tests this.
Signature signature(const std::vector<Group>& groups, std::uint64_t mask) {
    bool any_consumer = false, no_decoder = true;
    std::uint64_t channels = 0, consumers = 0;
    // The value -1 remains for a top when no selected group supplies a higher one.
    double low = 0, ft8 = -1, other = -1, consumer_low = 0, consumer_high = 0;
    bool first_decoder = true, first_consumer = true;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        bool selected = (mask >> i) & 1u;
        if (!g.consumer_id.empty()) {
            // Set even for a consumer that is not selected, so the same decoders have different
            // signatures in a set with consumers and in one without.
            any_consumer = true;
            if (!selected) continue;
            ++consumers;
            // The first selected group sets the limits outright; otherwise the starting 0 would
            // win every minimum.
            consumer_low = first_consumer ? g.low : std::min(consumer_low, g.low);
            consumer_high = first_consumer ? g.high : std::max(consumer_high, g.high);
            first_consumer = false;
        } else if (selected) {
            no_decoder = false;
            channels += g.channel_count;
            low = first_decoder ? g.low : std::min(low, g.low);
            first_decoder = false;
            ft8 = std::max(ft8, g.ft8_top);
            other = std::max(other, g.other_top);
        }
    }
    // The counts enter only as limits passed or not: 40 and 96 channels look alike, 97 does not.
    // The values are positional and must follow the order of Signature's members.
    return {any_consumer, no_decoder, channels > 96, consumers > 16, low,
            ft8,          other,      consumer_low,  consumer_high};
}

}  // namespace launcher
