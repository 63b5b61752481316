#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/modems/vorq.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"
#include "support/vorq_signal.hpp"
#include "vorq/message/frames.hpp"

namespace {

// The receiver's lines for one message fed through the engine's VORQ bridge: `pause`
// between blocks of the message (none: flat out), then quiet audio, `pause` again between
// blocks, until a message comes out (at most 90 s of quiet audio).
std::vector<sig::Modem::Output::Message> run_receiver(bool blocking, std::chrono::milliseconds pause,
                                                      const std::string& stderr_file, std::string& warnings) {
    testing_support::ScopedEnv program("MORLITH_VORQ", testing_support::bin("vorq-rx"));
    const vorq::BuiltMessage built = vorq::message_to_frames("CQ K1ABC CQ FN42 73");
    EXPECT_EQ(built.count, 3);
    std::vector<vorq_signal::Frame> frames;
    for (int i = 0; i < built.count; ++i)
        frames.push_back({built.frames[std::size_t(i)], 1000.0, 5 * 12000 + std::int64_t(i) * vorq_signal::kFrameSamples});
    const std::vector<std::int16_t> stream = vorq_signal::make_stream(16.0, frames, -10.0, 11);

    StderrCapture err(stderr_file);
    sig::ModemContext context;
    context.channel = "v1";
    context.bandwidth_hz = 3000;
    context.blocking = blocking;
    sig::VorqModem modem({}, context);
    const double t0 = 1700000100.0;
    std::uint64_t sequence = 0;
    auto feed = [&](const std::int16_t* samples, std::size_t n, double time) {
        sig::AudioBlock block;
        block.samples.resize(n);
        for (std::size_t i = 0; i < n; ++i) block.samples[i] = samples[i] / 32767.0f;
        block.time = time;
        block.sequence = ++sequence;
        modem.process(block);
        std::this_thread::sleep_for(pause);
    };
    for (std::size_t at = 0; at < stream.size(); at += 1200)
        feed(stream.data() + at, std::min<std::size_t>(1200, stream.size() - at), t0 + at / 12000.0);

    // Quiet audio keeps the bridge reading while the receiver works through its windows.
    std::vector<sig::Modem::Output::Message> messages;
    const std::vector<std::int16_t> quiet(1200, 0);
    double time = t0 + stream.size() / 12000.0;
    for (int round = 0; round < 900 && messages.empty(); ++round, time += 0.1) {
        feed(quiet.data(), quiet.size(), time);
        for (auto& m : modem.take_output().messages) messages.push_back(std::move(m));
    }
    warnings = err.text();
    return messages;
}

void expect_the_message(const std::vector<sig::Modem::Output::Message>& messages) {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "CQ K1ABC CQ FN42 73");
    EXPECT_NEAR(messages[0].audio_hz, 1000.0, 5.0);
    EXPECT_NEAR(messages[0].snr_db, -10, 3);
    // The decode's time is the receiver's: where its last frame began in the stream.
    EXPECT_NEAR(messages[0].time, 1700000100.0 + 5.0 + 2 * 1.888, 0.1);
}

// A live channel's bridge takes a receiver that stops reading its audio for a hung one:
// it says so once and starts a receiver again 30 s of audio later. A receiver that never
// reads trips the rule on any machine, however fast or busy.
TEST(VorqBridge, ALiveReceiverThatStopsReadingIsTakenForHungAndStartedAgain) {
    testing_support::TempDir tmp;
    const auto script = tmp / "stuck-rx";
    const auto starts = tmp / "starts";
    testing_support::write_file(script, "#!/bin/sh\necho started >> '" + starts.string() + "'\nexec sleep 600\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testing_support::ScopedEnv program("MORLITH_VORQ", script.string());
    StderrCapture err((tmp / "stderr").string());
    sig::ModemContext context;
    context.channel = "v1";
    context.bandwidth_hz = 3000;
    context.blocking = false;
    {
        sig::VorqModem modem({}, context);
        const std::vector<float> quiet(1200, 0.0f);
        const double t0 = 1700000100.0;
        // 40 s of audio as fast as it goes: the pipe fills within 3 s of audio.
        for (int i = 0; i < 400; ++i) {
            sig::AudioBlock block;
            block.samples = quiet;
            block.time = t0 + i * 0.1;
            block.sequence = std::uint64_t(i + 1);
            modem.process(block);
            EXPECT_TRUE(modem.take_output().messages.empty());
        }
    }
    EXPECT_EQ(err.text(), "Analysis channel v1: the VORQ decoder stopped; starting it again in 30 s\n");
    EXPECT_EQ(testing_support::read_file(starts), "started\nstarted\n");
}

// A recording's channel delivers audio as fast as the receiver takes it: the bridge waits
// for the slow receiver instead of taking it for a hung one.
TEST(VorqBridge, ARecordingFeedsTheRealReceiverFlatOut) {
    testing_support::TempDir tmp;
    std::string warnings;
    expect_the_message(run_receiver(true, std::chrono::milliseconds(0), (tmp / "stderr").string(), warnings));
    EXPECT_EQ(warnings, "");
}

}  // namespace
