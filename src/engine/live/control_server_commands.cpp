#include "engine/live/control_server_commands.hpp"

#include <stdexcept>

#include "engine/radio/meters.hpp"
#include "engine/receive/spectrum_monitor.hpp"

namespace {

bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

bool audio_command(const std::string& request) {
    return request == "STATUS" || request == "CLEAR" || starts(request, "REMOVE ") || starts(request, "SET ") ||
           starts(request, "ADD ");
}

}  // namespace

std::string control_command(const ControlTargets& targets, const std::string& request) {
    if (request == "RADIO METER" && targets.radio) {
        std::string reply = targets.radio(request);
        if (starts(reply, "OK LEVELS") && targets.spectrum) {
            StrongestSignal strongest = targets.spectrum->strongest();
            if (strongest.valid) reply += "\n" + strongest_meter_text(strongest);
        }
        return reply;
    }
    if (starts(request, "RADIO ")) {
        if (!targets.radio) throw std::runtime_error("Hardware control unavailable for IQ replay");
        return targets.radio(request);
    }
    if (targets.radio_only) throw std::runtime_error("This audio mode supports RADIO commands only");
    if (targets.spectrum)
        if (auto answer = targets.spectrum->request(request)) return *answer;
    if (starts(request, "ANALYZE ")) {
        if (!targets.analyze) throw std::runtime_error("Analysis channels are not available in this engine");
        return targets.analyze(request.substr(8));
    }
    if (targets.audio) return targets.audio(request);
    if (audio_command(request)) throw std::runtime_error(no_live_audio);
    throw std::runtime_error(expected_audio_command);
}
