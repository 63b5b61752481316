// The engine's decoder pool running the real tovrek on a JS8 period: the frames of
// the JS8 transmit side, in noise, reach ALL.TXT with their frame, flags, sender and grid.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "engine/core/options.hpp"
#include "engine/decode/decoder.hpp"
#include "js8/codec/message_pack.hpp"
#include "js8/transmit.hpp"
#include "support/test_support.hpp"

using testing_support::bin;
using testing_support::read_file;
using testing_support::TempDir;

TEST(TovrekInTheDecoderPool, Js8PeriodReachesAllTxt) {
    TempDir dir;
    Options o;
    o.decoder_channels = {{14078000, DigitalMode::JS8}};
    o.decoders = 1;
    o.workers = 1;
    o.bandwidth = 4000;
    o.js8_decoder = bin("tovrek");
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    o.decoder_timeout = 60;  // a busy machine may take longer than a live period allows

    const auto frames = js8::build_message_frames("Q1XYZ", "FN42", "", "CQ CQ CQ FN42", false, false, false);
    ASSERT_EQ(frames.size(), 1u);
    // The pool writes samples x 32767: tones of 1000 units in noise at -10 dB in 2500 Hz.
    std::vector<float> audio(180000);
    std::mt19937 random(4);
    std::normal_distribution<double> noise(0, std::sqrt(12.0) * 1000 / 32767);
    for (auto& v : audio) v = static_cast<float>(noise(random));
    const auto tones = gfsk8::frame_audio(0, frames[0].type_bits, frames[0].frame, 1200.0);
    for (std::size_t i = 0; i < tones.size() && i < audio.size(); ++i) audio[i] += 1000.0f / 32767 * tones[i];

    DecodeJob job;
    job.start = 1735732815;  // 2025-01-01 12:00:15 UTC
    job.dial = 14078000;
    job.mode = DigitalMode::JS8;
    job.audio = std::move(audio);
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        pool.submit(std::move(job));
        pool.finish(true, nullptr);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string log = read_file(dir / "ALL.TXT");
    const std::regex line("250101_120015 +14\\.078 Rx JS8 +-[0-9]+ +-?[0-9]\\.[0-9] +12[0-9][0-9] "
                          "Q1XYZ: @ALLCALL CQ CQ CQ FN42  \\[frame=" + frames[0].frame +
                          " flags=3 sender=Q1XYZ grid=FN42\\]\r?\n");
    EXPECT_TRUE(std::regex_match(log, line)) << log << err;
}
