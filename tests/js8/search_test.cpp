// Candidate search and the demodulator's fine search, on frames from the transmit side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "js8/decoder.hpp"
#include "js8/pipeline.hpp"
#include "support/js8_signal.hpp"

namespace {

using namespace GFSK8;

// The candidates of submode C's first search over one period.
std::vector<SyncCandidate> candidates_of(const std::vector<test_js8::Frame>& frames, std::uint64_t seed) {
    DecodeBlock block;
    auto p = std::make_unique<Pipeline<Mode2>>(block, 4);
    const auto b = test_js8::make_block(2, frames, seed);
    const int start = static_cast<int>(b.size()) - Mode2::Np;
    for (int i = 0; i < Mode2::Np; ++i) p->samples[i] = b[start + i];
    return find_candidates(*p, 0, 4000, 0);
}

// A candidate within one search bin and one time step of the frame.
bool has_candidate(const std::vector<SyncCandidate>& c, const test_js8::Frame& f) {
    return std::any_of(c.begin(), c.end(), [&](const SyncCandidate& x) {
        return std::fabs(x.freq - f.frequency) <= 1.01 * Mode2::bin_hz &&
               std::fabs(x.dt - f.delay_s) <= 1.01 * Mode2::step_seconds;
    });
}

}  // namespace

TEST(Js8Search, WeakFastFramesBecomeCandidates) {
    // At -17 dB a submode C frame decodes about half the time once it is a candidate,
    // but its Costas sync, normalised over the wide lag range of the fast submodes,
    // mostly stays below the level that suits submode A.
    std::mt19937_64 rng(2024);
    int found = 0;
    for (int i = 0; i < 12; ++i) {
        const test_js8::Frame f{test_js8::random_text(rng), 0, 500.0 + 250.0 * i, -17.0, 0.01 * (rng() % 100)};
        found += has_candidate(candidates_of({f}, 500 + i), f);
    }
    EXPECT_GE(found, 10);
}

TEST(Js8Search, FramesCloseInFrequencyButApartInTimeAreBothCandidates) {
    // Two frames half a tone apart, starting 0.9 s apart: a selected candidate hides its
    // neighbours in frequency only where they are the same frame.
    const test_js8::Frame early{"EARLYFRAME00", 0, 1000.0, -8.0, 0.0};
    const test_js8::Frame late{"LATEFRAME000", 0, 1010.0, -8.0, 0.9};
    const auto c = candidates_of({early, late}, 31);
    EXPECT_TRUE(has_candidate(c, early));
    EXPECT_TRUE(has_candidate(c, late));
}

TEST(Js8Search, FrequencyHalfASearchBinOffIsFoundBeforeDecoding) {
    // Submode C's search bins are 10 Hz wide; a frame 4.6 Hz from the nearest is
    // reported at its own frequency, not at the end of a 2.5 Hz reach.
    for (double frequency : {1004.6, 1495.4}) {
        SCOPED_TRACE(frequency);
        gfsk8::Decoder d(Submode::mask_bit(2), 0, 4000);
        const test_js8::Frame f{"OFFGRIDFRAME", 0, frequency, -8.0, 0.2};
        std::vector<gfsk8::Decoded> got;
        d.decode(test_js8::make_block(2, {f}, 7), 0, [&](const gfsk8::Decoded& x) { got.push_back(x); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, f.text);
        EXPECT_NEAR(got[0].frequency, frequency, 0.6);
    }
}

TEST(Js8Search, AStrongFrameIsReportedOnceAtItsLevel) {
    // Its neighbours in frequency and time pass the candidate search too; none of them
    // may decode it a second time from a tone away, with the wrong time and level.
    for (int code : {0, 1, 2, 4}) {
        SCOPED_TRACE(code);
        gfsk8::Decoder d(Submode::mask_bit(code), 0, 4000);
        const test_js8::Frame f{"STRONGFRAME0", 2, 1293.0, 3.0, 0.01};
        std::vector<gfsk8::Decoded> got;
        d.decode(test_js8::make_block(code, {f}, 11), 0, [&](const gfsk8::Decoded& x) { got.push_back(x); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, f.text);
        EXPECT_NEAR(got[0].snr, 3, 2);
    }
}

TEST(Js8Search, AFrameWhoseLastCostasBlockIsCutOffIsStillFound) {
    // Started 2.15 s late, near the end of submode C's lag range, the frame's third
    // Costas block runs past the end of the 6 s period: its sync counts only the symbols
    // inside, which must still rank it among the candidates and let it decode.
    const test_js8::Frame f{"LATECUTFRAME", 0, 1200.0, -10.0, 2.15};
    EXPECT_TRUE(has_candidate(candidates_of({f}, 41), f));
    gfsk8::Decoder d(Submode::mask_bit(2), 0, 4000);
    std::vector<std::string> got;
    d.decode(test_js8::make_block(2, {f}, 41), 0, [&](const gfsk8::Decoded& x) { got.push_back(x.frame); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f.text);
}
