// The extra decode attempts: ordered-statistics decoding of the (174,87) code and the
// likelihood soft bits of coherent symbol windows, anchored on code structure and on
// detection theory rather than on our own encoder alone.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include "js8/frame.hpp"
#include "js8/ldpc.hpp"
#include "js8/osd.hpp"
#include "js8/symbol_metrics.hpp"
#include "support/js8_signal.hpp"

using namespace GFSK8;

namespace {

bool satisfies_every_check(const Codeword& c) {
    for (int j = 0; j < kChecks; ++j) {
        int parity = 0;
        for (int d = 0; d < 7 && kCheckBits[j][d] >= 0; ++d) parity ^= c[kCheckBits[j][d]];
        if (parity) return false;
    }
    return true;
}

TEST(Js8Osd, ErrorsAmongTheLeastReliableBitsAreAllCorrected) {
    // 70 weak bits, 30 of them wrong: past what belief propagation clears, but the 104
    // strong bits hold a correct basis, so re-encoding finds the codeword itself.
    std::mt19937_64 rng(5);
    int bp_failed = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const Message m = pack_frame(static_cast<int>(rng() % 8), test_js8::random_text(rng));
        const Codeword c = encode_codeword(m);
        std::array<float, 174> llr;
        for (int i = 0; i < 174; ++i) llr[i] = c[i] ? 4.0f : -4.0f;
        std::array<int, 174> idx;
        for (int i = 0; i < 174; ++i) idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        for (int k = 0; k < 70; ++k) llr[idx[k]] = (k < 30 ? -0.5f : 0.5f) * (c[idx[k]] ? 1.0f : -1.0f);
        Message out{}, bp_out{};
        Codeword word{}, bp_word{};
        bp_failed += ldpc174_bp_decode(llr.data(), bp_out.data(), bp_word.data()) < 0 || bp_out != m;
        ASSERT_EQ(ldpc174_osd_decode(llr.data(), out.data(), word.data()), 30) << trial;
        EXPECT_EQ(out, m) << trial;
        EXPECT_EQ(word, c) << trial;
    }
    EXPECT_GT(bp_failed, 10) << bp_failed;
}

TEST(Js8Osd, ThreeConfidentErrorsAreCorrected) {
    // Three wrong bits that are also the most confident: they fall in the re-encoded
    // basis, so only a search that flips three of its bits at once finds the codeword.
    std::mt19937_64 rng(9);
    for (int trial = 0; trial < 20; ++trial) {
        const Message m = pack_frame(static_cast<int>(rng() % 8), test_js8::random_text(rng));
        const Codeword c = encode_codeword(m);
        std::array<float, 174> llr;
        for (int i = 0; i < 174; ++i) llr[i] = c[i] ? 4.0f : -4.0f;
        for (int k = 0; k < 3; ++k) {
            const int i = static_cast<int>(rng() % 174);
            llr[i] = c[i] ? -6.0f - k : 6.0f + k;
        }
        Message out{};
        Codeword word{};
        ldpc174_osd_decode(llr.data(), out.data(), word.data());
        EXPECT_EQ(out, m) << trial;
    }
}

TEST(Js8Osd, BeliefsFromPropagationRecoverFramesTheChannelOrderingMisses) {
    // Antipodal bits in white Gaussian noise near where belief propagation gives up.
    // Re-encoding fails when one of the most reliable bits is wrong; the beliefs that
    // propagation reached, even without converging, move some such bits down the
    // ordering, so as a second attempt they recover frames the first one lost.
    std::mt19937_64 rng(21);
    std::normal_distribution<float> noise(0.0f, 0.84f);
    int bp_ok = 0, plain_ok = 0, only_sharpened = 0;
    for (int trial = 0; trial < 120; ++trial) {
        const Message m = pack_frame(static_cast<int>(rng() % 8), test_js8::random_text(rng));
        const Codeword c = encode_codeword(m);
        std::array<float, 174> llr;
        for (int i = 0; i < 174; ++i) llr[i] = 2.0f * ((c[i] ? 1.0f : -1.0f) + noise(rng)) / (0.84f * 0.84f);
        Message out{};
        Codeword word{};
        std::array<float, 174> belief;
        bp_ok += ldpc174_bp_decode_long(llr.data(), out.data(), word.data(), 60, belief.data()) >= 0 && out == m;
        ldpc174_osd_decode(llr.data(), out.data(), word.data());
        const bool plain = out == m;
        ldpc174_osd_decode(belief.data(), out.data(), word.data());
        plain_ok += plain;
        only_sharpened += !plain && out == m;
    }
    ASSERT_LT(plain_ok, 115) << "noise too weak to test anything";
    EXPECT_GT(plain_ok, bp_ok);
    EXPECT_GE(only_sharpened, 2) << bp_ok << " " << plain_ok;
}

TEST(Js8Osd, AlwaysAnswersWithACodewordAndRefusesNonFiniteInput) {
    std::mt19937_64 rng(6);
    std::normal_distribution<float> g(0.0f, 2.0f);
    for (int trial = 0; trial < 20; ++trial) {
        std::array<float, 174> llr;
        for (float& x : llr) x = g(rng);
        Message m{};
        Codeword c{};
        const int h = ldpc174_osd_decode(llr.data(), m.data(), c.data());
        ASSERT_GE(h, 0);
        EXPECT_TRUE(satisfies_every_check(c));
        EXPECT_EQ(encode_codeword(m), c);
        int disagree = 0;
        for (int i = 0; i < 174; ++i) disagree += (c[i] == 1) != (llr[i] > 0.0f);
        EXPECT_EQ(h, disagree);
    }
    std::array<float, 174> llr{};
    llr[17] = std::numeric_limits<float>::quiet_NaN();
    Message m{};
    Codeword c{};
    EXPECT_EQ(ldpc174_osd_decode(llr.data(), m.data(), c.data()), -1);
}

// Tone bins of a frame as the demodulator sees them: one carrier phase, a residual
// timing (tone-proportional phase) and frequency (phase step per symbol), and complex
// Gaussian noise of the given power per bin.
ToneBins frame_bins(const Tones& tones, float amplitude, float noise, double tau, double omega, int D,
                    std::mt19937_64& rng) {
    std::normal_distribution<float> g(0.0f, std::sqrt(noise / 2.0f));
    ToneBins bins{};
    const double carrier = 1.1;
    for (int k = 0; k < 79; ++k)
        for (int t = 0; t < 8; ++t) {
            std::complex<float> z(g(rng), g(rng));
            if (t == tones[k])
                z += std::polar(amplitude, static_cast<float>(carrier + 2.0 * M_PI * t * tau / D + omega * k));
            bins[t][k] = z;
        }
    return bins;
}

int sign_errors(const SoftBits& llr, const Codeword& c) {
    int n = 0;
    for (int i = 0; i < 174; ++i) n += (llr[i] > 0.0f) != (c[i] == 1);
    return n;
}

TEST(Js8Likelihood, CleanFrameGivesItsCodewordFromEveryWindow) {
    std::mt19937_64 rng(7);
    const std::string text = "LIKELIHOOD+-";
    Tones tones;
    encode_frame_tones(3, kCostasSet2, text, tones);
    const Codeword c = encode_codeword(pack_frame(3, text));
    ToneBins bins = frame_bins(tones, 10.0f, 1e-4f, 0.4, 0.05, 32, rng);
    const ChannelEstimate ch = align_on_costas(bins, kCostasSet2, 32);
    EXPECT_NEAR(ch.amplitude, 10.0f, 0.05f) << ch.noise;
    EXPECT_TRUE(ch.usable()) << ch.noise;
    // The trimmed Costas bins all share one phase.
    for (int k : {0, 5, 36, 40, 72, 78}) {
        const int tone = kCostasSet2[7 * (k / 36) + k % 36];
        EXPECT_NEAR(std::remainder(std::arg(bins[tone][k]) - std::arg(bins[kCostasSet2[0]][0]), 2 * M_PI), 0.0, 0.05)
            << k;
    }
    const PhasePrior prior = costas_phase_prior(bins, kCostasSet2, ch);
    for (int half_width : {0, 1})
        for (const PhasePrior* p : {&prior, static_cast<const PhasePrior*>(nullptr)})
            EXPECT_EQ(sign_errors(window_soft_bits(bins, kCostasSet2, ch, half_width, p), c), 0) << half_width;
}

TEST(Js8Likelihood, CoherentWindowsBeatTheSingleSymbolMetricInNoise) {
    // Es/N0 of 4 dB per symbol: detection with the carrier phase known (the Costas
    // prior) and over three coherent symbols makes fewer bit errors than non-coherent
    // detection of one symbol, as theory says; the estimates of the levels hold.
    std::mt19937_64 rng(8);
    const float es_n0 = std::pow(10.0f, 0.4f);
    int errors_single = 0, errors_coherent = 0;
    double amp = 0, noise = 0;
    const int frames = 60;
    for (int f = 0; f < frames; ++f) {
        const std::string text = test_js8::random_text(rng);
        Tones tones;
        encode_frame_tones(0, kCostasSet1, text, tones);
        const Codeword c = encode_codeword(pack_frame(0, text));
        ToneBins bins = frame_bins(tones, std::sqrt(es_n0), 1.0f, -0.3, -0.04, 32, rng);
        const ChannelEstimate ch = align_on_costas(bins, kCostasSet1, 32);
        amp += ch.amplitude;
        noise += ch.noise;
        const PhasePrior prior = costas_phase_prior(bins, kCostasSet1, ch);
        errors_single += sign_errors(window_soft_bits(bins, kCostasSet1, ch, 0), c);
        errors_coherent += sign_errors(window_soft_bits(bins, kCostasSet1, ch, 1, &prior), c);
    }
    EXPECT_NEAR(amp / frames, std::sqrt(es_n0), 0.15);
    EXPECT_NEAR(noise / frames, 1.0, 0.1);
    EXPECT_LT(errors_coherent, 0.8 * errors_single);
}

}  // namespace
