#pragma once
// Seeded white Gaussian noise and 16-bit audio buffers for the JS8 tests, at the SNR of
// the shared DSP test kit.
// SNR convention: signal power over the noise power in a 2500 Hz reference bandwidth;
// white noise of variance sigma^2 at sample rate fs has one-sided density sigma^2/(fs/2).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/dsp_test_kit.hpp"

namespace test_dsp {

// Noise standard deviation that puts a signal of power `signal_power` at `snr_db`
// (the shared kit's relation, at 12 kHz in 2500 Hz).
inline double noise_sigma(double signal_power, double snr_db) {
    return std::sqrt(dsp_kit::noise_variance_for(signal_power, snr_db));
}

// Amplitude of a sine that sits at `snr_db` over noise of standard deviation `sigma`
// (the noise variance is proportional to the signal power).
inline double sine_amplitude(double sigma, double snr_db) {
    return std::sqrt(2.0 * sigma * sigma / dsp_kit::noise_variance_for(1.0, snr_db));
}

class Noise {
public:
    explicit Noise(std::uint64_t seed) : rng_(seed) {}
    // Adds white Gaussian noise of standard deviation sigma to every sample.
    void add(std::vector<float>& x, double sigma) {
        std::normal_distribution<double> g(0.0, sigma);
        for (float& v : x) v += static_cast<float>(g(rng_));
    }
    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
};

// Adds `signal` scaled by `gain` into `x` from sample `at` on (clipped to x).
inline void mix(std::vector<float>& x, const std::vector<float>& signal, double gain, std::size_t at) {
    for (std::size_t i = 0; i < signal.size() && at + i < x.size(); ++i) x[at + i] += static_cast<float>(gain * signal[i]);
}

// Rounds to 16-bit samples, saturating.
inline std::vector<std::int16_t> to_pcm16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::clamp(std::lround(x[i]), -32768L, 32767L));
    return out;
}

}  // namespace test_dsp
