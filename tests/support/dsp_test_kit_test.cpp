// The kit against theory: a tone's power, the noise density, the SNR it promises, and the
// timing and tones of its keyers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/dsp_test_kit.hpp"

namespace {

using namespace dsp_kit;

double db(double x) { return 10 * std::log10(x); }

TEST(DspKit, ToneOfAmplitudeAHasPowerAHalfSquared) {
    for (double a : {1.0, 0.5, 0.01}) {
        auto tone = carrier(1000, 4, a);
        EXPECT_NEAR(db(mean_power(tone)), db(a * a / 2), 0.01);
        EXPECT_NEAR(db(band_power(tone, 950, 1050)), db(a * a / 2), 0.05) << a;
        EXPECT_LT(band_power(tone, 1500, 3000), 1e-6 * a * a);
    }
}

TEST(DspKit, WhiteNoiseDensityIsFlatOverTheBand) {
    const double v = 0.04;
    auto noise = white_noise(12000 * 30, v, 7);
    EXPECT_NEAR(mean_power(noise), v, 1e-9);
    for (auto [lo, hi] : {std::pair{500.0, 3000.0}, {3000.0, 5500.0}, {1000.0, 1100.0}})
        EXPECT_NEAR(db(band_power(noise, lo, hi)), db(v * (hi - lo) / 6000), hi - lo < 200 ? 0.3 : 0.1) << lo;
}

TEST(DspKit, NoiseStandsAtTheStatedSnrIn2500Hz) {
    for (double snr : {-20.0, -3.0, 10.0}) {
        auto clean = carrier(1000, 20, 0.3);
        auto noisy = add_noise(clean, snr, 3);
        const double noise_2500 = band_power(noisy, 2000, 4500);
        // The noise is measured where the tone is not; the tone's power is its own.
        EXPECT_NEAR(db(mean_power(clean) / noise_2500), snr, 0.2) << snr;
        EXPECT_NEAR(db(band_power(noisy, 990, 1010) - noise_2500 * 20 / 2500), db(0.045), snr < 0 ? 1.0 : 0.1);
    }
}

TEST(DspKit, CwTimingFollowsParis) {
    // PARIS without its word space is 46 dot units; 20 WPM makes a dot 60 ms.
    auto x = cw("PARIS", 20, 700, 0, 0);
    EXPECT_NEAR(x.size() / rate, 46 * 0.06 + 0.005, 0.002);
    // P A R I S hold 22 units key-down of the 46.
    EXPECT_NEAR(mean_power(x), 0.5 * 22 / 46, 0.01);
}

TEST(DspKit, PskIdleReversalsGiveTwoTonesHalfTheBaudApart) {
    auto x = psk(std::vector<int>(400, 0), 31.25, 1000);
    const double total = mean_power(x);
    EXPECT_GT(band_power(x, 975, 993), 0.4 * total);
    EXPECT_GT(band_power(x, 1007, 1025), 0.4 * total);
    auto steady = psk(std::vector<int>(400, 1), 31.25, 1000);
    EXPECT_NEAR(db(band_power(steady, 995, 1005)), db(0.5), 0.1);
}

TEST(DspKit, RttyTonesAndPolarity) {
    auto mark = fsk(std::vector<int>(200, 1), 45.45, 170, 1500, true);
    EXPECT_GT(band_power(mark, 1570, 1600), 0.99 * mean_power(mark));
    auto inverted = fsk(std::vector<int>(200, 1), 45.45, 170, 1500, false);
    EXPECT_GT(band_power(inverted, 1400, 1430), 0.99 * mean_power(inverted));
    // R and Y are complementary codes, the classic test pattern.
    auto codes = ita2_codes("RY");
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[1] + codes[2], 31);
    auto x = rtty("RYRYRYRYRYRYRYRYRYRY", 50, 850, 1500);
    EXPECT_NEAR(x.size() / rate, (8 + 21 * 15) / 100.0, 0.001);  // lead-in + 21 chars of 7.5 bits
    const double both = band_power(x, 975, 1175) + band_power(x, 1825, 2025);
    EXPECT_GT(both, 0.9 * mean_power(x));
    EXPECT_LT(band_power(x, 1300, 1700), 0.02 * mean_power(x));
}

TEST(DspKit, MfskStaysInsideItsBand) {
    auto x = mfsk(random_symbols(60, 8, 1), 8, 250, 1500);
    EXPECT_NEAR(x.size() / rate, 61 / 31.25, 0.001);  // the last window runs one symbol on
    EXPECT_GT(band_power(x, 1350, 1650), 0.97 * mean_power(x));
    EXPECT_NEAR(mean_power(x), 0.5, 0.02);  // same power as a unit tone
}

TEST(DspKit, MfskShowsOliviasToneComb) {
    // A raised cosine two symbols long has its first spectral null one tone spacing away
    // and half its amplitude half a spacing away: on the tones a tooth holds its own tone
    // alone, half-way between two tones each gives a quarter of its power, so the long-run
    // spectrum stands 3 dB higher on the tones than between them.
    auto x = mfsk(random_symbols(2000, 8, 2), 8, 250, 1500);
    double teeth = 0, gaps = 0;
    for (int i = 1; i < 7; ++i) {
        const double tone = 1500 - 125 + 15.625 + 31.25 * i;
        teeth += band_power(x, tone - 3, tone + 3);
        gaps += band_power(x, tone + 15.625 - 3, tone + 15.625 + 3);
    }
    EXPECT_NEAR(10 * std::log10(teeth / gaps), 3.0, 0.7) << "contrast";
}

TEST(DspKit, FaxSubcarrierFollowsThePicture) {
    auto white = fm_fax(4, 120, [](int, double) { return 1.0; });
    EXPECT_NEAR(white.size() / rate, 2.0, 0.001);
    EXPECT_GT(band_power(white, 2280, 2320), 0.98 * mean_power(white));
    auto black = fm_fax(4, 120, [](int, double) { return 0.0; });
    EXPECT_GT(band_power(black, 1480, 1520), 0.98 * mean_power(black));
}

TEST(DspKit, WavRoundTrip) {
    auto path = std::filesystem::temp_directory_path() / ("kit-" + std::to_string(::getpid()) + ".wav");
    auto x = carrier(1000, 0.5, 0.5);
    write_wav(path, x);
    auto y = read_wav(path);
    std::filesystem::remove(path);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); i += 97) EXPECT_NEAR(y[i], x[i], 1.0 / 32768);
}

}  // namespace
