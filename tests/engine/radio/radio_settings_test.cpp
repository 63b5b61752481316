/*
 * Covers the two families of settings that can change while a receiver runs. Hardware settings are
 * checked against the backend and kept as text in a map sorted by key, and a second group of
 * engine switches is normalised, typed and then applied to the running options. Both families have
 * a command builder that must refuse values able to break the line format. The tests compare whole
 * maps and exact messages, so key order in the input does not matter but wording does.
 */
#include "engine/radio/radio_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "engine/core/options.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

using Map = std::map<std::string, std::string>;

TEST(RadioSettings, AcceptedListsByBackend) {
    // The two flags select the backend, rx888 first and rtl second. With both false the general
    // hardware keys apply.
    EXPECT_EQ(parse_radio_settings("agc=on,lna-state=3", false, false), (Map{{"agc", "on"}, {"lna-state", "3"}}));
    EXPECT_EQ(parse_radio_settings("ppm=1.5", false, false), (Map{{"ppm", "1.5"}}));
    EXPECT_EQ(parse_radio_settings("rtl-gain=10,ppm=-3,agc=off", false, true),
              (Map{{"agc", "off"}, {"ppm", "-3"}, {"rtl-gain", "10"}}));
    // With both flags set, the rx888 keys are still accepted.
    EXPECT_EQ(parse_radio_settings("rx888-attenuation=10.5", true, true), (Map{{"rx888-attenuation", "10.5"}}));
    EXPECT_EQ(parse_radio_settings("antenna=Antenna B", false, false), (Map{{"antenna", "Antenna B"}}));
}

TEST(RadioSettings, Refusals) {
    struct {
        const char* text;
        bool rx888, rtl;
        std::string message;
    } cases[] = {
        {"", false, false, "No live SDR settings supplied"},
        {"agc=ON", false, false, "agc must be on or off"},
        {"lna-state=2.5", false, false, "Invalid live SDR value: 2.5"},
        {"gain-reduction=19", false, false, "Invalid live SDR value: 19"},
        {"rtl-gain=10", false, false, "Setting requires restart or is unsupported live: rtl-gain"},
        {"antenna=A", false, true, "Setting requires restart or is unsupported live: antenna"},
        {"rtl-gain=50.5", false, true, "Invalid live SDR value: 50.5"},
        {"rx888-attenuation=10.25", true, false, "rx888-attenuation is 0..31.5 dB in 0.5 dB steps"},
        {"rx888-attenuation=32", true, false, "Invalid live SDR value: 32"},
        {"agc=on,", false, false, "Trailing comma in live SDR settings"},
        {"agc=on,,ppm=1", false, false, "Live SDR settings need nonempty key=value pairs"},
        {"agc=", false, false, "Live SDR settings need nonempty key=value pairs"},
        {"=on", false, false, "Live SDR settings need nonempty key=value pairs"},
        {"agc=on,agc=off", false, false, "Duplicate live SDR setting: agc"},
        {"antenna=A=B", false, false, "Invalid antenna name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { parse_radio_settings(c.text, c.rx888, c.rtl); }), c.message) << c.text;
    // 129 characters is too long for an antenna name even when each character is acceptable.
    EXPECT_EQ(error_of([] { parse_radio_settings("antenna=" + std::string(129, 'a'), false, false); }),
              "Invalid antenna name");
}

TEST(RadioSettings, TextInKeyOrder) {
    EXPECT_EQ(radio_settings_text({{"ppm", "2"}, {"agc", "on"}}), "agc=on,ppm=2");
    EXPECT_EQ(radio_settings_text({}), "");
}

TEST(RadioSettings, ASetRequestRefusesAValueThatWouldCarryAnotherSetting) {
    EXPECT_EQ(radio_set_command({{"ppm", "2"}, {"agc", "on"}}), "RADIO SET agc=on,ppm=2");
    // A comma or equals sign would be read as a further setting, and a line break would start a
    // second command, so the builder refuses them instead of escaping them.
    for (const char* value : {"A,agc=off", "A=B", "A B", "A\r", "A\nRADIO METER"})
        EXPECT_EQ(error_of([&] { radio_set_command({{"antenna", value}}); }), "Invalid value for antenna") << value;
    EXPECT_EQ(error_of([] { radio_set_command({}); }), "No setting to change");
}

TEST(LiveSettings, ParseNormalisesSwitches) {
    // Switch words are accepted in any case and stored as true or false. One trailing comma is
    // allowed here, while parse_radio_settings refuses it.
    EXPECT_EQ(parse_live_settings("RADIO SETTING wsprnet=YES,decode-depth=2,"),
              (Map{{"decode-depth", "2"}, {"wsprnet", "true"}}));
    EXPECT_EQ(parse_live_settings("RADIO SETTING pskreporter=0,online-callsign-check=On"),
              (Map{{"online-callsign-check", "true"}, {"pskreporter", "false"}}));
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"RADIO SETTING decode-depth=4", "Decode depth must be 1..3"},
        {"RADIO SETTING pskreporter=", "pskreporter: expected true/false, on/off, yes/no or 1/0"},
        {"RADIO SETTING ppm=1", "ppm cannot change while the receiver runs"},
        {"RADIO SETTING wsprnet=on,wsprnet=off", "Duplicate setting wsprnet in RADIO SETTING"},
        {"RADIO SETTING ", "Expected RADIO SETTING key=value[,key=value...]"},
        {"RADIO SETTINGS x=1", "Expected RADIO SETTING key=value[,key=value...]"},
        {"RADIO SETTING wsprnet", "Expected key=value in RADIO SETTING"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_live_settings(c.text); }), c.message) << c.text;
}

TEST(LiveSettings, CommandRoundTrips) {
    // The values are already in normalised form. A switch given as yes would come back as true,
    // and the map comparison below would fail.
    Map m{{"decode-depth", "3"}, {"wsprnet", "false"}};
    EXPECT_EQ(live_setting_command(m), "RADIO SETTING decode-depth=3,wsprnet=false");
    EXPECT_EQ(parse_live_settings(live_setting_command(m)), m);
    EXPECT_EQ(error_of([] { live_setting_command({}); }), "No setting to change");
    EXPECT_EQ(error_of([] { live_setting_command({{"wsprnet", "a b"}}); }), "Invalid value for wsprnet");
    EXPECT_EQ(error_of([] { live_setting_command({{"agc", "on"}}); }), "agc cannot change while the receiver runs");
}

}  // namespace

TEST(LiveSettings, TypedOnceAndAppliedToTheRunningOptions) {
    Options running;
    running.decode_depth = 2;
    running.pskreporter = true;
    running.wsprnet = false;
    running.online_callsign_check = true;
    const LiveSettings typed = typed_live_settings({{"decode-depth", "3"}, {"pskreporter", "off"}, {"wsprnet", "yes"}});
    EXPECT_EQ(typed.decode_depth, 3);
    // Comparing with false requires a value that is present and false. The next line instead
    // checks that a setting nobody named holds no value, which is how apply_live_settings knows to
    // leave it alone.
    EXPECT_EQ(typed.pskreporter, false);
    EXPECT_FALSE(typed.online_callsign_check);
    apply_live_settings(typed, running);
    EXPECT_EQ(running.decode_depth, 3);
    EXPECT_FALSE(running.pskreporter);
    EXPECT_TRUE(running.wsprnet);
    EXPECT_TRUE(running.online_callsign_check);  // not named: left as it runs
    // The value 12 begins with a valid depth, so it checks that the whole text is judged and not
    // just its first digit. The last entry is an empty map, which must be refused too.
    for (const std::map<std::string, std::string>& bad :
         {std::map<std::string, std::string>{{"decode-depth", "4"}}, {{"decode-depth", "12"}}, {{"pskreporter", "maybe"}},
          {{"gain-reduction", "40"}}, {}})
        EXPECT_ANY_THROW(typed_live_settings(bad));
}
