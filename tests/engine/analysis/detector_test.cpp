// The detector: spectrum level and frame timing, ridges, tone groups and track life.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/detector_impl.hpp"
#include "support/dsp_test_kit.hpp"

namespace {

using namespace sig;
using dsp_kit::Samples;

// The lower band edge is a tenth of the bandwidth, capped at 200 Hz: 3000 gives min(300, 200) =
// 200, while 1000 would give 100. Tests that place tones must keep them between this edge and
// high_hz.
Detector::Config analyzer_config(double bandwidth = 3000) {
    Detector::Config c;
    c.low_hz = std::min(0.1 * bandwidth, 200.0);
    c.high_hz = bandwidth;
    c.classify = false;
    return c;
}

// Feeds x in blocks of `block` samples from t0; returns every update.
std::vector<Detector::Update> feed(Detector& d, const Samples& x, std::size_t block = 1024, double t0 = 1000.0) {
    std::vector<Detector::Update> out;
    // With the default block of 1024, equal to the hop, the fourth block completes the first
    // 4096-sample frame and each full block after it completes one more. Update index i therefore
    // maps directly to a frame, which the track tests rely on.
    for (std::size_t at = 0; at < x.size(); at += block) {
        AudioBlock b;
        // The stamp belongs to the first sample of the block, at 12000 samples per second.
        b.time = t0 + double(at) / 12000;
        // The last block is cut at the end of x, so it can be short and complete no frame.
        b.samples.assign(x.begin() + long(at), x.begin() + long(std::min(x.size(), at + block)));
        out.push_back(d.process(b));
    }
    return out;
}

// Takes x by value and returns the sum, so a caller's own samples stay as they were.
Samples with_floor(Samples x, std::uint32_t seed = 1) {
    auto noise = dsp_kit::white_noise(x.size(), 1e-6, seed);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
    return x;
}

TEST(DetectorSpectrum, SineOfAmplitudeAReadsTwentyLogA) {
    for (double a : {1.0, 0.1, 0.01}) {
        Detector d(analyzer_config());
        // A tone exactly on a bin centre, here 400 * 2.93 = 1171.875 Hz, reads its full level in
        // that bin. Between two bins the level would be shared and the 0.05 dB tolerance would not
        // hold.
        const double bin = 12000.0 / 4096;
        feed(d, dsp_kit::carrier(400 * bin, 3, a));
        EXPECT_NEAR(d.spectrum_db()[400], 20 * std::log10(a), 0.05) << a;
    }
}

TEST(DetectorSpectrum, FramesFallOnTheNthSampleThenEveryHop) {
    Detector d(analyzer_config());
    auto& impl = d.impl();
    AudioBlock b;
    b.time = 50;
    // One sample short of the 4096-sample window, so the counter must still be zero.
    b.samples.assign(4095, 0.0f);
    d.process(b);
    EXPECT_EQ(impl.frame_counter, 0u);
    b.time = 50 + 4095 / 12000.0;
    b.samples.assign(1, 0.0f);
    d.process(b);
    EXPECT_EQ(impl.frame_counter, 1u);
    // A frame is stamped at the middle of its window: the end, 50 + 4096/12000, less half a
    // window, 4096/24000, gives about 50.171.
    EXPECT_NEAR(impl.frame_time, 50 + 4096 / 12000.0 - 4096 / 24000.0, 1e-9);
    // 2048 more samples in odd block sizes: frames at 5120 and 6144.
    for (int size : {1000, 24, 1000, 24}) {
        // The running totals are 5096, 5120, 6120 and 6144, so each frame is completed by the last
        // sample of a 24-sample block.
        b.samples.assign(size, 0.0f);
        d.process(b);
    }
    EXPECT_EQ(impl.frame_counter, 3u);
    // A reset restarts the framing: no frame before n further samples.
    b.reset = true;
    // The samples gathered before the reset no longer count towards a window, but frame_counter is
    // kept and goes on from 3 to 4.
    b.samples.assign(4095, 0.0f);
    d.process(b);
    EXPECT_EQ(impl.frame_counter, 3u);
    // The flag must be cleared before the block is reused, or the 4095 samples just fed would be
    // dropped too and no frame would follow.
    b.reset = false;
    b.samples.assign(1, 0.0f);
    d.process(b);
    EXPECT_EQ(impl.frame_counter, 4u);
}

TEST(DetectorSpectrum, ConfigIsClamped) {
    Detector::Config c = analyzer_config();
    c.fft_size = 100;
    c.hop = 0;
    c.low_hz = 0;
    c.high_hz = 9000;
    Detector d(c);
    EXPECT_EQ(d.impl().n, 256);
    EXPECT_DOUBLE_EQ(d.bin_hz(), 46.875);
    EXPECT_EQ(d.impl().hop, 1);
    EXPECT_EQ(d.impl().band_first, 1);
    EXPECT_EQ(d.impl().band_last, 127);
}

// The rank is the fraction times the size, and at least 1: 0.2 of five values picks the first
// smallest, 0.2 of ten the second. An empty vector yields 0.
TEST(DetectorSpectrum, QuantileTakesTheKthSmallest) {
    std::vector<float> one{3};
    EXPECT_EQ(quantile(one, 0.2), 3);
    std::vector<float> five{5, 1, 4, 2, 3};
    EXPECT_EQ(quantile(five, 0.2), 1);
    std::vector<float> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(quantile(ten, 0.2), 2);
    std::vector<float> none;
    EXPECT_EQ(quantile(none, 0.5), 0);
}

// A hand-made frame: noise floor 0 dB, the given bins at their levels, the rest at -3 dB.
struct Frame {
    // Must stay declared before impl, since members are initialised in order and impl refers into
    // d.
    Detector d{analyzer_config()};
    Detector::Impl& impl = d.impl();
    Frame() {
        std::fill(impl.spectrum_db.begin(), impl.spectrum_db.end(), -3.0f);
        std::fill(impl.noise_floor_db.begin(), impl.noise_floor_db.end(), 0.0f);
    }
    void set(int bin, float db) { impl.spectrum_db[bin] = db; }
    // Overwrites the bins it covers, so a valley or plateau has to be set before the peaks that
    // stand in it. A call with (100, 25, 4, 2) fills bins 96 to 104, falling from 25 dB to 17 dB
    // at both ends.
    void peak(int centre, float top, int half_width, float slope) {
        for (int k = -half_width; k <= half_width; ++k) set(centre + k, top - slope * std::abs(k));
    }
    // Runs ridge detection alone, without feeding audio. Linear power and average are derived from
    // the dB levels first, so that all three describe the same frame. The returned reference
    // points into this Frame's detector and lives only as long as it.
    std::vector<Ridge>& ridges() {
        for (std::size_t k = 0; k < impl.spectrum_db.size(); ++k)
            impl.average[k] = impl.power[k] = float(std::pow(10.0, impl.spectrum_db[k] / 10));
        impl.detect_ridges();
        return impl.ridges;
    }
};

TEST(DetectorRidges, DeepValleyBetweenDistantPeaksSplitsTheRun) {
    Frame f;
    for (int k = 95; k <= 165; ++k) f.set(k, 12);  // valley 13 dB below the peaks, still signal
    f.peak(100, 25, 4, 2);
    f.peak(158, 25, 4, 2);
    auto& r = f.ridges();
    ASSERT_EQ(r.size(), 2u);
    // The two parts meet without a gap or an overlap, so each bin of the run belongs to one ridge.
    EXPECT_EQ(r[0].last_bin + 1, r[1].first_bin);
    EXPECT_EQ(r[0].peak_bin, 100);
    EXPECT_EQ(r[1].peak_bin, 158);
}

TEST(DetectorRidges, CloseTonesStayOneRidge) {
    Frame f;
    // Same 13 dB valley as in the split test, but the peaks are 10 bins apart instead of 58, so
    // distance alone decides here.
    for (int k = 95; k <= 115; ++k) f.set(k, 12);
    f.peak(100, 25, 3, 2);
    f.peak(110, 25, 3, 2);  // 29 Hz apart: no split
    EXPECT_EQ(f.ridges().size(), 1u);
}

TEST(DetectorRidges, NarrowGapJoinsPiecesOfOneSignal) {
    Frame f;
    f.peak(100, 20, 3, 2);
    f.peak(110, 20, 3, 2);
    f.set(104, 3), f.set(105, 3), f.set(106, 3);  // 3 bins (8.8 Hz) under the threshold
    auto& r = f.ridges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first_bin, 97);
    EXPECT_EQ(r[0].last_bin, 113);
}

TEST(DetectorRidges, WeakNeighbourIsAbsorbedIntoTheStrongRidge) {
    Frame f;
    f.peak(100, 40, 3, 2);
    f.peak(115, 20, 1, 2);  // 15 bins away (too far to merge), 20 dB weaker
    auto& r = f.ridges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].peak_bin, 100);
    // Absorbing widens only the extent, up to the neighbour's last bin 116; last_bin remains the
    // strong ridge's own edge.
    EXPECT_EQ(r[0].extent_last, 116);
    EXPECT_EQ(r[0].last_bin, 103);
}

TEST(DetectorRidges, SingleGroupEdgesLieHalfABinOutside) {
    Frame f;
    f.peak(102, 20, 2, 1);
    // Grouping works on the ridges found here, so this call has to come first.
    f.ridges();
    f.impl.form_groups(0);
    ASSERT_EQ(f.impl.groups.size(), 1u);
    EXPECT_NEAR(f.impl.groups[0].low_hz, 99.5 * f.impl.bin_hz, 1e-9);
    EXPECT_NEAR(f.impl.groups[0].high_hz, 104.5 * f.impl.bin_hz, 1e-9);
}

TEST(DetectorRidges, BroadbandNoiseIsCapped) {
    Frame f;
    // Sets 225 separate bins between 10 and 16 dB, each followed by three bins at -3 dB.
    for (int k = 100; k < 1000; k += 4) f.set(k, 10 + float(k % 7));
    EXPECT_LE(f.ridges().size(), max_ridges);
}

// Groups of the latest frame after a few seconds of steady tones.
std::vector<Group> groups_of(const std::vector<double>& tones, std::vector<double> levels = {}) {
    // When levels is given it needs one entry per tone, because it is indexed without a check;
    // left empty, each tone gets 0.1.
    Samples mix(12000 * 2, 0.0f);
    for (std::size_t i = 0; i < tones.size(); ++i)
        dsp_kit::mix_in(mix, dsp_kit::carrier(tones[i], 2, levels.empty() ? 0.1 : levels[i]), 0);
    Detector d(analyzer_config());
    feed(d, with_floor(mix));
    return d.impl().groups;
}

TEST(DetectorGroups, ShapesFromSyntheticTones) {
    struct Case {
        const char* name;
        std::vector<double> tones;
        std::vector<double> levels;
        std::int32_t shape;
        double centre, spacing;
        int tone_count;
    };
    const std::vector<Case> cases = {
        {"comb of five", {1000, 1062.5, 1125, 1187.5, 1250}, {}, shape_comb, 1125, 62.5, 5},
        {"trio 300", {1600, 1900, 2200}, {}, shape_trio, 1900, 300, 3},
        {"trio 450", {1450, 1900, 2350}, {}, shape_trio, 1900, 450, 3},
    };
    for (const auto& c : cases) {
        auto groups = groups_of(c.tones, c.levels);
        ASSERT_FALSE(groups.empty()) << c.name;
        EXPECT_EQ(groups[0].shape, c.shape) << c.name;
        EXPECT_NEAR(groups[0].centre_hz, c.centre, 2) << c.name;
        EXPECT_NEAR(groups[0].spacing_hz, c.spacing, 2) << c.name;
        EXPECT_EQ(groups[0].tones, c.tone_count) << c.name;
    }
}

// Keyed FSK: each tone is a ridge 15..160 Hz wide, so the two pair.
std::vector<Group> fsk_groups(double shift, double baud = 45.45) {
    // The tones lie half the shift either side of 1500 Hz, for example 1415 and 1585 for 170. At
    // 45.45 baud the 120 bits last about 2.6 s.
    Samples x = dsp_kit::fsk(dsp_kit::random_bits(120, 9), baud, shift, 1500);
    Detector d(analyzer_config());
    feed(d, dsp_kit::add_noise(x, 15, 2));
    return d.impl().groups;
}

TEST(DetectorGroups, KeyedFskTonesFormAPairAtTheirMidpoint) {
    for (double shift : {170.0, 450.0, 850.0}) {
        auto groups = fsk_groups(shift);
        ASSERT_FALSE(groups.empty());
        EXPECT_EQ(groups[0].shape, shape_pair) << shift;
        EXPECT_NEAR(groups[0].centre_hz, 1500, 5) << shift;
        // The tolerance grows with the shift: 13.6 Hz at 170, 68 Hz at 850.
        EXPECT_NEAR(groups[0].spacing_hz, shift, 0.08 * shift) << shift;
    }
}

TEST(DetectorGroups, TonesThatDoNotFitStaySingles) {
    // Two steady tones 190 Hz apart make no pair, and three tones at the 62.5 Hz spacing are too
    // few for the comb that five of them form.
    for (auto tones : {std::vector<double>{1000, 1190}, std::vector<double>{1000, 1062.5, 1125}}) {
        auto groups = groups_of(tones);
        ASSERT_EQ(groups.size(), tones.size());
        for (const auto& g : groups) EXPECT_EQ(g.shape, shape_single);
    }
    // 200 Hz apart fits no shift.
    for (const auto& g : fsk_groups(200)) EXPECT_NE(g.shape, shape_pair);
}

TEST(DetectorGroups, FilledFaxBandIsOneBandGroup) {
    Samples band(12000 * 2, 0.0f);
    // 191 tones 4 Hz apart, little more than one bin, fill the band without a usable gap between
    // them.
    for (double f = 1520; f <= 2280; f += 4) dsp_kit::mix_in(band, dsp_kit::carrier(f, 2, 0.02, f * 7.3), 0);
    Detector d(analyzer_config());
    feed(d, with_floor(band));
    ASSERT_FALSE(d.impl().groups.empty());
    EXPECT_EQ(d.impl().groups[0].shape, shape_band);
}

TEST(DetectorGroups, SuppressedPairIsNotFormed) {
    Samples mix = dsp_kit::fsk(dsp_kit::random_bits(120, 9), 45.45, 170, 1500);
    Detector d(analyzer_config());
    // Has to be in place before feeding, since groups are formed while blocks are processed. The
    // entry is 10 Hz off the real midpoint of 1500, so a near match is enough to suppress.
    d.impl().suppressed_pairs.push_back({1510, 1e12});
    feed(d, dsp_kit::add_noise(mix, 15, 2));
    for (const auto& g : d.impl().groups) EXPECT_EQ(g.shape, shape_single);
}

TEST(DetectorTracks, SteadyToneIsPromotedInTheTwelfthFrame) {
    Detector d(analyzer_config());
    auto updates = feed(d, with_floor(dsp_kit::carrier(1000, 3, 0.1)));
    int started_in = -1, started_count = 0;
    for (std::size_t i = 0; i < updates.size(); ++i)
        if (!updates[i].started.empty()) {
            started_in = int(i);
            ++started_count;
            EXPECT_EQ(updates[i].started[0].snr2_db, -999);
            // The promoting update reports the new track as changed as well as started.
            EXPECT_EQ(updates[i].changed.size(), 1u);
        }
    EXPECT_EQ(started_count, 1);
    // Block 15 ends at sample 15360, the twelfth frame.
    EXPECT_EQ(started_in, 14);
    // Stops before the last update: 36000 samples leave a final block of 160, which completes no
    // frame and so reports no change.
    for (std::size_t i = started_in + 1; i + 1 < updates.size(); ++i) EXPECT_EQ(updates[i].changed.size(), 1u);
}

TEST(DetectorTracks, SilencedToneIsLostAfterLingerAndLatency) {
    Samples x = dsp_kit::carrier(1000, 3, 0.1);
    // Ten seconds of silence placed right after the tone, well beyond the roughly 3.17 s the track
    // needs to be given up.
    dsp_kit::mix_in(x, dsp_kit::silence(10), x.size());
    Detector d(analyzer_config());
    auto updates = feed(d, with_floor(x));
    int lost_in = -1;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (updates[i].lost.empty()) continue;
        lost_in = int(i);
        EXPECT_TRUE(updates[i].changed.empty());
        const double last = updates[i].lost[0].last_seen;
        const double end = 1000 + double((i + 1) * 1024) / 12000, before = 1000 + double(i * 1024) / 12000;
        // The limit is 3 s of linger plus half a window, because last_seen is a frame's middle. It
        // must be passed at the end of this block but not yet at its start, which pins the loss to
        // one block of about 85 ms.
        EXPECT_GT(end - last, 3 + 4096 / 24000.0);
        EXPECT_LE(before - last, 3 + 4096 / 24000.0);
    }
    EXPECT_GT(lost_in, 0);
    EXPECT_TRUE(d.tracks().empty());
}

TEST(DetectorTracks, PairBecomesOneTrackAtItsMidpoint) {
    Detector d(analyzer_config());
    feed(d, dsp_kit::add_noise(dsp_kit::fsk(dsp_kit::random_bits(150, 4), 45.45, 170, 1485), 15, 3));
    ASSERT_EQ(d.tracks().size(), 1u);
    EXPECT_NEAR(d.tracks()[0].audio_hz, 1485, 5);
    EXPECT_EQ(d.impl().tracks[0].shape, shape_pair);
}

TEST(DetectorTracks, IdsFollowPromotionOrder) {
    Samples mix = dsp_kit::carrier(800, 6, 0.1);
    // Tones enter at 0, 2 and 4 s in the frequency order 800, 1700, 1200, so ids handed out by
    // frequency would fail the checks below.
    dsp_kit::mix_in(mix, dsp_kit::carrier(1700, 4, 0.1), 24000);
    dsp_kit::mix_in(mix, dsp_kit::carrier(1200, 2, 0.1), 48000);
    Detector d(analyzer_config());
    std::vector<std::pair<std::uint32_t, double>> started;
    for (const auto& u : feed(d, with_floor(mix)))
        for (const auto& t : u.started) started.push_back({t.id, t.audio_hz});
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0].first, 1u);
    EXPECT_NEAR(started[0].second, 800, 2);
    EXPECT_EQ(started[1].first, 2u);
    EXPECT_NEAR(started[1].second, 1700, 2);
    EXPECT_EQ(started[2].first, 3u);
    EXPECT_NEAR(started[2].second, 1200, 2);
}

TEST(DetectorTracks, TentativesAreCapped) {
    auto noise = dsp_kit::white_noise(12000 * 3, 0.01, 5);
    Detector d(analyzer_config());
    AudioBlock b;
    for (std::size_t at = 0; at < noise.size(); at += 1024) {
        b.samples.assign(noise.begin() + long(at), noise.begin() + long(std::min(noise.size(), at + 1024)));
        d.process(b);
        // Checked after every block rather than once at the end, so a brief overshoot is caught
        // too.
        EXPECT_LE(d.impl().tentatives.size(), max_tentatives);
        EXPECT_LE(d.impl().ridges.size(), max_ridges);
    }
}

}  // namespace
