#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/modems/vorq.hpp"
#include "support/test_support.hpp"
#include "support/vorq_signal.hpp"
#include "vorq/message/frames.hpp"

namespace {

// The real vorq-rx behind the engine's VORQ bridge: what the program prints for a message
// is read back by the bridge as one message with its text, frequency and time.
TEST(VorqBridge, TheRealReceiversLinesBecomeOneMessage) {
    testing_support::ScopedEnv program("MORLITH_VORQ", testing_support::bin("vorq-rx"));
    const vorq::BuiltMessage built = vorq::message_to_frames("CQ K1ABC CQ FN42 73");
    ASSERT_EQ(built.count, 3);
    std::vector<vorq_signal::Frame> frames;
    for (int i = 0; i < built.count; ++i)
        frames.push_back({built.frames[std::size_t(i)], 1000.0, 5 * 12000 + std::int64_t(i) * vorq_signal::kFrameSamples});
    const std::vector<std::int16_t> stream = vorq_signal::make_stream(16.0, frames, -10.0, 11);

    sig::ModemContext context;
    context.channel = "v1";
    context.bandwidth_hz = 3000;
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
    };
    // Twice as fast as a channel delivers it: a burst far faster than the receiver reads
    // would (rightly) be taken for a hung decoder.
    for (std::size_t at = 0; at < stream.size(); at += 1200) {
        feed(stream.data() + at, std::min<std::size_t>(1200, stream.size() - at), t0 + at / 12000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Quiet audio at the pace of the clock keeps the bridge reading while the receiver
    // works through its windows; a busy machine may take a while (at most 90 s).
    std::vector<sig::Modem::Output::Message> messages;
    const std::vector<std::int16_t> quiet(1200, 0);
    double time = t0 + stream.size() / 12000.0;
    for (int round = 0; round < 900 && messages.empty(); ++round, time += 0.1) {
        feed(quiet.data(), quiet.size(), time);
        for (auto& m : modem.take_output().messages) messages.push_back(std::move(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "CQ K1ABC CQ FN42 73");
    EXPECT_NEAR(messages[0].audio_hz, 1000.0, 5.0);
    EXPECT_NEAR(messages[0].snr_db, -10, 3);
    // The decode's time is the receiver's: where its last frame began in the stream.
    EXPECT_NEAR(messages[0].time, t0 + 5.0 + 2 * 1.888, 0.1);
}

}  // namespace
