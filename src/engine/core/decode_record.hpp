#pragma once
// One decode of an outside decoder, as the decode pipeline and the spot reporters share it.
#include <string>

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
