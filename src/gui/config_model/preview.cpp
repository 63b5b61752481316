// The plan preview: one line per engine the plan starts, the channels the Live pages list,
// and the capture note on each receiver card.
#include <algorithm>
#include <cstdio>
#include <locale>
#include <sstream>

#include "engine/core/backend_type.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/modes.hpp"
#include "gui/config_model/config_model.hpp"

namespace receiver_config {

// 14074000 Hz becomes "14.074000". Six decimals of a megahertz keep single hertz apart, and keys
// are compared as this text.
ChannelKey channel_key(const std::string& mode, double hz) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", hz / 1e6);
    return {mode, text};
}

Preview plan_preview(const std::vector<launcher::ReceiverLaunch>& launches,
                     const std::vector<ChannelKey>& extra) {
    Preview preview;
    std::ostringstream out;
    // The classic locale keeps a point as decimal mark and no digit grouping, whatever the
    // desktop's language.
    out.imbue(std::locale::classic());
    for (const auto& launch : launches) {
        const Options& o = launch.options;
        // Channels are collected before the test for empty values, so a launch without capture
        // settings still lists its channels.
        for (const auto& channel : o.decoder_channels)
            preview.channels.push_back(channel_key(digital_mode_name(channel.mode), channel.dial));
        if (out.tellp() > 0) out << "\n";
        out << launch.model << " \u00b7 " << launch.serial;
        if (launch.values.empty()) {
            out << ": service capture settings unavailable";
            continue;
        }
        out << ": " << std::fixed;
        out.precision(4);
        out << o.frequency / 1e6 << " MHz \u00b7 " << o.sample_rate / 1e6 << " MS/s";
        if (o.wideband) {
            out << " \u00b7 usable span " << usable_width(o.capture_width) / 1e6 << " MHz";
        } else {
            out << " \u00b7 " << modulation_name(o.modulation) << " \u00b7 audio " << o.audio_rate
                << " Hz \u00b7 bandwidth " << o.bandwidth << " Hz\n";
            if (o.virtual_sink)
                out << "Virtual decoder input: tellomar_rx_input";
            else
                out << "Audio output sink: " << o.sink;
        }
    }
    preview.text = out.str();
    // An extra channel is added only if its mode and frequency text are not yet listed; repeats
    // among the launches themselves stay.
    for (const auto& key : extra)
        if (std::find(preview.channels.begin(), preview.channels.end(), key) ==
            preview.channels.end())
            preview.channels.push_back(key);
    // Sorted by number, since as text "10.136000" would come before "7.074000". The mode name
    // settles equal frequencies.
    std::sort(preview.channels.begin(), preview.channels.end(),
              [](const ChannelKey& a, const ChannelKey& b) {
                  double fa = std::stod(a.second), fb = std::stod(b.second);
                  return fa != fb ? fa < fb : a.first < b.first;
              });
    return preview;
}

// The first case that applies decides the text: a problem, then settings that limit the capture,
// an idle receiver, and last the normal line. warn is written on each path, true for the first two
// only.
std::string capture_line(const launcher::ReceiverCapture& capture,
                         const std::vector<launcher::ReceiverLaunch>& plan, bool explain_idle,
                         bool& warn, NumberText rate_text, NumberText span_text) {
    if (!capture.problem.empty()) {
        warn = true;
        return "Cannot be used: " + capture.problem;
    }
    warn = false;
    std::string plain, spaced;
    // Labels without a space are joined by spaces and the others by commas, so "20", "40" and "Air
    // band" give "20 40, Air band".
    for (const auto& name : capture.group_labels) {
        std::string& list = name.find(' ') == std::string::npos ? plain : spaced;
        if (!list.empty()) list += &list == &plain ? " " : ", ";
        list += name;
    }
    std::string carried = plain + (!plain.empty() && !spaced.empty() ? ", " : "") + spaced;

    std::vector<std::string> notes;
    if (!capture.sample_rate_setting.empty())
        notes.push_back(rate_text(capture.rate) + " captures only " + span_text(capture.width) +
                        (capture.width < 1500000 ? ", one band at a time" : "") +
                        " (Automatic: " + span_text(capture.widest) + ")");
    if (!capture.center_setting.empty())
        notes.push_back("Capture center fixed at " + capture.center_setting);
    if (!notes.empty()) {
        warn = true;
        // With no labels carried, the first note starts the line without a separator in front.
        std::string line = carried;
        for (const auto& note : notes) line += (line.empty() ? "" : " \u00b7 ") + note;
        return line;
    }
    if (!capture.used) return explain_idle ? "Not needed for the ticked bands" : "";
    if (capture.backend == BackendType::rx888) {
        // The ADC rate comes from the launch, not the capture: "half" shows 64 and any other value
        // 128. A receiver absent from the plan shows just its labels.
        for (const auto& launch : plan)
            if (launch.serial == capture.serial)
                return carried + " \u00b7 ADC " +
                       (launch.options.rx888_rate == "half" ? "64" : "128") + " MS/s, decoding " +
                       rate_text(launch.options.sample_rate);
        return carried;
    }
    return carried + " \u00b7 " + rate_text(capture.rate) + " \u00b7 " + span_text(capture.width);
}

}  // namespace receiver_config
