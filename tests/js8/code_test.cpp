// The frame code: CRC-12, the LDPC code and the frame's tones, anchored on the
// published check values and the two golden frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "js8/frame.hpp"
#include "js8/ldpc.hpp"
#include "js8/pipeline.hpp"
#include "js8/transmit.hpp"
#include "support/js8_signal.hpp"

using namespace GFSK8;

namespace {

// Builds soft bits for a known codeword: positive means 1, negative means 0, all equally sure.
std::array<float, 174> hard_llrs(const Codeword& c, float magnitude = 1.0f) {
    std::array<float, 174> llr;
    for (int i = 0; i < 174; ++i) llr[i] = c[i] ? magnitude : -magnitude;
    return llr;
}

}  // namespace

TEST(Js8Crc, ZerosAndExamples) {
    std::array<std::uint8_t, 75> zeros{};
    // The CRC of an all-zero payload is not zero, so an all-zero message fails its check.
    EXPECT_EQ(crc12_compute(zeros.data()), 0x02A);
    Message m{};
    // The CRC sits in bits 75 to 86, highest bit first: 0x02A sets bits 81, 83 and 85.
    for (int b = 0; b < 12; ++b) m[75 + b] = (0x02A >> (11 - b)) & 1;
    EXPECT_TRUE(crc12_check(m.data()));
    // Flips each bit in turn, the twelve CRC bits included, so an error in either part must be
    // noticed.
    for (int i = 0; i < 87; ++i) {
        Message f = m;
        f[i] ^= 1;
        EXPECT_FALSE(crc12_check(f.data())) << "bit " << i;
    }
    // Twelve characters of 6 bits and 3 type bits make the 75 payload bits. Type 0 with the
    // character 0 throughout packs to zeros, hence the same CRC as above.
    EXPECT_EQ(crc12_compute(pack_frame(0, "000000000000").data()), 0x02A);
    EXPECT_EQ(crc12_compute(pack_frame(5, "HELLOWORLD+-").data()), 0x7A6);
}

TEST(Js8Ldpc, GeneratorWeightsAndStructure) {
    const auto& g = generator();
    int row0 = 0, total = 0;
    for (int m = 0; m < 87; ++m) row0 += g[0][m];
    for (const auto& r : g)
        for (auto b : r) total += b;
    // The weights act as a checksum of the generator table: one wrong entry shifts the total.
    EXPECT_EQ(row0, 43);
    EXPECT_EQ(total, 3833);
    int degree[8] = {};
    std::array<int, 174> uses{};
    // Rows shorter than seven bits are padded with negative entries, which are skipped in the
    // count.
    for (const auto& check : kCheckBits) {
        int d = 0;
        for (auto b : check)
            if (b >= 0) ++d, ++uses[b];
        ++degree[d];
    }
    // The degrees agree with the column rule below: 79 x 6 + 4 x 7 + 4 x 5 = 522 = 174 x 3.
    EXPECT_EQ(degree[6], 79);
    EXPECT_EQ(degree[7], 4);
    EXPECT_EQ(degree[5], 4);
    EXPECT_TRUE(std::all_of(uses.begin(), uses.end(), [](int u) { return u == 3; }));
}

TEST(Js8Frame, GoldenTones) {
    Tones t;
    // The message tones here are zeros up to the CRC: 0x02A in groups of three bits is 0, 0, 5, 2,
    // the tones just before the last Costas block.
    encode_frame_tones(0, kCostasSet1, "000000000000", t);
    EXPECT_EQ(std::vector<int>(t.begin(), t.end()),
              test_js8::digits("4 2 5 6 1 3 0 4 3 5 3 0 5 5 0 0 5 4 6 5 0 7 2 1 6 2 2 4 6 0 0 3 6 6 6 2 4 2 5 6 1 3 0 "
                    "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5 2 4 2 5 6 1 3 0"));
    encode_frame_tones(5, kCostasSet2, "HELLOWORLD+-", t);
    EXPECT_EQ(std::vector<int>(t.begin(), t.end()),
              test_js8::digits("0 6 2 3 5 4 1 5 7 6 5 3 7 7 5 7 5 3 1 1 0 6 2 1 4 1 1 7 2 7 3 7 0 0 2 6 1 5 0 2 3 6 4 "
                    "2 1 1 6 2 5 2 5 3 0 4 0 3 0 3 3 2 5 1 5 7 7 7 6 5 3 6 4 6 2 5 0 6 4 1 3"));
    // Only the low three bits of the type are sent.
    Tones t13;
    // 13 is binary 1101 and its low three bits are 5, so the tones must equal those of type 5.
    encode_frame_tones(13, kCostasSet2, "HELLOWORLD+-", t13);
    EXPECT_EQ(t13, t);
}

TEST(Js8Frame, InvalidCharactersAndLengths) {
    Tones t;
    // 9 is no valid tone (they run from 0 to 7), so any write before the throw would show.
    t.fill(9);
    // The inner catch checks the message text and throws again, so the outer macro still sees the
    // exception.
    EXPECT_THROW(
        {
            try {
                encode_frame_tones(0, kCostasSet1, "HELLO WORLD0", t);
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "Invalid character in message");
                throw;
            }
        },
        std::exception);
    EXPECT_EQ(t[0], 9);  // left unwritten
    std::vector<int> tones;
    // This interface reports bad input by returning false: first a character outside the alphabet,
    // then 11 and 13 characters where 12 are needed.
    EXPECT_FALSE(gfsk8::frame_tones(0, 0, "HELLO/WORLD0", tones));
    EXPECT_FALSE(gfsk8::frame_tones(0, 0, "HELLOWORLD0", tones));
    EXPECT_FALSE(gfsk8::frame_tones(0, 0, "HELLOWORLD012", tones));
    EXPECT_TRUE(gfsk8::frame_tones(1, 5, "HELLOWORLD+-", tones));
    EXPECT_EQ(tones.size(), 79u);
    // Set 2 starts with tone 0 and set 1 with tone 4, so the first tone tells which was used.
    EXPECT_EQ(tones[0], 0);  // Costas set 2 for code 1
    EXPECT_TRUE(gfsk8::frame_audio(0, 0, "HELLO WORLD0", 1000.0).empty());
}

TEST(Js8Frame, AudioLengthSilenceAndTones) {
    const auto a = gfsk8::frame_audio(0, 0, "000000000000", 1000.0);
    // At 12000 samples a second, 6000 samples are the half second of leading silence and each of
    // the 79 symbols takes 1920 samples, or 0.16 s.
    ASSERT_EQ(a.size(), 79u * 1920 + 6000);
    EXPECT_TRUE(std::all_of(a.begin(), a.begin() + 6000, [](float v) { return v == 0.0f; }));
    // The first symbol is tone 4: 1025 Hz. Count zero crossings over one symbol.
    int crossings = 0;
    // Starts at 6001 because each sample is compared with the one before it. Two crossings per
    // cycle give 2 x 1025 x 0.16 = 328.
    for (int i = 6001; i < 6000 + 1920; ++i) crossings += (a[i - 1] < 0) != (a[i] < 0);
    EXPECT_NEAR(crossings, 2 * 1025 * 0.16, 2);
    float peak = 0;
    for (float v : a) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 1.0f, 1e-3);
}

TEST(Js8Frame, CharactersRoundTripThroughMessage) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 200; ++i) {
        const std::string text = test_js8::random_text(rng);
        const int type = static_cast<int>(rng() % 8);
        const Message m = pack_frame(type, text);
        EXPECT_EQ(frame_to_characters(m.data()), text);
        Message bad = m;
        // One flipped bit breaks the CRC, and the text then comes back empty rather than wrong.
        bad[rng() % 87] ^= 1;
        EXPECT_EQ(frame_to_characters(bad.data()), "");
        Tones t;
        encode_frame_tones(type, kCostasSet1, text, t);
        const Codeword c = encode_codeword(m);
        // The codeword carries its parity in bits 0 to 86 and the message from 87 on. Tones 43 to
        // 71 send the message three bits each, highest first and with no Gray mapping: bits 1, 0,
        // 1 give tone 5.
        for (int k = 0; k < 29; ++k) EXPECT_EQ(t[43 + k], 4 * c[87 + 3 * k] + 2 * c[88 + 3 * k] + c[89 + 3 * k]);
    }
}

TEST(Js8Ldpc, TenThousandRandomFramesDecodeExactly) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<float> mag(0.1f, 10.0f);
    for (int i = 0; i < 10000; ++i) {
        const Message m = pack_frame(static_cast<int>(rng() % 8), test_js8::random_text(rng));
        const Codeword c = encode_codeword(m);
        auto llr = hard_llrs(c);
        // The factors are positive, so the signs, and with them the hard bits, stay right while
        // the confidence differs from bit to bit.
        if (i % 2) for (float& v : llr) v *= mag(rng);  // any magnitudes
        Message out{};
        Codeword hard{};
        // The result is the number of hard errors, 0 for clean signs; a negative value means no
        // codeword was found.
        ASSERT_EQ(ldpc174_bp_decode(llr.data(), out.data(), hard.data()), 0) << i;
        ASSERT_EQ(out, m) << i;
        ASSERT_TRUE(crc12_check(out.data()));
    }
}

TEST(Js8Ldpc, TenFlippedSignsAreCorrected) {
    // Hard inputs with ten wrong signs: belief propagation corrects nearly every
    // pattern (a few are beyond it) and never settles on a wrong codeword.
    std::mt19937_64 rng(12);
    int corrected = 0;
    for (int i = 0; i < 1000; ++i) {
        const Message m = pack_frame(static_cast<int>(rng() % 8), test_js8::random_text(rng));
        const Codeword c = encode_codeword(m);
        auto llr = hard_llrs(c, 2.0f);
        std::array<int, 174> idx;
        for (int k = 0; k < 174; ++k) idx[k] = k;
        std::shuffle(idx.begin(), idx.end(), rng);
        // The indices were shuffled as a whole, so the first ten are distinct; drawing them one by
        // one could flip a bit back.
        for (int k = 0; k < 10; ++k) llr[idx[k]] = -llr[idx[k]];
        Message out{};
        Codeword hard{};
        const int r = ldpc174_bp_decode(llr.data(), out.data(), hard.data());
        // Giving up is allowed here and only lowers the count checked at the end. A decode that
        // does succeed must report exactly the ten flips and return the right message.
        if (r < 0) continue;
        ASSERT_EQ(r, 10) << i;
        ASSERT_EQ(out, m) << i;
        ++corrected;
    }
    EXPECT_GE(corrected, 975);
}

TEST(Js8Ldpc, AllZeroAndHopelessInputs) {
    std::array<float, 174> llr{};
    Message out;
    // Filled with a value no bit can have, so it shows whether the decoder wrote the message.
    out.fill(7);
    Codeword hard{};
    // Zero soft bits read as 0, and the all-zero word satisfies every parity check. Its CRC would
    // not pass, so the decoder leaves that test to its caller.
    EXPECT_EQ(ldpc174_bp_decode(llr.data(), out.data(), hard.data()), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));
    // Pure noise gives up (early or after the iteration budget) and leaves the message alone.
    std::mt19937_64 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
        for (float& v : llr) v = g(rng);
        out.fill(7);
        if (ldpc174_bp_decode(llr.data(), out.data(), hard.data()) < 0) {
            ++failures;
            EXPECT_EQ(out[0], 7);
        }
    }
    EXPECT_EQ(failures, 20);
}

TEST(Js8Ldpc, NonFiniteSoftBitsRunThroughTheArithmetic) {
    // They are not refused: a NaN belief reads as bit 0 and an infinite one keeps its
    // sign, so a codeword whose other soft bits agree still decodes at once.
    const Message m = pack_frame(1, "HELLOWORLD+-");
    const Codeword c = encode_codeword(m);
    auto llr = hard_llrs(c, 3.0f);
    int nan = 0, inf = 0;
    // Infinities go only to bits that are 1 and NaNs only to bits that are 0, so the hard reading
    // of each still matches the codeword.
    for (int i = 0; i < 174; i += 7) {
        if (c[i])
            llr[i] = std::numeric_limits<float>::infinity(), ++inf;
        else
            llr[i] = std::numeric_limits<float>::quiet_NaN(), ++nan;
    }
    // Guards the test itself: the chosen message must put both kinds of value into the input.
    ASSERT_GT(nan, 0);
    ASSERT_GT(inf, 0);
    Message out{};
    Codeword hard{};
    EXPECT_EQ(ldpc174_bp_decode(llr.data(), out.data(), hard.data()), 0);
    EXPECT_EQ(out, m);
    EXPECT_EQ(hard, c);
}

TEST(Js8Ldpc, FeedbackRules) {
    SoftBits llr{};
    std::array<std::uint8_t, 174> hard{};
    llr[0] = 4.0f, hard[0] = 1;      // agrees, strong: x1.2
    llr[1] = 5.5f, hard[1] = 1;      // capped at 6
    llr[2] = 0.4f, hard[2] = 0;      // disagrees: halved, below threshold
    llr[3] = -2.0f, hard[3] = 0;     // agrees, middling: unchanged
    llr[4] = -0.8f, hard[4] = 0;     // agrees, weak: halved
    llr[5] = std::numeric_limits<float>::infinity(), hard[5] = 1;
    llr[6] = std::numeric_limits<float>::quiet_NaN(), hard[6] = 0;
    // With a threshold of 0.25, entry 2 falls from 0.4 to 0.2 and is erased, while entry 4 falls
    // from 0.8 to 0.4 and survives. The capped entry would be 5.5 x 1.2 = 6.6. Non-finite entries
    // become 0.
    auto r = apply_ldpc_feedback(llr, hard.data(), 0.25f);
    EXPECT_FLOAT_EQ(r[0], 4.8f);
    EXPECT_FLOAT_EQ(r[1], 6.0f);
    EXPECT_EQ(r[2], 0.0f);
    EXPECT_FLOAT_EQ(r[3], -2.0f);
    EXPECT_FLOAT_EQ(r[4], -0.4f);
    EXPECT_EQ(r[5], 0.0f);
    EXPECT_EQ(r[6], 0.0f);
    r = apply_ldpc_feedback(llr, hard.data(), 0.0f);
    // With no threshold the halved value survives and shows its sign: it follows the hard bit, so
    // 0.4 against a hard 0 becomes -0.2.
    EXPECT_FLOAT_EQ(r[2], -0.2f);
}

TEST(Js8Attempt, PassScheduleWithinTheLdpcBudget) {
    SoftBits first, second;
    // No entry is zero and the two vectors differ in every place, so an erased bit and the choice
    // of vector can both be recognised.
    for (int i = 0; i < 174; ++i) first[i] = 1.0f + i, second[i] = -1.0f - i;
    std::array<std::uint8_t, 174> hard{};
    struct Run {
        int pass;
        bool refined;
        SoftBits llr;
    };
    // Records each attempt the schedule makes. succeed_at is the attempt, counted from 1, that
    // returns a frame; the default of -1 lets them all fail.
    const auto runs_of = [&](int budget, bool feedback, int succeed_at = -1) {
        std::vector<Run> runs;
        const auto r = pass_schedule(first, second, budget, feedback, 0.25f, hard.data(),
                                     [&](const SoftBits& llr, int pass, bool refined) -> std::optional<FrameResult> {
                                         runs.push_back({pass, refined, llr});
                                         if (static_cast<int>(runs.size()) == succeed_at) return FrameResult{3, "X"};
                                         return std::nullopt;
                                     });
        // A result must come back exactly when the chosen attempt was reached.
        EXPECT_EQ(r.has_value(), succeed_at > 0 && succeed_at <= static_cast<int>(runs.size()));
        std::vector<std::pair<int, bool>> order;
        for (const auto& x : runs) order.emplace_back(x.pass, x.refined);
        return std::pair{order, runs};
    };
    using V = std::vector<std::pair<int, bool>>;
    EXPECT_EQ(runs_of(8, true).first,
              (V{{1, false}, {1, true}, {2, false}, {2, true}, {3, false}, {3, true}, {4, false}, {4, true}}));
    // The budget counts decoder attempts, refined ones included, so three stop in the middle of
    // pass 2.
    EXPECT_EQ(runs_of(3, true).first, (V{{1, false}, {1, true}, {2, false}}));
    EXPECT_EQ(runs_of(8, false).first, (V{{1, false}, {2, false}, {3, false}, {4, false}}));
    EXPECT_EQ(runs_of(1, true).first, (V{{1, false}}));
    // A success ends the schedule at once, with five attempts of the budget unused.
    EXPECT_EQ(runs_of(8, true, 3).first, (V{{1, false}, {1, true}, {2, false}}));

    // With feedback the runs alternate plain and refined, so indices 0, 2, 4 and 6 are the plain
    // runs of passes 1 to 4.
    const auto runs = runs_of(8, true).second;
    EXPECT_EQ(runs[2].llr, second);
    EXPECT_EQ(runs[1].llr, apply_ldpc_feedback(first, hard.data(), 0.25f));
    // Pass 3 erases bits 0..23 of the first vector, pass 4 bits 0..47.
    for (int i = 0; i < 174; ++i) {
        EXPECT_EQ(runs[4].llr[i], i < 24 ? 0.0f : first[i]) << i;
        EXPECT_EQ(runs[6].llr[i], i < 48 ? 0.0f : first[i]) << i;
    }
}

TEST(Js8Attempt, HardErrorRules) {
    // The rows straddle the limits: 36 errors fail with sync 1.9 but pass with 2.0, while 35 pass
    // even at 1.0. Later passes tolerate fewer errors. A NaN sync is treated like a strong one,
    // and -1, the decoder's failure value, is refused at any sync.
    struct Case {
        int errors;
        float sync;
        bool passes[4];  // soft-bit passes 1..4
    } const cases[] = {
        {36, 1.9f, {false, false, false, false}}, {36, 2.0f, {true, true, true, false}},
        {40, 2.0f, {true, true, false, false}},   {60, 5.0f, {false, false, false, false}},
        {30, 1.0f, {true, true, true, true}},     {35, 1.0f, {true, true, true, false}},
        {36, NAN, {true, true, true, false}},     {-1, 5.0f, {false, false, false, false}},
    };
    for (const Case& c : cases)
        for (int pass = 1; pass <= 4; ++pass)
            EXPECT_EQ(plausible_hard_errors(c.errors, c.sync, pass), c.passes[pass - 1])
                << c.errors << " errors, sync " << c.sync << ", pass " << pass;
}

TEST(Js8Attempt, SnrOfTheTonesOverTheNoise) {
    // 10 log10(tone power / noise - 1) plus the offset, never below -60.
    EXPECT_FLOAT_EQ(frame_snr(2.0f, 1.0f, -32.0f), -32.0f);
    // The ratio less one is 0.01, or -20 dB, and the offset brings it to -52.
    EXPECT_NEAR(frame_snr(1.01f, 1.0f, -32.0f), -52.0f, 1e-3f);
    EXPECT_NEAR(frame_snr(1001.0f, 1.0f, -24.9f), 5.1f, 1e-3f);
    // The ratio less one is 0 here, which has no finite logarithm, so the floor answers.
    EXPECT_FLOAT_EQ(frame_snr(1.0f, 1.0f, -24.9f), -60.0f);  // barely over the noise
    // The excess is about 1.2e-7, near -69 dB before the offset, so the floor applies to this
    // finite value too.
    EXPECT_FLOAT_EQ(frame_snr(1.0000001f, 1.0f, -24.9f), -60.0f);
    // Tones weaker than the noise would need the logarithm of a negative number; they get the
    // floor as well.
    EXPECT_FLOAT_EQ(frame_snr(0.5f, 1.0f, -24.9f), -60.0f);
}
