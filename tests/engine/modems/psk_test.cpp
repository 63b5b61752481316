/*
 * Checks a PSK modem by keying known text into synthetic audio, decoding it and comparing the
 * result with what was sent. The varicode table is tested on its own first, in both directions,
 * since the decoding tests rest on it. The demodulator tests then cover clean text, idle,
 * mistuning, retuning, breaks and noise. Noise draws come from fixed seeds, so the error-rate
 * limits are checked against repeatable input.
 */
#include <gtest/gtest.h>

#include "engine/modems/psk31.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"

using sig::Psk31Modem;
using testing_support::psk_bits;
using testing_support::run_modem;

namespace {

sig::SignalTrack at(double hz) {
    sig::SignalTrack t;
    t.audio_hz = hz;
    return t;
}

const std::string kText = "CQ CQ de Q1ABC Q1ABC pse k = the quick brown fox jumps over the lazy dog 0123456789";

// Only the signal moves by offset_hz; the modem stays tuned to 1000 Hz, so a nonzero offset
// measures decoding while mistuned.
double cer_at(double baud, double snr, double offset_hz, std::uint32_t seed) {
    auto audio = dsp_kit::add_noise(dsp_kit::psk(psk_bits(kText), baud, 1000 + offset_hz), snr, seed);
    Psk31Modem modem(at(1000), {}, baud);
    auto run = run_modem(modem, audio);
    return dsp_kit::char_error_rate(kText, run.text);
}

}  // namespace

TEST(PskVaricode, StandardCodes) {
    const std::pair<unsigned char, const char*> codes[] = {
        {' ', "1"},       {'e', "11"},        {'t', "101"},        {'a', "1011"},      {'E', "1110111"},
        {'\n', "11101"},  {'\r', "11111"},    {'0', "10110111"},   {'9', "110110111"}, {'z', "111010101"},
        {'Z', "1010101101"}, {0, "1010101011"}, {127, "1110110101"}, {'~', "1011010111"}, {'|', "110111011"},
    };
    for (auto [c, bits] : codes) {
        EXPECT_EQ(Psk31Modem::varicode_encode(c), bits) << int(c);
        // The string is built by length because code 0 is a valid character: a C string holding
        // NUL would compare as empty.
        EXPECT_EQ(Psk31Modem::varicode_lookup(bits), std::string(1, char(c))) << bits;
    }
    EXPECT_EQ(Psk31Modem::varicode_encode(128), "");
    EXPECT_FALSE(Psk31Modem::varicode_lookup(""));
    EXPECT_FALSE(Psk31Modem::varicode_lookup("10"));           // no code
    EXPECT_FALSE(Psk31Modem::varicode_lookup("1x"));
    EXPECT_FALSE(Psk31Modem::varicode_lookup("11111111111"));  // eleven bits
    // No code holds two zeros in a row or ends in a zero: that is what frames them.
    for (int c = 0; c < 128; ++c) {
        auto v = Psk31Modem::varicode_encode(static_cast<unsigned char>(c));
        EXPECT_EQ(v.find("00"), std::string::npos) << c;
        EXPECT_EQ(v.back(), '1') << c;
    }
}

TEST(PskDemodulator, SpeedsAndModes) {
    EXPECT_EQ(Psk31Modem(at(1000), {}, 31.25).mode(), sig::SignalMode::PSK31);
    EXPECT_EQ(Psk31Modem(at(1000), {}, 62.5).mode(), sig::SignalMode::PSK63);
    // Before any audio the reported frequency is 0, not the 1000 Hz it was tuned to.
    Psk31Modem fresh(at(1000), {}, 31.25);
    auto out = fresh.take_output();
    EXPECT_EQ(out.audio_hz, 0);
    EXPECT_EQ(out.quality, 0);
}

TEST(PskDemodulator, DecodesCleanTextAtBothSpeeds) {
    for (double baud : {31.25, 62.5}) {
        Psk31Modem modem(at(1000), {}, baud);
        auto run = run_modem(modem, dsp_kit::psk(psk_bits(kText + "\r\nDE Q1ABC\n"), baud, 1000));
        // Carriage return gives nothing, line feed a new line.
        EXPECT_EQ(run.text, kText + "\nDE Q1ABC\n") << baud;
        EXPECT_GT(run.last.quality, 0.9) << baud;
    }
}

TEST(PskDemodulator, IdleReversalsGiveNothing) {
    Psk31Modem modem(at(1000), {}, 31.25);
    // A zero bit is keyed as a phase reversal, so 300 of them are 9.6 s of idle. With no one bit,
    // no character ever starts.
    EXPECT_EQ(run_modem(modem, dsp_kit::psk(std::vector<int>(300, 0), 31.25, 1000)).text, "");
}

TEST(PskDemodulator, PullsInFiveHertzAndReportsTheOffset) {
    for (double offset : {5.0, -5.0}) {
        Psk31Modem modem(at(1000), {}, 31.25);
        // The text is sent twice so that characters lost during pull-in don't matter: one whole
        // copy must survive.
        auto run = run_modem(modem, dsp_kit::psk(psk_bits(kText + " " + kText), 31.25, 1000 + offset));
        EXPECT_NE(run.text.find(kText), std::string::npos) << offset << ": " << run.text;
        EXPECT_NEAR(run.last.audio_hz, 1000 + offset, 0.5) << offset;
    }
}

TEST(PskDemodulator, RetuneKeepsTheAbsoluteFrequency) {
    Psk31Modem modem(at(1000), {}, 31.25);
    run_modem(modem, dsp_kit::psk(psk_bits(kText), 31.25, 1002));
    double before = modem.take_output().audio_hz;
    // With an estimate near 1002 Hz, the offset from the tuning goes from about +2 to -1 while the
    // sum stays put.
    modem.retune(1003);
    EXPECT_NEAR(modem.take_output().audio_hz, before, 1e-6);
}

TEST(PskDemodulator, BreakKeepsUntakenTextAndResetDropsIt) {
    Psk31Modem modem(at(1000), {}, 31.25);
    sig::AudioBlock block;
    block.samples = dsp_kit::psk(psk_bits("hello hello"), 31.25, 1000);
    // Fed directly, with no take_output before the gap, so the text is still pending when the
    // break arrives.
    modem.process(block);
    sig::AudioBlock gap;
    gap.gap = true;
    modem.process(gap);
    EXPECT_EQ(modem.take_output().text, "hello hello");
    modem.process(block);
    modem.reset();
    EXPECT_EQ(modem.take_output().text, "");
}

TEST(PskDemodulator, CharacterErrorFloors) {
    // PSK31 within 10 % at -9 dB, PSK63 at -6 dB (mean of two noise draws).
    EXPECT_LE((cer_at(31.25, -9, 0, 1) + cer_at(31.25, -9, 0, 2)) / 2, 0.10);
    // Twice the speed halves the energy per bit, which costs 3 dB: hence -6 here against -9 above.
    EXPECT_LE((cer_at(62.5, -6, 0, 1) + cer_at(62.5, -6, 0, 2)) / 2, 0.10);
}
