/*
 * Checks that listening mode names map to modes and back, and that a mode with a dial frequency,
 * width and low cut turns into the right AudioChannel. The names in mode_names first make a round
 * trip, then drive a sweep in which each channel is written as text and parsed again. A table then
 * pins exact numbers per mode, where bandwidth is the upper audio edge and low_cut the lower one.
 */
#include "engine/core/listening_mode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const mode_names[] = {"USB", "LSB", "CW", "AM", "FM", "FM-W"};

}  // namespace

TEST(ListeningModes, NamesRoundTripAndNothingElseIsOne) {
    for (const char* name : mode_names) {
        // The ASSERT below ends the test before an empty result could be dereferenced.
        auto mode = listening_mode(name);
        ASSERT_TRUE(mode) << name;
        EXPECT_STREQ(listening_mode_name(*mode), name);
    }
    // Names match exactly: lower case and a trailing space are both refused.
    for (const char* other : {"usb", "FM-N", "", "FT8", "CW "}) EXPECT_FALSE(listening_mode(other)) << other;
}

// Every mode at every width the front ends offer is a channel the engine takes, and the
// engine's own text of it reads back as the same channel.
TEST(ListeningModes, EveryModeIsAChannelTheEngineReadsBack) {
    for (const char* name : mode_names)
        for (double width : {200.0, 500.0, 2400.0, 5000.0, 6000.0, 12000.0, 100000.0, 250000.0})
            for (double low : {0.0, 100.0, 4900.0}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(width) + " " + std::to_string(low));
                // rfind at position 0 is a prefix test, so FM and FM-W are tuned to 98 MHz and the
                // other modes to 7.1 MHz.
                const double f = std::string(name).rfind("FM", 0) == 0 ? 98000000 : 7100000;
                AudioChannel c = listening_channel(*listening_mode(name), f, width, low);
                c.id = "qv1-a";
                c.audio_rate = 48000;
                c.socket = "/run/user/1000/qv1-a.sock";
                const std::string text = audio_channel_specification(c);
                EXPECT_EQ(parse_audio_channel(text), c) << text;
            }
}

TEST(ListeningModes, EachModesChannel) {
    struct Case {
        const char* mode;
        double f, width, low;
        Modulation modulation;
        double frequency, bandwidth, low_cut;
    };
    // Widths are clamped per mode. CW at 500 gives 700 ± 250, so 450 to 950; at 2400 it stops at
    // 1000 above the tone, so 1700, and the lower edge stops at 0. Narrow FM at 145.5 MHz turns
    // 6000 into 8000, while FM at 98 MHz turns 300000 into 200000.
    const Case cases[] = {
        // CW is heard 700 Hz above the dial, the passband around the tone.
        {"CW", 7030000, 500, 0, Modulation::USB, 7029300, 950, 450},
        {"CW", 7030000, 2400, 0, Modulation::USB, 7029300, 1700, 0},
        {"AM", 6000000, 20000, 0, Modulation::AM, 6000000, 10000, 0},
        {"FM", 145500000, 6000, 0, Modulation::FM, 145500000, 8000, 0},
        {"FM", 145500000, 20000, 0, Modulation::FM, 145500000, 10000, 0},
        {"FM", 98000000, 300000, 0, Modulation::FM, 98000000, 200000, 0},
        {"FM-W", 98000000, 200, 0, Modulation::FM, 98000000, 25000, 0},
        {"USB", 14200000, 9000, 0, Modulation::USB, 14200000, 5000, 0},
        {"LSB", 7100000, 3000, 100, Modulation::LSB, 7100000, 3000, 100},
        // The low cut always leaves 200 Hz of passband.
        {"USB", 14200000, 1000, 900, Modulation::USB, 14200000, 1000, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width));
        const AudioChannel channel = listening_channel(*listening_mode(c.mode), c.f, c.width, c.low);
        EXPECT_EQ(channel.modulation, c.modulation);
        EXPECT_DOUBLE_EQ(channel.frequency, c.frequency);
        EXPECT_DOUBLE_EQ(channel.bandwidth, c.bandwidth);
        EXPECT_DOUBLE_EQ(channel.low_cut, c.low_cut);
    }
}
