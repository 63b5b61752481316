#pragma once
// The first stage of the Morse demodulator: the station's tone mixed to 0 Hz and narrowed to
// a 1 kHz complex envelope.
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/modems/modem_dsp.hpp"

namespace sig {

class CwFront {
public:
    // The audio tone taken to 0 Hz.
    void tune(double audio_hz) { mixer_.tune(audio_hz); }
    // One 12 kHz audio sample in; true with `out` set when a 1 kHz envelope sample is ready.
    bool push(float x, std::complex<float>& out);
    // A break in the audio: the filters start empty (the tuning is kept).
    void clear();

private:
    modem_dsp::Mixer mixer_;
    std::vector<float> taps1_ = modem_dsp::blackman_lowpass(81, 24);
    // Flat to 30 Hz either side of the tone, 28 dB down 60 Hz off and 57 dB 70 Hz off: a
    // neighbour there leaves only its key clicks. Longer, it would hold back each character
    // for the pause that shows it whole.
    std::vector<float> taps2_ = modem_dsp::blackman_lowpass(87, 12);
    std::array<std::complex<float>, 128> mixed_{};
    std::uint64_t mixed_count_ = 0;
    int decimation_ = 0;
    std::array<std::complex<float>, 128> decimated_{};
    std::uint64_t decimated_count_ = 0;
};

}  // namespace sig
