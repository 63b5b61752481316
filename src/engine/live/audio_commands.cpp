#include "engine/live/audio_commands.hpp"

#include <cstdio>
#include <stdexcept>

#include "engine/core/audio_channel.hpp"
#include "engine/live/control_server_commands.hpp"
#include "engine/live/hub.hpp"

namespace {

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

}  // namespace

std::string capture_status_head(double centre, double width) {
    char head[96];
    std::snprintf(head, sizeof head, "OK capture=%f,span=%f", centre, 0.9 * width);
    return head;
}

std::string audio_status_text(const LiveAudio& hub) {
    std::string text = capture_status_head(hub.capture_centre(), hub.capture_width());
    if (std::string decoders = hub.decoders(); !decoders.empty()) text += ",decoders=" + decoders;
    if (!hub.shared()) text += ",share=off";
    text += ",features=fm";
    for (const auto& channel : hub.audio_channels()) text.append("\n").append(audio_channel_specification(channel));
    return text;
}

std::string audio_command(LiveAudio& hub, const std::string& request) {
    if (request == "STATUS") return audio_status_text(hub);
    if (request == "CLEAR") {
        hub.clear_audio();
        return "OK";
    }
    if (starts(request, "REMOVE ")) {
        const std::string id = request.substr(7);
        if (!valid_audio_id(id)) throw std::runtime_error("Invalid audio ID");
        hub.remove_audio(id);
        return "OK";
    }
    if (starts(request, "SET ") || starts(request, "ADD ")) {
        const bool add = starts(request, "ADD ");
        AudioChannel channel = parse_audio_channel(request.substr(4));
        validate_audio_capture(channel, hub.capture_centre(), hub.capture_width());
        if (add) hub.add_audio(channel);
        else hub.set_audio(channel);
        return "OK";
    }
    throw std::runtime_error(expected_audio_command);
}
