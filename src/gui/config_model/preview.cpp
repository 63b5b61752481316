// The plan preview: one line per engine the plan starts, and the channels the Live pages list.
#include <algorithm>
#include <cstdio>
#include <locale>
#include <sstream>

#include "engine/core/modes.hpp"
#include "gui/config_model/config_model.hpp"

namespace receiver_config {

ChannelKey channel_key(const std::string& mode, double hz) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", hz / 1e6);
    return {mode, text};
}

Preview plan_preview(const std::vector<launcher::ReceiverLaunch>& launches, const std::vector<ChannelKey>& extra) {
    Preview preview;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (const auto& launch : launches) {
        const Options& o = launch.options;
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
            out << " \u00b7 usable span " << 0.9 * o.capture_width / 1e6 << " MHz";
        } else {
            out << " \u00b7 " << modulation_name(o.modulation) << " \u00b7 audio " << o.audio_rate << " Hz \u00b7 bandwidth "
                << o.bandwidth << " Hz\n";
            if (o.virtual_sink) out << "Virtual decoder input: tellomar_rx_input";
            else out << "Audio output sink: " << o.sink;
        }
    }
    preview.text = out.str();
    for (const auto& key : extra)
        if (std::find(preview.channels.begin(), preview.channels.end(), key) == preview.channels.end())
            preview.channels.push_back(key);
    std::sort(preview.channels.begin(), preview.channels.end(), [](const ChannelKey& a, const ChannelKey& b) {
        double fa = std::stod(a.second), fb = std::stod(b.second);
        return fa != fb ? fa < fb : a.first < b.first;
    });
    return preview;
}

}  // namespace receiver_config
