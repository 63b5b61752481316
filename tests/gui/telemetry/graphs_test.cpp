// The band graphs' model: which bands get a graph, their status and peak texts, and the
// history database merged into the live lines' history without counting twice.
#include <cmath>
#include <ctime>

#include <gtest/gtest.h>

#include "gui/telemetry/model/graphs.hpp"
#include "support/test_support.hpp"

using namespace telemetry;

namespace {

constexpr double now = 1773144000;  // 12:00 UTC
double ft8(const std::string& mode) { return mode == "FT8" ? 15 : mode == "FT4" ? 7.5 : 0; }

}  // namespace

TEST(BandGraphs, HistoricalBandsOnlyWhenAskedAndSeenWithinTheView) {
    launcher::ActivityHistory h;
    h.record(now, now - 60, 15, "FT8", 14074000, 5);       // 20m, monitored
    h.record(now, now - 4500, 15, "FT8", 7074000, 3);      // 40m, no longer monitored, 10:45
    h.record(now, now - 20000, 15, "FT8", 3573000, 2);     // 80m, older than a 1 h view
    const std::vector<launcher::ActivityBand> monitored = {launcher::activity_band(14074000)};
    auto off = graph_bands(monitored, h, false, now, 6);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].band.name, "20m");
    auto on = graph_bands(monitored, h, true, now, 1);
    ASSERT_EQ(on.size(), 1u);  // 40m was last seen before this hour
    on = graph_bands(monitored, h, true, now, 6);
    ASSERT_EQ(on.size(), 3u);
    EXPECT_EQ(on[0].band.name, "80m");  // lowest frequency first
    EXPECT_EQ(on[1].band.name, "40m");
    EXPECT_FALSE(on[1].monitored);
    EXPECT_EQ(plot_status(h, on[1], now, 5), "Not currently monitored · last seen 10:45 UTC");
    EXPECT_EQ(plot_status(h, on[2], now, 15), "300 spots/hour");  // 5 in the minute since it began
    EXPECT_EQ(plot_status(h, {launcher::activity_band(28074000), true}, now, 5), "Waiting for decodes");
    EXPECT_EQ(peak_text({{now, 84.6}, {now + 60, std::nullopt}, {now + 120, 12}}), "Peak: 85 /hr");
    EXPECT_EQ(peak_text({{now, std::nullopt}}), "");
}

TEST(BandGraphs, MergedHistoryDoesNotCountLiveIntervalsTwice) {
    // The writer keeps days counted from the real clock.
    const double now = std::floor(static_cast<double>(std::time(nullptr)) / 60) * 60;
    testing_support::TempDir dir;
    const std::string db = (dir / "history.sqlite3").string();
    {
        HistoryWriter writer(db, 7);
        writer.enqueue({"0001", "FT8", 14074000, now - 75, 12});
        writer.enqueue({"0001", "FT8", 14074000, now - 60, 6});
        writer.enqueue({"0001", "JS8", 14078000, now - 75, 4});  // another family
    }
    launcher::ActivityHistory live;
    live.record(now, now - 75, 15, "FT8:14.074000", 14074000, 12);  // the engine's line for the same interval
    ASSERT_TRUE(live.rate("20m", now, 10));
    const auto before = *live.rate("20m", now, 10);
    auto read = read_history(db, now - 3600, now);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(merge_history(live, read, now, ft8), 1u);
    EXPECT_NEAR(*live.rate("20m", now, 10), before * 18 / 12, 1e-9);
    EXPECT_EQ(merge_history(live, read, now, ft8), 0u);  // the next merge adds nothing
}
