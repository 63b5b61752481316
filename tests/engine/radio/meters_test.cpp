/*
 * Pins the behaviour of the overload and IF gain monitors and the text lines that carry meter
 * readings between a receiver and its reader. The monitors turn raw events into a state, the text
 * functions print that state, and the parsers read it back. A full meter joins the lines into one
 * snapshot: levels, overload and IF gain are required, while tuner and strongest signal may be
 * absent. Refusals are compared by exact message, so rewording one breaks a test here.
 */
#include "engine/radio/meters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

TEST(RFOverloadMonitor, CountsMovesIntoDetected) {
    RFOverloadMonitor m;
    EXPECT_EQ(overload_status_text(m.status()), "OK OVERLOAD state=unknown,events=0");
    m.record(true);
    // A repeated detection is not a new event. The sequence true, true, false, true counts 2,
    // because only a move into detected adds one.
    m.record(true);
    EXPECT_EQ(overload_status_text(m.status()), "OK OVERLOAD state=detected,events=1");
    m.record(false);
    EXPECT_EQ(overload_status_text(m.status()), "OK OVERLOAD state=clear,events=1");
    m.record(true);
    EXPECT_EQ(overload_status_text(m.status()), "OK OVERLOAD state=detected,events=2");
}

TEST(IFGainMonitor, SixtyAndAboveReadsAsNoReading) {
    IFGainMonitor m;
    EXPECT_EQ(if_gain_status_text(m.status()), "OK IFGAIN state=waiting,reduction=na");
    m.record(0);
    EXPECT_EQ(if_gain_status_text(m.status()), "OK IFGAIN state=ready,reduction=0");
    m.record(59);
    EXPECT_EQ(if_gain_status_text(m.status()), "OK IFGAIN state=ready,reduction=59");
    // 59 is the highest reduction taken as a reading. From 60 the monitor drops back to waiting,
    // even though it was ready just before.
    m.record(60);
    EXPECT_EQ(if_gain_status_text(m.status()), "OK IFGAIN state=waiting,reduction=na");
}

TEST(MeterTexts, TunerAndStrongestLines) {
    EXPECT_EQ(tuner_gain_status_text({"ready", 28}), "OK TUNER state=ready,gain=28.0");
    // The gain is printed only in the ready state, so the 5 given here is ignored and the line
    // says na.
    EXPECT_EQ(tuner_gain_status_text({"unavailable", 5}), "OK TUNER state=unavailable,gain=na");
    EXPECT_EQ(strongest_meter_text({true, 14074000, -12.5}), "OK STRONGEST 14074000 -12.5");
}

TEST(MeterTexts, MeterWithoutMetersHasThreeUnavailableLines) {
    // A default status prints no tuner or strongest line. Parsing the three lines back leaves
    // those two at their defaults, unavailable and not valid.
    std::string text = radio_meter_text(RadioMeterStatus{});
    EXPECT_EQ(text,
              "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0\n"
              "OK OVERLOAD state=unavailable,events=0\n"
              "OK IFGAIN state=unavailable,reduction=na");
    RadioMeterStatus back = parse_radio_meter(text);
    EXPECT_EQ(back.levels.state, "unavailable");
    EXPECT_EQ(back.overload.state, "unavailable");
    EXPECT_EQ(back.if_gain.state, "unavailable");
    EXPECT_EQ(back.tuner.state, "unavailable");
    EXPECT_FALSE(back.strongest.valid);
}

TEST(MeterTexts, FullMeterRoundTrips) {
    RadioMeterStatus s;
    s.levels.state = "ready";
    s.levels.peak = 0.5;
    s.levels.max_known = true;
    s.levels.max = 0.75;
    s.levels.samples = 1000;
    s.overload = {"clear", 3};
    s.if_gain = {"ready", 40};
    // The tuner line carries one decimal, so a gain such as 29.7 survives the round trip where a
    // finer value would be rounded.
    s.tuner = {"ready", 29.7};
    s.strongest = {true, 7074000, -20};
    RadioMeterStatus back = parse_radio_meter(radio_meter_text(s));
    EXPECT_EQ(back.levels.max, 0.75);
    EXPECT_EQ(back.overload.events, 3u);
    EXPECT_EQ(back.if_gain.reduction, 40u);
    EXPECT_DOUBLE_EQ(back.tuner.gain, 29.7);
    EXPECT_TRUE(back.strongest.valid);
    EXPECT_EQ(back.strongest.frequency, 7074000);
}

TEST(MeterParsers, Refusals) {
    const std::string levels = "OK LEVELS state=ready,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0";
    // The smallest snapshot that parses: three lines in this order with no newline at the end.
    // Cases below append to it, and their lambdas capture it by reference, so it must stay alive
    // until the loop has run.
    const std::string base = levels + "\nOK OVERLOAD state=clear,events=0\nOK IFGAIN state=waiting,reduction=na";
    struct Case {
        std::function<void()> parse;
        const char* message;
    } cases[] = {
        {[] { parse_overload_status("OK OVERLOAD state=clear,events="); }, "Invalid RF overload count"},
        {[] { parse_overload_status("OK OVERLOAD state=clear,events=+5"); }, "Invalid RF overload count"},
        {[] { parse_overload_status("OK OVERLOAD state=clear,events=5 "); }, "Invalid RF overload count"},
        {[] { parse_overload_status("OK OVERLOAD state=clear,events=18446744073709551616"); },
         "Invalid RF overload count"},
        {[] { parse_overload_status("OK OVERLOAD state=clear"); }, "Missing RF overload count"},
        {[] { parse_overload_status("OK OVERLOAD state=hot,events=1"); }, "Invalid RF overload state"},
        {[] { parse_overload_status("OK LEVELS"); }, "Receiver did not provide RF overload status"},
        {[] { parse_if_gain_status("OK IFGAIN state=ready,reduction=60"); }, "Invalid IF gain reduction"},
        {[] { parse_if_gain_status("OK IFGAIN state=waiting,reduction=0"); }, "Invalid IF gain state"},
        {[] { parse_if_gain_status("OK IFGAIN state=ready"); }, "Missing IF gain reduction"},
        {[] { parse_tuner_gain_status("OK TUNER state=ready,gain=60.5"); }, "Invalid live SDR value: 60.5"},
        {[] { parse_tuner_gain_status("OK TUNER state=off,gain=na"); }, "Invalid tuner gain state"},
        {[&] { parse_radio_meter(base + "\n"); }, "Incomplete receiver meter snapshot"},
        {[&] { parse_radio_meter(levels); }, "Incomplete receiver meter snapshot"},
        {[&] { parse_radio_meter(base + "\nOK STRONGEST 1 2\nOK STRONGEST 1 2"); },
         "Incomplete receiver meter snapshot"},
        {[&] { parse_radio_meter(base + "\nOK STRONGEST 1 2 3"); }, "Invalid strongest-signal values"},
        {[&] { parse_radio_meter(base + "\nOK TUNER state=unavailable,gain=na"); },
         "Tuner gain line says unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.parse), c.message);

    EXPECT_EQ(parse_tuner_gain_status("OK TUNER state=ready,gain=-10").gain, -10);
    auto both = parse_radio_meter(base + "\nOK STRONGEST 7074000 -30\nOK TUNER state=ready,gain=20.0");
    EXPECT_TRUE(both.strongest.valid);
    EXPECT_EQ(both.tuner.gain, 20);
}

TEST(RadioNumber, ReadsOneWholeNumberWithinBounds) {
    // Trailing space is tolerated here, unlike in the event count of the overload line.
    EXPECT_EQ(radio_number("12 ", 0, 50, false), 12);
    EXPECT_EQ(radio_number("-3", -10, 10, true), -3);
    // 51 is just past the upper bound, 1e999 overflows a double, and nan needs its own care
    // because it compares false against both bounds.
    for (const char* bad : {"12abc", "1e999", "", "51", "nan"})
        EXPECT_EQ(error_of([&] { radio_number(bad, 0, 50, false); }), std::string("Invalid live SDR value: ") + bad);
    // 3.5 lies within 0..50, so it is the last argument, which demands a whole number, that
    // refuses it.
    EXPECT_EQ(error_of([] { radio_number("3.5", 0, 50, true); }), "Invalid live SDR value: 3.5");
}

TEST(RadioRealText, SeventeenDigitsReadBack) {
    EXPECT_EQ(radio_real_text(14074000), "14074000");
    // Seventeen significant digits are enough to read any double back exactly, at the price of
    // showing the rounding of 0.1. Values such as 20 still print without a decimal point.
    EXPECT_EQ(radio_real_text(0.1), "0.10000000000000001");
    EXPECT_EQ(radio_real_text(1e20), "1e+20");
    EXPECT_EQ(radio_real_text(-0.0), "-0");
    EXPECT_EQ(radio_real_text(20), "20");
}

}  // namespace
