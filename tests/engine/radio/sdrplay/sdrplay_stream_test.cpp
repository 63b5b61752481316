// Streaming, sample-counter checks, events and health of the SDRplay radio, with the
// stand-in's callbacks run on the test thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/radio/iq_levels.hpp"
#include "engine/radio/sdrplay/sdrplay.hpp"
#include "engine/radio/sdrplay/sdrplay_api.hpp"
#include "support/fake_sdrplay.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::FakeSdrplay;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The first sample number and length of one callback.
struct Call {
    // Only the counter varies in most tests, so {5000} means 1000 samples from counter 5000, and
    // {0, 1000, true} adds the reset flag.
    unsigned first;
    unsigned count = 1000;
    bool reset = false;
    bool params = true;
};

// Callbacks are fired by hand with fake.stream and each resulting block is popped straight away,
// so a test can judge the radio's verdict on every counter in turn. The radio is handed the queue
// by reference, so it has to be gone before the queue is destroyed; TearDown sees to that.
class SdrplayStream : public ::testing::Test {
protected:
    FakeSdrplay fake;
    SampleQueue queue{10000000, 1};  // wake 1: every pop hands over one block
    std::unique_ptr<Radio> radio;

    // Destroying the radio may still print to standard error, so it happens under capture to keep
    // the test log readable.
    void TearDown() override {
        testing::internal::CaptureStderr();
        radio.reset();
        testing::internal::GetCapturedStderr();
    }

    // Any earlier radio is destroyed before the script is replaced, so its closing calls do not
    // run against the new one. Extra script lines follow the device line.
    void open(bool wideband = true, const std::string& extra = "") {
        radio.reset();
        fake.script("device hw=255 serial=A1\n" + extra);
        Options o = testing_support::sdrplay_wideband();
        o.wideband = wideband;
        if (!wideband) o.sample_rate = 128000;
        testing::internal::CaptureStderr();
        radio = open_sdrplay(o);
        testing::internal::GetCapturedStderr();
        radio->start(queue);
    }

    // Block k belongs to call k only while every call has samples: a call with count 0 is sent but
    // nothing is popped for it, which would shift the later indexes.
    std::vector<IQBlock> run(const std::vector<Call>& calls) {
        std::vector<IQBlock> blocks;
        for (const auto& c : calls) {
            EXPECT_TRUE(fake.stream(c.first, c.count, c.reset, c.params));
            IQBlock b;
            if (c.count > 0) {
                EXPECT_TRUE(queue.pop(b));
                blocks.push_back(std::move(b));
            }
        }
        return blocks;
    }

    // Stops the radio and returns what it said.
    std::string stop() {
        testing::internal::CaptureStderr();
        radio->stop();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(SdrplayStream, BlocksCarryScaledSamplesAndWallClockTime) {
    open();
    double before = iq_levels_now();
    auto blocks = run({{0, 1000, true}, {1000}});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_FALSE(blocks[0].discontinuity);  // a first reset follows no samples
    EXPECT_EQ(blocks[0].reasons, 0u);
    ASSERT_EQ(blocks[0].samples.size(), 1000u);
    // Raw values of 1000 and -1000 are divided by 32768, which puts 16-bit samples in the range -1
    // to just under 1.
    EXPECT_EQ(blocks[0].samples[0], std::complex<float>(1000.0f / 32768, -1000.0f / 32768));
    // A block is stamped with the time of its first sample: 1000 samples at 2 MS/s began 0.5 ms
    // before the callback. The half second of tolerance absorbs a slow test machine.
    EXPECT_NEAR(blocks[0].time, before - 1000 / 2e6, 0.5);
    EXPECT_GE(blocks[1].time, blocks[0].time);
    EXPECT_FALSE(blocks[1].discontinuity);
}

TEST_F(SdrplayStream, AGlitchedCounterContinuesTheTimeLineAndIsCounted) {
    open();
    // After {0} the expected counter is 1000, so 5000 is only a suspect. The next counter, 2000,
    // fits the old track (1000 + 1000), which proves 5000 was a glitch and nothing was lost.
    auto b = run({{0}, {5000}, {2000}, {3000}});
    for (const auto& block : b) EXPECT_FALSE(block.discontinuity);
    EXPECT_DOUBLE_EQ(b[1].time, b[0].time + 1000 / 2e6);
    EXPECT_EQ(radio->counter_glitches(), 1u);
    EXPECT_EQ(stop(),
              "SDRplay stream: ignored 1 bad sample counter from the radio since the last report (no samples were "
              "lost)\n");
    // The radio is started again so that the second stop has a stream to end; its silence shows
    // that the first report used up the count.
    radio->start(queue);
    EXPECT_EQ(stop(), "");  // reported once
}

TEST_F(SdrplayStream, AConfirmedJumpIsAGapWithItsSize) {
    open();
    // Here 6000 is 5000 + 1000, so it confirms the suspect's track. The gap is flagged on the
    // confirming block, not on the suspect, and its size is 5000 - 1000 = 4000.
    auto b = run({{0}, {5000}, {6000}, {7000}});
    EXPECT_FALSE(b[1].discontinuity);
    EXPECT_TRUE(b[2].discontinuity);
    EXPECT_EQ(b[2].reasons, iq_reason::counter_gap);
    EXPECT_EQ(b[2].expected_counter, 1000u);
    EXPECT_EQ(b[2].received_counter, 5000u);
    EXPECT_EQ(b[2].missing, 4000u);
    EXPECT_FALSE(b[3].discontinuity);  // resynchronised on the new track
    EXPECT_EQ(radio->counter_glitches(), 0u);
}

TEST_F(SdrplayStream, AConfirmedJumpBackwardsHasNoStatedSize) {
    open();
    // The suspect 500 lies below the expected 1000 and 1500 confirms it. A backward step gives no
    // count of lost samples, so missing stays 0 while both counters are still reported.
    auto b = run({{0}, {500}, {1500}});
    EXPECT_TRUE(b[2].discontinuity);
    EXPECT_EQ(b[2].reasons, 10u);
    EXPECT_EQ(b[2].missing, 0u);
    EXPECT_EQ(b[2].expected_counter, 1000u);
    EXPECT_EQ(b[2].received_counter, 500u);
}

TEST_F(SdrplayStream, CountersAcrossTheWrapAreNotAGap) {
    open();
    // 4294966296 is 2^32 - 1000, so adding 1000 samples wraps the 32-bit counter to exactly 0.
    auto b = run({{4294966296u}, {0}, {1000}});
    for (const auto& block : b) EXPECT_FALSE(block.discontinuity);
    // The reset starts a fresh track that again expects 0 after the wrap. Counter 100 is the
    // suspect, 1100 confirms it, and the size is 100 - 0 = 100.
    b = run({{4294966296u, 1000, true}, {100}, {1100}});  // 1000 past the expected 0
    EXPECT_EQ(b[2].reasons, iq_reason::counter_gap);
    EXPECT_EQ(b[2].missing, 100u);
}

TEST_F(SdrplayStream, GivesUpAfterSixteenCountersOnNeitherTrack) {
    open();
    std::vector<Call> calls{{0}};
    // Steps of 100000 with blocks of 1000 fit neither the old track nor the previous suspect, so
    // no counter ever confirms another.
    for (unsigned k = 1; k <= 17; ++k) calls.push_back({k * 100000});
    auto b = run(calls);
    for (int k = 0; k < 17; ++k) EXPECT_FALSE(b[k].discontinuity) << k;
    for (int k = 2; k < 17; ++k) EXPECT_DOUBLE_EQ(b[k].time, b[k - 1].time + 1000 / 2e6) << k;
    // Block 1 is the first suspect. Blocks 2 to 16 each replace a suspect that then counts as a
    // glitch, which makes 15; block 17 is the sixteenth misfit in a row and forces the
    // resynchronisation.
    EXPECT_EQ(radio->counter_glitches(), 15u);
    EXPECT_TRUE(b[17].discontinuity);
    EXPECT_EQ(b[17].reasons, 10u);
    // The old track kept counting through the 17 blocks before this one, so it expects 17 * 1000.
    EXPECT_EQ(b[17].expected_counter, 17000u);
    EXPECT_EQ(b[17].received_counter, 1700000u);
    b = run({{1701000}});
    EXPECT_FALSE(b[0].discontinuity);
}

TEST_F(SdrplayStream, ResetIsADriverRestart) {
    open();
    // 5000 is still undecided when the reset arrives at 9000. The reset starts a new track, which
    // 10000 continues, and no counter gap is added to the reasons.
    auto b = run({{0}, {5000}, {9000, 1000, true}, {10000}});
    EXPECT_TRUE(b[2].discontinuity);
    EXPECT_EQ(b[2].reasons, iq_reason::driver_reset);  // the pending suspect is dropped
    EXPECT_FALSE(b[3].discontinuity);
}

TEST_F(SdrplayStream, AudioModeNeverChecksCounters) {
    open(false);
    // The counters jump forwards and backwards without effect; only the reset flag marks a block.
    auto b = run({{0}, {5000}, {12}, {77, 1000, true}});
    EXPECT_FALSE(b[1].discontinuity);
    EXPECT_FALSE(b[2].discontinuity);
    EXPECT_TRUE(b[3].discontinuity);
    EXPECT_EQ(b[3].reasons, iq_reason::driver_reset);
}

TEST_F(SdrplayStream, EmptyCallbacksCarryOnlyFlags) {
    open();
    run({{0}});
    // With no samples there is no block to mark, so the flag must be kept for the next one.
    // Counter 1000 still fits the track, leaving the reset as the only reason.
    EXPECT_TRUE(fake.stream(1000, 0, true));  // a reset with no samples
    auto b = run({{1000}});
    EXPECT_TRUE(b[0].discontinuity);
    EXPECT_EQ(b[0].reasons, iq_reason::driver_reset);
}

TEST_F(SdrplayStream, CallbacksWithoutParametersResynchronise) {
    open();
    // The first block has no counter to build on, so 123456 is accepted as a new start and 124456
    // follows it. Had 1000 been expected, 124456 would have confirmed a gap.
    auto b = run({{0, 1000, false, false}, {123456}, {124456}, {200000}});
    EXPECT_FALSE(b[1].discontinuity);
    EXPECT_FALSE(b[2].discontinuity);
    EXPECT_FALSE(b[3].discontinuity);  // checking again: a suspect
}

TEST_F(SdrplayStream, DeviceRemovalOrFailureEndsTheRun) {
    for (int kind : {sdrplay_api_DeviceRemoved, sdrplay_api_DeviceFailure}) {
        // A reported error closes the queue for good, so each kind of event gets its own.
        SampleQueue q(10000000, 1);
        fake.script("device hw=255 serial=A1\n");
        Options o = testing_support::sdrplay_wideband();
        testing::internal::CaptureStderr();
        auto r = open_sdrplay(o);
        r->start(q);
        fake.stream(0, 1000);
        EXPECT_TRUE(fake.event(kind, sdrplay_api_Tuner_A, false, 0));
        EXPECT_EQ(q.error(), "SDRplay device removed or failed");
        IQBlock b;
        EXPECT_TRUE(q.pop(b));   // what came before is still handed over
        EXPECT_FALSE(q.pop(b));  // then the queue is closed
        // A late callback after the end must not put anything into the closed queue.
        fake.stream(1000, 1000);
        EXPECT_FALSE(q.pop(b));
        r.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(SdrplayStream, OverloadIsRecordedAcknowledgedAndReported) {
    open();
    fake.clear_journal();
    EXPECT_TRUE(fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Detected));
    // The acknowledgement is an Update call for the tuner named in the event; further down, an
    // event for tuner B gives tuner=2.
    EXPECT_EQ(fake.journal(), "Update tuner=1 reason=0x4000000 ext=0x0\n");
    testing::internal::CaptureStderr();
    radio->report_health();
    radio->report_health();  // nothing new
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RF overload detected (events=1); reduce RF Gain\n");

    // Only detections are counted, so this round raises the count from 1 to 2, and the report
    // describes the state at the end of it.
    fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Corrected);
    fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Detected);
    fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Corrected);
    testing::internal::CaptureStderr();
    radio->report_health();
    // A second detection within 5 s is not announced again; the state is clear now.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RF overload cleared (events=2)\n");

    fake.clear_journal();
    EXPECT_TRUE(fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_B, false, 0));
    EXPECT_EQ(fake.journal(), "Update tuner=2 reason=0x4000000 ext=0x0\n");
    EXPECT_EQ(queue.error(), "");
}

TEST_F(SdrplayStream, FailedOverloadAcknowledgementEndsTheRun) {
    open(true, "fail Update 1\n");
    fake.event(sdrplay_api_PowerOverloadChange, sdrplay_api_Tuner_A, true, sdrplay_api_Overload_Detected);
    EXPECT_EQ(queue.error(), "SDRplay overload acknowledgement failed");
}

TEST_F(SdrplayStream, StartAndStopFailures) {
    // With Init failing, start throws and the radio must not count as streaming, or stop would
    // call Uninit for a stream that never began.
    fake.script("fail Init 9\ndevice hw=255 serial=A1\n");
    Options o = testing_support::sdrplay_wideband();
    testing::internal::CaptureStderr();
    radio = open_sdrplay(o);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing_support::error_of([&] { radio->start(queue); }), "Start SDRplay stream: Already initialised");
    EXPECT_EQ(stop(), "");  // not streaming: nothing to stop
    EXPECT_FALSE(contains(fake.journal(), "Uninit"));
    radio.reset();

    // Code 99 has no error text, so the message ends after the colon. A failed Uninit still counts
    // as stopped, which keeps the second stop silent.
    open(true, "fail Uninit 99\n");
    EXPECT_EQ(stop(), "Stop SDRplay stream: \n");
    EXPECT_EQ(stop(), "");
}

TEST_F(SdrplayStream, DestroyingStopsReleasesAndCloses) {
    open();
    fake.clear_journal();
    radio.reset();
    // The order matters: the stream ends before the receiver is released, and the API is closed
    // last.
    EXPECT_EQ(fake.journal(), "Uninit\nReleaseDevice serial=A1\nClose\n");
}

TEST_F(SdrplayStream, StandInStreamRunsOnItsOwnThread) {
    // gap-at=3:700 skips 700 counts before block 3. That block is the suspect and block 4 confirms
    // it, so at least five blocks are needed before the checks.
    open(true, "stream block=500 interval-ms=1 gap-at=3:700\n");
    std::vector<IQBlock> blocks;
    ASSERT_TRUE(testing_support::eventually([&] {
        IQBlock b;
        if (queue.pop(b)) blocks.push_back(std::move(b));
        return blocks.size() >= 6;
    }));
    stop();
    EXPECT_FALSE(blocks[0].discontinuity);
    EXPECT_FALSE(blocks[3].discontinuity);  // the suspect
    EXPECT_TRUE(blocks[4].discontinuity);
    EXPECT_EQ(blocks[4].reasons, iq_reason::counter_gap);
    EXPECT_EQ(blocks[4].missing, 700u);
}

}  // namespace
