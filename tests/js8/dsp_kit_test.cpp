// The shared DSP test kit against theory: white noise density and the SNR scale.
#include <gtest/gtest.h>

#include <kiss_fftr.h>

#include <cmath>
#include <vector>

#include "support/dsp_signal.hpp"

TEST(DspKit, NoiseDensityMatchesTheory) {
    constexpr int n = 4096;
    constexpr double sigma = 300.0;
    test_dsp::Noise noise(1);
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> spec(n / 2 + 1);
    double band = 0.0;  // power in 0..2500 Hz, averaged over blocks
    constexpr int blocks = 64;
    for (int b = 0; b < blocks; ++b) {
        std::vector<float> x(n, 0.0f);
        noise.add(x, sigma);
        kiss_fftr(cfg, x.data(), spec.data());
        const int top = static_cast<int>(2500.0 * n / 12000.0);
        for (int k = 1; k <= top; ++k) band += 2.0 * (spec[k].r * spec[k].r + spec[k].i * spec[k].i) / (double(n) * n);
    }
    kiss_fftr_free(cfg);
    band /= blocks;
    // One-sided density sigma^2 / (fs / 2).
    EXPECT_NEAR(band / (sigma * sigma * 2500.0 / 6000.0), 1.0, 0.03);
}

TEST(DspKit, SineAmplitudeAndSigmaAgree) {
    const double sigma = 300.0;
    for (double snr : {-24.0, -10.0, 0.0, 10.0}) {
        const double a = test_dsp::sine_amplitude(sigma, snr);
        EXPECT_NEAR(10.0 * std::log10((a * a / 2.0) / (sigma * sigma * 2500.0 / 6000.0)), snr, 1e-9);
        EXPECT_NEAR(test_dsp::noise_sigma(a * a / 2.0, snr), sigma, 1e-6);
    }
}
