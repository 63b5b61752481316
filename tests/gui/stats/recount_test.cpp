// The figures the Stats tab shows for a busy station's log, against a count of the same log
// written apart from the program's reader (recount.py): a faster read must not change one.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "gui/stats/model/station_stats.hpp"
#include "platform/program.hpp"
#include "support/decode_log.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// Makes a JSON string. A quote or backslash inside the text gets a backslash before it, since a
// bare quote would end the string early.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Six fixed decimals keep times exact to the second. A stream's default format has six significant
// digits and would turn 1773160200 into 1.77316e+09.
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", v);
    return text;
}

// The summary's figures under the recount's keys.
std::string figures(const stats::Summary& s, const stats::IntervalPeaks& peaks, std::uint64_t lines,
                    std::size_t spots) {
    // The JSON is put together by hand. The busiest hour is written as null when there is none,
    // while a band's missing figures are left out altogether.
    std::ostringstream o;
    o << "{\"lines\": " << lines << ", \"spots\": " << spots << ", \"decodes_hour\": " << s.decodes_hour
      << ", \"decodes_today\": " << s.decodes_today << ", \"decodes_day\": " << s.decodes_day
      << ", \"decodes_week\": " << s.decodes_week << ", \"busiest_hour\": "
      << (s.busiest_hour ? number(*s.busiest_hour) : "null") << ", \"busiest_count\": " << s.busiest_count
      << ", \"stations_hour\": " << s.stations_hour << ", \"stations_today\": " << s.stations_today
      << ", \"new_today\": " << s.new_today << ", \"squares_today\": " << s.squares_today << ", \"bands\": {";
    // The comma goes before every entry but the first, so an empty list still gives valid JSON.
    for (std::size_t i = 0; i < s.bands.size(); ++i) {
        const auto& b = s.bands[i];
        o << (i ? ", " : "") << quoted(b.name) << ": {\"hour\": " << b.hour << ", \"day\": " << b.day
          << ", \"week\": " << b.week << ", \"recent\": " << b.recent;
        if (b.first) o << ", \"first\": " << number(*b.first);
        if (b.last) o << ", \"last\": " << number(*b.last);
        // Tests whether there is a value, not what it is, so a best SNR of 0 dB is still written.
        if (b.best_snr) o << ", \"best_snr\": " << *b.best_snr;
        if (b.median_snr) o << ", \"median_snr\": " << *b.median_snr;
        // The distance means something only together with the station it belongs to, so both are
        // written or neither.
        if (!b.far_call.empty()) o << ", \"far_call\": " << quoted(b.far_call) << ", \"far_km\": " << number(b.far_km);
        o << "}";
    }
    o << "}, \"modes\": {";
    for (std::size_t i = 0; i < s.modes.size(); ++i)
        o << (i ? ", " : "") << quoted(s.modes[i].mode) << ": {\"hour\": " << s.modes[i].hour
          << ", \"day\": " << s.modes[i].day << ", \"week\": " << s.modes[i].week << "}";
    o << "}, \"heard_most\": [";
    // Written as an array of pairs, not an object, because the order is part of the figure.
    for (std::size_t i = 0; i < s.heard_most.size(); ++i)
        o << (i ? ", " : "") << "[" << quoted(s.heard_most[i].name) << ", " << s.heard_most[i].count << "]";
    o << "], \"directions\": [";
    for (std::size_t i = 0; i < 16; ++i) o << (i ? ", " : "") << s.directions[i];
    o << "], \"peaks_24h\": {";
    // A map has no index to test for the first entry, so a flag decides on the comma. Band and
    // mode are joined into one key, such as "20m FT8".
    bool first = true;
    for (const auto& [key, count] : peaks.last_day) {
        o << (first ? "" : ", ") << quoted(key.first + " " + key.second) << ": " << count;
        first = false;
    }
    o << "}}";
    return o.str();
}

// The program's figures for `log` at `now` against recount.py's count of the same file.
void expect_recount(const std::string& log, double now, const testing_support::TempDir& dir) {
    const std::string bands = (dir / "bands.json").string();
    {
        // Never refreshed: it is made only for the band names and edges that come with its map
        // data. Handing these to the script lets both counts sort dials by the same limits.
        stats::StationStats probe(log, "JO62", {});
        auto empty = probe.map_spots(now);
        std::ofstream out(bands);
        out << "[";
        for (std::size_t i = 0; i < empty.bands.size(); ++i)
            out << (i ? ", " : "") << "[" << quoted(empty.bands[i].name) << ", " << number(empty.bands[i].low_hz) << ", "
                << number(empty.bands[i].high_hz) << "]";
        out << "]";
    }
    // A fresh object reads the log from the start, and all the figures below are taken at the same
    // `now`.
    stats::StationStats stats(log, "JO62", {});
    stats.refresh(now);
    const auto summary = stats.summary(now);
    // Two empty results would also agree, so the log must first prove to have been read. A failed
    // ASSERT returns from this function only, not from the test that called it.
    ASSERT_GT(summary.decodes_week, 30000u);
    ASSERT_GT(summary.heard_most.size(), 5u);
    const std::string shown = (dir / "shown.json").string();
    {
        // The block closes the file, which puts all of it on disk before the script opens it.
        std::ofstream out(shown);
        out << figures(summary, stats.interval_peaks(now), stats.lines(), stats.map_spots(now).spots.size());
    }
    // The cast gives the script a whole number, 1773160200, where std::to_string on the double
    // would add six decimals.
    auto compared = platform::run_captured({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tests/gui/stats/recount.py",
                                            log, std::to_string(static_cast<long long>(now)), "JO62", bands, shown},
                                           {}, 120, nullptr, 1 << 20);
    EXPECT_EQ(0, compared.exit_code) << compared.output;
    // The space before the 0 matters: without it "10 differences" would match as well.
    EXPECT_NE(std::string::npos, compared.output.find(" 0 differences")) << compared.output;
}

}  // namespace

TEST(StatsRecount, BusyStationLogMatchesAnIndependentCount) {
    TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    // 16:30 UTC: today, yesterday and the week before are all in the log.
    const double now = 1773160200;
    // The fixed seed makes the same log each run, so a difference can be reproduced. 40,000 lines
    // over seven days leave room above the 30,000 decodes that expect_recount asks for.
    auto made = platform::run_captured({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tools/busy_station_log.py",
                                        "--lines", "40000", "--days", "7", "--seed", "1", "--end",
                                        std::to_string(static_cast<long long>(now)), "--out", log},
                                       {}, 120, nullptr, 1 << 20);
    ASSERT_EQ(0, made.exit_code) << made.output;
    {
        // Lines a log also holds: sent, unknown mode, unreadable dial or SNR, no message, a
        // stamp of no moment, and a last line still being written.
        std::ofstream out(log, std::ios::binary | std::ios::app);
        // The stamps equal `now`, so none of these lines is ruled out by age, and each tests the
        // one thing that is odd about it. The lower-case message is there too, and the last line
        // has no line end.
        out << "260310_163000    14.074 Tx FT8     -5  0.1 1500 CQ K1ABC FN42\r\n"
            << "260310_163000    14.074 Rx FT9     -5  0.1 1500 CQ K1ABC FN42\r\n"
            << "260310_163000   14.074x Rx FT8     -5  0.1 1500 CQ K1ABC FN42\r\n"
            << "260310_163000    14.074 Rx FT8     5x  0.1 1500 CQ K1ABC FN42\r\n"
            << "260310_163000    14.074 Rx FT8     -5  0.1 1500\r\n"
            << "260230_163000    14.074 Rx FT8     -5  0.1 1500 CQ K1ABC FN42\r\n"
            << "260310_163000     7.074 Rx FT8     -5  0.1 1500 cq k1abc fn42\r\n"
            << "260310_163000    14.074 Rx FT8     -5  0.1 1500 CQ W1AW FN3";
    }
    // The block above has closed the stream by now, so the added lines are in the file.
    expect_recount(log, now, dir);
}

// A station's log over the years: lines ended by LF where another program appended, lines
// torn by a crash (cut short, then ended, or run into the next line), and a last line
// still being written; read in blocks on several threads.
TEST(StatsRecount, TornLinesAndMixedLineEndsMatchAnIndependentCount) {
    TempDir dir;
    const std::string made_log = (dir / "made.txt").string();
    const double now = 1773160200;
    auto made = platform::run_captured({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tools/busy_station_log.py",
                                        "--lines", "60000", "--days", "7", "--seed", "5", "--calls", "3000", "--end",
                                        std::to_string(static_cast<long long>(now)), "--out", made_log},
                                       {}, 120, nullptr, 1 << 20);
    ASSERT_EQ(0, made.exit_code) << made.output;
    // std::getline takes off the LF and leaves the CR at the end of each line.
    std::istringstream in(read_file(made_log));
    const std::string log = (dir / "ALL.TXT").string();
    std::ofstream out(log, std::ios::binary);
    std::string line;
    std::size_t torn = 0, bare = 0;
    for (std::size_t i = 0; std::getline(in, line); ++i) {
        // The branches below rely on that CR: one removes it, and the last writes it back out as
        // part of the line.
        ASSERT_TRUE(!line.empty() && line.back() == '\r') << line;
        if (i % 1000 == 7) {
            out << line.substr(0, 20 + i % 40) << "\r\n";  // cut short, then ended
            ++torn;
        } else if (i % 1000 == 501) {
            out << line.substr(0, 30 + i % 25);  // run into the next line
            ++torn;
        } else if (i % 3 == 1) {
            line.pop_back();
            out << line << "\n";
            ++bare;
        } else {
            // The line still holds its CR, so adding LF gives the usual CR LF.
            out << line << "\n";
        }
    }
    out << "260310_162945    14.074 Rx FT8    -10  0.2 1234 CQ DL1AB";
    // The stream lives until the end of the test, so it has to be closed here or its last part
    // might not be in the file when it is read.
    out.close();
    // Each kind of tear comes once in a thousand lines, so 60,000 lines give about 120. Nearly a
    // third of the lines, close to 20,000, end in a bare LF. The two checks make sure that the log
    // really holds the cases under test.
    ASSERT_GT(torn, 100u);
    ASSERT_GT(bare, 15000u);
    expect_recount(log, now, dir);
}
