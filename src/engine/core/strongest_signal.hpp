#pragma once
// The strongest signal of a capture, as the spectrum monitor finds it and the radio
// meter reports it.

struct StrongestSignal {
    bool valid = false;
    double frequency = 0;  // Hz
    double level = 0;      // dB
};
