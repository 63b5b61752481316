// The emission classifier: its edges, and the classes it names for real signals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/classifier.hpp"

namespace {

using namespace sig;
using cvec = std::vector<std::complex<float>>;

TEST(EmissionClassifier, NamesAndEdges) {
    EXPECT_STREQ(class_name(SignalClass(9)), "UNKNOWN");
    EXPECT_STREQ(class_label(SignalClass(0)), "unknown");
    EXPECT_STREQ(class_label(SignalClass(7)), "single-carrier digital");
    std::vector<float> seven(7, 1.0f), wide(64, 1.0f);
    // The 50 Hz band is five bins of 10 Hz around bin 3 and fits inside the seven, so the refusal
    // isn't for a band running off the array.
    EXPECT_FALSE(spectral_features(seven.data(), 7, 10, 3, 50).valid);
    // A 1 Hz band is a tenth of a bin, placed midway between bins 30 and 31.
    auto narrow = spectral_features(wide.data(), 64, 10, 30.5, 1);  // fewer than 3 bins
    EXPECT_FALSE(narrow.valid);
    EXPECT_EQ(narrow.symmetry, 1);
    cvec tone(257);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(1.0f, float(0.1 * double(i)));
    // One buffer of 257 samples serves both lengths, pinning the limit from each side: 256 is
    // refused, 257 accepted.
    EXPECT_FALSE(envelope_features(tone.data(), 256, 12000, 500).valid);
    // A refused envelope reports 2, not the 1 that stands for a steady carrier below, so its
    // default can't pass for one.
    EXPECT_EQ(envelope_features(tone.data(), 256, 12000, 500).moment_ratio, 2);
    EXPECT_TRUE(envelope_features(tone.data(), 257, 12000, 500).valid);
    EXPECT_EQ(classify({}, {}, 0).signal_class, SignalClass::UNKNOWN);
    EXPECT_EQ(classify({}, {}, 0).confidence, 0.0f);
    SpectralFeatures plain;
    plain.valid = true;
    plain.occupied_hz = 500;
    plain.contrast_db = 3;
    plain.crest_db = 3;
    EXPECT_EQ(classify(plain, {}, 0).signal_class, SignalClass::UNKNOWN);
    // A valid but featureless spectrum is still UNKNOWN, yet scores 0.3 where empty features score
    // 0.
    EXPECT_FLOAT_EQ(classify(plain, {}, 0).confidence, 0.3f);
    SpectralFeatures s = plain;
    s.contrast_db = 4.9;
    EnvelopeFeatures steady;
    steady.valid = true;
    steady.moment_ratio = 1;
    EXPECT_FALSE(emission_evidence(s, steady));
}

TEST(EmissionClassifier, RuleTableCases) {
    SpectralFeatures s;
    s.valid = true;
    s.occupied_hz = 100;
    s.contrast_db = 15;
    s.crest_db = 6;
    EnvelopeFeatures e;
    e.valid = true;
    e.moment_ratio = 1.0;
    EXPECT_EQ(classify(s, e, 0).signal_class, SignalClass::CARRIER);
    // The moment ratio stays at the carrier's 1.0, so this also checks that keying wins over a
    // steady envelope.
    e.keyed = true;
    e.line_ratio = 4.5;
    e.line_hz = 8;
    const auto c = classify(s, e, 0);
    EXPECT_EQ(c.signal_class, SignalClass::CW);
    EXPECT_DOUBLE_EQ(c.rate_hz, 8);
}

// Features of complex baseband at `rate`, the signal centred at 0 Hz, `bandwidth` wide.
Classification classify_signal(const cvec& z, double rate, double bandwidth, bool* evidence = nullptr) {
    const int n = 4096;
    ComplexFft fft(n, false);
    std::vector<float> power(n, 0.0f);
    int segments = 0;
    // Segments overlap by half and a tail shorter than n is dropped: 48000 samples give 22
    // segments. Input under 4096 samples would leave the power all zero.
    for (std::size_t start = 0; start + n <= z.size(); start += n / 2, ++segments) {
        for (int i = 0; i < n; ++i) fft.data()[i] = z[start + i] * float(0.5 - 0.5 * std::cos(2 * M_PI * i / n));
        fft.run();
        // Rotates the FFT output so that frequency rises with j: j = 2048 reads bin 0, which is 0
        // Hz, and j = 0 reads the most negative frequency. The centre n / 2 passed below relies on
        // this.
        for (int j = 0; j < n; ++j) power[j] += std::norm(fft.data()[(j + n / 2) % n]);
    }
    auto S = spectral_features(power.data(), power.size(), rate / n, n / 2, bandwidth);
    auto E = envelope_features(z.data(), z.size(), rate, bandwidth);
    if (evidence) *evidence = emission_evidence(S, E);
    return classify(S, E, 10);
}

cvec with_noise(cvec z, double sigma, unsigned seed) {
    std::mt19937 gen(seed);
    // Sigma applies to the real and imaginary parts separately, so the noise power is 2 * sigma^2:
    // 0.01 lies about 37 dB under a unit carrier.
    std::normal_distribution<float> g(0, float(sigma));
    for (auto& v : z) v += std::complex<float>(g(gen), g(gen));
    return z;
}

TEST(EmissionClassifier, NamesCarrierKeyedCwAmFmAndNoise) {
    const double rate = 12000;
    const std::size_t n = 12000 * 4;
    // Noise runs 20 s against 4 s for the others, averaging 116 segments instead of 22, which
    // smooths out chance peaks.
    cvec carrier(n, {1, 0}), cw(n), am(n), noise(n * 5, {0, 0});
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        // 20 WPM dots and dashes: on for 60 ms or 180 ms, off for 60 ms.
        const double cycle = std::fmod(t, 0.36);
        const bool on = cycle < 0.06 || (cycle >= 0.12 && cycle < 0.30);
        cw[i] = on ? std::complex<float>(1, 0) : std::complex<float>(0, 0);
        // The envelope swings from 0.2 to 1.8 without crossing zero, so the phase never flips; the
        // sidebands at ±400 Hz fit the 1000 Hz band passed below.
        am[i] = float(1 + 0.8 * std::sin(2 * M_PI * 400 * t));
    }
    EXPECT_EQ(classify_signal(with_noise(carrier, 0.01, 1), rate, 100).signal_class, SignalClass::CARRIER);
    EXPECT_EQ(classify_signal(with_noise(cw, 0.01, 2), rate, 100).signal_class, SignalClass::CW);
    EXPECT_EQ(classify_signal(with_noise(am, 0.01, 3), rate, 1000).signal_class, SignalClass::AM);
    // Starts true so that the check for false also proves the helper wrote it.
    bool structured = true;
    EXPECT_EQ(classify_signal(with_noise(noise, 1, 4), rate, 2000, &structured).signal_class, SignalClass::NOISE);
    EXPECT_FALSE(structured);
    // Broadcast-like FM: 48 kHz, deviated by low-passed noise (programme-like audio), about
    // 12 kHz occupied.
    const double fm_rate = 48000;
    cvec fm(std::size_t(fm_rate * 2));
    std::mt19937 gen(6);
    std::normal_distribution<double> g(0, 1);
    double audio = 0, phase = 0;
    for (auto& v : fm) {
        // A one-pole low-pass with its corner near 800 Hz. It cuts the unit noise to about 0.23
        // RMS, so the 6000 Hz per unit below gives roughly 1.4 kHz RMS deviation.
        audio += 0.1 * (g(gen) - audio);
        // Summing the phase keeps it continuous from sample to sample, and the amplitude stays at
        // 1.
        phase += 2 * M_PI * 6000 * audio / fm_rate;
        v = std::polar(1.0f, float(phase));
    }
    EXPECT_EQ(classify_signal(with_noise(fm, 0.01, 5), fm_rate, 12000).signal_class, SignalClass::FM);
}

}  // namespace
