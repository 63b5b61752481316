#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/radio/rx888/rx888_radio.hpp"
#include "engine/radio/sample_queue.hpp"
#include "rx888_fixture.hpp"
#include "support/stderr_capture.hpp"

using namespace testing_support;
using rx888_test::Stand;

// Hands a test the radio's own feed mutex. Holding it stalls the feed thread at a moment the test
// chooses, so the radio must outlive the hold.
struct Rx888Access {
    static std::mutex& feed(Rx888Radio& r) { return r.feed_lock_; }
};

namespace {

using Clock = std::chrono::steady_clock;

// Pops blocks until `done` says so or the limit passes; true when `done` held.
bool pop_until(SampleQueue& queue, std::chrono::seconds limit, const std::function<bool(const IQBlock&)>& done) {
    const auto end = Clock::now() + limit;
    IQBlock block;
    while (Clock::now() < end) {
        if (!queue.pop(block)) {
            // A false pop means either that nothing came in time or that the queue has failed.
            // Only the error text tells them apart, and after a failure there is no point in
            // waiting out the limit.
            if (!queue.error().empty()) return false;
            continue;
        }
        if (done(block)) return true;
    }
    return false;
}

// The half rate is 64 MS/s, and 64e6 / 4e6 gives the 16. A raw block of 131072 values therefore
// stands for 8192 output samples, the unit in which missing is counted.
Options half_rate(const Stand& stand) {
    Options o = stand.options();
    o.rx888_rate = "half";
    o.sample_rate = 4000000;  // decimation 16
    return o;
}

}  // namespace

TEST(Rx888Stream, RawBlocksArriveInOrderWithTheirTimes) {
    Stand stand("device serial=A1;signal pace=16000000 tone=1000000:0.25");
    StderrCapture err(stand.dir() / "err.txt");
    // With a wake threshold of one sample a single block is already enough for pop, so the sizes
    // checked below are those of single blocks, not merged ones.
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(half_rate(stand));
    radio.start(queue);
    // A second start must be refused without disturbing the stream that is running, which the
    // blocks popped next confirm.
    EXPECT_EQ(error_of([&] { radio.start(queue); }), "RX-888 is already streaming");
    std::vector<IQBlock> got;
    ASSERT_TRUE(pop_until(queue, std::chrono::seconds(20), [&](const IQBlock& b) {
        got.push_back(b);
        return got.size() == 6;
    }));
    radio.stop();
    // Stopping a radio that has already stopped must be harmless.
    radio.stop();
    // The first block after a start is flagged although nothing was lost. Other tests here skip it
    // for that reason before they look for a flag caused by a fault.
    EXPECT_TRUE(got[0].discontinuity);
    EXPECT_EQ(got[0].reasons, 1u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].raw.size(), 131072u);
        EXPECT_EQ(got[i].raw_per_sample, 16u);
        EXPECT_TRUE(got[i].samples.empty());
        if (i == 0) continue;
        EXPECT_FALSE(got[i].discontinuity);
        // Block times must follow the sample count: 131072 values at 64 MS/s last 2.048 ms, and
        // the step may differ from that by one microsecond at most.
        EXPECT_NEAR(got[i].time - got[i - 1].time, 131072 / 64e6, 1e-6);
    }
    // The tone at a quarter of full scale.
    int peak = 0;
    for (auto v : got[2].raw) peak = std::max(peak, std::abs(int(v)));
    // A quarter of the 16-bit full scale of 32768 is 8192.
    EXPECT_NEAR(peak, 8192, 10);
    auto r = rx888_test::requests(stand.journal());
    EXPECT_NE(std::find(r.begin(), r.end(),
                        "control type=0x40 request=0xaa value=0x0000 index=0x0000 length=4 timeout=3000 data=00000000"),
              r.end());
    // Nothing may be sent to the unit after the 0xab request, so it has to be the last entry once
    // the radio has stopped.
    EXPECT_EQ(r.back(), "control type=0x40 request=0xab value=0x0000 index=0x0000 length=4 timeout=3000 data=00000000");
}

TEST(Rx888Stream, ClippingGivesTheOverloadAndClearedLines) {
    Stand stand("device serial=A1;signal pace=32000000 noise=0.01 clip=0.1:0.05");
    StderrCapture err(stand.dir() / "err.txt");
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(half_rate(stand));
    radio.start(queue);
    bool detected = false, cleared = false;
    const auto end = Clock::now() + std::chrono::seconds(30);
    IQBlock block;
    while (Clock::now() < end && !cleared) {
        // The result is ignored on purpose: the pop keeps the queue drained, and the health check
        // must run even on a turn that brought no block.
        queue.pop(block);
        radio.report_health();
        const std::string text = err.text();
        detected = text.find("RF overload detected (events=1); the RX-888 ADC is clipping: raise the attenuator or "
                             "lower the VGA gain") != std::string::npos;
        // The captured text only grows, so detected stays true once set, and cleared can count
        // only after it. Both lines must say events=1: one clipping episode is one event from
        // beginning to end.
        cleared = detected && text.find("RF overload cleared (events=1)") != std::string::npos;
    }
    EXPECT_TRUE(detected) << err.text();
    EXPECT_TRUE(cleared) << err.text();
    EXPECT_NE(radio.control("RADIO OVERLOAD").find("clear"), std::string::npos);
    radio.stop();
}

TEST(Rx888Stream, AStallIsResumedWithADiscontinuity) {
    for (const std::string kind : {"stall", "timeout", "short"}) {
        Stand stand("device serial=A1;signal pace=32000000;fault at=0.05 kind=" + kind);
        StderrCapture err(stand.dir() / "err.txt");
        SampleQueue queue(1 << 24, 1);
        Rx888Radio radio(half_rate(stand));
        radio.start(queue);
        int blocks = 0;
        EXPECT_TRUE(pop_until(queue, std::chrono::seconds(20), [&](const IQBlock& b) {
            // The counter goes up on each call and rules out the flagged first block. A resumed
            // stream is flagged with missing at 0, because the length of the loss is unknown and
            // no number may be made up for it.
            return ++blocks > 1 && b.discontinuity && b.reasons == 1 && b.missing == 0;
        })) << kind;
        radio.stop();
        const std::string text = err.text();
        const std::string reason = kind == "stall"     ? "RX-888 USB endpoint stalled; loss length unknown"
                                   : kind == "timeout" ? "RX-888 stopped sending samples (USB transfer timed out); "
                                                         "loss length unknown"
                                                       : "RX-888 short USB transfer; sample continuity unknown";
        EXPECT_NE(text.find("RX-888 stream fault: status="), std::string::npos) << text;
        EXPECT_NE(text.find(reason + "; trying to resume"), std::string::npos) << text;
        EXPECT_NE(text.find("RX-888: reception resumed after "), std::string::npos) << text;
        // The unit still answered: probed, reprogrammed and started, never reopened.
        auto r = rx888_test::requests(stand.journal());
        // The probe has a timeout of 500, against 3000 for the start and stop requests checked in
        // the first test.
        EXPECT_NE(std::find(r.begin(), r.end(),
                            "control type=0xc0 request=0xac value=0x0000 index=0x0000 length=4 timeout=500"),
                  r.end());
        EXPECT_EQ(text.find("is not answering"), std::string::npos);
    }
}

TEST(Rx888Stream, WithoutRecoveryTheFirstTimeOutEndsReception) {
    Stand stand("device serial=A1;signal pace=32000000;fault at=0.05 kind=timeout");
    StderrCapture err(stand.dir() / "err.txt");
    Options o = half_rate(stand);
    // With recovery set to 0 the fault text becomes the queue's error, which ends reception for
    // the consumer, and no attempt to resume may be announced.
    o.rx888_recovery = 0;
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(o);
    radio.start(queue);
    // Popping on each try empties the queue, so the blocks received before the fault do not pile
    // up while the test waits for the error.
    EXPECT_TRUE(eventually([&] { IQBlock b; queue.pop(b); return !queue.error().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(queue.error(), "RX-888 stopped sending samples (USB transfer timed out); loss length unknown");
    radio.stop();
    EXPECT_EQ(err.text().find("trying to resume"), std::string::npos);
}

TEST(Rx888Stream, AHostThatFallsBehindLosesWholeBlocksAndSaysHowMany) {
    Stand stand("device serial=A1;signal pace=0");
    StderrCapture err(stand.dir() / "err.txt");
    Options o = half_rate(stand);
    // Half a second at 64 MS/s is 32,000,000 values; divided by 131072 that is 244.1, rounded down
    // to 244.
    o.buffer_seconds = 0.5;  // a backlog bound of 244 blocks
    // At 8192 samples a block, 2^30 samples have room for 131072 blocks, far beyond the radio's
    // bound of 244. The loss under test is thus the radio's own and not an overflow of the queue.
    SampleQueue queue(1ull << 30, 1);
    Rx888Radio radio(o);
    EXPECT_EQ(radio.backlog_limit(), 244u);
    radio.start(queue);
    IQBlock first;
    // Waits for a first block so that the stream is known to be running before the feed thread is
    // held up.
    ASSERT_TRUE(pop_until(queue, std::chrono::seconds(10), [&](const IQBlock&) { return true; }));
    {
        // The feed thread stalls while the stand-in keeps sending: past the backlog bound
        // the radio drops whole blocks.
        std::lock_guard hold(Rx888Access::feed(radio));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    IQBlock lossy;
    EXPECT_TRUE(pop_until(queue, std::chrono::seconds(20), [&](const IQBlock& b) {
        if (b.discontinuity && b.reasons == 4) lossy = b;
        return b.discontinuity && b.reasons == 4;
    }));
    radio.stop();
    EXPECT_GT(lossy.missing, 0u);
    // Only whole blocks may go missing, so the count is a multiple of 8192 output samples: three
    // dropped blocks would read 24576.
    EXPECT_EQ(lossy.missing % (131072 / 16), 0u);
    EXPECT_NE(err.text().find("RX-888: the host fell behind; dropped "), std::string::npos);
}

TEST(Rx888Stream, AnUnitUnpluggedFor20SecondsComesBackAndResumes) {
    Stand stand("device serial=A1 boot_return=0.3;signal pace=16000000;fault at=0.05 kind=nodevice unplug=20");
    const auto firmware = write_fx3_image(stand.dir() / "fw.img", fx3_image({{0x100, 4096}}, 0x100));
    StderrCapture err(stand.dir() / "err.txt");
    Options o = half_rate(stand);
    // The unit comes back without its firmware, so the recovery needs this file to load it again
    // before it can restart the stream.
    o.rx888_firmware = firmware;
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(o);
    radio.start(queue);
    int blocks = 0;
    EXPECT_TRUE(pop_until(queue, std::chrono::seconds(60), [&](const IQBlock& b) {
        return ++blocks > 1 && b.discontinuity && b.reasons == 1;
    })) << queue.error();
    radio.stop();
    const std::string text = err.text();
    EXPECT_NE(text.find("RX-888 disconnected; trying to resume"), std::string::npos) << text;
    EXPECT_NE(text.find("RX-888 is not answering; waiting up to 130 s for it to reset or be replugged"),
              std::string::npos);
    EXPECT_NE(text.find("RX-888: loading its firmware (each time it is plugged in)"), std::string::npos);
    const auto at = text.find("RX-888: reception resumed after ");
    // Must stop the test when the line is absent: npos + 32 wraps round to 31, and the number
    // would be read from an unrelated place.
    ASSERT_NE(at, std::string::npos) << text;
    // The phrase searched for is 32 characters long, so the number starts right after it; stod
    // stops at the first character that is not part of it.
    const double seconds = std::stod(text.substr(at + 32));
    // The pause cannot be shorter than the 20 s unplug. The other 10 s are room for finding the
    // unit, loading the firmware and starting again.
    EXPECT_GE(seconds, 20);
    EXPECT_LT(seconds, 30);
}

TEST(Rx888Stream, AnUnplugAmongGoodTransfersIsResumedNotEnded) {
    // Taken as fast as they come, the stand-in hands over 8 transfers per event call: the
    // unplug at the sixth leaves five good ones whose resubmission finds the unit gone. At
    // most the first of them reaches the queue.
    Stand stand("device serial=A1 boot_return=0.3;signal pace=0;fault at=0.01 kind=nodevice unplug=2");
    const auto firmware = write_fx3_image(stand.dir() / "fw.img", fx3_image({{0x100, 4096}}, 0x100));
    StderrCapture err(stand.dir() / "err.txt");
    Options o = half_rate(stand);
    o.rx888_firmware = firmware;
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(o);
    radio.start(queue);
    // Two blocks taken once the resume is announced: one at least is from the resumed stream.
    int after = 0;
    EXPECT_TRUE(pop_until(queue, std::chrono::seconds(60), [&](const IQBlock&) {
        // The order of the two conditions matters: blocks are counted only once the message is
        // there, so those left over from before the unplug are not.
        return err.text().find("RX-888: reception resumed after ") != std::string::npos && ++after == 2;
    })) << queue.error() << "\n" << err.text();
    radio.stop();
    // An empty error shows that the failed resubmissions led into the recovery and did not end the
    // reception.
    EXPECT_EQ(queue.error(), "");
    EXPECT_NE(err.text().find("RX-888 disconnected; trying to resume"), std::string::npos) << err.text();
}

TEST(Rx888Stream, StopDuringTheWaitEndsItWithinOneRound) {
    Stand stand("device serial=A1;signal pace=16000000;fault at=0.05 kind=nodevice unplug=100");
    StderrCapture err(stand.dir() / "err.txt");
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(half_rate(stand));
    radio.start(queue);
    // An unplug of 100 s keeps the radio waiting for the unit long after this message appears, so
    // the control call and the stop below both fall within the wait.
    ASSERT_TRUE(eventually([&] {
        IQBlock b;
        queue.pop(b);
        return err.text().find("waiting up to") != std::string::npos;
    }, std::chrono::seconds(20))) << queue.error() << "\n" << err.text();
    EXPECT_EQ(error_of([&] { radio.control("RADIO SET rx888-gain=10"); }),
              "RX-888 is recovering its stream; try again when reception resumes");
    const auto t0 = Clock::now();
    radio.stop();
    // The stop must cut the wait short: 1.5 s is far less than the time the unit still stays away.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    // A stop asked for by the caller is not a failure, so the consumer must see no error.
    EXPECT_TRUE(queue.error().empty());
}

TEST(Rx888Backlog, TheRawBacklogIsBoundedWhateverTheMemory) {
    const std::uint64_t gib = 1ull << 30;
    // 30 s at 128 MS/s would be about 29,297 blocks. A block is 131072 values of two bytes, 262144
    // bytes, so 4096 blocks make the 1 GiB.
    EXPECT_EQ(rx888_detail::backlog_blocks(128e6, 30, 256 * gib), 4096u);  // 1 GiB of blocks at most
    // One sixteenth of 4 GiB is 256 MiB, or 1024 blocks, which is less than the 7812 that 8 s
    // would need. Memory decides here.
    EXPECT_EQ(rx888_detail::backlog_blocks(128e6, 8, 4 * gib), 4 * gib / 16 / 262144);
    // One sixteenth of 64 MiB would hold only 16 blocks, so the lower bound takes over.
    EXPECT_EQ(rx888_detail::backlog_blocks(128e6, 8, 64 * 1024 * 1024), 64u);  // never below 64
}

TEST(Rx888Stream, ARetuneRestartsTheBlocksWithADiscontinuity) {
    Stand stand("device serial=A1;signal pace=16000000");
    StderrCapture err(stand.dir() / "err.txt");
    SampleQueue queue(1 << 24, 1);
    Rx888Radio radio(half_rate(stand));
    radio.start(queue);
    // Gets past the flagged first block, so that the next flagged one can only come from the
    // retune.
    ASSERT_TRUE(pop_until(queue, std::chrono::seconds(10), [](const IQBlock& b) { return !b.discontinuity; }));
    const std::size_t sent = stand.journal().size();
    radio.retune(15e6);
    EXPECT_TRUE(pop_until(queue, std::chrono::seconds(10),
                          [](const IQBlock& b) { return b.discontinuity && b.reasons == 1 && b.missing == 0; }));
    // The journal must not grow: the new centre is reached on the host alone, while the unit keeps
    // sending the same raw stream.
    EXPECT_EQ(stand.journal().size(), sent);  // the unit is told nothing
    EXPECT_DOUBLE_EQ(radio.capture_center(15e6), 15e6);
    radio.stop();
}
