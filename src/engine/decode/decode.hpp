#pragma once
// The Decode record and the reader of the outside decoders' output lines.
#include <optional>
#include <string>

#include "engine/core/modes.hpp"

struct Decode {
    int snr = 0;
    int audio_hz = 0;
    double dt = 0.0;
    std::string message;
    std::string sender;  // JS8: from the line; WSPR: from the message
    std::string grid;
    std::string frame;   // JS8 frame text (12 characters)
    int flags = 0;       // JS8 frame type 0..7
    int dbm = -1;        // WSPR power
    int drift = 0;       // WSPR drift, Hz
};

// One decoder output line (no line end) of the period starting at `period_start`;
// nothing unless it is a sane decode line of that mode's program and that period.
std::optional<Decode> parse_decode(const std::string& line, double period_start, DigitalMode mode, double dial_hz);
