#pragma once
// The per-sample demodulators of a live channel (USB, LSB, AM, FM) at the channel's row
// rate: DC blocker, fixed gain or AGC, and for FM the discriminator and de-emphasis.
#include <cmath>
#include <complex>
#include <cstdint>

#include "engine/core/modes.hpp"

namespace live {

class ChannelDemod {
public:
    // `bandwidth` picks wide (> 30000 Hz) or narrow FM; `frame` is the engine's transform
    // length, which SSB and AM samples are divided by.
    ChannelDemod(Modulation modulation, bool agc, double bandwidth, double row_rate, std::uint64_t frame);

    // One shifted complex sample in, one audio sample out. `gain` is the channel's live gain.
    float demodulate(std::complex<float> z, double gain) {
        switch (modulation_) {
        case Modulation::USB:
        case Modulation::LSB: return output(dc(z.real() / frame_), gain);
        case Modulation::FM: return fm(z, gain);
        default: return output(dc(magnitude(z) / frame_), gain);
        }
    }
    void reset();
    // Takes the running state of the channel's earlier demodulator (live retuning).
    void carry_over(const ChannelDemod& old);

private:
    // The envelope without hypot's care for overflow: a bin's square stays far inside a float.
    static float magnitude(std::complex<float> z) { return std::sqrt(z.real() * z.real() + z.imag() * z.imag()); }
    float dc(float x) {
        float y = pole_ * y1_ + (x - x1_);
        x1_ = x;
        y1_ = y;
        return y;
    }
    float output(float y, double gain);
    float fm(std::complex<float> z, double gain);

    Modulation modulation_;
    bool agc_;
    float frame_;
    float pole_, decay_, fm_scale_, fm_alpha_, fm_gain_;
    float x1_ = 0, y1_ = 0, level_ = 0, deemphasis_ = 0;
    std::complex<float> previous_{1, 0};
};

}  // namespace live
