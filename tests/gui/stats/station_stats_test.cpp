// Station statistics read from decode logs the engine's own formatter writes: which lines
// count, locators and map spots, the summary and rate series, and the incremental reading
// of a growing, replaced or shortened log.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gui/stats/model/station_stats.hpp"
#include "support/decode_log.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// 2026-03-10 12:00:00 UTC.
constexpr double noon = 1773144000;

struct Log {
    TempDir dir;
    fs::path path = dir / "ALL.TXT";
    void append(const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }
    stats::StationStats stats(const std::string& grid = "FN42", stats::Countries c = {}) {
        return stats::StationStats(path.string(), grid, std::move(c));
    }
};

std::string ft8(double t, const std::string& message, int snr = -10, double dial = 14074000) {
    return log_line(t, dial, DigitalMode::FT8, snr, message);
}

const stats::BandRow* band_row(const stats::Summary& s, const std::string& name) {
    for (const auto& row : s.bands)
        if (row.name == name) return &row;
    return nullptr;
}

}  // namespace

TEST(StationStats, WhichLinesCount) {
    const std::string good = ft8(noon, "CQ K1ABC FN42");
    auto with = [&](const std::string& from, const std::string& to) {
        std::string line = good;
        auto at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    struct Case {
        std::string line;
        bool counts;
    } cases[] = {
        {good, true},
        {with(" Rx ", " Tx "), false},
        {with(" FT8 ", " FT9 "), false},
        {with("14.074", "14.07x"), false},
        {with("-10 ", "-10dB "), false},
        {"260310-120000  14.074 Rx FT8 -10 0.2 1500 CQ K1ABC FN42\n", false},
        {"260310_120000  14.074 Rx FT8 -10 0.2\n", false},
        {"garbage\n", false},
        {"\n", false},
    };
    for (const auto& c : cases) {
        Log log;
        log.append(c.line);
        auto s = log.stats();
        s.refresh(noon + 30);
        EXPECT_EQ(s.lines(), c.counts ? 1u : 0u) << c.line;
    }
}

TEST(StationStats, BandsModesAndSnr) {
    Log log;
    log.append(ft8(noon, "CQ K1ABC FN42", -20) + ft8(noon + 15, "CQ K1ABC FN42", -10) +
               ft8(noon + 30, "CQ K1ABC FN42", 5) + ft8(noon + 45, "CQ W1XYZ FN31", 55, 7074000) +
               ft8(noon + 45, "CQ W1XYZ FN31", -41, 1000000) + ft8(noon + 45, "CQ W1XYZ FN31", 100, 7074000) +
               log_line(noon + 60, 10138700, DigitalMode::WSPR, -22, "K9AN EN50 33"));
    auto s = log.stats();
    s.refresh(noon + 120);
    auto sum = s.summary(noon + 120);
    EXPECT_FALSE(sum.loading);
    EXPECT_EQ(sum.decodes_hour, 7u);
    ASSERT_EQ(sum.bands.size(), 4u);  // in band order, "Other" last
    EXPECT_EQ(sum.bands[0].name, "40m");
    EXPECT_EQ(sum.bands[1].name, "30m");
    EXPECT_EQ(sum.bands[3].name, "Other");
    const auto* twenty = band_row(sum, "20m");
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->week, 3u);
    EXPECT_EQ(twenty->median_snr, -10);  // -20, -10 and 5
    EXPECT_EQ(twenty->best_snr, 5);
    EXPECT_TRUE(twenty->active);
    const auto* forty = band_row(sum, "40m");
    EXPECT_EQ(forty->median_snr, 40);  // 55 in the last bin; 100 is out of the histogram
    EXPECT_EQ(forty->best_snr, 55);
    ASSERT_EQ(sum.modes.size(), 2u);
    EXPECT_EQ(sum.modes[0].mode, "FT8");
    EXPECT_EQ(sum.modes[0].week, 6u);
    EXPECT_EQ(sum.modes[1].mode, "WSPR");
    ASSERT_EQ(sum.series.size(), 4u);
    EXPECT_EQ(sum.series[2][167], 3u);
    EXPECT_EQ(sum.series_start, (std::floor(noon / 3600) - 167) * 3600);
}

TEST(StationStats, LocatorsConfirmedTwiceMakeSpotsAndFarthest) {
    Log log;
    log.append(ft8(noon, "CQ G4ABC IO91") + ft8(noon + 15, "CQ K1ABC FN31") + ft8(noon + 30, "CQ G4ABC IO91") +
               ft8(noon + 45, "CQ K1ABC FN43") + ft8(noon + 60, "CQ K1ABC FN31") + ft8(noon + 75, "G4ABC K1ABC RR73") +
               ft8(noon + 90, "CQ JA1XYZ PM95"));
    auto s = log.stats("FN42");
    s.refresh(noon + 120);
    auto map = s.map_spots(noon + 120);
    ASSERT_EQ(map.spots.size(), 1u);  // only G4ABC brought the same locator twice running
    EXPECT_EQ(map.calls.at(map.spots[0].call), "G4ABC");
    EXPECT_FLOAT_EQ(map.spots[0].lat, 51.5f);
    EXPECT_FLOAT_EQ(map.spots[0].lon, -1.0f);
    EXPECT_EQ(map.bands.at(map.spots[0].band).name, "20m");
    ASSERT_TRUE(map.home);
    EXPECT_DOUBLE_EQ(map.home->first, 42.5);
    auto sum = s.summary(noon + 120);
    EXPECT_EQ(sum.squares_today, 1u);
    const auto* twenty = band_row(sum, "20m");
    EXPECT_EQ(twenty->far_call, "G4ABC");
    EXPECT_EQ(twenty->far_grid, "IO91");
    EXPECT_NEAR(twenty->far_km, 5250, 150);

    // A spot a minute in the future still shows; one a day and a second old does not.
    EXPECT_EQ(s.map_spots(noon + 30 - 60).spots.size(), 1u);
    EXPECT_EQ(s.map_spots(noon + 30 + 86401).spots.size(), 0u);
}

// The map's set holds its day's spots and no room beyond them: it is made every time the map
// takes one, on a busy day hundreds of thousands of spots.
TEST(StationStats, TheMapsSetHoldsNoRoomBeyondItsSpots) {
    Log log;
    std::string lines;
    for (const char* station : {"CQ G4ABC IO91", "CQ K1ABC FN31", "CQ JA1XYZ PM95"})
        lines += ft8(noon, station) + ft8(noon + 30, station);
    log.append(lines);
    auto s = log.stats("FN42");
    s.refresh(noon + 60);
    const auto map = s.map_spots(noon + 60);
    ASSERT_EQ(map.spots.size(), 3u);
    EXPECT_EQ(map.spots.capacity(), map.spots.size());
}

TEST(StationStats, NewHomeGridMeasuresNewLinesFromIt) {
    Log log;
    log.append(ft8(noon, "CQ K1ABC FN43") + ft8(noon + 15, "CQ K1ABC FN43"));
    auto s = log.stats("FN42");
    s.refresh(noon + 30);
    EXPECT_NEAR(band_row(s.summary(noon + 30), "20m")->far_km, 111, 5);
    // From JO62 the same square is some 6,000 km away: a distance kept from FN42 would hide it.
    s.home_grid("JO62");
    log.append(ft8(noon + 30, "CQ W1XYZ FN43") + ft8(noon + 45, "CQ W1XYZ FN43"));
    s.refresh(noon + 60);
    const auto* twenty = band_row(s.summary(noon + 60), "20m");
    EXPECT_EQ(twenty->far_call, "W1XYZ");
    EXPECT_NEAR(twenty->far_km, 6000, 300);
}

TEST(StationStats, StationsCountriesAndHeardMost) {
    Log log;
    TempDir cty;
    write_file(cty / "cty.dat",
               "United States:  05:  08:  NA:  37.53:  91.67:  5.0:  K:\n    K,W;\n"
               "England:  14:  27:  EU:  52.77:  1.47:  0.0:  G:\n    G,M;\n");
    stats::Countries countries;
    ASSERT_TRUE(countries.load((cty / "cty.dat").string()));
    const double yesterday = noon - 86400;
    std::string text = ft8(yesterday, "CQ W9OLD EN50");
    for (int i = 0; i < 3; ++i) text += ft8(noon + 15 * i, "CQ G4ABC IO91");
    for (int i = 0; i < 2; ++i) text += ft8(noon + 60 + 15 * i, "CQ K1ABC FN31");
    for (int i = 0; i < 2; ++i) text += ft8(noon + 120 + 15 * i, "CQ K1AAA FN31");
    text += ft8(noon + 200, "CQ W1ONE FN43");
    log.append(text);
    auto s = log.stats("FN42", std::move(countries));
    s.refresh(noon + 300);
    auto sum = s.summary(noon + 300);
    EXPECT_EQ(sum.stations_today, 4u);
    EXPECT_EQ(sum.new_today, 4u);  // the log reaches back to yesterday
    ASSERT_EQ(sum.heard_most.size(), 4u);
    EXPECT_EQ(sum.heard_most[0].name, "G4ABC");
    EXPECT_EQ(sum.heard_most[1].name, "K1AAA");  // two each: by call text
    EXPECT_EQ(sum.heard_most[2].name, "K1ABC");
    EXPECT_EQ(sum.heard_most[3].name, "W1ONE");
    EXPECT_TRUE(sum.has_countries);
    ASSERT_EQ(sum.countries.size(), 2u);  // W1ONE, heard once, is not counted
    EXPECT_EQ(sum.countries[0].name, "United States");
    EXPECT_EQ(sum.countries[0].count, 2u);
    EXPECT_EQ(sum.continents, (std::vector<std::string>{"EU", "NA"}));
    EXPECT_EQ(sum.directions[2], 1u);  // G4ABC to the north-east
    EXPECT_EQ(sum.directions[10] + sum.directions[11], 2u);  // the FN31 pair, south-west
}

TEST(StationStats, RateSeriesAndIntervalPeaks) {
    Log log;
    std::string text;
    for (int i = 0; i < 3; ++i) text += ft8(noon + 3 * 3600, "CQ K" + std::to_string(i) + "AB FN42");
    text += ft8(noon + 3 * 3600 + 15, "CQ K9AB FN42");
    log.append(text);
    auto s = log.stats();
    const double now = noon + 3 * 3600 + 240;
    s.refresh(now);
    ASSERT_EQ(s.series(now, 1, 15, "").size(), 60u);
    auto points = s.series(now, 1, 4, "");
    ASSERT_EQ(points.size(), 60u);
    EXPECT_EQ(points.back().time, std::floor(now / 60) * 60);
    // Windows that start before the first logged minute are not valid.
    EXPECT_FALSE(points.front().valid);
    EXPECT_EQ(points.front().rate, 0);
    EXPECT_FALSE(points[58].valid);
    EXPECT_TRUE(points.back().valid);
    EXPECT_DOUBLE_EQ(points.back().rate, 4 * 60 / 4.0);
    EXPECT_TRUE(s.series(now, 1, 15, "Nowhere").empty());
    EXPECT_EQ(s.series(now, 2, 5, "20m").size(), 120u);
    auto peaks = s.interval_peaks(now);
    EXPECT_EQ((peaks.last_day[{"20m", "FT8"}]), 3u);
    ASSERT_EQ(peaks.days.size(), 1u);
    EXPECT_EQ(peaks.days[0].count, 3u);
    EXPECT_EQ(peaks.days[0].at, noon + 3 * 3600);
}

TEST(StationStats, ReadsAppendedLinesAndStartsOverOnRewrite) {
    Log log;
    log.append(ft8(noon, "CQ K1ABC FN42") + ft8(noon + 15, "CQ K1ABC FN42"));
    auto s = log.stats();
    EXPECT_TRUE(s.summary(noon).loading);
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 2u);
    // A line without its line feed waits until the writer finishes it.
    std::string third = ft8(noon + 30, "CQ W1AW FN31");
    log.append(third.substr(0, 20));
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 2u);
    log.append(third.substr(20));
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 3u);
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 3u);

    // Shortened in place: everything is read again.
    {
        std::ofstream out(log.path, std::ios::binary | std::ios::trunc);
        out << ft8(noon, "CQ K1ABC FN42");
    }
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 1u);
    // Replaced by another file of greater size.
    fs::path fresh = log.dir / "new.txt";
    write_file(fresh, ft8(noon, "CQ K1ABC FN42") + ft8(noon, "CQ K2ABC FN42") + ft8(noon, "CQ K3ABC FN42") +
                          ft8(noon, "CQ K4ABC FN42"));
    fs::rename(fresh, log.path);
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 4u);
    // Asked to start over.
    s.request_reload();
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 4u);
    // A missing log leaves the statistics as they were.
    fs::remove(log.path);
    s.refresh(noon + 60);
    EXPECT_EQ(s.lines(), 4u);
}

TEST(StationStats, FirstReadOfALongLogTakesTheLastSevenDays) {
    Log log;
    const double now = noon;
    const double from = now - 10 * 86400;
    const std::uint64_t total = 90000;
    std::string text = generated_log(from, now, total);
    ASSERT_GT(text.size(), 5000000u);
    log.append(text);
    std::uint64_t recent = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
        double t = from + (now - from) * static_cast<double>(i) / static_cast<double>(total);
        if (std::floor(t / 15) * 15 >= now - 604800) ++recent;
    }
    auto s = log.stats();
    s.refresh(now);
    const std::uint64_t line_bytes = text.size() / total;
    EXPECT_GE(s.lines(), recent);
    EXPECT_LE(s.lines(), recent + 65536 / (line_bytes - 2) + 1);
    auto [busy, fraction] = s.progress();
    EXPECT_FALSE(busy);
    EXPECT_EQ(fraction, 1.0);
    EXPECT_FALSE(s.summary(now).loading);
    // Appended lines are taken on the next refresh, nothing read twice.
    const std::uint64_t before = s.lines();
    log.append(generated_log(now, now + 60, 50));
    s.refresh(now + 60);
    EXPECT_EQ(s.lines(), before + 50);
}

TEST(StationStats, ConcurrentRefreshesNeverReadTheSameBytesTwice) {
    Log log;
    log.append(generated_log(noon - 86400, noon, 40000));
    auto s = log.stats();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.refresh(noon); });
    for (auto& t : threads) t.join();
    s.refresh(noon);
    EXPECT_EQ(s.lines(), 40000u);
}

// Beside busy programs a thread lowered for the background may get no processor for a long
// time: once someone waits for the read, it ends without them, every line read once.
TEST(StationStats, OnceSomeoneWaitsTheReadNeverWaitsForItsBackgroundThreads) {
    Log log;
    const std::uint64_t total = 200000;  // several blocks of the read
    log.append(generated_log(noon - 86400, noon, total));
    auto s = log.stats();
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        int held = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // Lowered, a thread gets no processor until the gate opens.
    s.lower_with([gate] {
        std::unique_lock lock(gate->m);
        ++gate->held;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    s.read_in_background(true);
    auto read = std::async(std::launch::async, [&] { s.refresh(noon); });
    {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->held > 0; });
    }
    s.read_in_background(false);  // the owner opens the tab
    const bool ended = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
    read.wait();
    EXPECT_TRUE(ended) << "the read waited for a thread lowered for the background";
    EXPECT_EQ(s.lines(), total);
    auto plain = log.stats();
    plain.refresh(noon);
    const auto mine = s.summary(noon), theirs = plain.summary(noon);
    EXPECT_EQ(mine.decodes_week, theirs.decodes_week);
    EXPECT_EQ(mine.stations_today, theirs.stations_today);
}
