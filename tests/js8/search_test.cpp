// Candidate search and the demodulator's fine search, on frames from the independent
// frame writer.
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

// The candidates of one submode's first search over one period.
template <class M> std::vector<SyncCandidate> candidates_of(const std::vector<std::int16_t>& b) {
    DecodeBlock block;
    auto p = std::make_unique<Pipeline<M>>(block, 1);
    const int start = static_cast<int>(b.size()) - M::Np;
    for (int i = 0; i < M::Np; ++i) p->samples[i] = b[start + i];
    return find_candidates(*p, 0, 4000, 0);
}

template <class M> void check_selection(std::uint64_t seed) {
    SCOPED_TRACE(M::code);
    // Two frames at nearly one frequency but 0.8 s apart, and a third elsewhere.
    const auto b = test_js8::make_written_block(M::code,
                                                {{"FIRSTFRAME00", 0, 1000.0, -6.0, 0.0},
                                                 {"SECONDFRAME0", 1, 1002.0, -6.0, 0.8},
                                                 {"THIRDFRAME00", 2, 2500.0, -12.0, 0.3}},
                                                seed);
    const auto c = candidates_of<M>(b);
    ASSERT_FALSE(c.empty());
    EXPECT_LE(c.size(), 300u);
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_GE(c[i].sync, 1.5f) << i;
        if (i > 0) { EXPECT_LT(c[i - 1].freq, c[i].freq) << i; }  // reference 0: ascending
        for (std::size_t k = 0; k < i; ++k)
            EXPECT_GT(std::fabs(c[i].freq - c[k].freq), static_cast<float>(M::merge_hz)) << k << " " << i;
    }
}

}  // namespace

TEST(Js8Search, CandidatesMeetTheLevelAndStandApartByTheMergeDistance) {
    // Whatever their times, candidates within the merge distance of a stronger one are
    // the same bin's neighbours and are passed over; none below the level is taken.
    check_selection<Mode0>(3);
    check_selection<Mode1>(4);
    check_selection<Mode2>(5);
    check_selection<Mode4>(6);
}

TEST(Js8Search, CandidateTimeIsTheStartOfTheSymbolItsWindowIsCentredOn) {
    // A column's window spans two symbols and is centred on the symbol that starts two
    // steps after it, so a frame whose start falls on a step is a candidate at its own
    // start, whether the start delay is a whole number of steps (B, C) or not (A, E).
    struct Case {
        int code;
        double delay;
    };
    for (const Case& k : {Case{0, 0.22}, Case{1, 0.1}, Case{2, 0.05}, Case{4, 0.14}}) {
        SCOPED_TRACE(k.code);
        const auto b = test_js8::make_written_block(k.code, {{"TIMEDFRAME00", 0, 1500.0, -5.0, k.delay}}, 9);
        const auto c = k.code == 0   ? candidates_of<Mode0>(b)
                       : k.code == 1 ? candidates_of<Mode1>(b)
                       : k.code == 2 ? candidates_of<Mode2>(b)
                                     : candidates_of<Mode4>(b);
        const auto it = std::min_element(c.begin(), c.end(), [](const SyncCandidate& x, const SyncCandidate& y) {
            return std::fabs(x.freq - 1500.0f) < std::fabs(y.freq - 1500.0f);
        });
        ASSERT_NE(it, c.end());
        EXPECT_NEAR(it->freq, 1500.0f, 1e-3f);
        EXPECT_NEAR(it->dt, static_cast<float>(k.delay), 1e-4f);
    }
}

TEST(Js8Search, FineFrequencyReachesHalfAHertzStepsWithinTwoAndAHalfOfTheBin) {
    // Submode C's search bins are 10 Hz wide; the fine search moves a candidate by
    // -2.5 to +2.5 Hz in steps of 0.5 Hz, so a frame between bins is reported at the
    // end of that reach (the tracker follows the rest without reporting it).
    for (double frequency : {1004.6, 1495.4}) {
        SCOPED_TRACE(frequency);
        gfsk8::Decoder d(Submode::mask_bit(2), 0, 4000);
        const test_js8::Frame f{"OFFGRIDFRAME", 0, frequency, -8.0, 0.2};
        std::vector<gfsk8::Decoded> got;
        d.decode(test_js8::make_written_block(2, {f}, 7), 0, [&](const gfsk8::Decoded& x) { got.push_back(x); });
        ASSERT_FALSE(got.empty());
        for (const auto& x : got) {
            EXPECT_EQ(x.frame, f.text);
            const float bin = 10.0f * std::round(x.frequency / 10.0f);
            const float offset = x.frequency - bin;
            EXPECT_LE(std::fabs(offset), 2.5f);
            EXPECT_FLOAT_EQ(2.0f * offset, std::round(2.0f * offset));
        }
    }
}

TEST(Js8Search, AFrameWhoseLastCostasBlockIsCutOffIsStillFound) {
    // Started 2.15 s late, near the end of submode C's lag range, the frame's third
    // Costas block runs past the end of the 6 s period: its sync counts only the symbols
    // inside, which must still rank it among the candidates and let it decode.
    const test_js8::Frame f{"LATECUTFRAME", 0, 1200.0, -10.0, 2.15};
    const auto b = test_js8::make_written_block(2, {f}, 41);
    const auto c = candidates_of<Mode2>(b);
    EXPECT_TRUE(std::any_of(c.begin(), c.end(), [&](const SyncCandidate& x) {
        return std::fabs(x.freq - 1200.0f) <= Mode2::bin_hz && std::fabs(x.dt - 2.15f) <= 0.1f;
    }));
    gfsk8::Decoder d(Submode::mask_bit(2), 0, 4000);
    std::vector<std::string> got;
    d.decode(b, 0, [&](const gfsk8::Decoded& x) { got.push_back(x.frame); });
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], f.text);
}

TEST(Js8Search, AStrongFrameIsReportedOnceAtItsLevel) {
    // Its neighbours in frequency and time pass the candidate search too; none of them
    // may decode it again with a higher level than its own candidate measured.
    for (int code : {0, 1, 2, 4}) {
        SCOPED_TRACE(code);
        gfsk8::Decoder d(Submode::mask_bit(code), 0, 4000);
        const test_js8::Frame f{"STRONGFRAME0", 2, 1293.0, 3.0, 0.01};
        std::vector<gfsk8::Decoded> got;
        d.decode(test_js8::make_written_block(code, {f}, 11), 0, [&](const gfsk8::Decoded& x) { got.push_back(x); });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, f.text);
        EXPECT_NEAR(got[0].snr, 3, 2);
    }
}
