#pragma once
// Which part of the engine answers a control request.
#include <functional>
#include <memory>
#include <string>

class SpectrumMonitor;

using ControlHandler = std::function<std::string(const std::string& request)>;

struct ControlTargets {
    ControlHandler radio;     // "RADIO ..." requests; empty: no hardware to control (IQ replay)
    std::shared_ptr<SpectrumMonitor> spectrum;  // SPECTRUM requests and the strongest signal; may be empty
    bool radio_only = false;  // the legacy audio mode serves RADIO requests alone
    ControlHandler analyze;   // the text after "ANALYZE "; empty: no analysis channels here
    ControlHandler audio;     // STATUS, CLEAR, REMOVE, SET, ADD; empty: no live audio here
};

// Answers one request; failures are thrown with the user's sentence (the server sends
// "ERROR " and it).
std::string control_command(const ControlTargets& targets, const std::string& request);

// The answer to an audio command when the engine runs no live audio.
inline constexpr const char* no_live_audio = "Live audio channels are not available in this engine";
inline constexpr const char* expected_audio_command = "Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ...";
