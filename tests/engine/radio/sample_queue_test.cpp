/*
 * Pins down the receive queue between a radio thread that pushes blocks and a consumer that pops
 * them. A pop waits until the wake threshold is queued, the queue closes or fails, or about 100 ms
 * pass, then merges blocks up to the threshold without hiding a discontinuity. Blocks that do not
 * fit are dropped whole, and their flags and counts travel on the next block accepted. Most tests
 * run in one thread with sizes small enough to work out by hand; the waking tests and the last one
 * use a real producer thread.
 */
#include "engine/radio/sample_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

using Clock = std::chrono::steady_clock;

// The real part is value and the imaginary part its negative, so a test that gives each block its
// own value can tell after a merge where a sample came from.
IQBlock samples(std::size_t n, float value = 0, bool discontinuity = false, std::uint32_t reasons = 0) {
    IQBlock b;
    b.samples.assign(n, {value, -value});
    b.discontinuity = discontinuity;
    b.reasons = reasons;
    return b;
}

// The threshold must lie between 1 and the capacity. A larger one could never be reached, and each
// pop would have to wait out its limit.
TEST(SampleQueue, CapacityMustHoldTheWakeThreshold) {
    EXPECT_EQ(error_of([] { SampleQueue(10, 0); }), "Invalid receive queue capacity");
    EXPECT_EQ(error_of([] { SampleQueue(10, 11); }), "Invalid receive queue capacity");
    EXPECT_EQ(error_of([] { SampleQueue(10, 10); }), "");
}

TEST(SampleQueue, BufferSizeRule) {
    using sample_queue_detail::buffer_samples;
    const std::uint64_t eight_gib = 8ull << 30;
    // 10e6 samples/s for 8 s is 80,000,000, below the memory limit, so the requested time decides.
    EXPECT_EQ(buffer_samples(10e6, 8, eight_gib, 8), 80000000u);
    // One eighth of 8 GiB is 1 GiB, which holds 134,217,728 samples of 8 bytes; the 300,000,000
    // asked for are cut to that.
    EXPECT_EQ(buffer_samples(10e6, 30, eight_gib, 8), 134217728u);  // one eighth of memory
    EXPECT_EQ(buffer_samples(10e6, 30, 1 << 20, 8), 5000000u);      // never below half a second
    EXPECT_EQ(buffer_samples(10e6, 30, 0, 8), 5000000u);            // memory unknown
    // Raw values take 2 bytes, so the same 1 GiB holds four times as many.
    EXPECT_EQ(buffer_samples(128e6, 8, eight_gib, 2), 536870912u);
}

TEST(SampleQueue, WakeIsTwentyMilliseconds) {
    // Wake sizes show through the merge size of a pop.
    for (auto [rate, wake] : {std::pair{99.0, 1u}, {100.0, 2u}, {10e6, 200000u}}) {
        SampleQueue q(32000, 1280);
        q.configure(rate, 8);
        for (int i = 0; i < 3; ++i) q.push(samples(wake));
        IQBlock out;
        ASSERT_TRUE(q.pop(out));
        // Three blocks of exactly the threshold are queued. A larger threshold would show here as
        // two or more blocks merged into one.
        EXPECT_EQ(out.samples.size(), wake) << rate;
    }
}

TEST(SampleQueue, ConfigureOnlyWhileOpenAndEmpty) {
    SampleQueue q(32000, 1280);
    q.configure(1000, 8);
    q.push(samples(5));
    EXPECT_EQ(error_of([&] { q.configure(1000, 8); }), "Cannot configure receive queue");
    SampleQueue failed(32000, 1280);
    failed.fail("gone");
    EXPECT_EQ(error_of([&] { failed.configure(1000, 8); }), "Cannot configure receive queue");
    SampleQueue fresh(32000, 1280);
    // NaN needs its own case because every ordered comparison with it is false, so a plain check
    // for "too small" would let it through.
    for (auto [rate, seconds] : {std::pair{1.0, 8.0}, {1000.0, 0.0}, {NAN, 8.0}})
        EXPECT_EQ(error_of([&] { fresh.configure(rate, seconds); }), "Cannot configure receive queue");
}

TEST(SampleQueue, DroppedBlockFlagsRideOnTheNextAccepted) {
    SampleQueue q(100, 1);
    q.push(samples(60));
    IQBlock big = samples(50, 0, false, iq_reason::counter_gap);
    big.missing = 7;
    q.push(std::move(big));  // does not fit beside the 60 already queued
    EXPECT_EQ(q.dropped(), 50u);
    // The 60 queued and these 10 fit in 100, so this block is accepted and carries what the
    // dropped one left behind.
    q.push(samples(10));

    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    // The loss came after this block, so it must stay unflagged.
    EXPECT_FALSE(out.discontinuity);
    EXPECT_EQ(out.samples.size(), 60u);
    ASSERT_TRUE(q.pop(out));
    EXPECT_TRUE(out.discontinuity);
    EXPECT_EQ(out.reasons, iq_reason::queue_overflow | iq_reason::counter_gap);
    // The 50 samples dropped here add to the 7 the block itself reported missing, and the reasons
    // are combined in the same way.
    EXPECT_EQ(out.missing, 57u);
}

TEST(SampleQueue, EmptyBlockWithoutReasonGivesUnstatedReason) {
    SampleQueue q(100, 1);
    // A block without samples has nothing to deliver, but its flag must not get lost: it moves to
    // the next block, and the reason 0 becomes unstated.
    q.push(samples(0, 0, true));
    q.push(samples(5));
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_TRUE(out.discontinuity);
    EXPECT_EQ(out.reasons, iq_reason::unstated);
}

TEST(SampleQueue, MergesUpToWakeAndStopsAtADiscontinuity) {
    SampleQueue q(1000, 10);
    q.push(samples(4, 0.1f));
    q.push(samples(4, 0.2f));
    q.push(samples(4, 0.3f, true, iq_reason::driver_reset));
    q.push(samples(4, 0.4f));
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    // Only 8 of the 10 samples wanted are returned, because the next block is flagged. Merging it
    // would put the gap in the middle of a block, where the flag cannot show it.
    ASSERT_EQ(out.samples.size(), 8u);
    EXPECT_FLOAT_EQ(out.samples[0].real(), 0.1f);
    EXPECT_FLOAT_EQ(out.samples[7].real(), 0.2f);
    EXPECT_FALSE(out.discontinuity);
    ASSERT_TRUE(q.pop(out));
    EXPECT_TRUE(out.discontinuity);
    EXPECT_EQ(out.reasons, iq_reason::driver_reset);
    // A flagged block may begin a merge, since the flag then still marks the first sample. The
    // unflagged block after it is appended as usual.
    EXPECT_EQ(out.samples.size(), 8u);
    EXPECT_FLOAT_EQ(out.samples[0].real(), 0.3f);
    EXPECT_FLOAT_EQ(out.samples[4].real(), 0.4f);
}

TEST(SampleQueue, MergedRawBlocksKeepEveryRawValue) {
    SampleQueue q(1000, 10);
    for (std::int16_t first : {1, 7}) {
        IQBlock raw;
        // The casts are needed because adding to an int16_t gives an int, which a braced list does
        // not narrow by itself.
        raw.raw = {first, static_cast<std::int16_t>(first + 1), static_cast<std::int16_t>(first + 2),
                   static_cast<std::int16_t>(first + 3), static_cast<std::int16_t>(first + 4),
                   static_cast<std::int16_t>(first + 5)};
        raw.raw_per_sample = 2;  // 3 samples
        q.push(std::move(raw));
    }
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    // The count is in output samples: 12 raw values at 2 per sample make 6. That is below the
    // threshold of 10, so this pop returns only after its wait limit.
    EXPECT_EQ(out.sample_count(), 6u);
    EXPECT_EQ(out.raw, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(SampleQueue, BatchPopMovesWholeBlocks) {
    SampleQueue q(1000, 10);
    q.batch = true;
    IQBlock raw;
    raw.raw.assign(12, 1);
    raw.raw_per_sample = 2;  // 6 samples
    q.push(std::move(raw));
    q.push(samples(3, 0, true));
    q.push(samples(3));
    q.push(samples(3));
    std::vector<IQBlock> out;
    ASSERT_TRUE(q.pop(out));
    // A batch keeps the blocks apart, so a flagged one does not end it and keeps its own flag.
    // After two blocks 9 samples are counted, one short, so the third is taken too and the fourth
    // is left.
    ASSERT_EQ(out.size(), 3u);  // 6 + 3 + 3 reaches the wake of 10
    EXPECT_EQ(out[0].sample_count(), 6u);
    EXPECT_TRUE(out[1].discontinuity);
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.size(), 1u);
}

TEST(SampleQueue, PopAfterCloseDrainsThenReturnsAtOnce) {
    SampleQueue q(1000, 500);
    // Both blocks together stay far below the threshold of 500; after the close they must come out
    // all the same.
    q.push(samples(5));
    q.push(samples(5));
    q.close();
    q.push(samples(5));  // ignored
    std::size_t got = 0;
    IQBlock out;
    while (q.pop(out)) got += out.samples.size();
    EXPECT_EQ(got, 10u);
    // At once, not after the 100 ms wait: the fastest of five tries, so that a try held off
    // the CPU on a busy machine does not count.
    auto fastest = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        EXPECT_FALSE(q.pop(out));
        fastest = std::min(fastest, Clock::now() - start);
    }
    EXPECT_LT(fastest, std::chrono::milliseconds(50));
}

TEST(SampleQueue, PopBelowWakeReturnsAfterAboutTheWaitLimit) {
    SampleQueue q(1000, 500);
    q.push(samples(5));
    auto start = Clock::now();
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    auto waited = Clock::now() - start;
    // The lower bound is a little under 100 ms to allow for clock rounding; the upper one is wide
    // for the sake of a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_EQ(out.samples.size(), 5u);
    start = Clock::now();
    // An empty queue keeps the consumer waiting just as long, and the false result then means
    // "nothing yet", not an error.
    EXPECT_FALSE(q.pop(out));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
}

// The consumer wakes when the event happens, not at the end of its 100 ms wait.
TEST(SampleQueue, ReachingWakeWakesTheConsumer) {
    SampleQueue q(1000, 100);
    std::atomic<Clock::rep> pushed{0};
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        q.push(samples(50));  // below the wake threshold: no wake
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The time is taken before the push, so the span measured includes the push itself and
        // cannot come out negative.
        pushed = Clock::now().time_since_epoch().count();
        q.push(samples(50));
    });
    IQBlock out;
    while (!q.pop(out)) {
    }
    auto woke = Clock::now().time_since_epoch().count();
    producer.join();
    // The two pushes come about 60 ms after the start, within one wait of 100 ms. Getting all 100
    // samples at once shows that the first push did not end the wait early.
    EXPECT_EQ(out.samples.size(), 100u);
    // The raw clock counts are taken as nanoseconds, so this relies on steady_clock ticking in
    // that unit.
    EXPECT_LT(std::chrono::nanoseconds(woke - pushed.load()), std::chrono::milliseconds(30));
}

TEST(SampleQueue, FirstFailureWinsAndWakesTheConsumer) {
    SampleQueue q(1000, 100);
    std::atomic<Clock::rep> failed{0};
    std::thread failer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        failed = Clock::now().time_since_epoch().count();
        q.fail("rtl_tcp disconnected");
        q.fail("second");
    });
    IQBlock out;
    while (q.error().empty()) EXPECT_FALSE(q.pop(out));
    auto woke = Clock::now().time_since_epoch().count();
    // Joining first makes sure the second fail has also run before the error text is compared.
    failer.join();
    EXPECT_LT(std::chrono::nanoseconds(woke - failed.load()), std::chrono::milliseconds(30));
    EXPECT_EQ(q.error(), "rtl_tcp disconnected");
}

TEST(SampleQueue, DiscardDropsQueuedInputAndPendingFlags) {
    SampleQueue q(100, 1);
    q.push(samples(60));
    q.push(samples(60));  // dropped: pending flags
    q.discard();
    q.push(samples(5));
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.samples.size(), 5u);
    EXPECT_FALSE(out.discontinuity);
    // The counter covers only the block that did not fit. The 60 samples thrown away by discard
    // are not added, and discard does not reset it.
    EXPECT_EQ(q.dropped(), 60u);
}

TEST(SampleQueue, BacklogIsTheDeepestSinceTheLastCall) {
    SampleQueue q(32000, 1280);
    q.configure(1000, 8);
    EXPECT_DOUBLE_EQ(q.capacity_seconds(), 8.0);
    q.push(samples(500));
    IQBlock out;
    ASSERT_TRUE(q.pop(out));
    // The 500 samples have already been popped, so the half second is the peak and not the present
    // level. Reading it resets it, hence the 0 next.
    EXPECT_DOUBLE_EQ(q.backlog_seconds(), 0.5);
    EXPECT_EQ(q.backlog_seconds(), 0);
}

TEST(SampleQueue, ConcurrentProducerLosesNothingThatFits) {
    // The producer sends 64,000 samples in all, well under the 2^20 capacity, so nothing may be
    // dropped even if the consumer does not run at all for a while.
    SampleQueue q(1 << 20, 64);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) q.push(samples(32, static_cast<float>(i)));
        done = true;
    });
    std::uint64_t got = 0;
    float last = -1;
    bool ordered = true;
    IQBlock out;
    // Both conditions are needed: when the producer is done, blocks can still be waiting in the
    // queue.
    while (!done || got < 2000 * 32) {
        if (!q.pop(out)) continue;
        for (const auto& s : out.samples) {
            // Equal values are allowed because the 32 samples of a block share one number; a
            // smaller one would mean that blocks changed places.
            ordered = ordered && s.real() >= last;
            last = s.real();
        }
        got += out.samples.size();
    }
    producer.join();
    EXPECT_EQ(got, 2000u * 32);
    EXPECT_TRUE(ordered);
}

}  // namespace
