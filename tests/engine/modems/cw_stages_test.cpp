// The Morse demodulator's stages, each driven by what it takes: audio for the front, an
// envelope for the key, lengths for the timing model and the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "engine/modems/cw_front.hpp"
#include "engine/modems/cw_key.hpp"
#include "engine/modems/cw_reader.hpp"
#include "engine/modems/cw_timing.hpp"
#include "support/dsp_test_kit.hpp"

namespace {

// The mean envelope the front gives for a steady tone `off_hz` from its tuning, after the
// filters have filled.
double front_level(double off_hz) {
    sig::CwFront front;
    front.tune(700);
    double sum = 0;
    int n = 0;
    for (int i = 0; i < 12000; ++i) {
        std::complex<float> z;
        if (front.push(float(std::cos(2 * M_PI * (700 + off_hz) * i / 12000)), z) && i > 6000) sum += std::abs(z), ++n;
    }
    return sum / n;
}

// Marks and pauses in ms (marks at even places), as a station keys them: its dot length, a
// normal spread of each length, and the characters of `keying` ('.', '-', ' ' between
// characters, '/' between words).
std::vector<double> lengths_of(const std::string& keying, double dot, double spread, unsigned seed, double between = 3,
                               double word = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> err(0, spread);
    auto keyed = [&](double dots) { return dots * dot * std::max(0.3, 1 + err(rng)); };
    std::vector<double> out;
    double pause = 0;
    for (char c : keying) {
        if (c == '.' || c == '-') {
            if (pause > 0) out.push_back(keyed(pause));
            out.push_back(keyed(c == '.' ? 1 : 3));
            pause = 1;
        } else {
            pause = c == ' ' ? between : word;
        }
    }
    return out;
}

// Lengths through the timing model and the reader as the demodulator gives them, then a long
// pause; the text read.
std::string read_lengths(const std::vector<double>& lengths, sig::CwTiming& timing) {
    sig::CwReader reader(timing);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (i % 2 == 0) {
            reader.mark(lengths[i], timing.mark(lengths[i]));
        } else {
            timing.pause(lengths[i]);
            reader.pause_ended(lengths[i]);
        }
    }
    for (double quiet = 0; quiet < 20 * timing.unit(); quiet += 1) reader.pausing(quiet);
    std::string text = reader.take_text();
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string keying_of(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("/") : sig::morse_pattern(c) + ' ';
    return out;
}

struct Envelope {
    std::vector<std::complex<float>> samples;
    std::vector<std::uint64_t> edges;  // the sample of each true edge
};

// A keyed envelope at 1 kHz: spans in ms (marks at odd places after a lead), its tone
// `tone_hz` off the tuning, in complex noise of `noise` per part.
Envelope keyed_envelope(const std::vector<int>& spans, double tone_hz, double noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0, float(noise));
    Envelope e;
    bool on = false;
    for (int ms : spans) {
        e.edges.push_back(e.samples.size());
        for (int i = 0; i < ms; ++i) {
            const double phase = 2 * M_PI * tone_hz * double(e.samples.size()) / 1000;
            const float a = on ? 0.5f : 0.f;
            e.samples.push_back({a * float(std::cos(phase)) + n(rng), a * float(std::sin(phase)) + n(rng)});
        }
        on = !on;
    }
    return e;
}

struct Edges final : sig::CwKey::Listener {
    double dot = 60;
    std::vector<std::pair<bool, std::uint64_t>> seen;
    double dot_ms() const override { return dot; }
    void edge(bool down, std::uint64_t at, std::complex<double>) override { seen.push_back({down, at}); }
    void up(std::uint64_t, int) override {}
};

}  // namespace

TEST(CwFront, PassesItsToneAndShutsOutANeighbour) {
    const double own = front_level(0);
    EXPECT_NEAR(own, 0.5, 0.02);
    // A neighbour 60 Hz off at the station's level leaves only its key clicks.
    const std::pair<double, double> shut[] = {{60, -25}, {-60, -25}, {70, -50}, {150, -40}, {-150, -40}, {300, -40}};
    for (auto [off, most_db] : shut) EXPECT_LT(20 * std::log10(front_level(off) / own), most_db) << off << " Hz off";
}

TEST(CwKey, FindsTheEdgesOfKeyingInNoiseAndTheTone) {
    // "PARIS" at 20 WPM after a second of quiet.
    std::vector<int> spans{1000};
    for (char c : std::string(".--. .- .-. .. ..."))
        if (c != ' ') spans.push_back(c == '.' ? 60 : 180), spans.push_back(60);
        else spans.back() = 180;
    spans.back() = 1000;
    const auto e = keyed_envelope(spans, 4, 0.03, 1);
    sig::CwKey key;
    Edges edges;
    for (auto z : e.samples) key.envelope(z, edges);
    ASSERT_EQ(edges.seen.size(), e.edges.size() - 1);
    for (std::size_t i = 0; i < edges.seen.size(); ++i) {
        EXPECT_EQ(edges.seen[i].first, i % 2 == 0) << i;
        EXPECT_NEAR(double(edges.seen[i].second), double(e.edges[i + 1]), 6) << i;
    }
    ASSERT_TRUE(key.tone_known());
    EXPECT_NEAR(key.tone_offset(), 4, 0.5);
}

TEST(CwTiming, LearnsAHandsKindsFromItsLengths) {
    const std::string text = "CQ CQ DE PY2QRM PY2QRM PSE K TEST DE G4XYZ";
    const struct {
        double dot, spread, between, word;
    } cases[] = {{60, 0.05, 3, 7}, {40, 0.12, 3, 7}, {100, 0.1, 3, 7}, {60, 0.05, 12, 30}};
    for (const auto& c : cases) {
        sig::CwTiming timing;
        const auto lengths = lengths_of(keying_of(text), c.dot, c.spread, 3, c.between, c.word);
        EXPECT_EQ(read_lengths(lengths, timing), text) << c.dot << " ms " << c.spread << " " << c.between;
        EXPECT_GT(timing.mark_split(), 1.4 * c.dot);
        EXPECT_LT(timing.mark_split(), 2.6 * c.dot);
        EXPECT_GT(timing.character_split(), 1.4 * c.dot);
        EXPECT_LT(timing.character_split(), c.between * c.dot);
        EXPECT_GT(timing.word_split(), c.between * c.dot);
        EXPECT_LT(timing.word_split(), c.word * c.dot);
    }
}

// Characters spaced as a slow overall speed: the pauses between words are too long to log,
// and a few hurried pauses between characters must not make a kind of their own.
TEST(CwTiming, HurriedPausesLeaveAWideSpacingAsItWas) {
    std::string keying = keying_of("PARIS DE PY2QRM K");
    for (int i = 0; i < 6; ++i) keying += "- . ... -/";
    auto lengths = lengths_of(keying, 60, 0.03, 5, 34, 80);
    // Two pauses between characters hurried to 5 dots.
    int hurried = 0;
    for (std::size_t i = lengths.size() - 20; i < lengths.size() && hurried < 2; i += 2)
        if (lengths[i] > 1500 && lengths[i] < 2500) lengths[i] = 300, ++hurried;
    sig::CwTiming timing;
    const auto read = read_lengths(lengths, timing);
    EXPECT_EQ(read.substr(read.size() - 24), "TEST TEST TEST TEST TEST") << read;
}

TEST(CwTiming, FollowsASpeedChangedWithinOneTransmission) {
    const std::string text = "CQ CQ DE PY2QRM PY2QRM PSE K";
    auto lengths = lengths_of(keying_of(text + " " + text), 48, 0.05, 7);
    const auto slower = lengths_of(keying_of(text + " " + text + " " + text), 80, 0.05, 8);
    lengths.push_back(7 * 60);
    lengths.insert(lengths.end(), slower.begin(), slower.end());
    sig::CwTiming timing;
    const auto read = read_lengths(lengths, timing);
    // The first word at the new speed may be misread; what comes after it is read whole.
    EXPECT_EQ(read.substr(0, 2 * text.size() + 1), text + " " + text) << read;
    EXPECT_EQ(read.substr(read.size() - 2 * text.size() - 1), text + " " + text) << read;
    EXPECT_NEAR(timing.dot_or_unit(), 80, 8);
}

TEST(CwReader, MarksThatAreNoCharacterAreReadWithTheirNeighbour) {
    const struct {
        const char* keying;
        const char* text;
    } cases[] = {
        {"-.. .~..--/- . ... -", "D3 TEST"},
        {"..... -~---./- . ... -", "59 TEST"},
        {"---.~./- . ... -", "8 TEST"},
    };
    for (const auto& c : cases) {
        std::string keying = keying_of("PARIS PARIS ");
        std::vector<double> lengths;
        for (double v : lengths_of(keying, 60, 0, 1)) lengths.push_back(v);
        lengths.push_back(7 * 60);
        // '~' a pause of 1.7 dots inside a character.
        std::string k = c.keying;
        double pause = 0;
        for (char ch : k) {
            if (ch == '.' || ch == '-') {
                if (pause > 0) lengths.push_back(pause * 60);
                lengths.push_back(ch == '.' ? 60 : 180);
                pause = 1;
            } else {
                pause = ch == ' ' ? 3 : ch == '/' ? 7 : 1.7;
            }
        }
        sig::CwTiming timing;
        EXPECT_EQ(read_lengths(lengths, timing), std::string("PARIS PARIS ") + c.text) << c.keying;
    }
}

// What a decision that knows the hand's true lengths reads: marks and pauses parted at fixed
// shares of the true dot (the likeliest for a normal spread of a fifth to a quarter).
std::string read_knowing(const std::vector<double>& lengths, double dot) {
    std::string text, pattern;
    auto flush = [&] {
        const char c = sig::morse_character(pattern);
        text += c ? c : '*';
        pattern.clear();
    };
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const double v = lengths[i] / dot;
        if (i % 2 == 0) pattern += v > 1.6 ? '-' : '.';
        else if (v > 1.65) {
            flush();
            if (v > 4.6) text += ' ';
        }
    }
    flush();
    return text;
}

// A hand's normal spread of a fifth and a quarter of each length: its kinds learnt from its own
// lengths as it keys read nearly as well as a decision told its true dot. The first few pauses
// parted it by chance ("CQ" read "CTTET"), and 32 marks and 64 pauses told its kinds too
// loosely: a point and more worse than that decision.
TEST(CwTiming, ReadsAnUnevenHandNearlyAsWellAsItsTrueLengths) {
    const std::string texts[] = {"CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K",
                                 "CQ CQ DE VE3KRP VE3KRP K HJ3IZ DE VE3KRP UR RST 599 599 NAME PAUL QTH TORONTO HJ3IZ DE VE3KRP K"};
    const struct {
        double spread, most_over;
    } cases[] = {{0.2, 0.005}, {0.25, 0}};
    for (const auto& c : cases) {
        double learnt = 0, knowing = 0;
        for (const auto& text : texts)
            for (unsigned seed = 1; seed <= 10; ++seed) {
                sig::CwTiming timing;
                const auto lengths = lengths_of(keying_of(text), 60, c.spread, seed);
                learnt += dsp_kit::char_error_rate(text, read_lengths(lengths, timing)) / 20;
                knowing += dsp_kit::char_error_rate(text, read_knowing(lengths, 60)) / 20;
            }
        EXPECT_LE(learnt, knowing + c.most_over) << "spread " << c.spread << ": " << learnt << " against " << knowing;
    }
}

namespace {

// What the bands add to a station's lengths (marks at even places), drawn from `seed` at about
// a tenth of the places where each can happen.
enum class Damage { none, lone_crashes, bitten_dots };
std::vector<double> damaged(const std::vector<double>& lengths, double dot, Damage damage,
                            unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> out;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const double v = lengths[i];
        const bool mark = i % 2 == 0, hit = u(rng) < 0.1;
        if (!mark && v > 5 * dot && hit && damage == Damage::lone_crashes) {
            // A break between two overs, and in it a crash of any length a word's pause or more
            // from either end.
            const double crash = 0.3 * dot + 5 * dot * u(rng), before = 8 * dot + 20 * dot * u(rng);
            out.insert(out.end(), {v + before, crash, v + 8 * dot + 20 * dot * u(rng)});
        } else if (mark && v < 2 * dot && hit && damage == Damage::bitten_dots) {
            // A fade takes the end of a dot: the pause after it is as much longer.
            const double kept = v * (0.25 + 0.2 * u(rng));
            out.push_back(kept);
            if (i + 1 < lengths.size()) out.push_back(lengths[++i] + v - kept);
        } else {
            out.push_back(v);
        }
    }
    return out;
}

std::size_t characters_in(const std::string& text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
}

}  // namespace

// Crashes and fades make marks of their own: one alone between the station's overs, or a dot
// bitten short by a fade. Text that does not fit the station's timing is not written: never
// more characters than were sent, and what fits is kept.
TEST(CwReader, WhatDoesNotFitTheStationsTimingIsNotWritten) {
    const std::string text =
        "CQ CQ DE PY2QRM PY2QRM PSE K TEST DE G4XYZ G4XYZ TEST DE G4XYZ K VK4DOG DE OH8XYZ 5NN K";
    const struct {
        const char* what;
        Damage damage;
        double most_cer;
    } cases[] = {{"none", Damage::none, 0},
                 {"crashes alone", Damage::lone_crashes, 0.03},
                 {"dots bitten short", Damage::bitten_dots, 0.14}};
    for (const auto& c : cases) {
        double cer = 0;
        for (unsigned seed = 1; seed <= 20; ++seed) {
            sig::CwTiming timing;
            const auto read = read_lengths(
                damaged(lengths_of(keying_of(text), 60, 0.05, seed), 60, c.damage, seed), timing);
            EXPECT_LE(characters_in(read), characters_in(text))
                << c.what << ", seed " << seed << ": " << read;
            cer += dsp_kit::char_error_rate(text, read) / 20;
        }
        EXPECT_LE(cer, c.most_cer) << c.what;
    }
}
