// Live telemetry: the top-bar counters with PSKR24 read from a report log the engine's own
// writer made, the level meter's segments, the overload badge states and the graph axis.
#include <ctime>

#include <gtest/gtest.h>

#include "engine/history/psk_report_writer.hpp"
#include "gui/telemetry/model/telemetry.hpp"
#include "support/test_support.hpp"

using namespace telemetry;
using namespace testing_support;

TEST(Counters, TopBarText) {
    // A fixed clock value: the counter takes the time as an argument, so the rate can be checked
    // without waiting.
    const double now = 1773144000;
    SpotCounter counter;
    EXPECT_EQ(counter.text(now, 0), "0 spots  /  0 spots/hr  /  PSKR24: 0");
    // 144 spots in periods of the last five minutes: 12 per period of 15 s ... 12 periods.
    for (int i = 0; i < 12; ++i) counter.count(now - 295 + i * 15, 12);
    // The rate scales the last 300 s to an hour, a factor of 12: 144 x 12 = 1728.
    EXPECT_EQ(counter.text(now, 0), "144 spots  /  1728 spots/hr  /  PSKR24: 0");
    // A period that started 300 s or more ago leaves the rate but stays in the total.
    counter.count(now - 300, 5);
    // An unknown report count prints a dash, while a known zero prints 0.
    EXPECT_EQ(counter.text(now, std::nullopt), "149 spots  /  1728 spots/hr  /  PSKR24: —");
    // Ten seconds later the period that began at now - 295 is 305 s old and drops out, while the
    // next, at 290 s, stays: (144 - 12) x 12 = 1584.
    EXPECT_EQ(counter.rate(now + 10), 1584u);
    counter.reset();
    // The reset clears both total and rate; the PSKR24 figure is the caller's argument and so is
    // unaffected.
    EXPECT_EQ(counter.text(now, 7), "0 spots  /  0 spots/hr  /  PSKR24: 7");
}

TEST(Counters, Pskr24FromTheEnginesReportLog) {
    TempDir dir;
    const std::string path = (dir / "psk-reports.sqlite3").string();
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_EQ(pskr24(path, now), 0u);  // no log yet
    {
        // The inner scope destroys the writer before the log is read back.
        PskReportWriter writer(path);
        writer.enqueue(40, static_cast<std::int64_t>(now) - 3600);
        writer.enqueue(2, static_cast<std::int64_t>(now) - 60);
        // 90000 s is 25 hours, outside the 86400 s window, so the sum is 40 + 2 = 42.
        writer.enqueue(100, static_cast<std::int64_t>(now) - 90000);  // older than a day
    }
    EXPECT_EQ(pskr24(path, now), 42u);
    write_file(dir / "corrupt.sqlite3", std::string(4096, 'x'));
    // A file that is not a database gives no value, unlike a missing one, which counts as 0
    // reports.
    EXPECT_EQ(pskr24((dir / "corrupt.sqlite3").string(), now), std::nullopt);
}

TEST(Meter, SegmentsForFillAndOverload) {
    // 0.8997 x 40 = 35.99, so segments 0 to 35 are lit.
    auto plain = meter_segments(0.5, true, false);  // -6.02 dBFS: f = 0.8997
    for (int i = 0; i < 40; ++i) {
        Colour want = i <= 29 ? meter_green : i <= 35 ? meter_amber : meter_dark;
        EXPECT_EQ(plain[i], want) << i;
    }
    // Overload repaints segments 34 to 39 whether lit or not, which cuts the amber run short at
    // 33.
    auto over = meter_segments(0.5, true, true);
    for (int i = 0; i < 40; ++i) {
        Colour want = i <= 29 ? meter_green : i <= 33 ? meter_amber : meter_red;
        EXPECT_EQ(over[i], want) << i;
    }
    // An inactive meter ignores the level altogether.
    auto idle = meter_segments(0.5, false, false);
    for (const auto& c : idle) EXPECT_EQ(c, meter_dark);
    EXPECT_EQ(meter_segments(1.0, true, false)[39], meter_light_red);
    // Zero and negative levels have no logarithm and read as empty. 0.0001 is -80 dB, below the
    // bottom of the scale at -60 dB, and a level above full scale is held at 1.
    EXPECT_EQ(meter_fraction(0), 0);
    EXPECT_EQ(meter_fraction(-1), 0);
    EXPECT_EQ(meter_fraction(0.0001), 0);
    EXPECT_EQ(meter_fraction(2), 1);
}

TEST(Meter, OverloadBadgeStates) {
    struct Case {
        // Rows fill this by position and may stop early; the fields left out keep their defaults.
        // The first row shows that a stopped receiver outranks a detected overload, and the row
        // with no episodes that a recent time alone does not make a recovery.
        OverloadInput in;
        Badge want;
    } cases[] = {
        {{false, "detected", 3}, {"RF", "muted", "Receiver is stopped"}},
        {{true, "detected", 2, std::nullopt, Device::rx888, "", "strongest in the capture window 7.074 MHz (-3 dBFS)"},
         {"RF !", "rf-overload",
          "The RX-888's ADC is clipping; any signal from 0 to 64 MHz can cause it. Raise the attenuator or lower the "
          "VGA gain. Episodes: 2 — strongest in the capture window 7.074 MHz (-3 dBFS)"}},
        {{true, "detected", 1, std::nullopt, Device::rtl, rtl_overload_advice(false, true)},
         {"RF !", "rf-overload",
          "The RTL-SDR's samples are clipping. Tuner AGC is lowering the gain; if it keeps clipping, put an attenuator "
          "in front of it. Episodes: 1"}},
        {{true, "detected", 1}, {"RF !", "rf-overload", "SDR input overloaded. Reduce RF Gain. Episodes: 1"}},
        {{true, "clear", 3, 59.0},
         {"RF !", "rf-recovered", "Receiver reports recovery. Overload episodes this session: 3"}},
        {{true, "clear", 3, 61.0}, {"RF", "muted", "No recent RF overload. Overload episodes this session: 3"}},
        {{true, "clear", 0, 1.0}, {"RF", "muted", "No recent RF overload. Overload episodes this session: 0"}},
        {{true, "unavailable", 0}, {"RF", "muted", "RF overload notifications are unavailable for this receiver"}},
        {{true, "unknown", 0}, {"RF", "muted", "Waiting for an SDR input overload or recovery notification"}},
    };
    for (const auto& c : cases) {
        Badge got = overload_badge(c.in);
        EXPECT_EQ(got.text, c.want.text) << c.in.state;
        EXPECT_EQ(got.style, c.want.style) << c.in.state;
        EXPECT_EQ(got.tooltip, c.want.tooltip) << c.in.state;
    }
    EXPECT_NE(rtl_overload_advice(true, true).find("no gain to lower"), std::string::npos);
    // The advice ends with "Episodes: " because the badge appends the count straight to it.
    EXPECT_EQ(rtl_overload_advice(false, false), "The RTL-SDR's samples are clipping. Lower Tuner gain. Episodes: ");
}

TEST(Graphs, RateAxis) {
    // 85 gives lines every 20 up to 100, so here the top is itself a line.
    auto a = rate_axis(85);
    EXPECT_DOUBLE_EQ(a.step, 20);
    EXPECT_DOUBLE_EQ(a.top, 100);
    EXPECT_EQ(a.lines, (std::vector<double>{0, 20, 40, 60, 80, 100}));
    auto b = rate_axis(120);
    EXPECT_DOUBLE_EQ(b.step, 25);
    // The top need not be a multiple of the step: the last line is at 125, below the top of 142.5.
    EXPECT_NEAR(b.top, 142.5, 1e-9);
    EXPECT_EQ(b.lines.size(), 6u);
    EXPECT_DOUBLE_EQ(b.lines.back(), 125);
    // With nothing to plot the axis still runs from 0 to 1, so the graph has a usable height.
    auto none = rate_axis(0);
    EXPECT_DOUBLE_EQ(none.step, 0.2);
    EXPECT_DOUBLE_EQ(none.top, 1);
    EXPECT_EQ(none.lines.size(), 6u);
    struct Case {
        double value;
        const char* text;
    } cases[] = {{2.5, "2.5"}, {1000, "1k"}, {1500, "1.5k"}, {0, "0"}, {20, "20"}, {0.2, "0.2"}};
    // Thousands shorten to k, and a fraction appears only when there is one.
    for (const auto& c : cases) EXPECT_EQ(axis_label(c.value), c.text) << c.value;
}

// The Logs colour of a line: a counter at zero is no failure, one above zero still is.
TEST(LogColour, ZeroCountersColourNothing) {
    // The rows include the awkward numbers: failed=10 ends in a zero yet is a failure, dropped=04
    // begins with one yet is a drop, and in "failed=0, then failed=1" the second counter must
    // still be found after the first is passed over.
    const std::pair<const char*, const char*> lines[] = {
        {"Decoder jobs: submitted=40, completed=40, queued=0, spots=12, backlog drops=0, failures=0; WSPRnet: "
         "queued=0, accepted=0, sent=0, failed=0, duplicates=0, dropped=0",
         "good"},
        {"WSPRnet: queued=0, accepted=3, sent=3, failed=0, duplicates=0, dropped=0", "normal"},
        {"WSPRnet: queued=0, accepted=3, sent=1, failed=2, duplicates=0, dropped=0", "error"},
        {"WSPRnet: queued=0, accepted=3, sent=1, failed=10, duplicates=0, dropped=0", "error"},
        {"WSPRnet: queued=0, accepted=3, sent=3, failed=0, duplicates=0, dropped=04", "warning"},
        {"Upload failed: connection refused", "error"},
        {"WSPRnet: failed=0, then failed=1", "error"},
        {"Engine exited with an error (code 2)", "error"},
        {"Clipped samples", "warning"},
        {"FT8 14.074 MHz: 12 spots", "good"},
        {"Capture started", "normal"},
    };
    for (const auto& [line, tag] : lines) EXPECT_EQ(log_tag(line), tag) << line;
}
