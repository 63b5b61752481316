#pragma once
// Which part of the engine answers a control request.
#include <functional>
#include <memory>
#include <string>

class SpectrumMonitor;

using ControlHandler = std::function<std::string(const std::string& request)>;

struct ControlTargets {
    ControlHandler radio;     // "RADIO ..." requests; empty: no hardware to control (IQ replay)
    // SPECTRUM requests and the strongest signal: the capture's current monitor, or none.
    std::function<std::shared_ptr<SpectrumMonitor>()> spectrum;
    bool radio_only = false;  // the legacy audio mode serves RADIO requests alone
    ControlHandler analyze;   // the text after "ANALYZE "; empty: no analysis channels here
    ControlHandler audio;     // STATUS, CLEAR, REMOVE, SET, ADD; empty: no live audio here
};

// Answers one request; failures are thrown with the user's sentence (the server sends
// "ERROR " and it).
std::string control_command(const ControlTargets& targets, const std::string& request);

class ControlServer;
class LiveAudio;
struct BandScanners;

// The control socket of a run: RADIO requests to `radio` (empty for IQ replay), SPECTRUM,
// audio and ANALYZE requests to the hub unless `radio_only` (the legacy audio mode);
// between connections the hub's views expire and its retired lists are released. Throws
// the server's set-up errors.
std::unique_ptr<ControlServer> serve_control(const std::string& path, std::shared_ptr<LiveAudio> hub,
                                             ControlHandler radio, const BandScanners& scanners,
                                             bool radio_only = false);

// The answer to an audio command when the engine runs no live audio.
inline constexpr const char* no_live_audio = "Live audio channels are not available in this engine";
inline constexpr const char* expected_audio_command = "Expected ADD, SET, REMOVE, CLEAR, STATUS or ANALYZE ...";
