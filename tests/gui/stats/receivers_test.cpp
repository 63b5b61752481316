// The Stats tab's receiver health and reporting counters from the engines' lines, the
// sender of a message, and the receiver overlap read from a de-duplication database
// that two spot gates (as two engines do) wrote.
#include <cmath>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/decode/spot_gate.hpp"
#include "engine/report/reporter.hpp"
#include "platform/program.hpp"
#include "engine/history/activity_history.hpp"
#include "gui/stats/model/heat.hpp"
#include "gui/stats/model/receivers.hpp"
#include "support/test_support.hpp"

using namespace stats;

namespace {

// Noon UTC on 2026-03-10, so a count of minutes or hours that begins here begins at zero seconds.
constexpr double now = 1773144000;  // a whole minute

std::string value(const Rows& rows, const std::string& label) {
    for (const auto& r : rows)
        if (r.size() == 2 && r[0] == label) return r[1];
    return "<none>";
}

// The engines' spot key: mode, interval start, dial hertz, flags, frame, message.
std::string key(double dial, const std::string& message, int start = 0) {
    // The dial is rounded to a whole number so that it prints without decimals, as in
    // "0:1773140015:14074000:0:1:CQ K1ABC FN42". Two gates claim the same spot only if dial, start
    // and message all agree; another start alone makes another spot.
    return "0:" + std::to_string(1773140000 + start) + ":" + std::to_string(std::llround(dial)) + ":0:1:" + message;
}

// Reads the 3600 seconds up to now. The band name and the sender are worked out by the two
// functions passed in, so the gate itself needs no band table or message rules.
SpotGate::ReceiverOverlap read(const std::string& path) {
    return SpotGate::read_overlap(path, static_cast<std::int64_t>(now), 3600,
                                  [](double hz) { return launcher::activity_band(hz).name; }, sender_callsign);
}

}  // namespace

TEST(ReceiverHealth, EngineLinesFillTheReceiverAndReportingRows) {
    ReceiverHealth h;
    h.note_log("PSK Reporter: sent 37 spots", "", now);  // counts without a receiver
    // The line above was noted before this call and must not survive it: the total expected below
    // is 37 in 1 uploads, not 74 in 2.
    h.session_started();
    const std::string rx = "RX-888 MKII · TEST";
    h.note_log("FT8 261010_120000 14.074000 MHz: 3 spots; callsigns=K1ABC", rx, now);
    // One hourly line carries several figures: the 2 lost intervals and the 0.4 s backlog each
    // have a row of their own below.
    h.note_log("Last hour: 2 interval(s) dropped for gaps, 1 restart(s) of all intervals, deepest backlog 0.4 s", rx, now);
    h.note_log("IQ discontinuity: discarded incomplete decoder intervals (resets=1, driver reset)", rx, now);
    h.note_log("PSK Reporter: sent 37 spots", rx, now);
    h.note_log("WSPRnet upload failed or expired; reception continues (no automatic retry of uncertain uploads)", "", now);
    auto rows = h.receiver_rows(now);
    ASSERT_FALSE(rows.empty());
    // A receiver's block opens with a row that holds its name and an empty second cell; the
    // indented rows after it belong to that receiver.
    EXPECT_EQ(rows[0], (std::vector<std::string>{rx, ""}));
    // Every line was noted at the very moment the rows are made, so no time has passed yet.
    EXPECT_EQ(value(rows, "   Running"), "0 min");
    // The decode line reports 3 spots but stands for one interval, so the count is 1.
    EXPECT_EQ(value(rows, "   Intervals decoded, last 60 min"), "1");
    // With a single hourly line the last hour and the whole session show the same 2.
    EXPECT_EQ(value(rows, "   Intervals lost to gaps"), "2 last hour · 2 this session");
    EXPECT_EQ(value(rows, "   Sample gaps · full restarts"), "1 · 1");
    EXPECT_EQ(value(rows, "   Deepest backlog, last hour"), "0.40 s");
    EXPECT_EQ(value(rows, "   In overload"), "none");
    auto reporting = h.reporting_rows();
    EXPECT_EQ(value(reporting, "PSK Reporter spots sent"), "37 in 1 uploads");
    EXPECT_EQ(value(reporting, "PSK Reporter uploads failed"), "0");
    // The WSPRnet failure has its own counter and leaves the PSK Reporter failures at 0.
    EXPECT_EQ(value(reporting, "WSPRnet uploads failed"), "1");
    EXPECT_EQ(value(reporting, "Counted since"), "the receivers last started");
    EXPECT_EQ(h.receivers.size(), 1u);  // the launcher's lines make no receiver
}

// Every upload that fails is counted, whatever failed: the engine's own client writing its
// lines, a collector name that does not resolve (in a process of its own, as the engines
// run), and a send that fails for any other cause.
TEST(ReceiverHealth, EveryFailedUploadTheClientWritesIsCounted) {
    ReceiverHealth h;
    // Splits captured text into lines and notes each with an empty receiver name, as reporting
    // lines belong to no single receiver.
    auto note_lines = [&](const std::string& text) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) h.note_log(line, "", now);
    };
    testing_support::TempDir dir;
    platform::ChildOptions merged;
    // The probe's error stream goes into the same output, so a failure line is found whichever
    // stream it was written to.
    merged.merge_errors = true;
    const auto probe = platform::run_captured(
        {"/usr/bin/env", "MORLITH_PSKREPORTER_COLLECTOR=no such collector",
         testing_support::bin("morlith-report-probe"), (dir / "psk.sqlite3").string(), "K1ABC", "DL1QRB"},
        merged, 60, nullptr, 1 << 16);
    note_lines(probe.output);
    EXPECT_NE(probe.output.find("failures=1"), std::string::npos) << probe.output;
    // The probe's own figure and the count taken from its lines must agree on one failure. This 1
    // stays in h and is part of the totals at the end of the test.
    EXPECT_EQ(h.psk_upload_failures, 1u) << probe.output;

    const char* causes[] = {"Cannot reach the network", "timed out", "PSK Reporter UDP: Message too long", "x"};
    std::ostringstream said;
    // The client writes its failure lines to std::cerr. They are caught here until the old buffer
    // is put back, which has to happen before `said` goes away or std::cerr would write to a dead
    // buffer.
    auto* before = std::cerr.rdbuf(said.rdbuf());
    std::size_t failed = 0;
    {
        // Declared before the client so that it outlives it: the send function holds it by
        // reference and may still run while the client shuts down.
        std::size_t attempt = 0;
        PskReportPolicy policy;
        PskReporter client(
            "K1ABC", "FN42",
            [&](const std::vector<std::uint8_t>&) {
                // The first four sends throw, one for each cause, and the fifth returns normally.
                // One submitted report thus gives four failures and then a success.
                if (attempt < std::size(causes)) throw std::runtime_error(causes[attempt++]);
            },
            std::chrono::milliseconds(1), {}, policy);
        client.submit({"DL1QRB", "", 14075000, static_cast<std::uint32_t>(std::time(nullptr)), -10, "FT8"});
        // Sending goes on apart from this thread, so the test polls for the success, for up to
        // 50,000 waits of a millisecond each.
        for (int i = 0; i < 50000 && client.statistics().find("sent=1") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.finish();
        const std::string figures = client.statistics();
        // Skips the nine characters of "failures=" and reads the digits after it. The number is
        // kept outside the block because the client ends with it.
        failed = std::stoul(figures.substr(figures.find("failures=") + 9));
    }
    // Put back only after the client is destroyed, so that anything it writes while ending is
    // caught too.
    std::cerr.rdbuf(before);
    EXPECT_EQ(failed, std::size(causes));
    note_lines(said.str());
    // One failure from the probe and four from this client make 5.
    EXPECT_EQ(h.psk_upload_failures, 1 + failed) << said.str();
    EXPECT_EQ(value(h.reporting_rows(), "PSK Reporter uploads failed"), std::to_string(1 + failed));
}

TEST(ReceiverHealth, OverloadEpisodesSilenceIntervalWindowAndBacklogWidths) {
    ReceiverHealth h;
    h.note_log("RF overload detected (events=1)", "A", now);
    h.note_log("RF overload detected (events=2)", "A", now + 30);  // still the same episode
    // The episode runs from its first line to this one, 90 seconds, and shows as 1 min because
    // only whole minutes are given. The repeated line at 30 seconds neither restarts it nor adds a
    // second.
    h.note_log("RF overload cleared (events=2)", "A", now + 90);
    EXPECT_EQ(value(h.receiver_rows(now + 90), "   In overload"), "1 min in 1 episode(s)");
    h.note_log("Overload on the tuner", "A", now + 100);  // open: counted so far
    // The closed episode gives 90 s and the open one 220 - 100 = 120 s so far; 210 s in all is 3
    // whole minutes.
    EXPECT_EQ(value(h.receiver_rows(now + 220), "   In overload"), "3 min in 2 episode(s)");
    // The last line came at now + 100. After 181 seconds of silence the row tells how long nothing
    // was heard instead of the running time.
    EXPECT_EQ(value(h.receiver_rows(now + 100 + 181), "   Running"), "no lines for 3 min");
    // Intervals: one at minute m and one at m + 61 leave one in the last hour.
    ReceiverHealth i;
    i.note_log("FT8 x 14.074000 MHz: 1 spots", "B", now);
    i.note_log("FT8 x 14.074000 MHz: 1 spots", "B", now + 61 * 60);
    // The older minute must be gone from the stored counts, not merely left out of the sum, so
    // that they do not grow with the session.
    EXPECT_EQ(i.receivers["B"].intervals_by_minute.size(), 1u);
    EXPECT_EQ(value(i.receiver_rows(now + 61 * 60), "   Intervals decoded, last 60 min"), "1");
    EXPECT_EQ(value(i.receiver_rows(now + 61 * 60), "   Intervals lost to gaps"), "first hourly count not in yet");
    // Before the first hourly line the backlog row is absent altogether, while the row for lost
    // intervals stays and says why it has no number.
    EXPECT_EQ(value(i.receiver_rows(now + 61 * 60), "   Deepest backlog, last hour"), "<none>");
    // The number keeps its first four characters, so 123.4 ends in its decimal point and 12.345
    // loses two digits.
    for (auto [backlog, shown] : {std::pair{"123.4", "123. s"}, {"1234.5", "1234 s"}, {"12.345", "12.3 s"}}) {
        // A new object each round, so that the deepest backlog of one round cannot show in the
        // next.
        ReceiverHealth b;
        b.note_log(std::string("Last hour: 0 interval(s) dropped for gaps, 0 restart(s) of all intervals, deepest backlog ") +
                       backlog + " s",
                   "C", now);
        EXPECT_EQ(value(b.receiver_rows(now), "   Deepest backlog, last hour"), shown);
    }
    EXPECT_EQ(span(59), "0 min");
    // 10,925 seconds are 3 hours, 2 minutes and 5 seconds; the seconds are dropped.
    EXPECT_EQ(span(3 * 3600 + 125), "3 h 2 min");
    EXPECT_EQ(span(50 * 3600), "2 d 2 h");
}

TEST(SenderCallsign, Cases) {
    // The sender is the station transmitting: the call after CQ and an optional word such as DX,
    // or else the second of two calls, without its angle brackets. A message that names no sender
    // gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"CQ K1ABC FN42", "K1ABC"}, {"CQ DX K1ABC FN42", "K1ABC"}, {"K1ABC G4XYZ -12", "G4XYZ"},
        {"K1ABC <PJ4/K1ABC> RR73", "PJ4/K1ABC"}, {"K1ABC -12", ""},    {"TNX FOR QSO", ""},
        {"K1ABC", ""},   {"", ""},   {"CQ", ""},
    };
    for (auto [message, sender] : cases) EXPECT_EQ(sender_callsign(message), sender) << message;
}

TEST(ReceiverOverlap, TwoEnginesGatesGiveSharedAndAloneCounts) {
    testing_support::TempDir dir;
    const std::string path = (dir / "ALL.TXT.dedup.sqlite3").string();
    {
        // Both gates have the one file open at the same time, and the block closes them before the
        // overlap is read.
        SpotGate a(path), b(path);
        const auto t = static_cast<std::int64_t>(now);
        // 20 m: one spot both heard, one heard by A alone; K1ABC heard once by each alone.
        a.claim({key(14074000, "CQ G4XYZ IO91"), key(14074000, "CQ K1ABC FN42", 15)}, t - 60, "0001", 3600);
        // The G4XYZ key equals the one A claimed, so that spot is shared. The K1ABC key starts at
        // 30 instead of 15, so it is a different spot from the same station.
        b.claim({key(14074000, "CQ G4XYZ IO91"), key(14074000, "CQ K1ABC FN42", 30)}, t - 60, "AB12345678", 3600);
        // 40 m: only a third receiver: no column of its own.
        SpotGate c(path);
        c.claim({key(7074000, "CQ JA1XYZ PM95")}, t - 60, "C3", 3600);
        // 80 m, too old: not read.
        a.claim({key(3573000, "CQ W1AW FN31")}, t - 4000, "0001", 7200);
        // Both receivers heard this spot, so only its age of 4000 seconds, past the 3600 that are
        // read, keeps 80 m from becoming a second band.
        b.claim({key(3573000, "CQ W1AW FN31")}, t - 4000, "AB12345678", 7200);
    }
    auto overlap = read(path);
    ASSERT_EQ(overlap.bands.size(), 1u);
    EXPECT_EQ(overlap.bands[0].band, "20m");
    EXPECT_EQ(overlap.receivers, (std::vector<std::string>{"0001", "AB12345678"}));
    auto spots = overlap_table(overlap, {"RX-888 MKII · 0001"}, false);
    // The label is matched by the identifier after its dot and shown without it. A receiver with
    // no label shows the last five characters of its identifier.
    EXPECT_EQ(spots.header, (std::vector<std::string>{"Band", "All", "RX-888 MKII", "45678"}));
    ASSERT_EQ(spots.rows.size(), 1u);
    const std::string colour = launcher::activity_band(14074000).color;
    // The cells after the band count what all receivers heard, then what each heard alone: G4XYZ,
    // then A's K1ABC spot, then B's.
    EXPECT_EQ(spots.rows[0], (std::vector<std::string>{colour + " 20m", "1", "1", "1"}));
    // The last argument switches from counting spots to counting calls. With no labels given, the
    // short identifier "0001" is shown whole.
    auto calls = overlap_table(overlap, {}, true);
    EXPECT_EQ(calls.header[2], "0001");
    // G4XYZ by both, K1ABC by both (in different spots): two shared, none alone.
    EXPECT_EQ(calls.rows[0], (std::vector<std::string>{colour + " 20m", "2", "0", "0"}));
}

TEST(ReceiverOverlap, NoSecondReceiverOrNoDatabaseExplains) {
    testing_support::TempDir dir;
    const std::string explained =
        "Overlap compares two or more receivers on one band: add a second receiver on a band the first covers.";
    auto missing = read((dir / "none.sqlite3").string());
    EXPECT_TRUE(missing.bands.empty());
    // With nothing to compare the table still has one row, whose single cell holds the
    // explanation.
    EXPECT_EQ(overlap_table(missing, {}, false).rows, (Rows{{explained}}));
    const std::string path = (dir / "d.sqlite3").string();
    {
        SpotGate a(path), b(path);
        a.claim({key(14074000, "CQ G4XYZ IO91")}, static_cast<std::int64_t>(now), "A1", 3600);
        b.claim({key(7074000, "CQ G4XYZ IO91")}, static_cast<std::int64_t>(now), "B2", 3600);
    }
    EXPECT_TRUE(read(path).bands.empty());  // different bands: nothing overlaps
    testing_support::write_file(dir / "junk.sqlite3", "not a database at all, just text");
    // A file that is not a database gives an empty result, as a missing one does, and no
    // exception.
    EXPECT_TRUE(read((dir / "junk.sqlite3").string()).bands.empty());
}

TEST(HeatMap, FullScaleAndCaptions) {
    Summary s;
    // 60 is the lowest full scale, so a quiet band is not drawn as if it were busy.
    EXPECT_EQ(heat_full(s, 0), 60);
    EXPECT_EQ(heat_caption(s, 100, 30, 400), "");
    s.series = {std::vector<std::uint32_t>(168, 0), std::vector<std::uint32_t>(168, 0)};
    s.series[0][3] = 10;
    s.series[1][5] = 2000;
    s.series_start = 1773100800;  // a UTC midnight
    // Band 0 peaks at only 10, yet its scale is 100 because the other band reaches 2000. A band's
    // scale thus depends on the busiest band as well as on its own peak.
    EXPECT_EQ(heat_full(s, 0), 100);
    EXPECT_EQ(heat_full(s, 1), 2000);
    s.series[1][5] = 50;
    // With the highest count down to 50, the lowest scale of 60 applies again.
    EXPECT_EQ(heat_full(s, 1), 60);
    s.series[0][5] = 3;
    // 168 columns over 336 units (width 400): 11 units in is column 5, the first band row.
    EXPECT_EQ(heat_caption(s, 58 + 11, 24 + 5, 400), "05-3");
    EXPECT_EQ(heat_caption(s, 58 + 11, 44 + 5, 400), "05-50");
    // Just outside the map on each side: above, left, below and right. The rows end at 24 + 2 * 20
    // = 64 and the columns at 58 + 336 = 394, and those two edges already lie outside.
    for (auto [x, y] : {std::pair{69.0, 10.0}, {50.0, 30.0}, {69.0, 64.0}, {394.0, 30.0}})
        EXPECT_EQ(heat_caption(s, x, y, 400), "") << x << "," << y;
}

TEST(PeakRows, OrderDatesAndDots) {
    Summary s;
    s.now = 1773144000;  // 2026-03-10
    s.bands.push_back({});
    s.bands.back().name = "20m";
    s.bands.back().colour = "#f2c40c";
    std::map<std::pair<std::string, std::string>, std::uint32_t> day = {
        {{"20m", "FT8"}, 14}, {{"40m", "FT8"}, 9}, {{"40m", "FT4"}, 0}, {{"6m", "FT8"}, 1234}};
    std::map<std::pair<std::string, std::string>, IntervalRecord> records = {
        {{"20m", "FT8"}, {20, 0, 31, 1772668800}},           // 2026-03-05
        {{"40m", "FT8"}, {9, 0, 31, 1741132800}},            // 2025-03-05
        {{"80m", "FT8"}, {0, 0, 7, 0}},                      // no decodes today, no date
        {{"40m", "FT4"}, {0, 0, 0, 0}}};                     // nothing at all: left out
    auto rows = peak_rows(day, records, s);
    // Five pairs occur in the two maps, but 40m FT4 has only zeros in both and gets no row.
    ASSERT_EQ(rows.size(), 4u);
    // The dot takes the colour of the summary's band row. The bands below have no such row and
    // share one fallback colour.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"#f2c40c 20m · FT8", "14", "20", "31 · Mar 05"}));
    // The year is added because the record is from 2025 and the summary's time is in 2026.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"#63b6ee 40m · FT8", "9", "9", "31 · Mar 05, 2025"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"#63b6ee 80m · FT8", "—", "—", "7"}));
    // Known only from the day's counts, this pair comes last although its count is the highest:
    // rows are not ordered by count.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"#63b6ee 6m · FT8", "1,234", "—", "—"}));
    // Without a current time there is no year to compare with, so the 2025 record shows no year.
    s.now = 0;
    EXPECT_EQ(peak_rows(day, records, s)[1][3], "31 · Mar 05");
}

TEST(SummaryTables, StatusLineAndCards) {
    Summary s;
    // A summary whose time is still 0 has not been filled, and its status says so before anything
    // about the file or grid.
    EXPECT_EQ(summary_tables(s, "/x/ALL.TXT", "FN42", "Settings \u2192 STATION").status, "Not read yet.");
    s.now = 1773144000 + 5;  // 12:00:05 UTC
    // With no earliest decode, no grid and no countries, the line gives the three notices in turn,
    // joined by dots.
    EXPECT_EQ(summary_tables(s, "/x/ALL.TXT", "", "Settings \u2192 STATION").status,
              "No decodes found in /x/ALL.TXT · set your grid on Settings \u2192 STATION for distances and bearings · country "
              "file (cty.dat) not found, so no country counts");
    s.earliest = 1773100800;  // 2026-03-10 00:00
    s.has_countries = true;
    s.continents = {"EU", "NA"};
    s.country_count = 2;
    s.decodes_hour = 1234;
    BandRow b;
    b.name = "20m";
    b.colour = "#f2c40c";
    b.first = s.earliest + 3600;
    b.recent = 5;
    b.median_snr = -7;
    b.best_snr = 12;
    b.far_call = "VK2ABC";
    b.far_grid = "QF56";
    b.far_km = 18505.4;
    b.far_bearing = 274.6;
    s.bands.push_back(b);
    const auto t = summary_tables(s, "/x/ALL.TXT", "FN42", "Settings \u2192 STATION");
    EXPECT_EQ(t.status, "From /x/ALL.TXT · decodes since 2026-03-10 00:00 UTC · updated 12:00:05 UTC · \"today\" is the "
                        "UTC day");
    EXPECT_EQ(t.now.rows[0], (Rows::value_type{"Last 60 minutes", "1,234 spots"}));
    EXPECT_EQ(t.now.rows[2][1], "—");
    EXPECT_EQ(t.reach.rows[2][1], "2 · EU NA");
    // Distance and bearing are rounded to whole numbers, 18505.4 to 18,505 and 274.6 to 275, and
    // the compass point follows the bearing.
    EXPECT_EQ(t.farthest.rows[0], (Rows::value_type{"#f2c40c 20m", "VK2ABC", "QF56", "18,505 km", "275° W"}));
    // 5 spots in 5 minutes against a full scale of 60 an hour: the square root of 1.
    EXPECT_EQ(t.openings.rows[0], (Rows::value_type{"#f2c40c 20m", "01:00", "—", "=#f2c40c 1.000"}));
    EXPECT_EQ(t.reports.rows[0], (Rows::value_type{"#f2c40c 20m", "-7 dB", "12 dB"}));
}
