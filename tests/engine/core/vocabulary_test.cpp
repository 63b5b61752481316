/*
 * Pins the small shared vocabulary of the engine: callsign shapes, mode, modulation and event
 * names, amateur bands, the process-wide call gate and the default Options. Most tests feed
 * literal values to a lookup and compare the answer, including values outside the enums, which
 * must still give a printable name. The gate is the one piece of global state here, so its test
 * starts from an empty gate and leaves it empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/core/modes.hpp"
#include "engine/core/options.hpp"
#include "engine/core/signal.hpp"

// The shape is judged on upper case text only, with optional parts before or after a slash. K1
// fails for want of a letter after the digit, while 1A1A passes because a prefix may start with a
// digit.
TEST(Callsign, ShapeTable) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"K1ABC", true},   {"W1AW", true},     {"K1A", true},        {"DL1ABC/P", true}, {"EA8/DL1ABC", true},
        {"3DA0XYZ", true}, {"k1abc", false},   {"/K1ABC", false},    {"K1ABC/", false},  {"K1//ABC", false},
        {"K1", false},     {"123AB", false},   {"K1ABC-", false},    {"", false},        {"ABCDEFG1XY", false},
        {"W1AW/123", true}, {"1A1A", true},
        // The longest prefix and suffix, one letter more, a prefix of digits only.
        {"ABCDEF1XYZ", true}, {"K1ABCDEF", true}, {"K1ABCDEFG", false}, {"123A1AB", true}, {"1231AB", false},
        {"K12AB", true}, {"KA1B/9", true}, {"99/K1ABC", true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, valid_callsign(c.text)) << c.text;
    // Six characters and 26 letters make 32, the longest call accepted; one more Q makes 33 and is
    // refused.
    std::string long_call = "K1ABC/" + std::string(26, 'Q');
    ASSERT_EQ(32u, long_call.size());
    EXPECT_TRUE(valid_callsign(long_call));
    EXPECT_FALSE(valid_callsign(long_call + "Q"));
}

TEST(SignalVocabulary, NamesAndLabels) {
    // parse_mode ignores case, and "unknown" is itself a mode, unlike a name it does not have,
    // which gives an empty optional.
    EXPECT_EQ(sig::SignalMode::PSK31, sig::parse_mode("psk31"));
    EXPECT_EQ(sig::SignalMode::PSK63, sig::parse_mode("Psk63"));
    EXPECT_EQ(sig::SignalMode::UNKNOWN, sig::parse_mode("unknown"));
    EXPECT_FALSE(sig::parse_mode("BPSK").has_value());
    EXPECT_FALSE(sig::parse_mode("").has_value());
    // The reporter label can differ from the mode name: QPSK31 is reported as PSK31, and WEFAX and
    // SSTV have an empty label.
    EXPECT_STREQ("PSK31", sig::reporter_label(sig::SignalMode::QPSK31));
    EXPECT_STREQ("", sig::reporter_label(sig::SignalMode::WEFAX));
    EXPECT_STREQ("", sig::reporter_label(sig::SignalMode::SSTV));
    EXPECT_STREQ("UNKNOWN", sig::mode_name(static_cast<sig::SignalMode>(11)));
    EXPECT_STREQ("MSK144", sig::mode_name(sig::SignalMode::MSK144));
    EXPECT_STREQ("decoder-skipped", sig::event_kind_name(sig::EventKind::decoder_skipped));
    EXPECT_STREQ("unknown", sig::event_kind_name(static_cast<sig::EventKind>(12)));
    EXPECT_STREQ("JS8-TURBO", digital_mode_name(DigitalMode::JS8_TURBO));
    EXPECT_STREQ("unknown", digital_mode_name(static_cast<DigitalMode>(7)));
    // A modulation out of range falls back to AM, where the other name functions answer with a
    // form of "unknown".
    EXPECT_STREQ("AM", modulation_name(static_cast<Modulation>(9)));
    EXPECT_STREQ("FM", modulation_name(Modulation::FM));
}

TEST(SignalVocabulary, DigitalModeNames) {
    // digital_mode trims the blanks around the text and raises it to upper case before matching,
    // which is why the error below quotes JS8TURBO for js8turbo.
    EXPECT_EQ(DigitalMode::JS8_TURBO, digital_mode(" js8-turbo\t"));
    try {
        digital_mode("js8turbo");
        // FAIL is reached only when nothing was thrown.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Digital mode must be FT8, FT4, JS8, JS8-FAST, JS8-TURBO, JS8-SLOW or WSPR: JS8TURBO", e.what());
    }
}

TEST(SignalVocabulary, HamBands) {
    // Band edges belong to the band: 7300000 is still 40m and 1800000 is already amateur, but
    // 1799999 is not.
    EXPECT_EQ("40m", sig::ham_band(7300000).value_or(""));
    EXPECT_FALSE(sig::ham_band(5357000).has_value());
    EXPECT_EQ("60m", sig::ham_band(5358000).value_or(""));
    EXPECT_EQ("70cm", sig::ham_band(420000000).value_or(""));
    EXPECT_TRUE(sig::is_ham(1800000));
    EXPECT_FALSE(sig::is_ham(1799999));
    EXPECT_EQ(17u, sig::band_plan().size());
}

namespace {
// Refuses only the call "X"; the fixed evidence text lets the test recognise a verdict from this
// gate.
struct FixedGate : sig::CallGate {
    sig::CallVerdict check(const std::string& call) const override { return {call != "X", "Here", "SCP"}; }
};
}  // namespace

TEST(SignalVocabulary, ProcessWideGate) {
    EXPECT_FALSE(sig::call_gate());
    sig::set_call_gate(std::make_shared<FixedGate>());
    auto held = sig::call_gate();
    ASSERT_TRUE(held);
    // Clearing the gate drops the global reference only; held still owns a share, so the object is
    // alive for the check below.
    sig::set_call_gate(nullptr);
    EXPECT_FALSE(sig::call_gate());
    // A reader's copy outlives the replacement.
    EXPECT_EQ("SCP", held->check("K1ABC").evidence);
}

TEST(OptionsRecord, Defaults) {
    Options o;
    EXPECT_FALSE(o.wideband);
    EXPECT_FALSE(o.receivers_mode);
    EXPECT_EQ("sdrplay", o.backend);
    ASSERT_EQ(1u, o.modes.size());
    EXPECT_EQ(DigitalMode::FT8, o.modes[0]);
    EXPECT_TRUE(o.spot);
    EXPECT_TRUE(o.share);
    EXPECT_TRUE(o.agc);
    EXPECT_TRUE(o.decoder_channels.empty());
    EXPECT_EQ(200000.0, o.capture_width);
}

// Options has value semantics: changing the lists and maps in b must leave a as it was, down to
// the mode list nested inside band_modes.
TEST(OptionsRecord, CopiesAreIndependent) {
    Options a;
    AudioChannel voice;
    voice.id = "voice1";
    voice.frequency = 14250000;
    a.audio_channels.push_back(voice);
    AnalysisChannel an;
    an.id = "sig20m";
    an.frequency = 14070000;
    a.analysis_channels.push_back(an);
    a.band_modes["40"] = {DigitalMode::FT8};
    a.band_centres["2"] = 146000000;
    Options b = a;
    b.audio_channels[0].id = "other";
    b.analysis_channels.clear();
    b.band_modes["40"].push_back(DigitalMode::FT4);
    b.band_centres.clear();
    EXPECT_EQ("voice1", a.audio_channels[0].id);
    EXPECT_EQ(1u, a.analysis_channels.size());
    EXPECT_EQ(1u, a.band_modes["40"].size());
    EXPECT_EQ(1u, a.band_centres.size());
}

TEST(SignalVocabulary, ExactModeNamesAndTheirPeriods) {
    // Walks the enum by number, so it relies on the values running without holes from 0 to WSPR; a
    // mode placed after WSPR needs a new upper bound here.
    for (int i = 0; i <= static_cast<int>(DigitalMode::WSPR); ++i) {
        const auto mode = static_cast<DigitalMode>(i);
        EXPECT_EQ(digital_mode_named(digital_mode_name(mode)), mode) << digital_mode_name(mode);
    }
    // digital_mode_named takes the exact name only, while digital_mode above also accepts blanks
    // and lower case.
    for (const char* other : {"ft8", "FT8 ", "JS8-turbo", "JS8-FASTER", "", "WSPR2"})
        EXPECT_FALSE(digital_mode_named(other)) << other;
    EXPECT_EQ(period_seconds(DigitalMode::FT4), 7.5);
    EXPECT_EQ(period_seconds(DigitalMode::JS8_TURBO), 6);
    EXPECT_EQ(period_seconds(DigitalMode::WSPR), 120);
}
