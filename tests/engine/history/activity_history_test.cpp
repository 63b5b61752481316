/*
 * Tests the in-memory record of decode counts per band and the rates drawn from it. Intervals go
 * in through record, which files them under a band found from the frequency; rate, series and
 * recorded_bands then read them back, and prune drops the old ones. The current time is an
 * argument throughout, so each test places now exactly at, or just past, a limit. Times are
 * doubles in seconds, which is why NaN is tried as an input as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/history/activity_history.hpp"
#include "support/test_support.hpp"

using launcher::ActivityHistory;
using testing_support::error_of;

namespace {

constexpr double minute0 = 1710512520;  // a whole minute (2024-03-15 14:22:00 UTC)
// Every ordered comparison with NaN is false, so a check that only rejects values outside a range
// would let it through.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(ActivityBand, ListAndAdHocBands) {
    ASSERT_EQ(launcher::activity_bands().size(), 13u);
    struct Case {
        double hz;
        const char* name;
        const char* color;
        double low, high;
    };
    // Both edges belong to a band: 14350000 is still 20m and one hertz more is not. A frequency
    // outside the list gets a band of its own, named in MHz with six decimals, with equal low and
    // high edges and one common color.
    for (auto c : {Case{14074000, "20m", "#f2c40c", 14000000, 14350000}, Case{14350000, "20m", "#f2c40c", 14000000, 14350000},
                   Case{1800000, "160m", "#7cfc00", 1800000, 2000000}, Case{449999999, "70cm", "#999900", 420000000, 450000000},
                   Case{14350001, "14.350001 MHz", "#63b6ee", 14350001, 14350001},
                   Case{475000, "0.475000 MHz", "#63b6ee", 475000, 475000}}) {
        auto band = launcher::activity_band(c.hz);
        EXPECT_EQ(band.name, c.name);
        EXPECT_EQ(band.color, c.color);
        EXPECT_EQ(band.low_hz, c.low);
        EXPECT_EQ(band.high_hz, c.high);
    }
}

TEST(ActivityHistory, RecordRefusesAndKeepsTheFirstOfAKey) {
    ActivityHistory h;
    const double now = minute0 + 15;
    EXPECT_FALSE(h.record(now, minute0 + 1.5, 15, "FT8", 14074000, 3));   // ends 1.5 s after now
    EXPECT_TRUE(h.record(now, minute0 + 1, 15, "FT8", 14074000, 3));      // ends 1 s after now
    EXPECT_FALSE(h.record(now, minute0 + 1, 15, "FT8", 14075000, 9));     // same band, minute, mode, second
    EXPECT_TRUE(h.record(now, minute0 + 1.5, 7.5, "FT4", 14080000, 2));   // another mode in the same second
    // This interval ended 89101 s before now, as the 15 s of its length and the 15 s in now cancel
    // out.
    EXPECT_FALSE(h.record(now, minute0 - 89101, 15, "FT8", 14074000, 1)); // too old
    EXPECT_FALSE(h.record(now, minute0, 0, "FT8", 14074000, 1));
    EXPECT_FALSE(h.record(not_a_number, minute0, 15, "FT8", 14074000, 1));
    EXPECT_FALSE(h.record(now, minute0, 15, "FT8", not_a_number, 1));
    EXPECT_EQ(h.size(), 2u);
    // The latest end counts, not the latest start: FT8 ended at 1 + 15 = 16, while FT4 started
    // later but ended at 1.5 + 7.5 = 9.
    EXPECT_EQ(h.last_observation("20m"), minute0 + 16);
    EXPECT_EQ(h.last_observation("40m"), 0);
}

TEST(ActivityHistory, RateWindowAndStaleness) {
    // FT8 only: 15 s intervals, 4 decodes each, over ten minutes.
    ActivityHistory h;
    const double start = minute0;
    const double end = start + 600;
    // Forty intervals make 160 decodes at a steady pace, so each window below must come to 960 an
    // hour. Dividing the 20 minute window by its full 1200 s would give 480 instead.
    for (double t = start; t < end; t += 15) ASSERT_TRUE(h.record(end, t, 15, "FT8", 14074000, 4));
    // Smoothing 1: the window is 60 s, holding four intervals.
    EXPECT_DOUBLE_EQ(*h.rate("20m", end, 1), 16 * 3600 / 60.0);
    // Smoothing 10: 600 s.
    EXPECT_DOUBLE_EQ(*h.rate("20m", end, 10), 160 * 3600 / 600.0);
    // Smoothing 20 reaches before the first interval: divided by the 600 s recorded.
    EXPECT_DOUBLE_EQ(*h.rate("20m", end, 20), 160 * 3600 / 600.0);
    // Stale once the latest interval ended more than 75 s ago.
    EXPECT_TRUE(h.rate("20m", end + 75, 10));
    EXPECT_FALSE(h.rate("20m", end + 76, 10));
    // A band that also held a 120 s interval stays fresh for 135 s.
    ASSERT_TRUE(h.record(end, end - 120, 120, "WSPR", 14095600, 1));
    EXPECT_TRUE(h.rate("20m", end + 135, 10));
    EXPECT_FALSE(h.rate("20m", end + 136, 10));
    EXPECT_FALSE(h.rate("40m", end, 10));
    EXPECT_FALSE(h.rate("20m", not_a_number, 10));
}

TEST(ActivityHistory, SeriesLengthsAndInvalidArguments) {
    ActivityHistory h;
    ASSERT_TRUE(h.record(minute0 + 30, minute0, 15, "FT8", 14074000, 4));
    const double now = minute0 + 30;
    // There is one point a minute with both ends included, so an hour has 60 + 1. The points are
    // counted back from now, which lies half a minute past a whole minute here.
    for (auto [hours, points] : {std::pair{1u, 61u}, {6u, 361u}, {24u, 1441u}}) {
        auto series = h.series("20m", now, hours, 1);
        ASSERT_EQ(series.size(), points);
        EXPECT_EQ(series.front().time, now - hours * 3600.0);
        EXPECT_EQ(series.back().time, now);
        EXPECT_TRUE(series.back().rate);
        // The oldest point lies before anything was recorded and has no rate at all, which is
        // different from a rate of zero.
        EXPECT_FALSE(series.front().rate);
    }
    EXPECT_EQ(error_of([&] { h.series("20m", now, 2, 1); }), "History view must be 1, 6 or 24 hours");
    for (unsigned smoothing : {0u, 41u}) {
        EXPECT_EQ(error_of([&] { h.rate("20m", now, smoothing); }), "Smoothing must be 1..40 minutes");
        // The smoothing is checked before the band is looked up, so even an unknown band reports
        // the bad argument instead of returning no rate.
        EXPECT_EQ(error_of([&] { h.rate("nothing", now, smoothing); }), "Smoothing must be 1..40 minutes");
        EXPECT_EQ(error_of([&] { h.series("20m", now, 1, smoothing); }), "Smoothing must be 1..40 minutes");
    }
    EXPECT_THROW(h.rate("20m", now, 0), std::invalid_argument);
}

TEST(ActivityHistory, RecordedBandsAndPruning) {
    ActivityHistory h;
    const double now = minute0 + 60;
    ASSERT_TRUE(h.record(now, minute0, 15, "FT8", 1840000, 1));
    ASSERT_TRUE(h.record(now, minute0, 15, "FT8", 28074000, 1));
    ASSERT_TRUE(h.record(now, minute0, 15, "FT8", 475000, 1));
    auto bands = h.recorded_bands();
    ASSERT_EQ(bands.size(), 3u);
    // The order is that of the names as text, not of frequency: 10m at 28 MHz comes before 160m at
    // 1.84 MHz.
    EXPECT_EQ(bands[0].name, "0.475000 MHz");
    EXPECT_EQ(bands[0].color, "#63b6ee");
    EXPECT_EQ(bands[0].low_hz, 475000);
    EXPECT_EQ(bands[1].name, "10m");
    EXPECT_EQ(bands[2].name, "160m");

    h.prune(not_a_number);
    EXPECT_EQ(h.size(), 3u);
    // The records go when their whole minute, which ends at 60, is 89100 s old: 60 + 89100 =
    // 89160. A 24 hour view with 40 minutes of smoothing reaches back 88800 s, so it still finds
    // its data.
    h.prune(minute0 + 89159);
    EXPECT_EQ(h.size(), 3u);
    h.prune(minute0 + 89160);
    EXPECT_EQ(h.size(), 0u);
    EXPECT_TRUE(h.recorded_bands().empty());
}
