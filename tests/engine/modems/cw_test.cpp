#include <gtest/gtest.h>

#include <cmath>

#include "engine/modems/cw.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"

using sig::CwModem;
using testing_support::run_modem;

namespace {

sig::SignalTrack tone_at(double hz) {
    sig::SignalTrack t;
    t.mode = sig::SignalMode::CW;
    t.audio_hz = hz;
    return t;
}

// A key-down envelope in ms (true = key down) as a 12 kHz tone at 700 Hz.
dsp_kit::Samples keyed(const std::vector<std::pair<bool, int>>& spans) {
    dsp_kit::Samples out;
    double phase = 0;
    for (auto [on, ms] : spans)
        for (int i = 0; i < ms * 12; ++i) {
            out.push_back(on ? float(0.5 * std::cos(phase)) : 0.f);
            phase += 2 * M_PI * 700 / 12000;
        }
    return out;
}

}  // namespace

TEST(CwMorse, TableAndProsigns) {
    // Rows of the international Morse table, including its punctuation.
    const std::pair<const char*, char> rows[] = {
        {".-", 'A'},     {"-...", 'B'},  {"--.-", 'Q'},   {"--..", 'Z'},   {"-----", '0'},   {"....-", '4'},
        {"----.", '9'},  {".-.-.-", '.'}, {"--..--", ','}, {"..--..", '?'}, {"-..-.", '/'},   {"-.--.-", ')'},
        {"-...-", '='},  {".-.-.", '+'}, {"-....-", '-'}, {"...-..-", '$'}, {".--.-.", '@'}, {".-..-.", '"'},
    };
    for (auto [pattern, c] : rows) {
        EXPECT_EQ(CwModem::morse_lookup(pattern), c) << pattern;
        EXPECT_EQ(CwModem::morse_encode(c), pattern) << c;
    }
    EXPECT_EQ(CwModem::morse_encode('q'), "--.-");
    EXPECT_EQ(CwModem::morse_lookup(""), '\0');
    EXPECT_EQ(CwModem::morse_lookup("........"), '\0');
    EXPECT_EQ(CwModem::morse_encode('#'), "");
}

TEST(CwDemodulator, DecodesCleanTextWithProsignsAndReportsTheTone) {
    CwModem modem(tone_at(700), {});
    auto audio = dsp_kit::cw("CQ CQ DE Q1ABC <AR> 73 <SK> PSE K", 20, 703, 0.5, 1.0);
    auto run = run_modem(modem, audio);
    EXPECT_EQ(run.text, "CQ CQ DE Q1ABC <AR> 73 <SK> PSE K ");
    EXPECT_NEAR(run.last.audio_hz, 703, 1.0);
    EXPECT_FLOAT_EQ(run.last.quality, 1.0f);
}

// Punctuation keyed from the keyer's own table (not the receiver's), clean and by hand:
// the receiver reads ". , ? /" and takes "=" for the <BT> prosign it shares a pattern with.
TEST(CwDemodulator, ReadsThePunctuationOfAQso) {
    const std::string sent = "QTH PARIS. NAME JO, UR RST? 5NN/QRP = HW? K";
    const std::string read = "QTH PARIS. NAME JO, UR RST? 5NN/QRP <BT> HW? K ";
    struct Case {
        double wpm, jitter;
        std::uint32_t seed;
    };
    for (auto [wpm, jitter, seed] : {Case{20, 0, 1}, {30, 0, 1}, {20, 0.05, 3}, {25, 0.05, 7}}) {
        CwModem modem(tone_at(700), {});
        EXPECT_EQ(run_modem(modem, dsp_kit::cw(sent, wpm, 700, 0.5, 1.0, jitter, seed)).text, read)
            << wpm << " WPM, jitter " << jitter;
    }
}

TEST(CwDemodulator, AdaptsToSlowAndFastSending) {
    for (double wpm : {12.0, 30.0}) {
        CwModem modem(tone_at(700), {});
        auto run = run_modem(modem, dsp_kit::cw("TEST TEST THE QUICK BROWN FOX 5NN", wpm, 700, 0.5, 1.0));
        // The first letters may go by while the dot length settles.
        EXPECT_NE(run.text.find("THE QUICK BROWN FOX 5NN"), std::string::npos) << wpm << ": " << run.text;
    }
}

TEST(CwDemodulator, DropOutInsideAMarkDoesNotSplitIt) {
    // Dah-dah-dah with a 5 ms hole in the middle dah: still O, not a 4-element pattern.
    CwModem modem(tone_at(700), {});
    auto audio = keyed({{false, 400},
                        {true, 180}, {false, 60}, {true, 90}, {false, 5}, {true, 85}, {false, 60}, {true, 180},
                        {false, 600}});
    auto run = run_modem(modem, audio);
    EXPECT_EQ(run.text, "O ");
}

TEST(CwDemodulator, NothingKeysInTheWarmUp) {
    // A mark that ends within the first 150 ms leaves no element.
    CwModem modem(tone_at(700), {});
    EXPECT_EQ(run_modem(modem, keyed({{true, 120}, {false, 800}})).text, "");
}

TEST(CwDemodulator, ResetClearsTheKeyButKeepsTextAndRetuneKeepsTheOffset) {
    CwModem modem(tone_at(700), {});
    auto run = run_modem(modem, dsp_kit::cw("EEE", 20, 710, 0.5, 0.2));
    modem.reset();
    modem.retune(720);
    auto out = modem.take_output();
    EXPECT_EQ(out.audio_hz, 720);  // the offset went with the reset
    EXPECT_EQ(run.text + out.text, "EEE");  // what was read stays, the last letter with it
    CwModem kept(tone_at(700), {});
    run_modem(kept, dsp_kit::cw("EEE", 20, 710, 0.5, 0.2));
    kept.retune(720);
    EXPECT_NEAR(kept.take_output().audio_hz, 730, 1.0);  // new centre plus the old offset
    EXPECT_EQ(kept.take_output().text, "");
}

TEST(CwDemodulator, TenPercentCharacterErrorsAtMinusThreeDb) {
    const std::string text = "CQ CQ DE Q1ABC Q1ABC PSE K UR RST 599 599 NAME IS JO QTH NEAR PARIS 73";
    auto clean = dsp_kit::cw(text, 20, 700, 1.0, 1.0);
    double total = 0;
    // SNR of the keyed text's mean power, as for every modem.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        auto noisy = dsp_kit::add_noise(clean, -3, seed);
        CwModem modem(tone_at(700), {});
        auto run = run_modem(modem, noisy);
        total += dsp_kit::char_error_rate(text, run.text.substr(0, run.text.find_last_not_of(' ') + 1));
    }
    EXPECT_LE(total / 3, 0.10);
}

// A decoder started while the key is already going (its warm-up inside a fast
// transmission) learnt the marks as noise: the floor rose over a quarter of the peak, the
// key stayed up, and only a long pause let the floor down again, 10 s into the text at 35
// WPM. The floor now learns from what lies near it.
TEST(CwDemodulator, AStartInsideFastSendingFindsTheKeyWithinAWord) {
    const std::string sent = "CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K";
    for (double wpm : {35.0, 40.0})
        for (std::uint32_t seed = 1; seed <= 24; ++seed) {  // -2 and -3 dB
            const auto clean = dsp_kit::cw(sent, wpm, 800, 0.4, 1.0, 0.05, seed);
            CwModem modem(tone_at(800), {});
            const auto got = run_modem(modem, dsp_kit::add_noise(clean, seed % 3 ? -2 : -3, seed * 31, dsp_kit::mean_power(clean))).text;
            // A wrong letter or two in the noise, but no word lost.
            EXPECT_LE(dsp_kit::char_error_rate(sent.substr(0, 25), got.substr(0, 25)), 0.2) << wpm << " seed " << seed << ": " << got;
        }
}

// The decoder is told the dot rate the detector measured: at the default 20 WPM the gaps
// inside a 5 WPM character read as character gaps, and the first words came out as "T"s.
TEST(CwDemodulator, ASlowSendersFirstCharactersAreReadAtTheMeasuredRate) {
    for (double wpm : {5.0, 8.0, 12.0}) {
        auto track = tone_at(700);
        track.symbol_rate = wpm / 1.2;
        CwModem modem(track, {});
        EXPECT_EQ(run_modem(modem, dsp_kit::cw("CQ CQ DE Q1ABC K", wpm, 700, 0.5, 1.5)).text, "CQ CQ DE Q1ABC K ")
            << wpm;
    }
}

// A burst of noise over the threshold in a word gap of 5 WPM sending: taken for a dot 20 ms
// long, it cut the dot length to a third at once, and every element after it came out as a
// character of its own.
TEST(CwDemodulator, ANoiseBurstInASlowWordGapLeavesTheDotLength) {
    for (int burst : {12, 20, 40}) {
        auto track = tone_at(700);
        track.symbol_rate = 5 / 1.2;
        CwModem modem(track, {});
        auto audio = dsp_kit::cw("CQ CQ", 5, 700, 0.5, 0);
        for (auto x : keyed({{false, 700}, {true, burst}, {false, 700}})) audio.push_back(x);
        for (auto x : dsp_kit::cw("DE Q1ABC K", 5, 700, 0, 1.5)) audio.push_back(x);
        EXPECT_EQ(run_modem(modem, audio).text, "CQ CQ DE Q1ABC K ") << burst << " ms";
    }
}

// Slow sending by hand in noise: at 0 dB the noise crosses the threshold now and then for
// a few ms, inside gaps and inside marks; such flickers are neither elements nor timing.
TEST(CwDemodulator, SlowHandSendingAtZeroDbLosesNoCharacter) {
    const std::string text = "CQ CQ DE PY2QRM PY2QRM K";
    for (double wpm : {5.0, 10.0, 15.0}) {
        double total = 0;
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const auto clean = dsp_kit::cw(text, wpm, 700, 0.5, 1.5, 0.05, seed);
            auto track = tone_at(700);
            track.symbol_rate = wpm / 1.2;
            CwModem modem(track, {});
            const auto got = run_modem(modem, dsp_kit::add_noise(clean, 0, seed * 7, dsp_kit::mean_power(clean))).text;
            total += dsp_kit::char_error_rate(text, got.substr(0, got.find_last_not_of(' ') + 1));
        }
        EXPECT_LE(total / 3, 0.01) << wpm << " WPM";
    }
}

// The bands' keying: each case is one station's style, sent by a keyer that shares nothing
// with the receiver, read at +12 dB (mean power over the noise in 2500 Hz) over three seeds.
namespace {

struct StyleCase {
    const char* what;
    double wpm;
    dsp_kit::CwStyle style;
    double most_cer;
};

double mean_cer(const StyleCase& c, const std::string& text, double snr = 12) {
    double total = 0;
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        auto style = c.style;
        style.seed = seed;
        style.fade_phase = seed * 1.7;
        const auto clean = dsp_kit::cw(text, c.wpm, 700, 0.5, 3.0, style);
        auto track = tone_at(700);
        track.symbol_rate = c.wpm / 1.2;
        CwModem modem(track, {});
        const auto got = run_modem(modem, dsp_kit::add_noise(clean, snr, seed * 11, dsp_kit::mean_power(clean))).text;
        total += dsp_kit::char_error_rate(text, got.substr(0, got.find_last_not_of(' ') + 1));
    }
    return total / 3;
}

dsp_kit::CwStyle faded(double db, double hz) {
    dsp_kit::CwStyle s;
    s.fade_db = db;
    s.fade_hz = hz;
    return s;
}

dsp_kit::CwStyle keyed_by_hand(double spread, double weight = 1, double jitter = 0) {
    dsp_kit::CwStyle s;
    s.spread = spread;
    s.weight = weight;
    s.jitter = jitter;
    return s;
}

dsp_kit::CwStyle farnsworth(double overall) {
    dsp_kit::CwStyle s;
    s.spacing_wpm = overall;
    return s;
}

const std::string kQso = "CQ CQ DE VE3KRP VE3KRP K HJ3IZ DE VE3KRP UR RST 599 599 NAME PAUL QTH TORONTO HJ3IZ DE VE3KRP K";

}  // namespace

// The key threshold followed a peak that fell 3.5 dB a second: a faster fade left it over
// the signal for seconds, and whole words were lost at the bottom of every fade.
TEST(CwDemodulator, AFadingSignalIsReadThroughItsFades) {
    const StyleCase cases[] = {
        {"12 dB at 0.5 Hz", 15, faded(12, 0.5), 0.03}, {"20 dB at 0.5 Hz", 15, faded(20, 0.5), 0.03},
        {"20 dB at 1 Hz", 25, faded(20, 1.0), 0.03},   {"12 dB at 1 Hz", 12, faded(12, 1.0), 0.03},
        {"20 dB at 0.1 Hz", 20, faded(20, 0.1), 0.03}, {"6 dB at 1 Hz", 25, faded(6, 1.0), 0.03},
    };
    for (const auto& c : cases) EXPECT_LE(mean_cer(c, kQso), c.most_cer) << c.what << " at " << c.wpm << " WPM";
}

// Marks and pauses were split by fixed multiples of one dot length: a hand's uneven timing
// or a keyer's weighting put dots among dashes and the pauses inside a character among
// those between characters ("TETE TNT" for "CQ CQ").
TEST(CwDemodulator, HandKeyingAndWeightingAreSplitByTheirOwnTiming) {
    const StyleCase cases[] = {
        {"off by up to 20 %", 12, keyed_by_hand(0.2), 0.02},
        {"off by up to 20 %", 25, keyed_by_hand(0.2), 0.02},
        {"off by up to 25 %", 15, keyed_by_hand(0.25), 0.05},
        {"off by up to 25 %", 25, keyed_by_hand(0.25), 0.05},
        {"off by 10 % (one standard deviation)", 20, keyed_by_hand(0, 1, 0.1), 0.02},
        {"off by 15 % (one standard deviation)", 15, keyed_by_hand(0, 1, 0.15), 0.02},
        {"off by 15 % (one standard deviation)", 25, keyed_by_hand(0, 1, 0.15), 0.02},
        {"light weighting 0.7", 20, keyed_by_hand(0, 0.7), 0.02},
        {"heavy weighting 1.4", 20, keyed_by_hand(0, 1.4), 0.02},
        {"light weighting, off by up to 15 %", 15, keyed_by_hand(0.15, 0.7), 0.02},
        {"heavy weighting, off by up to 15 %", 25, keyed_by_hand(0.15, 1.4), 0.02},
    };
    for (const auto& c : cases) EXPECT_LE(mean_cer(c, kQso), c.most_cer) << c.what << " at " << c.wpm << " WPM";
}

// The pause between characters was judged from the dot length: with Farnsworth spacing every
// character became a word ("C Q C Q D E").
TEST(CwDemodulator, FarnsworthSpacingKeepsTheWordsAsSent) {
    for (double overall : {8.0, 10.0, 12.0, 15.0}) {
        const StyleCase c{"Farnsworth", 18, farnsworth(overall), 0.0};
        EXPECT_LE(mean_cer(c, kQso), 0.02) << "18 WPM characters at " << overall << " WPM";
    }
}

// Each mark and pause was decided alone: a pause inside a character taken for one between
// characters left a tail that is no character ("E" and nothing for "3"). Such marks are read
// together with the character before them as the characters that fit them.
namespace {

// Hand keying at 20 WPM: '.' and '-' marks, one dot between them; ' ' and '/' the pauses
// between characters and words; '~' a pause of 1.7 dots inside a character, '^' one of 1.3
// dots between two characters.
std::vector<std::pair<bool, int>> keyed_by(const std::string& keying) {
    const double dot = 60;
    std::vector<std::pair<bool, int>> spans{{false, 500}};
    double pause = 0;
    for (char c : keying) {
        if (c == '.' || c == '-') {
            if (pause > 0) spans.push_back({false, int(pause * dot)});
            spans.push_back({true, int((c == '.' ? 1 : 3) * dot)});
            pause = 1;
        } else {
            pause = c == ' ' ? 3 : c == '/' ? 7 : c == '~' ? 1.7 : 1.3;
        }
    }
    return spans;
}

// Two words for the receiver to learn the station's timing by.
const std::string paris = ".--. .- .-. .. .../.--. .- .-. .. .../";

}  // namespace

TEST(CwDemodulator, MarksThatAreNoCharacterAreReadWhole) {
    const struct {
        const char* what;
        const char* keying;
        const char* text;
    } cases[] = {
        {"a long pause inside 3", "-.. .~..--/- . ... -", "PARIS PARIS D3 TEST"},
        {"a long pause inside 9 after 5", "..... -~---./- . ... -", "PARIS PARIS 59 TEST"},
        // Not read as more characters than were heard: noise would make text.
        {"H and J run together", "....^.---/- . ... -", "PARIS PARIS TEST"},
    };
    for (const auto& c : cases) {
        CwModem modem(tone_at(700), {});
        auto spans = keyed_by(paris + c.keying);
        spans.push_back({false, 3000});
        const auto got = run_modem(modem, keyed(spans)).text;
        EXPECT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), c.text) << c.what;
    }
}

// A character goes out once the pause after it is too long to join it to the next one, not
// with the next one: a slow "0" and "1" kept the line quiet for 40 dots, and it was cut in two.
TEST(CwDemodulator, ACharacterGoesOutOnceThePauseAfterItShowsItWhole) {
    auto spans = keyed_by(paris + "-----");
    spans.push_back({false, 240});  // more than a pause between characters, less than a word gap
    CwModem modem(tone_at(700), {});
    EXPECT_EQ(run_modem(modem, keyed(spans)).text, "PARIS PARIS 0");
}

// A station beside a stronger one 80-90 Hz away: the neighbour's key clicks come through the
// filter's slope, keyed letters into the station's pauses and cut its marks where they beat
// with its tone; the station was lost whole. Also when it is tuned a little off its tone.
TEST(CwDemodulator, AStationIsReadBesideAStrongerNeighbour) {
    const std::string weak = "CQ CQ DE PY2QRM PY2QRM PSE K";
    const std::string strong = "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K TEST DE G4XYZ G4XYZ TEST DE G4XYZ K";
    const struct {
        double wpm, neighbour_hz, stronger_db, neighbour_wpm, tuned_off_hz;
    } cases[] = {{16, 80, 10, 24, 0},  {16, -80, 10, 24, 0}, {16, 90, 12, 20, 0},
                 {12, -80, 10, 28, 0}, {16, 80, 10, 24, 20}, {16, -80, 10, 24, 6}};
    for (const auto& c : cases) {
        double total = 0;
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const double hz = 800 + c.tuned_off_hz;
            const auto mine = dsp_kit::cw(weak, c.wpm, hz, 0.5, 2.0, 0.05, seed);
            auto audio = mine;
            const auto neighbour = dsp_kit::cw(strong, c.neighbour_wpm, hz + c.neighbour_hz, 0.5, 0, 0.05, seed + 10);
            dsp_kit::mix_in(audio, neighbour, 0, std::pow(10, c.stronger_db / 20));
            audio.resize(mine.size());
            auto track = tone_at(800);
            track.symbol_rate = c.wpm / 1.2;
            CwModem modem(track, {});
            const auto got = run_modem(modem, dsp_kit::add_noise(audio, 10, seed * 13, dsp_kit::mean_power(mine))).text;
            total += dsp_kit::char_error_rate(weak, got.substr(0, got.find_last_not_of(' ') + 1));
        }
        EXPECT_LE(total / 3, 0.02) << c.wpm << " WPM beside " << c.neighbour_wpm << " WPM " << c.stronger_db
                                   << " dB stronger " << c.neighbour_hz << " Hz away, tuned " << c.tuned_off_hz
                                   << " Hz off";
    }
}

// What a neighbour's key click leaves after the filter: a short burst off the station's tone.
// Between the station's words it keyed an "E" for each click.
TEST(CwDemodulator, ShortBurstsOffTheToneKeyNoLetters) {
    auto spans = keyed_by(paris);
    spans.push_back({false, 300});
    auto audio = keyed(spans);
    double phase = 0;
    for (int click = 0; click < 4; ++click)
        for (int i = 0; i < 300 * 12; ++i, phase += 2 * M_PI * 725 / 12000)
            audio.push_back(i < 25 * 12 ? float(0.4 * std::cos(phase)) : 0.f);
    const auto rest = keyed(keyed_by("- . ... -"));
    audio.insert(audio.end(), rest.begin(), rest.end());
    audio.resize(audio.size() + 12 * 1000, 0.f);
    CwModem modem(tone_at(700), {});
    const auto got = run_modem(modem, audio).text;
    EXPECT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), "PARIS PARIS TEST");
}
