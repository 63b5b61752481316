#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <sstream>

#include "engine/modems/cw.hpp"
#include "support/band_conditions.hpp"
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

// A hand whose every mark and pause strays by a fifth at random (one standard deviation, a
// normal spread): dots and dashes, and the pauses inside and between characters, were parted
// at fixed points between their typical lengths and a pattern that was no character was
// dropped when a short pause between two characters had joined them ("VKRP" for "VE3KRP").
// The lengths in ms, mark first, as the benchmark's own keyer (bench/independent_signals.py,
// 18 WPM, jitter 0.2, seeds 1-4) keyed this text.
namespace {

const char* const kHandKeyedQso[] = {
    // seed 1
    "252 86 68 56 156 67 53 143 208 68 222 54 67 66 140 517 213 99 69 65 249 69 79 185 209 80 228 "
    "68 52 73 203 534 209 81 66 69 76 157 61 420 93 65 75 75 63 46 239 184 76 148 61 83 86 49 49 66 "
    "229 69 212 160 223 82 61 48 170 230 44 65 160 65 63 201 87 72 253 65 181 72 29 463 69 50 73 59 "
    "34 64 161 179 65 250 68 66 72 43 83 52 218 52 161 184 276 76 59 63 154 199 59 76 146 62 55 171 "
    "76 68 223 83 246 48 74 302 197 92 64 62 207 468 67 57 81 79 64 71 75 241 72 76 189 52 180 80 "
    "239 206 59 71 89 85 58 66 142 52 208 201 80 84 78 253 178 52 220 102 71 51 70 600 159 77 59 84 "
    "77 212 93 429 58 91 55 96 66 53 200 205 69 192 81 36 59 63 91 40 186 51 173 226 216 86 59 70 "
    "247 236 62 82 163 91 69 195 70 78 270 65 185 74 55 308 78 62 82 53 84 211 69 88 221 71 74 432 "
    "68 49 221 56 61 228 79 53 93 59 78 238 209 483 91 79 73 42 57 82 69 54 58 188 227 72 240 56 "
    "239 60 188 90 68 194 192 62 262 85 229 69 242 66 73 504 68 89 90 84 41 91 76 61 66 246 247 78 "
    "206 67 233 65 164 58 65 213 291 48 219 65 212 85 250 65 59 339 197 83 63 228 76 72 243 195 167 "
    "51 237 186 63 545 56 90 227 60 175 81 51 174 67 69 201 215 62 65 84 75 182 269 40 68 227 80 68 "
    "62 74 449 219 29 215 56 79 77 229 184 217 186 70 65 55 93 76 39 79 337 191 177 179 70 187 47 "
    "200 215 90 61 152 62 75 165 171 74 200 70 175 167 187 65 62 217 222 222 219 55 155 77 201 478 "
    "51 64 58 55 58 47 68 247 57 68 156 76 275 50 191 257 72 68 39 65 79 86 226 59 173 127 52 82 65 "
    "146 253 44 250 62 71 76 70 585 201 62 58 47 57 239 78 597 103 76 73 49 63 96 221 194 71 124 56 "
    "49 38 77 80 64 214 53 218 231 261 87 73 65 167 176 75 74 201 89 75 201 64 68 162 54 214 59 63 "
    "581 192 84 67 87 219 ",
    // seed 2
    "294 58 72 69 233 48 61 170 157 55 180 63 55 72 178 168 248 61 57 70 209 67 55 208 139 86 149 "
    "64 67 70 190 512 60 64 63 59 85 156 64 264 69 43 44 96 74 65 202 137 51 212 36 69 42 67 50 89 "
    "236 58 118 163 192 51 69 78 192 177 75 61 229 61 87 183 51 66 169 52 190 75 36 450 63 63 76 47 "
    "74 62 200 186 61 174 71 94 79 77 73 59 220 93 144 230 237 69 76 84 286 249 88 70 230 68 70 178 "
    "75 85 191 69 223 66 79 486 151 52 76 75 243 486 69 45 85 54 80 51 57 205 60 57 235 75 215 62 "
    "166 180 59 66 77 64 56 58 251 69 209 211 74 68 82 232 86 65 318 49 68 81 67 592 149 50 64 57 "
    "52 223 70 467 61 70 65 57 74 72 203 228 52 194 60 84 73 95 88 62 156 73 189 194 158 75 69 72 "
    "212 164 37 63 175 60 79 196 87 69 228 73 232 50 81 477 54 75 71 84 229 215 45 89 259 77 73 580 "
    "55 76 201 53 72 214 89 79 45 40 66 192 163 331 64 51 57 78 70 57 52 64 90 180 269 56 192 76 "
    "169 67 146 75 82 174 207 61 114 103 225 78 216 69 98 296 62 61 64 76 57 49 52 73 79 232 264 60 "
    "240 76 193 57 235 58 63 161 270 66 180 63 191 68 132 51 73 568 159 68 59 109 62 52 235 192 198 "
    "47 206 122 70 595 50 78 256 64 245 68 60 120 52 47 295 210 64 49 90 51 259 243 68 58 198 49 75 "
    "89 79 565 172 71 159 61 76 100 203 201 124 207 55 48 47 69 61 76 64 466 259 232 231 86 209 53 "
    "168 137 71 61 220 78 56 207 251 68 237 64 162 191 124 76 60 254 151 205 214 64 215 57 157 334 "
    "59 56 70 62 58 57 41 185 72 49 190 76 172 69 183 299 85 83 57 75 64 72 177 69 169 212 90 48 49 "
    "220 232 62 224 72 74 85 58 529 208 57 73 49 47 244 52 627 81 60 55 36 66 44 264 131 67 89 62 "
    "85 61 55 60 72 236 63 116 212 240 98 69 69 178 230 91 53 203 52 57 192 73 55 188 85 220 76 72 "
    "448 217 74 67 81 200 ",
    // seed 3
    "204 83 54 80 190 63 92 206 198 76 245 66 75 54 185 426 147 47 45 63 193 62 68 147 197 70 230 "
    "55 61 40 180 262 143 81 37 77 71 188 73 516 81 64 59 59 54 66 169 243 42 156 54 39 92 35 63 60 "
    "266 40 243 171 194 58 75 51 197 214 91 35 261 79 60 212 60 89 208 64 191 64 64 385 94 41 20 65 "
    "65 72 192 194 71 239 61 62 93 74 54 98 231 59 153 212 167 53 49 60 244 183 47 76 203 78 83 193 "
    "65 66 155 76 255 69 64 442 169 56 61 55 183 319 71 67 51 36 67 81 57 181 59 75 163 80 188 79 "
    "201 191 47 58 63 75 70 57 216 80 194 182 61 77 74 163 215 60 170 83 78 57 68 513 174 65 76 43 "
    "71 230 73 341 71 55 74 75 70 56 176 234 55 220 73 63 99 68 95 40 110 80 225 188 198 41 58 53 "
    "191 235 67 72 172 61 68 189 84 55 276 54 242 56 89 479 72 77 58 53 119 249 57 59 199 93 44 490 "
    "61 74 128 61 78 262 88 55 67 65 48 142 230 490 65 83 53 74 67 66 73 69 70 211 278 63 240 75 "
    "186 77 166 82 56 180 213 78 236 79 192 54 222 71 54 558 69 54 73 49 55 72 46 67 49 229 171 69 "
    "140 62 238 73 126 79 79 185 257 53 197 82 252 84 156 43 72 333 195 50 81 232 74 67 202 188 215 "
    "70 218 183 92 493 85 84 165 44 250 61 68 190 68 51 196 181 66 36 78 71 131 171 67 75 200 85 67 "
    "53 58 536 175 78 241 75 80 64 200 176 176 137 59 52 48 69 73 62 85 554 242 176 140 74 212 76 "
    "217 250 63 76 164 36 61 260 133 80 173 61 202 208 161 68 73 233 170 262 276 99 146 69 126 502 "
    "74 51 46 69 75 56 63 99 57 69 206 88 154 37 218 176 70 76 75 86 85 44 197 93 184 239 66 61 88 "
    "242 190 79 147 57 79 67 53 509 213 84 79 63 60 194 64 603 88 85 72 63 79 62 209 133 61 258 53 "
    "47 64 89 86 62 181 65 163 201 188 47 59 63 166 155 79 92 189 61 73 191 56 85 158 57 173 55 63 "
    "520 258 76 67 50 198 ",
    // seed 4
    "202 73 61 71 237 72 87 165 203 57 169 64 70 72 220 675 235 45 69 58 179 84 64 122 212 63 153 "
    "54 58 66 183 473 273 56 56 63 81 172 86 345 53 66 55 58 73 76 205 189 85 216 64 83 55 69 75 67 "
    "177 71 178 176 159 84 59 82 215 190 76 70 205 48 68 236 73 80 260 72 279 46 63 231 78 68 89 62 "
    "40 84 146 149 64 225 60 69 42 90 66 68 223 69 208 163 195 73 81 65 204 214 74 69 190 60 82 212 "
    "67 113 235 78 206 53 82 458 202 80 80 70 201 662 74 53 77 69 67 76 70 280 69 70 246 59 241 66 "
    "247 166 72 45 61 67 73 93 273 49 170 250 73 48 73 155 166 50 190 97 72 65 100 424 194 63 72 63 "
    "86 188 74 488 55 54 66 36 67 68 206 197 71 186 75 45 79 55 73 60 183 56 254 157 152 70 70 67 "
    "162 174 79 53 224 76 68 152 92 68 208 62 162 63 69 388 68 82 72 65 242 237 79 56 128 77 67 432 "
    "73 61 175 91 46 234 80 90 70 73 55 201 116 414 66 65 60 82 46 68 61 67 67 278 158 84 256 65 "
    "176 50 166 94 38 218 172 92 213 49 179 69 205 54 63 424 73 70 70 59 77 59 56 61 62 188 123 85 "
    "225 84 184 77 208 67 90 176 223 44 222 64 160 59 116 53 69 222 243 80 57 141 48 50 170 287 155 "
    "77 250 162 63 530 58 83 286 66 167 75 71 170 65 68 220 246 60 49 45 91 183 184 99 82 290 64 57 "
    "60 75 506 216 97 254 52 73 75 170 293 237 260 60 51 77 64 59 65 69 480 192 219 316 82 180 94 "
    "181 138 48 39 246 52 48 177 192 50 177 67 226 162 222 70 74 178 153 238 223 58 168 76 281 500 "
    "100 71 71 73 81 46 69 250 46 70 230 90 263 66 283 155 48 84 76 51 81 78 229 61 148 132 64 65 "
    "60 177 237 51 170 93 58 58 81 297 265 49 55 49 54 170 79 460 85 77 50 67 58 61 205 215 72 114 "
    "64 60 91 63 66 67 231 51 194 195 199 63 59 68 146 265 66 42 188 79 64 194 36 86 202 40 182 86 "
    "72 325 177 70 94 70 229 ",
};

}  // namespace

TEST(CwDemodulator, AHandsNormalSpreadIsReadByItsOwnKindsOfLength) {
    double total = 0;
    for (const char* lengths : kHandKeyedQso) {
        std::vector<std::pair<bool, int>> spans{{false, 500}};
        std::istringstream in(lengths);
        for (int ms; in >> ms;) spans.push_back({spans.size() % 2 == 1, ms});
        spans.push_back({false, 3000});
        CwModem modem(tone_at(700), {});
        const auto got = run_modem(modem, keyed(spans)).text;
        const double cer = dsp_kit::char_error_rate(kQso, got.substr(0, got.find_last_not_of(' ') + 1));
        EXPECT_LE(cer, 0.1) << got;
        total += cer;
    }
    EXPECT_LE(total / std::size(kHandKeyedQso), 0.06);
}

// A sender who slows down for a weak partner, or the partner answering at its own speed right
// after "K": the lengths learnt from the first speed misread the second for words on end
// (25 -> 15 WPM lost a third of the answer's characters). The new speed is learnt within the
// answer's first word; what follows it reads as sent.
TEST(CwDemodulator, ASpeedChangedWithinOneTransmissionIsFollowed) {
    const std::string call = "CQ CQ DE HJ3IZ HJ3IZ K", answer = "HJ3IZ DE VE3KRP UR 599 599 NAME PAUL QTH TORONTO K";
    const std::string after_first_word = answer.substr(answer.find(' ') + 1);
    const std::pair<double, double> changes[] = {{25, 15}, {30, 12}, {20, 12}, {12, 30}, {15, 25}, {18, 30}};
    for (const auto& [from, to] : changes)
        for (double jitter : {0.0, 0.1}) {
            double total = 0;
            for (std::uint32_t seed : {1u, 2u, 3u}) {
                dsp_kit::CwStyle style;
                style.jitter = jitter, style.seed = seed;
                auto clean = dsp_kit::cw(call, from, 700, 0.5, 0.3, style);
                style.seed += 100;
                const auto second = dsp_kit::cw(answer, to, 700, 0, 3.0, style);
                clean.insert(clean.end(), second.begin(), second.end());
                auto track = tone_at(700);
                track.symbol_rate = from / 1.2;
                CwModem modem(track, {});
                const auto got = run_modem(modem, dsp_kit::add_noise(clean, 12, seed * 11, dsp_kit::mean_power(clean))).text;
                const auto read = got.substr(0, got.find_last_not_of(' ') + 1);
                const auto tail = read.substr(read.size() - std::min(read.size(), after_first_word.size()));
                total += dsp_kit::char_error_rate(after_first_word, tail);
            }
            EXPECT_LE(total / 3, 0.03) << from << " -> " << to << " WPM, spread " << 100 * jitter << " %";
        }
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
// characters left a tail that is no character ("E" and nothing for "3"), or a head that is none
// ("E" for "8"). Such marks are read together with the character before or after them as the
// characters that fit them.
namespace {

// Hand keying at 20 WPM: '.' and '-' marks, one dot between them; ' ' and '/' the pauses
// between characters and words (3 and 7 dots unless spaced wider); '~' a pause of 1.7 dots
// inside a character, '^' one of 1.3 dots between two characters, '!' one of 5, '_' one of 0.6.
struct Spacing {
    double between = 3, word = 7;
};
std::vector<std::pair<bool, int>> keyed_by(const std::string& keying, Spacing spacing = {}) {
    const double dot = 60;
    std::vector<std::pair<bool, int>> spans{{false, 500}};
    double pause = 0;
    for (char c : keying) {
        if (c == '.' || c == '-') {
            if (pause > 0) spans.push_back({false, int(pause * dot)});
            spans.push_back({true, int((c == '.' ? 1 : 3) * dot)});
            pause = 1;
        } else {
            pause = c == ' '   ? spacing.between
                    : c == '/' ? spacing.word
                    : c == '~' ? 1.7
                    : c == '_' ? 0.6
                    : c == '!' ? 5
                               : 1.3;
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
        // The head is no character and none fits it alone: it is read with the tail after it.
        {"a long pause inside 8 before its last dot", "---.~./- . ... -", "PARIS PARIS 8 TEST"},
        // A hand's short pause between characters parts them again.
        {"H and J run together", "....^.---/- . ... -", "PARIS PARIS HJ TEST"},
        // Not read as more characters than were heard where only a pause shorter than those
        // inside parts them: noise cutting marks would make text.
        {"H and J joined by a pause shorter than a dot", "...._.---/- . ... -", "PARIS PARIS TEST"},
    };
    for (const auto& c : cases) {
        CwModem modem(tone_at(700), {});
        auto spans = keyed_by(paris + c.keying);
        spans.push_back({false, 3000});
        const auto got = run_modem(modem, keyed(spans)).text;
        EXPECT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), c.text) << c.what;
    }
}

// Characters at 20 WPM spaced as 4 WPM overall: the word gaps (nearly 5 s) are too long to
// learn the spacing by, so the pauses between characters are the longest kind known. A
// hurried pause or two between characters became a kind of their own, and every pause between
// characters after it was a word gap ("T E S T").
TEST(CwDemodulator, HurriedPausesLeaveAWideSpacingAsItWas) {
    const Spacing wide{34, 80};
    auto spans = keyed_by(".--. .- .-. .. .../.--. .- .-. .. .../-.. ./.--. -.-- ..--- --.- .-. --/-.-/"
                          "- .!... -/- . ... -/-!. ... -/- . ... -/- . ... -",
                          wide);
    spans.push_back({false, 6000});
    CwModem modem(tone_at(700), {});
    const auto got = run_modem(modem, keyed(spans)).text;
    // The first pause, before any is known, may part the first word.
    const std::string learnt = "PARIS DE PY2QRM K TEST TEST TEST TEST TEST";
    const auto read = got.substr(0, got.find_last_not_of(' ') + 1);
    EXPECT_EQ(read.substr(read.size() - std::min(read.size(), learnt.size())), learnt) << read;
}

// A character goes out once the pause after it is too long to join it to the next one, not
// with the next one: a slow "0" and "1" kept the line quiet for 40 dots, and it was cut in two.
TEST(CwDemodulator, ACharacterGoesOutOnceThePauseAfterItShowsItWhole) {
    auto spans = keyed_by(paris + "-----");
    spans.push_back({false, 240});  // more than a pause between characters, less than a word gap
    CwModem modem(tone_at(700), {});
    EXPECT_EQ(run_modem(modem, keyed(spans)).text, "PARIS PARIS 0");
}

namespace {

struct Station {
    std::string text;
    double wpm, hz, db;
};

// The CER of `mine` read by a decoder tuned to `tuned_hz` (told its speed) with `other` keying
// beside it from the same moment, `other` cut `tail_s` after `mine` ends; the weaker of the two
// at +10 dB.
double read_beside(const Station& mine, const Station& other, double tuned_hz, std::uint32_t seed, double tail_s = 2) {
    const auto own = dsp_kit::cw(mine.text, mine.wpm, mine.hz, 0.5, tail_s, 0.05, seed);
    auto audio = own;
    dsp_kit::mix_in(audio, dsp_kit::cw(other.text, other.wpm, other.hz, 0.5, 0, 0.05, seed + 10), 0,
                    std::pow(10, (other.db - mine.db) / 20));
    audio.resize(own.size());
    const double weaker = dsp_kit::mean_power(own) * std::min(1.0, std::pow(10, (other.db - mine.db) / 10));
    auto track = tone_at(tuned_hz);
    track.symbol_rate = mine.wpm / 1.2;
    CwModem modem(track, {});
    const auto got = run_modem(modem, dsp_kit::add_noise(audio, 10, seed * 13, weaker)).text;
    return dsp_kit::char_error_rate(mine.text, got.substr(0, got.find_last_not_of(' ') + 1));
}

}  // namespace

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
            const Station mine{weak, c.wpm, hz, 0}, neighbour{strong, c.neighbour_wpm, hz + c.neighbour_hz, c.stronger_db};
            total += read_beside(mine, neighbour, 800, seed);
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


// Two stations 60-65 Hz apart: the filter was 12 dB down there and a sample was weighed against
// 80 ms around it, so each decoder wrote its neighbour's marks into every pause, and the stronger
// of a pair was spoilt even 20 dB up. Each decoder, tuned to its own, reads only its own; of a
// pair 10-20 dB apart, the stronger.
TEST(CwDemodulator, StationsSixtyHzApartAreEachReadAlone) {
    const std::string first = "CQ CQ DE PY2QRM PY2QRM PSE K";
    const std::string second = "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K TEST DE G4XYZ G4XYZ TEST DE G4XYZ K";
    const struct {
        double wpm, apart, other_db, other_wpm;
        bool both;
    } cases[] = {{16, 60, 0, 24, true},  {25, 60, 0, 35, true},   {20, -62, 0, 20, true},
                 {35, 65, 0, 18, true},  {16, 60, -20, 24, false}, {30, -60, -20, 20, false},
                 {20, 60, -10, 30, false}};
    for (const auto& c : cases) {
        const Station a{first, c.wpm, 800, 0}, b{second, c.other_wpm, 800 + c.apart, c.other_db};
        double mine = 0, theirs = 0;
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            mine += read_beside(a, b, a.hz, seed) / 3;
            // The other read as far as it was sent before the first ended.
            if (c.both) {
                Station cut = b;
                cut.text = second.substr(0, std::size_t(double(first.size()) * c.other_wpm / c.wpm));
                cut.text = cut.text.substr(0, cut.text.find_last_of(' '));
                theirs += read_beside(cut, a, b.hz, seed) / 3;
            }
        }
        EXPECT_LE(mine, c.both ? 0.03 : 0.02) << c.wpm << " WPM beside " << c.other_wpm << " WPM " << c.apart << " Hz off at "
                                            << c.other_db << " dB";
        EXPECT_LE(theirs, 0.03) << c.other_wpm << " WPM beside " << c.wpm << " WPM " << -c.apart << " Hz off";
    }
}

// A station 15 dB under a neighbour 100 Hz away: the neighbour's key clicks come through the
// passband as strong as the station's marks; beating with them they parted its dashes, ran on
// its dots and drew its tone after them. Read through them on the whole.
TEST(CwDemodulator, AStationIsReadFifteenDbUnderANeighbour100HzAway) {
    const std::string weak = "CQ CQ DE PY2QRM PY2QRM PSE K";
    const std::string strong = "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K TEST DE G4XYZ G4XYZ TEST DE G4XYZ K";
    const struct {
        double wpm, apart, other_wpm;
    } cases[] = {{18, 100, 28}, {30, -100, 22}, {25, 100, 20}, {20, -100, 30}, {35, 100, 25}};
    std::vector<double> cers;
    for (const auto& c : cases) {
        double cer = 0;
        for (std::uint32_t seed : {1u, 2u, 3u})
            cer += read_beside({weak, c.wpm, 800, 0}, {strong, c.other_wpm, 800 + c.apart, 15}, 800, seed) / 3;
        EXPECT_LE(cer, 0.1) << c.wpm << " WPM under " << c.other_wpm << " WPM " << c.apart << " Hz away";
        cers.push_back(cer);
    }
    std::sort(cers.begin(), cers.end());
    EXPECT_LE(cers[cers.size() / 2], 0.05);
}

// A station that has stopped beside a neighbour 75-120 Hz away at about its level: the decoder
// kept on its channel wrote an "E" or an "I" for the neighbour's clicks that came through, and
// each one let through drew the station's tone nearer the next. Nothing is written after it.
TEST(CwDemodulator, AStationThatStopsLeavesItsNeighboursClicksUnwritten) {
    const std::string mine = "CQ CQ DE PY2QRM PY2QRM PSE K";
    const std::string theirs = "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K TEST DE G4XYZ G4XYZ TEST DE G4XYZ K";
    const struct {
        double wpm, apart, other_db, other_wpm;
    } cases[] = {{25, -92, -3, 20}, {25, 92, -3, 20}, {20, 75, -2, 27}, {20, -120, 0, 31}};
    for (const auto& c : cases) {
        double cer = 0;
        for (std::uint32_t seed : {1u, 2u, 3u})
            cer += read_beside({mine, c.wpm, 800, 0}, {theirs, c.other_wpm, 800 + c.apart, c.other_db}, 800, seed, 8) / 3;
        EXPECT_LE(cer, 0.01) << c.wpm << " WPM beside " << c.other_wpm << " WPM " << c.apart << " Hz away at " << c.other_db
                             << " dB";
    }
}

// Static crashes, two a second, on a station faded 12 dB at 0.3-1 Hz: a crash in a fade's
// trough before a word was written as an "E" of its own. One mark alone between the pauses of
// words is not written: never more characters than were sent, and the text is read.
TEST(CwDemodulator, StaticCrashesInFadesWriteNoMoreThanWasSent) {
    const std::string texts[] = {"TEST DE G4XYZ G4XYZ TEST DE G4XYZ K",
                                 "VK4DOG DE OH8XYZ OH8XYZ 5NN K", "CQ CQ DE PY2QRM PY2QRM PSE K"};
    const auto characters = [](const std::string& t) {
        return std::count_if(t.begin(), t.end(), [](char c) { return c != ' '; });
    };
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const auto& text = texts[seed % 3];
        const double wpm = 18 + seed % 10;
        auto audio = dsp_kit::cw(text, wpm, 700, 0.5, 3.0, 0.05, seed);
        const double power = dsp_kit::mean_power(audio);
        audio = dsp_kit::faded(audio, 12, 0.3 + 0.35 * (seed % 3), seed);
        dsp_kit::add_crashes(audio, 2, 0.9, seed);
        auto track = tone_at(700);
        track.symbol_rate = wpm / 1.2;
        CwModem modem(track, {});
        auto got = run_modem(modem, dsp_kit::add_noise(audio, 10, seed * 13, power)).text;
        got = got.substr(0, got.find_last_not_of(' ') + 1);
        EXPECT_LE(characters(got), characters(text)) << "seed " << seed << ": " << got;
        EXPECT_LE(dsp_kit::char_error_rate(text, got), 0.05) << "seed " << seed << ": " << got;
    }
}
