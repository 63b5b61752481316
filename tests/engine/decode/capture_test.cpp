/*
 * Drives DecoderCapture with blocks of silence and checks which decode periods survive lost
 * samples, driver resets and clock drift. Feeder keeps a running time line and hands over blocks
 * of 0.1 s, so a test can place a gap at a chosen second after 12:00. The results show in three
 * places: the jobs passed to the callback, the public counters, and the notes on stderr, which are
 * limited in number while the counters are not. Feeding starts one second before noon, so that the
 * period at 12:00:00 is seen from its beginning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/decode/capture.hpp"

namespace {

constexpr double noon = 1735732800.0;  // 2025-01-01 12:00:00 UTC
constexpr double rate = 64000;

Options capture_options(std::vector<DecoderChannel> channels) {
    Options o;
    o.decoder_channels = std::move(channels);
    o.bandwidth = 4000;
    o.audio_gain = 10;
    return o;
}

// Feeds silence in 0.1 s blocks, keeping the stream's own time line.
class Feeder {
public:
    // The capture is held by reference and must outlive the feeder.
    explicit Feeder(DecoderCapture& capture, double start) : capture_(capture), time_(start) {}
    void run(double seconds) {
        IQBlock block;
        block.samples.assign(static_cast<std::size_t>(rate / 10), {0.0f, 0.0f});
        // Adding 0.5 rounds to whole blocks, so a product such as 14.8 * 10 cannot lose a block to
        // floating point error.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            block.time = time_;
            capture_.process(block, time_);
            time_ += 0.1;
        }
    }
    // A block after `missing` lost samples, flagged with `reasons`; `late` moves its time.
    void gap(std::uint64_t missing, std::uint32_t reasons, double late = 0) {
        // The time moves on by exactly the lost samples, 6400 of them being 0.1 s, so the clock
        // and the sample count still agree. Only late pulls them apart.
        time_ += static_cast<double>(missing) / rate + late;
        IQBlock block;
        block.samples.assign(static_cast<std::size_t>(rate / 10), {0.0f, 0.0f});
        // With late alone the block carries no discontinuity flag, so the drift can be noticed
        // only from its time.
        block.discontinuity = reasons != 0 || missing != 0;
        block.reasons = reasons;
        block.missing = missing;
        // The counters differ by the loss: 64001 missing samples give expected=100, received=64101
        // in the note.
        block.expected_counter = 100;
        block.received_counter = 100 + static_cast<std::uint32_t>(missing);
        block.time = time_;
        capture_.process(block, time_);
        time_ += 0.1;
    }

private:
    DecoderCapture& capture_;
    double time_;
};

struct Run {
    std::vector<double> starts;
    std::string notes;
};

}  // namespace

TEST(DecoderCapture, GapsUpToOneSecondAreFilledLongerOnesRestart) {
    struct Case {
        std::uint64_t missing;
        std::uint32_t reasons;
        double late;
        bool restart;
        double first;  // the first period decoded, seconds after 12:00
        const char* note;
    };
    // 64000 samples are one second at this rate and the most that is filled; one sample more
    // restarts everything. A driver reset or an unstated reason restarts even for 100 samples. A
    // first of 0 means the period at 12:00:00 survived, 15 that it was lost.
    const Case cases[] = {
        // A whole second is filled (the time line holds) but costs the 15 s interval.
        {64000, iq_reason::counter_gap, 0, false, 15, "IQ gap: zero-filled 64000 samples (1000 ms)"},
        {64001, iq_reason::counter_gap, 0, true, 15,
         "(resets=1, sample-counter gap: expected=100, received=64101, missing=64001, gap exceeds fill limit)"},
        {100, iq_reason::queue_overflow, 0, false, 0, "IQ gap: zero-filled 100 samples (1.5625 ms)"},
        {100, iq_reason::driver_reset | iq_reason::counter_gap, 0, true, 15, "(resets=1, driver reset, sample-counter gap"},
        {100, iq_reason::unstated, 0, true, 15, "(resets=1, unknown stream discontinuity)"},
        {0, 0, 0.6, true, 15, "(resets=1, sample/UTC clock drift)"},
    };
    for (const auto& c : cases) {
        std::vector<double> starts;
        DecoderCapture capture(capture_options({{14074000, DigitalMode::FT8}}), rate, 14076000,
                               [&](DecodeJob j) { starts.push_back(j.start - noon); });
        int resets = 0;
        // Set after construction, yet a run without a restart still counts one call, made while
        // blocks are processed. A restart therefore brings the count to 2, while interval_restarts
        // leaves the first call out.
        capture.on_reset = [&] { ++resets; };
        testing::internal::CaptureStderr();
        Feeder feed(capture, noon - 1);
        feed.run(3);
        feed.gap(c.missing, c.reasons, c.late);
        // The gap falls at 12:00:02, so 30 more seconds carry the stream past 12:00:30 and
        // complete the period that began at 12:00:15.
        feed.run(30);
        std::string notes = testing::internal::GetCapturedStderr();
        EXPECT_NE(notes.find(c.note), std::string::npos) << c.missing << "\n" << notes;
        EXPECT_EQ(resets, c.restart ? 2 : 1) << c.missing;
        EXPECT_EQ(capture.interval_restarts, c.restart ? 1u : 0u);
        EXPECT_EQ(capture.gap_fills, c.restart ? 0u : 1u);
        ASSERT_FALSE(starts.empty()) << c.missing;
        EXPECT_EQ(starts.front(), c.first) << c.missing;
    }
    // Exactly half a second late is no drift.
    std::vector<double> starts;
    DecoderCapture capture(capture_options({{14074000, DigitalMode::FT8}}), rate, 14076000,
                           [&](DecodeJob j) { starts.push_back(j.start - noon); });
    Feeder feed(capture, noon - 1);
    feed.run(3);
    feed.gap(0, 0, 0.5);
    EXPECT_EQ(capture.interval_restarts, 0u);
}

TEST(DecoderCapture, AnIntervalThatLostTooMuchIsDroppedAlone) {
    // FT8 and JS8 share the 15 s interval, FT4 uses 7.5 s and WSPR 120 s, so a single gap meets
    // intervals of three lengths.
    std::vector<std::pair<DigitalMode, double>> jobs;
    DecoderCapture capture(capture_options({{14074000, DigitalMode::FT8},
                                            {14078000, DigitalMode::JS8},
                                            {14080000, DigitalMode::FT4},
                                            {14095600, DigitalMode::WSPR}}),
                           rate, 14085000, [&](DecodeJob j) { jobs.emplace_back(j.mode, j.start - noon); });
    testing::internal::CaptureStderr();
    Feeder feed(capture, noon - 1);
    feed.run(3);
    feed.gap(6400, iq_reason::counter_gap);  // 0.1 s at 12:00:02: within every limit
    feed.run(6);
    // The 15 s interval has now lost 6401 samples, just over what it may lose. FT4 sees 6400 in
    // its first interval and only 101 in the second, so it keeps both.
    feed.gap(1, iq_reason::counter_gap);     // one more at 12:00:08: the 15 s interval drops
    feed.run(1);
    feed.gap(100, iq_reason::counter_gap);   // the same interval again: no second note
    feed.run(22);
    std::string notes = testing::internal::GetCapturedStderr();
    // One drop is counted for the interval, not one for each of the two channels on it. The fills
    // add up to 6400 + 1 + 100 = 6501 samples, although just one fill note is printed.
    EXPECT_EQ(capture.dropped_intervals, 1u);
    EXPECT_EQ(capture.gap_fills, 3u);
    EXPECT_EQ(capture.zero_filled_samples, 6501u);
    std::size_t dropped_notes = 0, fill_notes = 0;
    // The search resumes one character past each hit, so every occurrence is counted once.
    for (std::size_t at = 0; (at = notes.find("IQ gap: the 15 s interval in progress lost too much to decode and was "
                                              "dropped; other intervals continue\n", at)) != std::string::npos;
         ++at)
        ++dropped_notes;
    for (std::size_t at = 0; (at = notes.find("IQ gap: zero-filled ", at)) != std::string::npos; ++at) ++fill_notes;
    EXPECT_EQ(dropped_notes, 1u) << notes;
    EXPECT_EQ(fill_notes, 1u) << notes;
    // FT8 and JS8 lost 12:00:00 but have 12:00:15; FT4 kept all of its intervals.
    std::vector<std::pair<DigitalMode, double>> want = {{DigitalMode::FT4, 0},  {DigitalMode::FT4, 7.5},
                                                        {DigitalMode::FT4, 15}, {DigitalMode::FT8, 15},
                                                        {DigitalMode::JS8, 15}};
    std::vector<std::pair<DigitalMode, double>> got;
    // The FT4 interval at 22.5 s is close to the end of the feed and is left out. WSPR has no
    // entry because its two minutes are not over.
    for (const auto& j : jobs)
        if (j.second <= 15) got.push_back(j);
    // Jobs of different modes may arrive in any order, so both lists are sorted before they are
    // compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A receiver catching up after the engine was stopped restarts and loses samples again and
// again, within one interval and across several: a few notes, not one per gap.
TEST(DecoderCapture, CatchingUpAfterAPauseGivesFewDropNotes) {
    DecoderCapture capture(capture_options({{14074000, DigitalMode::FT8}}), rate, 14076000, [](DecodeJob) {});
    testing::internal::CaptureStderr();
    Feeder feed(capture, noon - 1);
    feed.run(3);
    // Each round takes about 0.91 s, so ten rounds from 12:00:02 end near 12:00:11 and stay inside
    // the first interval.
    for (int i = 0; i < 10; ++i) {  // within 12:00:00-12:00:15
        feed.gap(0, 0, 0.6);                      // drift: all intervals restart
        feed.gap(7000, iq_reason::queue_overflow);  // then more lost than the interval may lose
    }
    feed.run(4);
    // A round lasts about 15.01 s, so each gap lands just after the start of a new 15 s interval.
    // Its 7000 samples are more than the 6400 an interval was seen to survive.
    for (int i = 0; i < 4; ++i) {  // 12:00:15 to 12:01:15, one gap too many in each interval
        feed.gap(7000, iq_reason::queue_overflow);
        feed.run(14.8);
    }
    std::string notes = testing::internal::GetCapturedStderr();
    std::size_t dropped_notes = 0;
    for (std::size_t at = 0; (at = notes.find("IQ gap: the 15 s interval in progress lost too much", at)) !=
                             std::string::npos;
         ++at)
        ++dropped_notes;
    EXPECT_EQ(capture.interval_restarts, 10u);
    // The four drops come from the later intervals. The ten gaps that followed a restart add none,
    // since the restart had already given up the interval in progress.
    EXPECT_EQ(capture.dropped_intervals, 4u);
    EXPECT_EQ(dropped_notes, 1u) << notes;
}
