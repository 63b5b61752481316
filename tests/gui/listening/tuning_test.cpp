// The console's tuning rules: widths per mode, the channel a tuning asks for, the typed
// frequency, the receivers that can carry the channel and where tuning is held.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/listening/model/listening_model.hpp"

using namespace listening_model;

TEST(ConsoleTuning, ChannelForModeAndWidth) {
    // CW is received as USB tuned 700 Hz low, so the signal sounds at 700 Hz and the passband lies
    // around it: width 1000 gives 200 to 1200. Width 50 is raised to 100, giving 650 to 750. Width
    // 2400 is held to 2000, and the lower edge of -300 becomes 0.
    struct Case {
        const char* mode;
        double width;
        Modulation modulation;
        double frequency_offset, low_cut, bandwidth;
    } cases[] = {
        {"CW", 1000, Modulation::USB, -700, 200, 1200},  {"CW", 50, Modulation::USB, -700, 650, 750},
        {"CW", 2400, Modulation::USB, -700, 0, 1700},    {"FM", 20000, Modulation::FM, 0, 0, 10000},
        {"FM", 40000, Modulation::FM, 0, 0, 40000},      {"FM", 300000, Modulation::FM, 0, 0, 200000},
        {"FM", 5000, Modulation::FM, 0, 0, 8000},        {"USB", 100, Modulation::USB, 0, 0, 200},
        {"USB", 10000, Modulation::USB, 0, 0, 5000},     {"LSB", 2700, Modulation::LSB, 0, 0, 2700},
        {"AM", 1000, Modulation::AM, 0, 0, 2000},        {"FM-W", 3000, Modulation::FM, 0, 0, 25000},
        {"PSK", 2700, Modulation::USB, 0, 0, 2700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width));
        AudioChannel ch = channel_for(14000000, c.mode, c.width, 70);
        EXPECT_EQ(ch.id, "console");
        EXPECT_EQ(ch.sink, "@DEFAULT_SINK@");
        EXPECT_EQ(ch.modulation, c.modulation);
        EXPECT_DOUBLE_EQ(ch.frequency, 14000000 + c.frequency_offset);
        EXPECT_DOUBLE_EQ(ch.low_cut, c.low_cut);
        EXPECT_DOUBLE_EQ(ch.bandwidth, c.bandwidth);
    }
    // Gain is a third of the volume, so 100 gives about 33.3, and volume 0 is exactly silent.
    EXPECT_EQ(channel_for(14000000, "USB", 2700, 0).gain, 0);
    EXPECT_NEAR(channel_for(14000000, "USB", 2700, 1).gain, 1.0 / 3, 1e-9);
    EXPECT_NEAR(channel_for(14000000, "USB", 2700, 100).gain, 100.0 / 3, 1e-9);
}

TEST(ConsoleTuning, WidthLimitsAndTexts) {
    // The FM default depends on the frequency: wide inside the broadcast band, 10 kHz at 29.6 MHz.
    EXPECT_EQ(default_width("FM", 100e6), 200000);
    EXPECT_EQ(default_width("FM", 29.6e6), 10000);
    EXPECT_EQ(default_width("USB", 7e6), 2700);
    EXPECT_EQ(default_width("CW", 7e6), 500);
    EXPECT_EQ(widest("CW", 7e6), 2000);
    EXPECT_EQ(widest("LSB", 7e6), 5000);
    // Both ends of the band belong to it; 1 Hz above 108 MHz is already outside.
    EXPECT_TRUE(broadcast_fm(87.5e6));
    EXPECT_TRUE(broadcast_fm(108e6));
    EXPECT_FALSE(broadcast_fm(108.000001e6));
    EXPECT_EQ(width_text(1200), "1.2 kHz");
    // A whole number of kHz is written without a decimal.
    EXPECT_EQ(width_text(10000), "10 kHz");
    EXPECT_EQ(width_text(300), "300 Hz");
    EXPECT_EQ(mhz_text(14325000, 6), "14.325000");
    EXPECT_EQ(digits(14074000), "014074000");
    // There are always nine digits, padded with zeros, so values out of range stop at all zeros or
    // all nines.
    EXPECT_EQ(digits(-5), "000000000");
    EXPECT_EQ(digits(1.5e9), "999999999");
}

TEST(ConsoleTuning, TypedFrequency) {
    // Without a unit the size decides: 14.325 is taken as MHz, 144.174 as kHz and 14074000 as Hz.
    // Commas are skipped, and in "1.2.3" reading stops at the second point, leaving 1.2 MHz.
    struct Case {
        const char* text;
        std::optional<double> hz;
    } cases[] = {
        {"7268k", 7268000},     {"14.325", 14325000},  {"14,074.000 kHz", 14074000}, {"14074000", 14074000},
        {"144.174", 144174},    {"999hz", 999},        {"3.5 MHz", 3500000},         {"1.2.3", 1200000},
        {"abc", std::nullopt},  {".", std::nullopt},   {"14.3ghz", std::nullopt},    {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto hz = typed_frequency(c.text);
        // Once both are known to agree, a value in hz means that c.hz can be read too. A mismatch
        // ends the test, leaving the later cases unchecked.
        ASSERT_EQ(hz.has_value(), c.hz.has_value());
        if (hz) { EXPECT_NEAR(*hz, *c.hz, 1e-6); }
    }
}

TEST(ConsoleReceivers, CoveringOrdersOwnerThenRunning) {
    std::vector<ConsoleReceiver> receivers = {
        {"A", "RSP1", "", 1e6, 30e6, false},
        {"B", "RSPdx", "/b", 1e6, 30e6, true},
        {"C", "RSPdx", "/c", 1e6, 30e6, true},
        {"D", "RSPdx", "/d", 50e6, 54e6, true},
    };
    auto wanted = channel_for(14074000, "USB", 2700, 50);
    // Joins the serials into one string, so one comparison checks both the choice and its order.
    auto names = [](const std::vector<const ConsoleReceiver*>& list) {
        std::string s;
        for (auto* r : list) s += r->serial;
        return s;
    };
    // B and C run and keep their listed order, A does not run and comes last, and D does not reach
    // 14 MHz. Naming C as the owner moves it to the front.
    EXPECT_EQ(names(covering(receivers, wanted, "")), "BCA");
    EXPECT_EQ(names(covering(receivers, wanted, "C")), "CBA");
    // The whole passband has to fit: 29.999 MHz plus 2700 Hz ends above 30 MHz.
    EXPECT_EQ(names(covering(receivers, channel_for(29999000, "USB", 2700, 50), "")), "");
}

TEST(ConsoleReceivers, ClampKeepsThePassbandInTheCombinedSpan) {
    // The clamp gets this function rather than a width, so it can work out the passband at any
    // frequency it tries.
    auto at = [](double f) { return channel_for(f, "USB", 2700, 50); };
    std::vector<ConsoleReceiver> receivers = {{"A", "", "", 1e6, 30e6, true}, {"B", "", "", 50e6, 54e6, true}};
    // 40 MHz lies in the gap between the receivers and is left alone, as only the outer ends, 1
    // and 54 MHz, hold the tuning. At the top the USB passband must still fit, hence 2700 Hz less.
    EXPECT_EQ(clamp_tune(receivers, 40e6, at), 40e6);
    EXPECT_EQ(clamp_tune(receivers, 54e6, at), 54e6 - 2700);
    EXPECT_EQ(clamp_tune(receivers, 0.5e6, at), 1e6);
    // With no receivers, fixed limits of 1 kHz and 2 GHz apply.
    EXPECT_EQ(clamp_tune({}, 10, at), 1000);
    EXPECT_EQ(clamp_tune({}, 3e9, at), 2e9);
    // Ranges that overlap, here 1 to 30 and 25 to 54, are told as one, while separate ones are
    // listed. A receiver that is not running adds nothing.
    EXPECT_EQ(coverage_text({{"A", "", "/a", 1e6, 30e6, true}, {"B", "", "/b", 25e6, 54e6, true}}),
              "The receiver covers 1.000 to 54.000 MHz right now.");
    EXPECT_EQ(coverage_text(receivers), "The receiver covers 1.000 to 30.000 MHz and 50.000 to 54.000 MHz right now.");
    EXPECT_EQ(coverage_text({{"A", "", "", 1e6, 30e6, false}}), "");
}

TEST(NetFeed, ActiveLevelAndClamp) {
    // "Known" is kept apart from "active", so a null state is not mistaken for an inactive net,
    // and its level is still read. A missing level is 0, and one too large for an int stops at
    // 2147483647.
    struct Case {
        const char* feed;
        bool known, active;
        int level;
    } cases[] = {
        {R"({"active": true, "level": 3})", true, true, 3},
        {R"({"active":true})", true, true, 0},
        {R"({"active": null, "level": 2})", false, false, 2},
        {R"({"active": false})", true, false, 0},
        {R"({"level": 99999999999999999999, "active": true})", true, true, 2147483647},
        {"", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        auto s = read_net(c.feed);
        EXPECT_EQ(s.known, c.known);
        EXPECT_EQ(s.active, c.active);
        EXPECT_EQ(s.level, c.level);
    }
}
