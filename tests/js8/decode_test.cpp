// Whole decodes of generated periods: frames from the transmit side in white noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "js8/decoder.hpp"
#include "js8/pipeline.hpp"
#include "support/js8_signal.hpp"

namespace {

std::vector<gfsk8::Decoded> decode(gfsk8::Decoder& d, const std::vector<std::int16_t>& block, int utc = 0) {
    std::vector<gfsk8::Decoded> out;
    d.decode(block, utc, [&](const gfsk8::Decoded& x) { out.push_back(x); });
    return out;
}

const gfsk8::Decoded* find(const std::vector<gfsk8::Decoded>& v, const std::string& text) {
    for (const auto& x : v)
        if (x.frame == text) return &x;
    return nullptr;
}

}  // namespace

TEST(Js8Decode, OneFramePerSubmode) {
    for (int code : {0, 1, 2, 4}) {
        SCOPED_TRACE(code);
        gfsk8::Decoder d(GFSK8::Submode::mask_bit(code), 0, 4000);
        const test_js8::Frame f{"HELLOWORLD+-", 5, 1234.0, -10.0};
        const auto got = decode(d, test_js8::make_written_block(code, {f}, 42 + code), 3600);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].frame, f.text);
        EXPECT_EQ(got[0].type, 5);
        EXPECT_EQ(got[0].mode, code);
        EXPECT_EQ(got[0].utc, 3600);
        // The fine search reaches half a search bin; the rest is tracked, not reported.
        EXPECT_NEAR(got[0].frequency, 1234.0, std::max(1.0, 0.15 * GFSK8::Submode::tone_spacing_hz(code)));
        EXPECT_NEAR(got[0].dt, 0.0, 0.05);
        EXPECT_NEAR(got[0].snr, -10, 3);
        EXPECT_LE(got[0].quality, 1.0f);
        EXPECT_GE(got[0].quality, 0.17f);
    }
}

TEST(Js8Decode, ReportedSnrIsTheSnrIn2500Hz) {
    // Six frames of one SNR in one period: their mean report stands within a decibel of
    // it in every submode, weak or strong.
    for (int code : {0, 1, 2, 4, 8}) {
        for (double snr : {-10.0, 0.0}) {
            SCOPED_TRACE(testing::Message() << "submode " << code << " at " << snr << " dB");
            std::vector<test_js8::Frame> frames;
            for (int i = 0; i < 6; ++i)
                frames.push_back({"SNRFRAME000" + std::to_string(i), 0, 600.0 + 500.0 * i + 3.7 * i, snr, 0.05 * i});
            gfsk8::Decoder d(GFSK8::Submode::mask_bit(code), 0, 4000);
            const auto got = decode(d, test_js8::make_written_block(code, frames, 300 + code));
            double sum = 0.0;
            int n = 0;
            for (const auto& f : frames)
                if (const auto* x = find(got, f.text)) sum += x->snr, ++n;
            ASSERT_GE(n, 5);
            EXPECT_NEAR(sum / n, snr, 1.0);
        }
    }
}

TEST(Js8Decode, TenFramesInOnePeriodAtMinus10) {
    std::mt19937_64 rng(77);
    std::vector<test_js8::Frame> frames;
    for (int i = 0; i < 10; ++i)
        frames.push_back({test_js8::random_text(rng), static_cast<int>(rng() % 8), 400.0 + 300.0 * i + (rng() % 40),
                          -10.0, 0.01 * static_cast<double>(rng() % 50)});
    gfsk8::Decoder d(1, 0, 4000);
    const auto got = decode(d, test_js8::make_block(0, frames, 9));
    EXPECT_EQ(got.size(), 10u);
    for (const auto& f : frames) {
        const auto* x = find(got, f.text);
        ASSERT_NE(x, nullptr) << f.text;
        EXPECT_NEAR(x->frequency, f.frequency, 1.0);
        EXPECT_NEAR(x->dt, f.delay_s, 0.05);
    }
}

TEST(Js8Decode, WeakSignalBesideAStrongOneDecodesAfterSubtraction) {
    // In the first pass the weak frame's bins hold the strong one's sidelobes; once
    // the strong frame is subtracted the second pass finds it.
    const test_js8::Frame strong{"STRONGSIGNAL", 0, 1000.0, 0.0};
    const test_js8::Frame weak{"weak0signal1", 1, 1020.0, -14.0, 0.3};
    gfsk8::Decoder d(1, 0, 4000);
    const auto got = decode(d, test_js8::make_block(0, {strong, weak}, 5));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, strong.text);
    EXPECT_EQ(got[1].frame, weak.text);
    EXPECT_NEAR(got[1].frequency, 1020.0, 1.0);
}

TEST(Js8Decode, FramesSharingTonesAndTimeDecodeInOnePass) {
    // Frames 40 Hz apart at one time share part of their band; each candidate of the
    // pass is tried, so both decode in the first pass, in the candidates' order of
    // frequency, before the frame at 2000 Hz.
    const std::vector<test_js8::Frame> sent = {{"LOWERFRAME00", 0, 1000.0, -4.0, 0.3},
                                               {"UPPERFRAME00", 1, 1040.0, -4.0, 0.3},
                                               {"FARFRAME0000", 2, 2000.0, -4.0, 0.6}};
    gfsk8::Decoder d(1, 0, 4000);
    const auto got = decode(d, test_js8::make_written_block(0, sent, 17));
    std::vector<std::string> order;
    for (const auto& x : got)
        if (std::find(order.begin(), order.end(), x.frame) == order.end()) order.push_back(x.frame);
    EXPECT_EQ(order, (std::vector<std::string>{"LOWERFRAME00", "UPPERFRAME00", "FARFRAME0000"}));
}

TEST(Js8Decode, NoiseAloneDecodesNothing) {
    gfsk8::Decoder d(1 | 2 | 4 | 8 | 16, 0, 4000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(decode(d, test_js8::make_block(4, {}, 1000 + i)).empty());
}

TEST(Js8Decode, SilenceMaskZeroAndShortSpans) {
    gfsk8::Decoder all(31, 0, 4000);
    EXPECT_TRUE(decode(all, std::vector<std::int16_t>(720000, 0)).empty());
    const auto block = test_js8::make_block(0, {{"HELLOWORLD+-", 0, 1500.0, 0.0}}, 1);
    gfsk8::Decoder none(0, 0, 4000);
    EXPECT_TRUE(decode(none, block).empty());
    // A period passed alone lands at the block's start, not where the windows look.
    std::vector<std::int16_t> alone(block.end() - 180000, block.end());
    gfsk8::Decoder a(1, 0, 4000);
    EXPECT_TRUE(decode(a, alone).empty());
    // Longer spans are cut at 720,000 samples.
    std::vector<std::int16_t> longer(block);
    longer.resize(800000, 0);
    EXPECT_EQ(decode(a, longer).size(), 1u);
}

TEST(Js8Decode, SubmodesReportInDriverOrder) {
    // A 15 s and a 10 s frame ending at the same second, apart in frequency.
    auto a = test_js8::make_block(0, {{"AAAAAAAAAAAA", 0, 800.0, -5.0}}, 1, false);
    const auto b = test_js8::make_block(1, {{"BBBBBBBBBBBB", 0, 2000.0, -5.0}}, 2);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int16_t>(a[i] + b[i]);
    gfsk8::Decoder d(1 | 2, 0, 4000);
    const auto got = decode(d, a);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].mode, 1);
    EXPECT_EQ(got[0].frame, "BBBBBBBBBBBB");
    EXPECT_EQ(got[1].mode, 0);
}

TEST(Js8Decode, DecodersOnTwoThreadsDoNotMeet) {
    const auto b1 = test_js8::make_block(0, {{"FIRSTDECODER", 0, 900.0, -8.0}}, 11);
    const auto b2 = test_js8::make_block(0, {{"SECONDDECODE", 2, 1700.0, -8.0}}, 12);
    std::vector<gfsk8::Decoded> r1, r2;
    {
        std::jthread t1([&] {
            gfsk8::Decoder d(1, 0, 4000);
            for (int i = 0; i < 3; ++i) r1 = decode(d, b1);
        });
        std::jthread t2([&] {
            gfsk8::Decoder d(1, 0, 4000);
            for (int i = 0; i < 3; ++i) r2 = decode(d, b2);
        });
    }
    ASSERT_EQ(r1.size(), 1u);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(r1[0].frame, "FIRSTDECODER");
    EXPECT_EQ(r2[0].frame, "SECONDDECODE");
}

TEST(Js8Decode, UndecodedCandidatesAreKeptForRepeatsAndResetForgetsThem) {
    // A frame too weak to decode leaves its candidates' soft bits in the cache, where a
    // repeat at the same place adds to them; a second period decoded with that cache
    // can differ from a fresh decoder's, and after reset it no longer does. (Repeats
    // that decode only together are rare: a repeat must be refined to the same whole
    // hertz and tenth of a second and keep 28 of the 32 signature signs.)
    using namespace GFSK8;
    const test_js8::Frame f{"REPEATFRAME0", 0, 1300.0, -23.0};
    const auto p1 = test_js8::make_block(0, {f}, 112);
    DecodeBlock block;
    auto pipe = std::make_unique<Pipeline<Mode0>>(block, 1);
    std::copy(p1.begin(), p1.end(), block.samples.begin());
    block.low = 0;
    block.high = 4000;
    block.submode_mask = 1;
    EXPECT_EQ(decode_submode(*pipe, block, 540000, 180000, [](const DecodeEvent&) {}), 0u);
    EXPECT_GT(pipe->combiner.entries(), 0u);

    const auto p2 = test_js8::make_block(0, {{"REPEATFRAME0", 0, 1300.0, -21.0}}, 113);
    gfsk8::Decoder fresh(1, 0, 4000);
    const auto alone = decode(fresh, p2);
    gfsk8::Decoder again(1, 0, 4000);
    EXPECT_TRUE(decode(again, p1).empty());
    again.reset();
    const auto after_reset = decode(again, p2);
    ASSERT_EQ(after_reset.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(after_reset[i].frame, alone[i].frame);
        EXPECT_EQ(after_reset[i].quality, alone[i].quality);
    }
}

TEST(Js8Decode, ARepeatHalfAHertzAwayMeetsItsFirstCopy) {
    // One frame sent twice, a period apart, each copy with its own 26 code bits written
    // wrong (none of them a signature bit) so that neither decodes alone; their sum holds
    // the wrong bits of each as near-zero soft bits, which the code fills in. The second
    // copy is half a hertz higher, so the two refine to neighbouring whole hertz.
    const int kWrong = 26;
    const std::string text = "REPEATSPLIT0";
    const auto truth = js8_writer::codeword(js8_writer::message(text, 0));
    const auto copy = [&](int first_bit, double frequency, std::uint64_t seed) {
        auto c = truth;
        int flipped = 0;
        for (int i = first_bit; flipped < kWrong; i += 4) {
            bool signature_bit = false;
            for (int k = 0; k < 32; ++k) signature_bit |= (37 * (k + 1)) % 174 == i;
            if (signature_bit) continue;
            c[i] ^= 1;
            ++flipped;
        }
        std::vector<float> x(static_cast<std::size_t>(GFSK8::Mode0::Np), 0.0f);
        js8_writer::add_frame(x, 0, js8_writer::tones(0, c), frequency, 0.8,
                              test_dsp::sine_amplitude(test_js8::kNoiseSigma, -8.0), 0.4);
        test_dsp::Noise(seed).add(x, test_js8::kNoiseSigma);
        std::vector<float> block(720000 - x.size(), 0.0f);
        block.insert(block.end(), x.begin(), x.end());
        return test_dsp::to_pcm16(block);
    };
    const auto p1 = copy(50, 1500.0, 31), p2 = copy(53, 1500.5, 32);
    gfsk8::Decoder first(1, 0, 4000), second(1, 0, 4000);
    EXPECT_EQ(find(decode(first, p1), text), nullptr);
    EXPECT_EQ(find(decode(second, p2), text), nullptr);
    gfsk8::Decoder both(1, 0, 4000);
    EXPECT_EQ(find(decode(both, p1), text), nullptr);
    const auto* d = find(decode(both, p2), text);
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->frequency, 1500.5f, 0.6f);
}

TEST(Js8Decode, SubtractionLeavesLittleOfADecodedFrame) {
    using namespace GFSK8;
    DecodeBlock block;
    auto p = std::make_unique<Pipeline<Mode0>>(block, 1);
    // Off the search grid in frequency and off the 5 ms timing grid: the frame is
    // subtracted where the demodulator timed it, to the 5 ms step.
    const auto b = test_js8::make_block(0, {{"STRONGSIGNAL", 3, 1001.3, 10.0, 0.123}}, 1, false);
    std::copy(b.begin(), b.end(), block.samples.begin());
    block.low = 0;
    block.high = 4000;
    block.submode_mask = 1;
    block.emit_events = true;
    double before = 0;
    for (int i = 540000; i < 720000; ++i) before += double(block.samples[i]) * block.samples[i];
    std::vector<int> kinds;
    const auto n = decode_submode(*p, block, 540000, 180000, [&](const DecodeEvent& e) {
        kinds.push_back(static_cast<int>(e.index()));
    });
    EXPECT_EQ(n, 1u);
    ASSERT_GE(kinds.size(), 4u);
    EXPECT_EQ(kinds[0], 1);  // SyncStart, then the candidate's and the decode's sync states
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 3), 1);
    double after = 0;
    for (float v : p->samples) after += double(v) * v;
    EXPECT_LT(10 * std::log10(after / before), -20.0);
}

// A message built by the transmit side's message packing, sent one frame per channel in
// one period, decodes back to the same frames and type flags.
TEST(Js8Decode, MessageFramesDecodeBackToTheirFrames) {
    const auto frames = gfsk8::message_frames("Q1XYZ", "FN42", "QQ1XY SNR? HELLO FROM THE TEST BENCH", 0);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().second & 1, 1);  // first frame flag
    EXPECT_EQ(frames.back().second & 2, 2);   // last frame flag
    std::vector<test_js8::Frame> sent;
    for (std::size_t i = 0; i < frames.size(); ++i)
        sent.push_back({frames[i].first, frames[i].second, 500.0 + 250.0 * static_cast<double>(i), -8.0});
    gfsk8::Decoder d(1, 0, 4000);
    const auto got = decode(d, test_js8::make_block(0, sent, 21));
    EXPECT_EQ(got.size(), frames.size());
    for (const auto& f : sent) {
        const auto* x = find(got, f.text);
        ASSERT_NE(x, nullptr) << f.text;
        EXPECT_EQ(x->type, f.type) << f.text;
    }
}
