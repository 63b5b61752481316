// RTTY found in the spectrum: tone and pair search, the alternation measure on the kit's
// AFSK, and the analyzer's pair decoders.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/analysis_fft.hpp"
#include "engine/analysis/analyzer_impl.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/fake_modem.hpp"

namespace {

using namespace sig;

// Each spectrum here is a flat floor of 1 with a few raised bins, so its median stays 1 and a
// bin's value reads directly as its multiple of the median. The three calls at the top cover input
// that must give an empty result: a spectrum of two bins, a bin width of zero and a search range
// that is too narrow.
TEST(ToneSearch, PeaksAndTheirEdges) {
    EXPECT_TRUE(find_tones({1, 2}, 1, 0, 10, 6).empty());
    EXPECT_TRUE(find_tones(std::vector<float>(100, 1), 0, 0, 10, 6).empty());
    EXPECT_TRUE(find_tones(std::vector<float>(100, 1), 1, 10, 17, 6).empty());  // fewer than 9 bins
    // 375/128 is exact in binary, so a bin number times this width, divided by it again, gives the
    // same whole number. That lets the positions be compared with EXPECT_EQ on doubles.
    const double bin = 2.9296875;
    std::vector<float> x(400, 1.0f);
    x[100] = x[101] = 20;  // a flat top: one peak, at the lower bin
    x[200] = 6;            // exactly 6 × the median counts
    x[300] = 10, x[305] = 11;  // 5 bins away: the larger one suppresses the smaller
    x[350] = 10, x[356] = 11;  // 6 bins away: both stand
    auto peaks = find_tones(x, bin, 0, 400 * bin, 6);
    // Positions are turned back into bin numbers and sorted, so the comparison does not depend on
    // the order in which find_tones returns its peaks.
    std::vector<double> at;
    for (const auto& p : peaks) at.push_back(p.hz / bin);
    std::sort(at.begin(), at.end());
    EXPECT_EQ(at, (std::vector<double>{100, 200, 305, 350, 356}));
    // This reads the unsorted result. The flat top at bin 100 is both the strongest peak and the
    // lowest in frequency.
    EXPECT_FLOAT_EQ(peaks[0].strength, 20);
}

// With bins 1 Hz wide, a bin index is also its frequency, and with a floor of 1 its value is also
// its strength. Tones at 1000 and 1170 therefore give a centre of 1085 and a shift of 170.
TEST(ToneSearch, PairsFollowTheOneSidedStrengthRule) {
    const double bin = 1;
    auto spectrum = [&](std::vector<std::pair<int, float>> tones) {
        std::vector<float> x(2000, 1.0f);
        for (auto [k, v] : tones) x[k] = v;
        return x;
    };
    auto p = find_rtty_pairs(spectrum({{1000, 20}, {1170, 7}}), bin, 50, 1950);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_DOUBLE_EQ(p[0].centre_hz, 1085);
    EXPECT_DOUBLE_EQ(p[0].shift_hz, 170);
    // 80 / 7 is about 11.4, against 20 / 7 or about 2.9 above. One tone accepting the other is
    // enough for a pair, and the pair's strength is that of the weaker tone.
    p = find_rtty_pairs(spectrum({{1000, 80}, {1170, 7}}), bin, 50, 1950);
    ASSERT_EQ(p.size(), 1u);  // the 80 refuses the 7, but the 7 takes the 80
    EXPECT_FLOAT_EQ(p[0].strength, 7);
    // A spacing of 190 is 11.8 % above the 170 shift and still counts, while 200 is 17.6 % above
    // it and does not.
    EXPECT_EQ(find_rtty_pairs(spectrum({{1000, 20}, {1190, 20}}), bin, 50, 1950).size(), 1u);  // within 12 %
    EXPECT_TRUE(find_rtty_pairs(spectrum({{1000, 20}, {1200, 20}}), bin, 50, 1950).empty());
}

// Builds the complex signal by clearing the negative frequencies and doubling the positive ones.
// It reads exactly 24000 samples, 2 s at 12000 Hz, without a length check, so callers must supply
// at least that many.
std::vector<std::complex<float>> analytic(const dsp_kit::Samples& x) {
    const int n = 24000;
    ComplexFft f(n, false), b(n, true);
    for (int i = 0; i < n; ++i) f.data()[i] = {x[std::size_t(i)], 0};
    f.run();
    // Bin 0 and bin n / 2 have no mirrored partner whose energy was removed, so they keep their
    // value undoubled.
    for (int k = 0; k < n; ++k) b.data()[k] = k == 0 || k == n / 2 ? f.data()[k] : k < n / 2 ? f.data()[k] * 2.0f : 0.0f;
    b.run();
    std::vector<std::complex<float>> out(n);
    // The forward and inverse transforms together scale the signal by n, which this division takes
    // out.
    for (int i = 0; i < n; ++i) out[std::size_t(i)] = b.data()[i] / float(n);
    return out;
}

TEST(FskAlternation, KeyedAfskPassesAndAnUnkeyedTwoToneDoesNot) {
    for (double shift : {170.0, 450.0, 850.0})
        for (double baud : {45.45, 50.0, 75.0}) {
            // Even at 75 baud, 200 bits last 2.67 s, more than the 2 s that analytic() reads.
            auto z = analytic(dsp_kit::add_noise(dsp_kit::fsk(dsp_kit::random_bits(200, 3), baud, shift, 1500), 10, 2));
            auto a = fsk_alternation(z.data(), z.size(), 12000, 1500, shift);
            EXPECT_LE(a.overlap, 0.2);
            EXPECT_GE(a.spread, 0.3);
            EXPECT_GE(a.continuity, 0.8);
            // The 8 Hz floor applies at a shift of 170, where 3 % would be only 5.1 Hz. At 850 the
            // limit is 25.5 Hz.
            EXPECT_LE(a.shift_error_hz, std::max(8.0, 0.03 * shift)) << shift << " " << baud;
            EXPECT_GE(a.transitions, 8);
            // 2 % of 45.45 is about 0.9, well below the 4.55 that separates it from 50, so
            // neighbouring speeds cannot pass for each other.
            EXPECT_NEAR(a.baud, baud, 0.02 * baud);
        }
    // 1415 and 1585 are 1500 ± 85, the tones of a 170 Hz pair, but both sound all the time.
    // Frequency and spacing fit; only the missing alternation tells them apart.
    auto two = dsp_kit::carrier(1415, 2.5);
    dsp_kit::mix_in(two, dsp_kit::carrier(1585, 2.5), 0);
    auto z = analytic(dsp_kit::add_noise(two, 10, 2));
    auto a = fsk_alternation(z.data(), z.size(), 12000, 1500, 170);
    EXPECT_GT(a.overlap, 0.2);
    EXPECT_EQ(a.transitions, 0);
    // Without samples the result carries values that fail the limits used above, so a caller that
    // only compares against limits also rejects it.
    auto failed = fsk_alternation(nullptr, 100, 12000, 1500, 170);
    EXPECT_EQ(failed.overlap, 1.0);
    EXPECT_EQ(failed.shift_error_hz, 1e9);
}

struct PairChannel {
    std::shared_ptr<testing_support::FakeModemLog> log = std::make_shared<testing_support::FakeModemLog>();
    std::shared_ptr<testing_support::RecordingSink> sink = std::make_shared<testing_support::RecordingSink>();
    std::unique_ptr<Analyzer> analyzer;
    PairChannel() {
        Analyzer::Config c;
        c.id = "a";
        c.dial_hz = 7040000;
        c.pooled = false;
        c.selection.pairs = true;
        c.sinks = {sink};
        c.modem_factory = testing_support::fake_modem_factory(log);
        analyzer = std::make_unique<Analyzer>(c);
    }
    // Feeds blocks of 1024 samples, the last one possibly shorter. Time stamps start at 1000 s and
    // follow the sample position, so they describe signal time however fast the test runs.
    void play(const dsp_kit::Samples& x) {
        for (std::size_t at = 0; at < x.size(); at += 1024)
            analyzer->push(x.data() + at, std::min<std::size_t>(1024, x.size() - at), 1000 + double(at) / 12000);
    }
    std::vector<SignalEvent> of(EventKind kind) {
        std::vector<SignalEvent> out;
        for (const auto& e : sink->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

TEST(TonePairScan, AfskStartsOnePairDecoderWithItsNoteAndBaud) {
    for (auto [shift, baud, variant] : {std::tuple{170.0, 45.45, "45.45/170"}, {450.0, 50.0, "50/450"}, {850.0, 75.0, "75/850"}}) {
        PairChannel c;
        c.log->text_per_block = "RY";
        // 6 × baud bits make about six seconds at each speed, for example 272 bits at 45.45 baud.
        c.play(dsp_kit::add_noise(dsp_kit::fsk(dsp_kit::random_bits(int(6 * baud), 5), baud, shift, 2125), 10, 3));
        auto started = c.of(EventKind::decoder_started);
        ASSERT_EQ(started.size(), 1u) << shift;
        EXPECT_EQ(started[0].track, 0x80004000u);
        // The measured speed is the decoder's hint; a decoder that settled on none names none.
        {
            std::lock_guard g(c.log->lock);
            ASSERT_EQ(c.log->made.size(), 1u);
            EXPECT_EQ(c.log->made[0].track.variant, variant);
        }
        EXPECT_EQ(started[0].variant, "");
        char expect[64];
        // For a shift of 170 the tones lie at 7042040 and 7042210 Hz, so the note begins "tone
        // pair 7042.04/7042.21 kHz". Only this beginning is compared, through rfind at position 0.
        std::snprintf(expect, sizeof expect, "tone pair %.2f/%.2f kHz, replaying ", (7040000 + 2125 - shift / 2) / 1000,
                      (7040000 + 2125 + shift / 2) / 1000);
        EXPECT_EQ(started[0].note.rfind(expect, 0), 0u) << started[0].note;
        EXPECT_NEAR(started[0].audio_hz, 2125, 5);
    }
}

TEST(TonePairScan, UnkeyedTwoToneStartsNothing) {
    PairChannel c;
    auto two = dsp_kit::carrier(2040, 6);
    dsp_kit::mix_in(two, dsp_kit::carrier(2210, 6), 0);
    c.play(dsp_kit::add_noise(two, 10, 3));
    // Other decoders may start on these carriers under lower track numbers; only numbers from
    // 0x80004000 up are ruled out.
    for (const auto& e : c.of(EventKind::decoder_started)) EXPECT_LT(e.track, 0x80004000u);
}

TEST(TonePairScan, QuietDecoderIsDroppedAndItsFrequencyBlocked) {
    PairChannel c;  // the stand-in decodes nothing
    // 700 bits at 45.45 baud last about 15.4 s. The station is still sending after the drop, so a
    // count of one start also shows that the block holds.
    c.play(dsp_kit::add_noise(dsp_kit::fsk(dsp_kit::random_bits(700, 5), 45.45, 170, 2125), 10, 3));
    auto started = c.of(EventKind::decoder_started), stopped = c.of(EventKind::decoder_stopped);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_GE(stopped[0].time - started[0].time, 5.0);
    EXPECT_LT(stopped[0].time - started[0].time, 6.5);
    bool lost = false;
    for (const auto& e : c.of(EventKind::lost)) lost = lost || e.track == 0x80004000u;
    EXPECT_TRUE(lost);
    // The second member of an entry is the time at which the block ends, 180 s after the decoder
    // stopped.
    auto& quiet = c.analyzer->impl().pair_quiet;
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_NEAR(quiet[0].second - stopped[0].time, 180, 1e-6);
}

}  // namespace
