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
