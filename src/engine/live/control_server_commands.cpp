/*
 * Routes a text request to the part of the engine that answers it. The order of the tests in
 * control_command decides: RADIO first, then the spectrum monitor, then ANALYZE, then the audio
 * commands. serve_control builds the targets from the hub and the radio handler and hands them to
 * a ControlServer as closures; these hold the hub by shared pointer, so it lives at least as long
 * as they do.
 */
#include "engine/live/control_server_commands.hpp"

#include <stdexcept>

#include "engine/live/analysis_commands.hpp"
#include "engine/live/audio_commands.hpp"
#include "engine/live/control_server.hpp"
#include "engine/live/hub.hpp"
#include "engine/radio/meters.hpp"
#include "engine/receive/spectrum_monitor.hpp"

namespace {

// rfind from position 0 can match only at the start, so this tests the prefix without searching
// the rest of the text.
bool starts(const std::string& text, const char* head) { return text.rfind(head, 0) == 0; }

bool audio_command(const std::string& request) {
    return request == "STATUS" || request == "CLEAR" || starts(request, "REMOVE ") || starts(request, "SET ") ||
           starts(request, "ADD ");
}

}  // namespace

std::string control_command(const ControlTargets& targets, const std::string& request) {
    // Held for the whole request, so the monitor stays alive even if the hub drops it meanwhile.
    auto spectrum = targets.spectrum ? targets.spectrum() : nullptr;
    // The meter reply gains a second line only when the radio gave levels and the monitor has a
    // valid signal. Without a radio the request falls through to the refusal below.
    if (request == "RADIO METER" && targets.radio) {
        std::string reply = targets.radio(request);
        if (starts(reply, "OK LEVELS") && spectrum) {
            StrongestSignal strongest = spectrum->strongest();
            if (strongest.valid) reply.append("\n").append(strongest_meter_text(strongest));
        }
        return reply;
    }
    if (starts(request, "RADIO ")) {
        if (!targets.radio) throw std::runtime_error("Hardware control unavailable for IQ replay");
        return targets.radio(request);
    }
    if (targets.radio_only) throw std::runtime_error("This audio mode supports RADIO commands only");
    // An empty result means the request was not one for the monitor, and the tests below go on
    // with it.
    if (spectrum)
        if (auto answer = spectrum->request(request)) return *answer;
    if (starts(request, "ANALYZE ")) {
        if (!targets.analyze) throw std::runtime_error("Analysis channels are not available in this engine");
        // Drops the eight characters of "ANALYZE ", space included: "ANALYZE X" passes on "X".
        return targets.analyze(request.substr(8));
    }
    if (targets.audio) return targets.audio(request);
    // Reached only without an audio target: a real audio command is told that there is no live
    // audio, other text which commands are expected.
    if (audio_command(request)) throw std::runtime_error(no_live_audio);
    throw std::runtime_error(expected_audio_command);
}

std::unique_ptr<ControlServer> serve_control(const std::string& path, std::shared_ptr<LiveAudio> hub,
                                             ControlHandler radio, const BandScanners& scanners,
                                             bool radio_only) {
    ControlTargets targets;
    targets.radio = std::move(radio);
    targets.radio_only = radio_only;
    if (hub) {
        targets.spectrum = [hub] { return hub->monitor(); };
        targets.analyze = [hub, scanners](const std::string& text) { return analysis_command(*hub, scanners, text); };
        targets.audio = [hub](const std::string& request) { return audio_command(*hub, request); };
    }
    std::function<void()> housekeeping;
    if (hub)
        housekeeping = [hub] {
            if (auto monitor = hub->monitor()) monitor->maintenance();
            hub->release_retired();
        };
    // The targets are captured by value, since the local ones end with this function.
    return std::make_unique<ControlServer>(
        path, [targets](const std::string& request) { return control_command(targets, request); },
        std::move(housekeeping));
}
