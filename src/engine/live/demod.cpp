/*
 * Works out a channel demodulator's constants and runs its gain, AGC and FM steps one sample at a
 * time. Each result depends on state left by the sample before, so samples must come in order from
 * one stream. reset clears that state, and carry_over takes it from another demodulator.
 */
#include "engine/live/demod.hpp"

#include <algorithm>
#include <cmath>

namespace live {

ChannelDemod::ChannelDemod(Modulation modulation, bool agc, double bandwidth, double row_rate, std::uint64_t frame)
    : modulation_(modulation), agc_(agc), frame_(static_cast<float>(frame)) {
    const bool wide = bandwidth > 30000;
    pole_ = static_cast<float>(std::exp(-40 * M_PI / row_rate));
    // Over one second of samples the AGC level falls to e^-2, about 0.135 of its value, at any row
    // rate.
    decay_ = static_cast<float>(std::exp(-2 / row_rate));
    fm_scale_ = static_cast<float>(row_rate / (2 * M_PI * (wide ? 75000.0 : 5000.0)));
    fm_alpha_ = static_cast<float>(1 - std::exp((wide ? -13333.333333333334 : -1884.9555921538758) / row_rate));
    fm_gain_ = wide ? 1.0f : 4.0f;
}

float ChannelDemod::output(float y, double gain) {
    if (!agc_) return static_cast<float>(y * gain);
    const double m = 0.03 * gain;
    const float a = std::fabs(y);
    // The level jumps to a new peak at once and decays slowly after it. The floor keeps the
    // division below from becoming 0 / 0 in silence.
    if (a > level_) level_ = a;
    else level_ = std::max(1e-12f, level_ * decay_);
    // With a gain of 10, m is 0.3 and a peak comes out at 0.3; from a gain of about 33.4 up, peaks
    // stay at 1.
    const float scaled = m < 1 ? static_cast<float>(y * m) : y;
    return scaled / level_;
}

float ChannelDemod::fm(std::complex<float> z, double gain) {
    // The product's angle is the phase step since the last sample. A carrier 5000 Hz off centre
    // steps by 2 pi * 5000 / row_rate, which the narrow fm_scale_ turns into 1.0.
    const std::complex<float> d = z * std::conj(previous_);
    previous_ = z;
    const float a = std::atan2(d.imag(), d.real());
    const float v = (a * fm_scale_ - deemphasis_) * fm_alpha_ + deemphasis_;
    deemphasis_ = v;
    const float y = dc(v);
    const double out = 0.03 * gain * fm_gain_ * y;
    return static_cast<float>(std::clamp(out, -1.0, 1.0));
}

void ChannelDemod::reset() {
    x1_ = y1_ = level_ = deemphasis_ = 0;
    previous_ = {1, 0};
}

// Only the running state is taken; the constants stay those this demodulator was built with.
void ChannelDemod::carry_over(const ChannelDemod& old) {
    x1_ = old.x1_;
    y1_ = old.y1_;
    level_ = old.level_;
    deemphasis_ = old.deemphasis_;
    previous_ = old.previous_;
}

}  // namespace live
