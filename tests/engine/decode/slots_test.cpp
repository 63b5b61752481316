/*
 * Checks how audio cut into small blocks becomes decode jobs timed to UTC periods, plus the
 * timestamp helpers and the choice of channels that can be decoded here. A test sets the clock
 * with reset, pushes blocks through process by way of feed, and collects the jobs handed to the
 * callback. No real clock is involved: time advances only by the samples fed, 12000 to the second,
 * so reset must come before any audio. Each row is filled with its own number, which lets a job's
 * first sample show the row it was cut from.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/decode/slots.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

// 2025-01-01 12:00:00 UTC.
constexpr double noon = 1735732800.0;

struct Collected {
    std::vector<DecodeJob> jobs;
};

// Feeds `seconds` of audio (value = row index + 1) in blocks of 1200 samples.
void feed(AudioSlots& slots, std::size_t rows, double seconds) {
    // One block is a tenth of a second, and a fraction of a block is cut off: 30.15 s gives 301
    // blocks, or 30.1 s.
    std::size_t blocks = static_cast<std::size_t>(seconds * 10);
    std::vector<std::vector<float>> block(rows);
    for (std::size_t r = 0; r < rows; ++r) block[r].assign(1200, static_cast<float>(r + 1));
    for (std::size_t i = 0; i < blocks; ++i) slots.process(block);
}

}  // namespace

TEST(AudioSlots, CollectionStartsAtTheNextBoundaryAtLeastATenthAhead) {
    struct Case {
        double reset;
        double first;
    };
    // From 14.95 the boundary at 15 is only 0.05 s ahead, so collection waits for 30. A reset
    // exactly on a boundary also waits for the next one, while 14.8 leaves 0.2 s and still catches
    // 15.
    const Case cases[] = {{noon + 14.95, noon + 30}, {noon + 15, noon + 30}, {noon + 14.8, noon + 15}};
    for (const auto& c : cases) {
        std::vector<DecodeJob> jobs;
        AudioSlots slots({{14074000, DigitalMode::FT8}}, [&](DecodeJob j) { jobs.push_back(std::move(j)); });
        slots.reset(c.reset);
        // Enough audio to end the first period but not a second, so exactly one job is due. The
        // 0.1 s is a spare block against the truncation in feed.
        feed(slots, 1, c.first + 15 - c.reset + 0.1);
        ASSERT_EQ(jobs.size(), 1u) << c.reset - noon;
        EXPECT_EQ(jobs[0].start, c.first);
        EXPECT_EQ(jobs[0].audio.size(), 180000u);
        EXPECT_EQ(jobs[0].dial, 14074000);
    }
}

TEST(AudioSlots, PeriodsOfEachModeAndTheirOrder) {
    std::vector<DecodeJob> jobs;
    AudioSlots slots({{14095600, DigitalMode::WSPR}, {14080000, DigitalMode::FT4}, {14074000, DigitalMode::FT8}},
                     [&](DecodeJob j) { jobs.push_back(std::move(j)); });
    slots.reset(noon + 59);  // WSPR waits for 12:02
    // The clock runs from 59 s to 240 s, just far enough for the WSPR period from 120 s to 240 s
    // to complete.
    feed(slots, 3, 61 + 120);
    std::vector<std::pair<DigitalMode, double>> got;
    for (const auto& j : jobs)
        if (j.start < noon + 75) got.emplace_back(j.mode, j.start - noon);
    // FT4 from 60 s on every 7.5 s; FT8 at 60; the job ending at 75 s of FT8 (start 60)
    // comes before FT4's (start 67.5).
    std::vector<std::pair<DigitalMode, double>> want = {
        {DigitalMode::FT4, 60}, {DigitalMode::FT8, 60}, {DigitalMode::FT4, 67.5}};
    EXPECT_EQ(got, want);
    // Without this flag the loop below would pass even if no WSPR job had arrived.
    bool wspr = false;
    for (const auto& j : jobs)
        if (j.mode == DigitalMode::WSPR) {
            wspr = true;
            EXPECT_EQ(j.start, noon + 120);
            EXPECT_EQ(j.audio.size(), 1440000u);
            EXPECT_EQ(j.audio.front(), 1.0f);  // its own row
        }
    EXPECT_TRUE(wspr);
}

TEST(AudioSlots, JsEightSpeedsShareARowAndAbandonHitsOnePeriodLength) {
    std::vector<DecoderChannel> channels = {{7078000, DigitalMode::JS8},
                                            {7078000, DigitalMode::JS8_FAST},
                                            {7078000, DigitalMode::FT8},
                                            {7047500, DigitalMode::FT4}};
    auto rows = audio_rows(channels);
    // Four channels need three rows: both JS8 speeds on one dial read the same audio, but FT8 on
    // that dial has a row of its own. The values fed are therefore 1 for JS8, 2 for FT8 and 3 for
    // FT4.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].mode, DigitalMode::JS8);
    EXPECT_EQ(rows[1].mode, DigitalMode::FT8);

    std::vector<DecodeJob> jobs;
    AudioSlots slots(channels, [&](DecodeJob j) { jobs.push_back(std::move(j)); });
    slots.reset(noon - 0.5);
    EXPECT_EQ(error_of([&] { slots.process(std::vector<std::vector<float>>(4, std::vector<float>(10))); }),
              "Channel count changed during capture");
    EXPECT_EQ(error_of([&] { slots.process({std::vector<float>(10), std::vector<float>(10), std::vector<float>(9)}); }),
              "Channel clocks diverged");
    slots.abandon(15);  // nobody has begun yet: no change
    // Brings the clock from half a second before noon to 12:00:05, inside the first period of all
    // four channels.
    feed(slots, 3, 5.5);
    slots.abandon(15);  // FT8 and JS8 (15 s) lose 12:00:00; JS8-FAST and FT4 keep theirs
    feed(slots, 3, 30);
    std::vector<std::tuple<DigitalMode, double, float>> got;
    for (const auto& j : jobs) got.emplace_back(j.mode, j.start - noon, j.audio.front());
    // Jobs come in order of their end, and those ending together in order of their start. At 30 s
    // four periods end at once: JS8 and FT8 from 15, JS8_FAST from 20, FT4 from 22.5. The feed
    // stops at 35 s, before the periods begun at 30 are complete.
    std::vector<std::tuple<DigitalMode, double, float>> want = {
        {DigitalMode::FT4, 0, 3.0f},       {DigitalMode::JS8_FAST, 0, 1.0f}, {DigitalMode::FT4, 7.5, 3.0f},
        {DigitalMode::JS8_FAST, 10, 1.0f}, {DigitalMode::FT4, 15, 3.0f},     {DigitalMode::JS8, 15, 1.0f},
        {DigitalMode::FT8, 15, 2.0f},      {DigitalMode::JS8_FAST, 20, 1.0f}, {DigitalMode::FT4, 22.5, 3.0f}};
    EXPECT_EQ(got, want);
}

TEST(UtcText, StampsAndParsing) {
    EXPECT_EQ(utc_stamp(1735732815, "%y%m%d_%H%M%S"), "250101_120015");
    EXPECT_EQ(parse_utc("20250101_120000"), 1735732800);
    struct Case {
        const char* text;
        const char* error;
    };
    // The first two have the wrong shape. The last two have the right shape but name a day that
    // does not exist and a second before 1970, so they get the other message.
    const Case bad[] = {{"20250101-120000", "UTC timestamp must be YYYYMMDD_HHMMSS"},
                        {"20250101_12000", "UTC timestamp must be YYYYMMDD_HHMMSS"},
                        {"20250230_120000", "Invalid UTC timestamp"},
                        {"19691231_235959", "Invalid UTC timestamp"}};
    for (const auto& c : bad) EXPECT_EQ(error_of([&] { parse_utc(c.text); }), c.error) << c.text;
}

TEST(DecodableChannels, DropsChannelsWithoutTheirProgram) {
    Options options;
    options.decoder = "no-such-ft8-decoder";
    options.wspr_decoder = "no-such-wspr-decoder";
    options.js8_decoder = "no-such-js8-decoder";
    std::string reasons;
    auto kept = decodable_channels(options,
                                   {{14074000, DigitalMode::FT8}, {7074000, DigitalMode::FT8},
                                    {14080000, DigitalMode::FT4}},
                                   &reasons);
    EXPECT_TRUE(kept.empty());
    // Modes that need the same program share one sentence, and FT8 is named once although two
    // channels use it.
    EXPECT_EQ(reasons,
              "FT8 and FT4 are off on this receiver: no-such-ft8-decoder (WSJT-X) is not installed. Install wsjtx and "
              "start the receiver again.\n");

    // From here FT8 is kept only if jt9 counts as installed where the test runs. The whole text is
    // compared again below, so the second call must replace the earlier reasons rather than add to
    // them.
    options.decoder = "jt9";
    kept = decodable_channels(
        options, {{14074000, DigitalMode::FT8}, {14078000, DigitalMode::JS8}, {14095600, DigitalMode::WSPR}}, &reasons);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].mode, DigitalMode::FT8);
    EXPECT_EQ(reasons,
              "JS8 is off on this receiver: no-such-js8-decoder is not installed.\n"
              "WSPR is off on this receiver: no-such-wspr-decoder (WSJT-X) is not installed. Install wsjtx and start "
              "the receiver again.\n");
}
