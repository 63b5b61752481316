// The independent frame writer that the benchmarks and decode tests use: it must meet
// the code's published check values and golden frames by itself, and then the library's
// transmit side must agree with it, so neither can drift while the other follows.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "js8/frame.hpp"
#include "js8/submode.hpp"
#include "js8/transmit.hpp"
#include "support/js8_frame_writer.hpp"
#include "support/js8_signal.hpp"

TEST(Js8FrameWriter, MeetsThePublishedCodeFiguresAndGoldenFrames) {
    const auto f = js8_writer::code_figures();
    EXPECT_EQ(f.memberships, 522);
    EXPECT_EQ(f.checks_of_degree[5], 4);
    EXPECT_EQ(f.checks_of_degree[6], 79);
    EXPECT_EQ(f.checks_of_degree[7], 4);
    EXPECT_EQ(f.generator_row0_ones, 43);
    EXPECT_EQ(f.generator_ones, 3833);

    const auto zero = js8_writer::message("000000000000", 0);
    EXPECT_EQ(js8_writer::crc12(zero.data()), 0x02A);
    const auto t0 = js8_writer::tones(0, js8_writer::codeword(zero));
    EXPECT_EQ(std::vector<int>(t0.begin(), t0.end()),
              test_js8::digits("4 2 5 6 1 3 0 4 3 5 3 0 5 5 0 0 5 4 6 5 0 7 2 1 6 2 2 4 6 0 0 3 6 6 6 2 4 2 5 6 1 3 0 "
                     "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5 2 4 2 5 6 1 3 0"));
    const auto hello = js8_writer::message("HELLOWORLD+-", 5);
    EXPECT_EQ(js8_writer::crc12(hello.data()), 0x7A6);
    const auto t5 = js8_writer::tones(1, js8_writer::codeword(hello));
    EXPECT_EQ(std::vector<int>(t5.begin(), t5.end()),
              test_js8::digits("0 6 2 3 5 4 1 5 7 6 5 3 7 7 5 7 5 3 1 1 0 6 2 1 4 1 1 7 2 7 3 7 0 0 2 6 1 5 0 2 3 6 4 "
                     "2 1 1 6 2 5 2 5 3 0 4 0 3 0 3 3 2 5 1 5 7 7 7 6 5 3 6 4 6 2 5 0 6 4 1 3"));
}

TEST(Js8FrameWriter, TheTransmitSideAgreesOnRandomFramesInEverySubmode) {
    std::mt19937_64 rng(8);
    for (int code : {0, 1, 2, 4, 8}) {
        SCOPED_TRACE(code);
        for (int trial = 0; trial < 200; ++trial) {
            const std::string text = test_js8::random_text(rng);
            const int type = static_cast<int>(rng() % 8);
            const auto word = js8_writer::codeword(js8_writer::message(text, type));
            ASSERT_TRUE(js8_writer::satisfies_checks(word));
            const auto expected = js8_writer::tones(code, word);
            std::vector<int> got;
            ASSERT_TRUE(gfsk8::frame_tones(code, type, text, got));
            ASSERT_EQ(got, std::vector<int>(expected.begin(), expected.end())) << text;
        }
    }
}

TEST(Js8FrameWriter, AudioMatchesTheTransmitSideAtASampleStartAndShiftsBetweenSamples) {
    const std::string text = "K1ABC+FN42xy";
    const auto tones = js8_writer::tones(2, js8_writer::codeword(js8_writer::message(text, 3)));
    const auto reference = gfsk8::frame_audio(2, 3, text, 1234.5);
    const int delay = 1200;  // the 100 ms start delay of submode 2
    std::vector<float> written(reference.size(), 0.0f);
    js8_writer::add_frame(written, 2, tones, 1234.5, delay / 12000.0, 1.0, 0.0);
    double worst = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::fabs(double(written[i] - reference[i])));
    EXPECT_LT(worst, 1e-3);

    // Half a sample later and a quarter cycle on: the same waveform, sampled between.
    std::vector<float> shifted(reference.size(), 0.0f);
    js8_writer::add_frame(shifted, 2, tones, 1234.5, (delay + 0.5) / 12000.0, 1.0, M_PI / 2);
    const double w = 2.0 * M_PI * (1234.5 + tones[0] * 20.0) / 12000.0;
    for (int n = delay + 1; n < delay + 500; ++n)
        EXPECT_NEAR(shifted[n], std::cos(w * (n - delay - 0.5)), 1e-4) << n;
}
