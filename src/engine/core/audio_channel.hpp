#pragma once
// An audio receiver: one demodulated stream cut out of the wideband capture, and its
// one-line specification text ("id=voice1,frequency=14.250M,modulation=USB,...").
#include <map>
#include <string>
#include <utility>

#include "engine/core/modes.hpp"

struct AudioChannel {
    std::string id;
    std::string sink;          // sound device; "@DEFAULT_SINK@" is the system default
    std::string wav;           // WAV recording path; empty: none
    std::string socket;        // absolute path of the stream socket; empty: none
    double frequency = 0;      // dial for USB/LSB, carrier for AM/FM, Hz
    double bandwidth = 3000;   // Hz
    double gain = 10;          // fixed output multiplier
    double low_cut = 0;        // Hz above the dial for SSB; 0: none
    bool agc = true;
    int audio_rate = 48000;    // output rate, Hz
    Modulation modulation = Modulation::USB;
    bool enabled = true;

    bool operator==(const AudioChannel&) const = default;
};

// Parses and validates one specification; throws the user's message.
AudioChannel parse_audio_channel(const std::string& text);
// Validates, then prints the canonical specification (which parses back to an equal record).
std::string audio_channel_specification(const AudioChannel& channel);
// Throws the first rule the channel breaks.
void validate_audio_channel(const AudioChannel& channel);
// Validates, then for an enabled channel requires the passband inside centre +- usable_half_width x width
// (CaptureFitError otherwise).
void validate_audio_capture(const AudioChannel& channel, double center, double width);
// 1..32 characters from A-Z, a-z, 0-9, '_', '-'.
bool valid_audio_id(const std::string& text);
// The RF passband (low, high) in Hz.
std::pair<double, double> audio_passband(const AudioChannel& channel);
// The settings without the entries whose key begins with "audio.".
std::map<std::string, std::string> without_audio(std::map<std::string, std::string> settings);
// The sink's name when set, the default when empty, null (the system default) for "@DEFAULT_SINK@".
const char* audio_playback_device(const AudioChannel& channel, const char* default_device);
