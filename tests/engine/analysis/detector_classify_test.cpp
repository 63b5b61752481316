// The detector's classification on the kit's signals, and its measurements on known input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/analysis/detector_impl.hpp"
#include "engine/imaging/sstv.hpp"
#include "support/band_conditions.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"
#include "support/test_support.hpp"

namespace {

using namespace sig;
using dsp_kit::Samples;

struct Classified {
    double seconds;  // after the signal began
    SignalTrack track;
};

// Every classification while the signal plays at `snr_db` (noise from `seed`), in order,
// with the time into the signal it was made.
std::vector<Classified> timed_classifications(const Samples& signal, double snr_db, std::uint32_t seed = 11,
                                              double signal_power = 0) {
    Detector::Config c;
    c.low_hz = 200;
    c.high_hz = 3000;
    Detector d(c);
    Samples x = dsp_kit::silence(0.5);
    dsp_kit::mix_in(x, signal, x.size());
    x = dsp_kit::add_noise(x, snr_db, seed, signal_power > 0 ? signal_power : dsp_kit::mean_power(signal));
    std::vector<Classified> out;
    for (std::size_t at = 0; at < x.size(); at += 1024) {
        AudioBlock b;
        b.time = 1000 + double(at) / 12000;
        const std::size_t end = std::min(x.size(), at + 1024);
        b.samples.assign(x.begin() + long(at), x.begin() + long(end));
        for (const auto& t : d.process(b).classified) out.push_back({double(end) / 12000 - 0.5, t});
    }
    return out;
}

// Every classification while the signal plays at `snr_db` (noise from `seed`), in order.
std::vector<SignalTrack> classifications(const Samples& signal, double snr_db, std::uint32_t seed = 11) {
    std::vector<SignalTrack> out;
    for (auto& c : timed_classifications(signal, snr_db, seed)) out.push_back(std::move(c.track));
    return out;
}

// The first classification of a track near `hz` while the signal plays at `snr_db`.
std::optional<SignalTrack> classify(const Samples& signal, double snr_db, double hz, double within = 60) {
    for (const auto& t : classifications(signal, snr_db))
        if (std::abs(t.audio_hz - hz) <= within) return t;
    return std::nullopt;
}

TEST(DetectorClassify, KitSignalsAtTenDbGetTheirModes) {
    struct Case {
        const char* name;
        Samples signal;
        double hz;
        SignalMode mode;
        const char* variant;
        double symbol_rate;
    };
    const std::vector<Case> cases = {
        // CW's rate is its measured dot rate (20 WPM: a dot 60 ms), which starts its decoder.
        {"CW 20 WPM", dsp_kit::cw("CQ CQ DE DL1ABC DL1ABC K", 20, 800), 800, SignalMode::CW, "", 20 / 1.2},
        {"PSK31", dsp_kit::psk(dsp_kit::random_bits(200, 1), 31.25, 1000), 1000, SignalMode::PSK31, "", 31.25},
        {"PSK63", dsp_kit::psk(dsp_kit::random_bits(400, 1), 62.5, 1200), 1200, SignalMode::PSK63, "", 62.5},
        {"RTTY 45.45/170", dsp_kit::fsk(dsp_kit::random_bits(300, 2), 45.45, 170, 1500), 1500, SignalMode::RTTY,
         "45.45/170", 45.45},
        {"RTTY 50/850", dsp_kit::fsk(dsp_kit::random_bits(300, 2), 50, 850, 1500), 1500, SignalMode::RTTY, "50/850", 50},
        {"Olivia 8/250", dsp_kit::mfsk(dsp_kit::random_symbols(200, 8, 3), 8, 250, 1500), 1500, SignalMode::OLIVIA,
         "8/250", 31.25},
        {"FM fax", dsp_kit::fm_fax(12, 120, [](int l, double x) { return 0.5 + 0.5 * std::sin(20 * x + l); }), 1900,
         SignalMode::WEFAX, "", 0},
    };
    for (const auto& c : cases) {
        auto t = classify(c.signal, 10, c.hz);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->mode, c.mode) << c.name;
        EXPECT_EQ(t->variant, c.variant) << c.name;
        EXPECT_NEAR(t->symbol_rate, c.symbol_rate, c.mode == SignalMode::CW ? 0.15 * c.symbol_rate : 0) << c.name;
        EXPECT_GE(t->confidence, 0.5f) << c.name;
        EXPECT_NEAR(t->audio_hz, c.hz, 10) << c.name;
    }
}

TEST(DetectorClassify, SlowMorseIsNamedWithinAFewCharacters) {
    // Two seconds of 10 WPM hold two or three marks: slow keying stayed unknown for most of
    // a minute, and its start was lost. It is named CW, with its dot rate, before the third
    // character of "CQ CQ" has ended (34 dots, and the 200 ms lead).
    for (double wpm : {5.0, 8.0, 10.0, 12.0, 15.0})
        for (double snr : {0.0, 10.0}) {
            const double dot = 1.2 / wpm;
            const auto all = timed_classifications(dsp_kit::cw("CQ CQ DE PY2QRM K", wpm, 800, 0.2, 0.2, 0.05, 3), snr);
            ASSERT_FALSE(all.empty()) << wpm << " WPM at " << snr << " dB: never named";
            const auto& first = all.front();
            EXPECT_EQ(first.track.mode, SignalMode::CW) << wpm << " WPM at " << snr << " dB";
            EXPECT_NEAR(first.track.audio_hz, 800, 10);
            EXPECT_LE(first.seconds, 0.2 + 34 * dot) << wpm << " WPM at " << snr << " dB";
            EXPECT_NEAR(first.track.symbol_rate, 1 / dot, 0.2 / dot) << wpm << " WPM at " << snr << " dB";
        }
}

TEST(DetectorClassify, MorseWithWideSpacingIsNamedWithinAFewCharacters) {
    // Characters at 18 WPM spaced as 8 WPM overall part them by 13 dots: judged by the
    // longest pause as a sender at one speed, the keying was no Morse for most of a minute
    // and the start of the text was lost.
    for (double overall : {5.0, 8.0, 10.0, 12.0, 15.0})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const double wpm = 18, dot = 1.2 / wpm;
            dsp_kit::CwStyle style;
            style.jitter = 0.05;
            style.seed = seed;
            style.spacing_wpm = overall;
            const auto all =
                timed_classifications(dsp_kit::cw("CQ CQ DE PY2QRM PY2QRM K", wpm, 800, 0.2, 0.2, style), 12, seed + 40);
            const std::string name = "18 WPM spaced as " + std::to_string(int(overall)) + ", seed " + std::to_string(seed);
            ASSERT_FALSE(all.empty()) << name << ": never named";
            EXPECT_EQ(all.front().track.mode, SignalMode::CW) << name;
            EXPECT_NEAR(all.front().track.audio_hz, 800, 10) << name;
            // Within three characters of the overall speed (a fifth of "PARIS " each).
            EXPECT_LE(all.front().seconds, 0.2 + 3 * 12 / overall) << name;
            EXPECT_NEAR(all.front().track.symbol_rate, 1 / dot, 0.25 / dot) << name;
        }
}

// Every classification of `stations` (each at its own level, dB over the first) while they
// play at `snr_db` for the first, with the time into the signal it was made.
std::vector<Classified> timed_classifications(const std::vector<std::pair<Samples, double>>& stations, double snr_db,
                                              std::uint32_t seed) {
    Samples mix;
    for (const auto& [signal, db] : stations) dsp_kit::mix_in(mix, signal, 0, std::pow(10.0, db / 20));
    const double first = dsp_kit::mean_power(stations.front().first);
    return timed_classifications(mix, snr_db, seed, first);
}

TEST(DetectorClassify, MorseUnderFadingIsNamedWithinAFewCharacters) {
    // With the level over the whole stretch the marks at the bottom of a fade were spaces:
    // slow Morse under 12 dB fades was detected and never named, and its text lost whole.
    struct Case {
        double wpm, depth_db, fade_hz;
    };
    for (auto c : {Case{8, 12, 0.2}, Case{5, 12, 0.2}, Case{12, 12, 0.5}, Case{15, 12, 0.5}, Case{25, 20, 0.5}, Case{20, 20, 1},
                   Case{25, 20, 1}})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const double dot = 1.2 / c.wpm;
            const Samples keyed = dsp_kit::cw("CQ CQ DE PY2QRM PY2QRM K", c.wpm, 800, 0.2, 0.2, 0.05, seed);
            // The level is the unfaded one's: the fade only takes from it.
            const auto all = timed_classifications(dsp_kit::faded(keyed, c.depth_db, c.fade_hz, seed), 12,
                                                   seed * 7919 + 1, dsp_kit::mean_power(keyed));
            const std::string name = std::to_string(int(c.wpm)) + " WPM, " + std::to_string(int(c.depth_db)) +
                                     " dB fades, seed " + std::to_string(seed);
            ASSERT_FALSE(all.empty()) << name << ": never named";
            EXPECT_EQ(all.front().track.mode, SignalMode::CW) << name;
            EXPECT_NEAR(all.front().track.audio_hz, 800, 10) << name;
            // Within a few characters, or for fast keying the few seconds its first look takes.
            EXPECT_LE(all.front().seconds, std::max(3.0, 0.2 + 40 * dot)) << name;
            EXPECT_NEAR(all.front().track.symbol_rate, 1 / dot, 0.25 / dot) << name;
        }
}

TEST(DetectorClassify, MorseStationsSideBySideAreEachNamed) {
    // A station 80 Hz from one 10 dB stronger made one ridge with it, too wide for Morse,
    // and when it had a track of its own the stronger one keyed into its view: neither was
    // named while both sent. Stations 100 to 150 Hz apart within 6 dB stay named as before.
    struct Station {
        double hz, wpm, db;  // the level over the first station
    };
    const std::vector<std::vector<Station>> cases = {
        {{800, 16, 0}, {880, 24, 10}}, {{800, 16, 0}, {720, 24, 10}}, {{800, 16, 0}, {880, 24, 6}},
        {{800, 18, 0}, {900, 22, 6}},  {{800, 20, 0}, {930, 16, 0}, {1060, 25, 3}},
    };
    const char* texts[] = {"CQ CQ DE PY2QRM PY2QRM K", "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K", "VK4DOG DE OH8XYZ 5NN K"};
    for (std::uint32_t seed : {1u, 2u, 3u})
        for (const auto& stations : cases) {
            std::vector<std::pair<Samples, double>> keyed;
            for (std::size_t i = 0; i < stations.size(); ++i)
                keyed.push_back({dsp_kit::cw(texts[i], stations[i].wpm, stations[i].hz, 0.2, 0.2, 0.05, seed + 10 * i),
                                 stations[i].db});
            const auto all = timed_classifications(keyed, 10, seed * 7919 + 1);
            for (const auto& st : stations) {
                const std::string name = std::to_string(int(st.hz)) + " Hz beside " +
                                         std::to_string(int(stations.size()) - 1) + " other(s), seed " +
                                         std::to_string(seed);
                const auto own = std::find_if(all.begin(), all.end(),
                                              [&](const Classified& c) { return std::abs(c.track.audio_hz - st.hz) <= 15; });
                ASSERT_NE(own, all.end()) << name << ": never named";
                EXPECT_EQ(own->track.mode, SignalMode::CW) << name;
                EXPECT_LE(own->seconds, 3.5) << name;
                EXPECT_NEAR(own->track.symbol_rate, st.wpm / 1.2, 0.2 * st.wpm / 1.2) << name;
            }
            for (const auto& c : all)
                EXPECT_EQ(c.track.mode, SignalMode::CW) << seed << " at " << c.track.audio_hz << " Hz";
        }
}

// Two Morse stations a shift of FSK apart (170, 450, 850 Hz), keyed independently at their
// own speeds: two CW stations, never one RTTY signal.
TEST(DetectorClassify, TwoMorseStationsAShiftApartAreNoFskPair) {
    const char* texts[] = {"CQ CQ DE PY2QRM PY2QRM K", "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K", "VK4DOG DE OH8XYZ 5NN K",
                           "CQ TEST DE DL9CKG DL9CKG TEST", "ZS2F DE 6Y6SUJ 6Y6SUJ GM OM UR 599 K"};
    int other = 0, named = 0, runs = 0;
    for (double shift : {170.0, 450.0, 850.0})
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            const double wpm[2] = {16.0 + double(seed * 3 % 17), 18.0 + double(seed * 5 % 15)};
            const double hz[2] = {700, 700 + shift};
            std::vector<std::pair<Samples, double>> keyed;
            for (int i = 0; i < 2; ++i)
                keyed.push_back({dsp_kit::cw(texts[(seed + 2 * i) % 5], wpm[i], hz[i], 0.2 + 0.7 * i, 0.2, 0.05, seed + 10 * i), 0});
            const auto all = timed_classifications(keyed, 10, seed * 7919 + 3);
            for (const auto& c : all)
                if (c.track.mode != SignalMode::CW) {
                    ++other;
                    ADD_FAILURE() << shift << " Hz apart, seed " << seed << ": " << mode_name(c.track.mode) << " "
                                  << c.track.variant << " at " << c.track.audio_hz << " Hz";
                }
            for (int i = 0; i < 2; ++i, ++runs)
                named += std::any_of(all.begin(), all.end(), [&](const Classified& c) {
                    return c.track.mode == SignalMode::CW && std::abs(c.track.audio_hz - hz[i]) <= 15;
                });
        }
    EXPECT_EQ(other, 0);
    EXPECT_EQ(named, runs);
}

// Morse stations, each named, whose ridges stand a shift of FSK apart or spaced like a comb's
// tones: their ridges made one pair or comb group, which took in a station that began later
// (at a shift from one, or among them), so that it was never tracked or never named.
TEST(DetectorClassify, ALateStationAmongNamedOnesIsNamed) {
    const char* texts[] = {"CQ CQ DE PY2QRM PY2QRM K", "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K", "VK4DOG DE OH8XYZ 5NN K",
                           "CQ TEST DE DL9CKG DL9CKG TEST", "ZS2F DE 6Y6SUJ 6Y6SUJ GM OM UR 599 K"};
    struct Case {
        std::vector<double> hz;
        std::size_t late;  // the station that begins 8 s after the others
    };
    const std::vector<Case> cases = {{{1657, 1837}, 1},
                                     {{700, 1150}, 1},
                                     {{700, 1550}, 1},
                                     {{1382, 1640, 1897, 2194, 2457}, 2},
                                     {{1000, 1200, 1400, 1600}, 1}};
    for (const auto& c : cases)
        for (std::uint32_t seed : {1u, 2u}) {
            std::vector<std::pair<Samples, double>> keyed;
            for (std::size_t i = 0; i < c.hz.size(); ++i)
                keyed.push_back({dsp_kit::cw(std::string(texts[(seed + i) % 5]) + " " + texts[(seed + i + 2) % 5],
                                             18.0 + double((seed * 7 + i * 5) % 15), c.hz[i], i == c.late ? 8 : 0.2 + 0.3 * double(i),
                                             0.2, 0.05, seed + 10 * std::uint32_t(i)),
                                 -double((seed + i) % 4)});
            const auto all = timed_classifications(keyed, 12, seed * 7919 + 7);
            const double late_hz = c.hz[c.late];
            const std::string name = std::to_string(int(late_hz)) + " Hz among " + std::to_string(c.hz.size()) +
                                     " stations, seed " + std::to_string(seed);
            for (const auto& k : all)
                EXPECT_EQ(k.track.mode, SignalMode::CW) << name << ": " << mode_name(k.track.mode) << " at " << k.track.audio_hz;
            const auto own = std::find_if(all.begin(), all.end(), [&](const Classified& k) {
                return k.track.mode == SignalMode::CW && std::abs(k.track.audio_hz - late_hz) <= 15;
            });
            ASSERT_NE(own, all.end()) << name << ": never named";
            EXPECT_LE(own->seconds, 8 + 6) << name;
        }
}

// A steady carrier 20-50 Hz from a Morse station, at its level or under it: the two made one
// ridge whose centre lay between them, their beat keyed a line at 20-50 Hz, and the track was
// named PSK31 or nothing; a carrier 40 Hz off had the station's keying in its view and was
// named itself. The station is named CW at its own tone, and the carrier nothing.
TEST(DetectorClassify, AMorseStationBesideASteadyCarrierIsNamedAtItsTone) {
    for (double off : {-50.0, -30.0, 20.0, 30.0, 40.0, 50.0})
        for (double db : {0.0, -6.0, -13.0})
            for (std::uint32_t seed : {3u, 4u}) {
                const Samples keyed = dsp_kit::cw("CQ CQ DE PY2QRM PY2QRM K", 18 + 2 * seed, 800, 0.2, 0.2, 0.05, seed);
                const Samples carrier = dsp_kit::carrier(800 + off, double(keyed.size()) / 12000, 1);
                const auto all = timed_classifications({{keyed, 0}, {carrier, db}}, 10, seed * 7919 + 17);
                const std::string name = "a carrier " + std::to_string(int(off)) + " Hz off, " + std::to_string(int(db)) +
                                         " dB, seed " + std::to_string(seed);
                ASSERT_FALSE(all.empty()) << name << ": never named";
                for (const auto& c : all) {
                    EXPECT_EQ(c.track.mode, SignalMode::CW) << name << ": " << mode_name(c.track.mode) << " at "
                                                            << c.track.audio_hz;
                    EXPECT_NEAR(c.track.audio_hz, 800, 3) << name;
                    EXPECT_LE(c.seconds, 4) << name;
                }
            }
}

// Two Morse stations 58-65 Hz apart at one level: the pair's peaks, measured on bins of
// 2.93 Hz, lay under 60 Hz apart, and the two were one track, named PSK63 or nothing.
TEST(DetectorClassify, TwoMorseStationsSixtyHertzApartAreEachNamed) {
    const char* texts[] = {"CQ CQ DE PY2QRM PY2QRM K", "TEST DE G4XYZ G4XYZ TEST DE G4XYZ K"};
    for (double apart : {58.6, 61.0, 64.0})
        for (std::uint32_t seed : {1u, 2u}) {
            const double hz[2] = {800, 800 + apart};
            std::vector<std::pair<Samples, double>> keyed;
            for (int i = 0; i < 2; ++i)
                keyed.push_back({dsp_kit::cw(texts[i], 18.0 + 5 * i, hz[i], 0.2 + 0.4 * i, 0.2, 0.05, seed + 10 * i), 0});
            const auto all = timed_classifications(keyed, 10, seed * 7919 + 5);
            for (const auto& c : all)
                EXPECT_EQ(c.track.mode, SignalMode::CW) << apart << " Hz apart, seed " << seed << " at " << c.track.audio_hz;
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Classified& c) {
                    return c.track.mode == SignalMode::CW && std::abs(c.track.audio_hz - hz[i]) <= 12;
                })) << hz[i] << " Hz, " << apart << " Hz from its neighbour, seed " << seed << ": never named";
        }
}

TEST(DetectorClassify, HeavyStaticIsNoMorse) {
    // Crashes 30 dB over the noise, several a second: the envelope of a single bin keyed like
    // Morse, and such a track was named CW at -23 dB, or before any frame had measured its
    // level, and wrote lines of Morse-looking noise. In a channel a few hundred Hz wide the
    // bands 300 Hz beside a track fall outside it, and a burst of crashes keyed a track like
    // Morse at -15 dB. A Morse station in the same static is named, at its own frequency.
    struct Case {
        double minutes, per_second, decay_s;
        std::uint32_t seed;
        double channel_hz;  // the analysis channel's width
        bool station;       // a Morse station 6 dB over the static too
    };
    std::vector<Case> cases = {{5, 5, 0.01, 2, 3000, true}, {3.5, 2, 0.01, 2, 3000, true}, {7, 3, 0.01, 13, 600, true}};
    // Channels from 600 Hz up, crashes from three to eight a second, short and long, each
    // seed its own bursts, a station in every channel under each of them (a burst once made a
    // station's track wide, and it kept that width, never read as one carrier).
    struct Static {
        double per_second, decay_s;
        std::uint32_t seed;
    };
    for (double channel_hz : {600.0, 900.0, 1500.0})
        for (auto s : {Static{5, 0.01, 3}, Static{3, 0.03, 1}, Static{8, 0.01, 4}})
            cases.push_back({10, s.per_second, s.decay_s, s.seed, channel_hz, true});
    for (const auto& c : cases) {
        const double station_hz = std::min(800.0, c.channel_hz / 2);
        for (bool station : {false, true}) {
            if (station && !c.station) continue;
            const std::string name = std::to_string(int(c.channel_hz)) + " Hz channel, " +
                                     std::to_string(int(c.per_second)) + " a second, " +
                                     std::to_string(int(c.decay_s * 1000)) + " ms, seed " +
                                     std::to_string(c.seed) +
                                     (station ? ", a station 6 dB over it" : "");
            Samples x = dsp_kit::white_noise(dsp_kit::samples_for(c.minutes * 60), 0.01, c.seed);
            dsp_kit::add_crashes(x, c.per_second, 30, c.seed + 100, c.decay_s);
            if (station) {
                Samples keyed = dsp_kit::cw("CQ CQ DE PY2QRM PY2QRM K", 20, station_hz, 0.2, 0.2, 0.05, c.seed);
                // 6 dB over the static's power in 2500 Hz.
                const double static_power = dsp_kit::mean_power(x) * 2500 / 6000;
                const double gain = std::sqrt(static_power * std::pow(10, 0.6) / dsp_kit::mean_power(keyed));
                dsp_kit::mix_in(x, keyed, std::size_t(12000 * 10), gain);
            }
            Detector d(channel_detector_config(c.channel_hz));
            bool named = false;
            for (std::size_t at = 0; at < x.size(); at += 1024) {
                AudioBlock b;
                b.time = 1000 + double(at) / 12000;
                b.samples.assign(x.begin() + long(at), x.begin() + long(std::min(x.size(), at + 1024)));
                for (const auto& t : d.process(b).classified) {
                    if (station && std::abs(t.audio_hz - station_hz) <= 15) {
                        named = named || t.mode == SignalMode::CW;
                        continue;
                    }
                    EXPECT_NE(t.mode, SignalMode::CW)
                        << name << ": " << t.audio_hz << " Hz at " << t.snr2_db << " dB, " << b.time - 1000 << " s";
                }
            }
            if (station) {
                EXPECT_TRUE(named) << name << ": the station was never named CW";
            }
        }
    }
}

TEST(DetectorClassify, WideSignalsAtThreeDbGetTheirModes) {
    // Near the threshold a weak Olivia often looks like an FSK pair and a fax shows only
    // the ends of its band; both still get their own mode, not another.
    struct Case {
        const char* name;
        Samples signal;
        double hz, half_width;
        SignalMode mode;
    };
    const std::vector<Case> cases = {
        {"Olivia 8/250", dsp_kit::mfsk(dsp_kit::random_symbols(220, 8, 5), 8, 250, 1500), 1500, 125, SignalMode::OLIVIA},
        {"Olivia 32/1000", dsp_kit::mfsk(dsp_kit::random_symbols(220, 32, 2), 32, 1000, 1500), 1500, 500,
         SignalMode::OLIVIA},
        {"FM fax", dsp_kit::fm_fax(14, 120, [](int l, double x) { return 0.5 + 0.5 * std::sin(15 * x + l + 1); }), 1900,
         400, SignalMode::WEFAX},
    };
    for (const auto& c : cases) {
        auto t = classify(c.signal, 3, c.hz, c.half_width + 60);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->mode, c.mode) << c.name;
    }
}

TEST(DetectorClassify, WideOliviaAtThreeDbGetsItsVariant) {
    // A second's running spectrum holds a few of 32 tones; the comb shows over the whole
    // classified audio, and a few coarse teeth that stand out by chance do not hide it, nor
    // do two or three tones never sent (seed 7) split it into halves.
    for (std::uint32_t seed : {1u, 2u, 3u, 7u}) {
        const Samples olivia = dsp_kit::mfsk(dsp_kit::random_symbols(220, 32, seed), 32, 1000, 1500);
        std::optional<SignalTrack> first;
        for (const auto& t : classifications(olivia, 3, seed * 7919 + 1))
            if (!first && std::abs(t.audio_hz - 1500) <= 560) first = t;
        ASSERT_TRUE(first) << seed;
        EXPECT_EQ(first->mode, SignalMode::OLIVIA) << seed;
        EXPECT_EQ(first->variant, "32/1000") << seed;
        EXPECT_NEAR(first->audio_hz, 1500, 2 * 31.25) << seed;  // the block within two tones
    }
}

TEST(DetectorClassify, FskAndFaxPiecesAreNotTakenForOlivia) {
    // Noise seeds on which a fax's ridges or the harmonics of 50 baud keying with 850 Hz
    // shift once passed Olivia's comb and keying tests in a single attempt.
    struct Case {
        const char* name;
        Samples signal;
        double snr_db;
        std::uint32_t seed;
    };
    auto fax = [](std::uint32_t s) {
        return dsp_kit::fm_fax(14, 120, [s](int l, double x) { return 0.5 + 0.5 * std::sin(15 * x + l + s); });
    };
    auto rtty = [](std::uint32_t s) { return dsp_kit::fsk(dsp_kit::random_bits(350, s), 50, 850, 1500); };
    const std::vector<Case> cases = {
        {"fax 17", fax(17), 6, 17 * 7919 + 1},   {"fax 19", fax(19), 6, 19 * 7919 + 1},
        {"fax 26", fax(26), 6, 26 * 7919 + 1},   {"fax 33", fax(33), 6, 33 * 7919 + 1},
        {"RTTY 19", rtty(19), 10, 19 * 7919 + 1}, {"RTTY 28", rtty(28), 10, 28 * 7919 + 1},
    };
    for (const auto& c : cases)
        for (const auto& t : classifications(c.signal, c.snr_db, c.seed))
            EXPECT_NE(t.mode, SignalMode::OLIVIA) << c.name << " at " << t.audio_hz << " Hz: " << t.variant;
}

TEST(DetectorClassify, WeakPsk63IsNotTakenForPsk31) {
    // Noise seeds on which a PSK63 near its threshold, whose smooth keying spectrum is high
    // at 31.25 Hz, once passed the PSK31 line test.
    struct Case {
        double snr_db;
        std::uint32_t seed;
    };
    for (auto c : {Case{-15, 22}, Case{-15, 27}, Case{-12, 12}, Case{-12, 18}, Case{-9, 11}, Case{-9, 24}}) {
        const Samples psk63 = dsp_kit::psk(dsp_kit::random_bits(440, c.seed), 62.5, 1200);
        for (const auto& t : classifications(psk63, c.snr_db, c.seed * 7919 + 1))
            EXPECT_NE(t.mode, SignalMode::PSK31) << c.seed << " at " << c.snr_db << " dB";
    }
}

TEST(DetectorClassify, OneToneOfAnOliviaIsNotTakenForPsk31) {
    // A tone of Olivia 8/250 is keyed at 31.25 baud like PSK31 but is off most of the time.
    struct Case {
        double snr_db;
        std::uint32_t seed;
    };
    for (auto c : {Case{-6, 10}, Case{3, 18}}) {
        const Samples olivia = dsp_kit::mfsk(dsp_kit::random_symbols(220, 8, c.seed), 8, 250, 1500);
        for (const auto& t : classifications(olivia, c.snr_db, c.seed * 7919 + 1))
            EXPECT_NE(t.mode, SignalMode::PSK31) << c.seed << " at " << c.snr_db << " dB, " << t.audio_hz << " Hz";
    }
}

TEST(DetectorClassify, OliviaTonesLevelledAreNoMorse) {
    // Over its own level any keyed tone shows marks and spaces: the lowest tone of an Olivia
    // at -3 dB was named CW there, where only Morse's dashes tell it.
    const Samples olivia = dsp_kit::mfsk(dsp_kit::random_symbols(220, 8, 28), 8, 250, 1500);
    for (const auto& t : classifications(olivia, -3, 28 * 7919 + 1))
        EXPECT_NE(t.mode, SignalMode::CW) << t.audio_hz << " Hz";
}

TEST(DetectorClassify, ToneOfAWidePairWaitsForItsPair) {
    // At 850 Hz shift each tone of 50 Bd RTTY can become a track of its own before the pair
    // forms, and its random keying passes for CW; two CW signals 450 Hz apart keep their mode.
    for (std::uint32_t seed : {63u, 66u}) {
        const Samples rtty = dsp_kit::fsk(dsp_kit::random_bits(350, seed), 50, 850, 1500);
        for (const auto& t : classifications(rtty, 10, seed * 7919 + 1))
            EXPECT_EQ(t.mode, SignalMode::RTTY) << seed << " at " << t.audio_hz << " Hz";
    }
    Samples two = dsp_kit::cw("CQ CQ DE DL1ABC DL1ABC K", 20, 800);
    dsp_kit::mix_in(two, dsp_kit::cw("TEST DE G4XYZ G4XYZ K", 22, 1250), 0);
    int cw = 0;
    for (const auto& t : classifications(two, 10)) {
        EXPECT_EQ(t.mode, SignalMode::CW) << t.audio_hz;
        cw += t.mode == SignalMode::CW;
    }
    EXPECT_EQ(cw, 2);
}

TEST(DetectorClassify, WideShiftRttyIsFoundBelowZeroDb) {
    // Both tones stand 15 dB and more over the noise there, but across 450 or 850 Hz the
    // noise of the whole gap between them hid the keying from the frequency view: the pair
    // stayed unknown below 0 dB and no decoder started.
    for (double shift : {450.0, 850.0})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const Samples rtty = dsp_kit::fsk(dsp_kit::random_bits(500, seed), 50, shift, 1500);
            auto t = classify(rtty, -5, 1500, 60);
            ASSERT_TRUE(t) << shift << " seed " << seed;
            EXPECT_EQ(t->mode, SignalMode::RTTY) << shift << " seed " << seed;
            std::string shift_text = "/";
            shift_text += std::to_string(int(shift));
            EXPECT_TRUE(t->variant.ends_with(shift_text)) << t->variant;
        }
}

TEST(DetectorClassify, PskBelowMinusTenDbIsStillClassified) {
    // There the ridge narrows under 25 Hz and the keying lines barely stand over their
    // neighbourhood: most runs started no decoder although the demodulator reads the text.
    struct Case {
        double baud, snr_db;
        SignalMode mode;
    };
    for (auto c : {Case{31.25, -12, SignalMode::PSK31}, Case{62.5, -9, SignalMode::PSK63}}) {
        int right = 0;
        for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
            const Samples psk = dsp_kit::psk(dsp_kit::random_bits(c.baud < 40 ? 600 : 1200, seed), c.baud, 1000);
            for (const auto& t : classifications(psk, c.snr_db, seed * 7919 + 1)) {
                EXPECT_EQ(t.mode, c.mode) << c.baud << " seed " << seed << " at " << t.audio_hz << " Hz";
                right += t.mode == c.mode && std::abs(t.audio_hz - 1000) < 20;
            }
        }
        EXPECT_GE(right, 5) << c.baud;
    }
    // Its idle reversals are two tones half the rate either side of the carrier, each of
    // which, squared alone, holds a carrier too: neither they nor a track between one of
    // them and the carrier are PSK signals of their own.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const Samples psk = dsp_kit::psk(testing_support::psk_bits("CQ CQ DE HJ3IZ HJ3IZ K PSE K"), 62.5, 1000);
        for (const auto& t : classifications(psk, -2, seed * 7919 + 1))
            EXPECT_NEAR(t.audio_hz, 1000, 15) << seed << ": " << mode_name(t.mode);
    }
}

TEST(DetectorClassify, SstvPicturesAreToldByTheirSyncPulses) {
    // Their black and white passed for 850 Hz RTTY, their colour bars for an Olivia comb
    // (at -6 dB in nearly every run), PD's colour-difference scans for a fax start tone.
    // From +3 dB on, where the receiver reads their headers, they are SSTV; below, where
    // their line syncs drown, they are nothing else.
    for (const char* name : {"M1", "S1", "PD90"})
        for (const auto& f : SstvModem::formats()) {
            if (std::string(f.name) != name) continue;
            Samples x = dsp_kit::sstv_vis(f.vis);
            auto picture = dsp_kit::sstv_picture(f.family, f.width, f.lines, f.scan_ms, dsp_kit::sstv_test_card(f.width, f.lines));
            picture.resize(12 * 12000);
            x.insert(x.end(), picture.begin(), picture.end());
            for (double snr : {10.0, 3.0, 0.0, -3.0, -6.0})
                for (std::uint32_t seed : {1u, 2u, 3u}) {
                    bool named = false;
                    for (const auto& t : classifications(x, snr, seed * 7919 + 1)) {
                        if (std::abs(t.audio_hz - 1750) > 700) continue;
                        EXPECT_EQ(t.mode, SignalMode::SSTV) << name << " at " << snr << " dB, seed " << seed << ": "
                                                            << mode_name(t.mode) << " " << t.variant << " at "
                                                            << t.audio_hz << " Hz";
                        named = true;
                    }
                    if (snr >= 3) {
                        EXPECT_TRUE(named) << name << " at " << snr << " dB, seed " << seed;
                    }
                }
        }
}

TEST(DetectorClassify, FaxStartToneTrioNamesTheVariant) {
    for (auto [hz, variant] : {std::pair{300.0, "120/576"}, {675.0, "120/288"}}) {
        auto t = classify(dsp_kit::fax_tone(hz, 5), 15, 1900, 5);
        ASSERT_TRUE(t) << hz;
        EXPECT_EQ(t->mode, SignalMode::WEFAX);
        EXPECT_EQ(t->variant, variant);
        EXPECT_FLOAT_EQ(t->confidence, 0.8f);
    }
}

TEST(DetectorClassify, NarrowCarrierRulesOneByOne) {
    // Features as each kind of carrier shows them; every rule's own verdict, then the table's
    // (the first rule that names a mode, or the best partial evidence).
    NarrowFeatures morse;
    morse.width_hz = 20, morse.transitions = 30, morse.depth_db = 25, morse.duty = 0.45, morse.median_space_s = 0.06;
    morse.uneven = true, morse.l31 = 2, morse.l62 = 1, morse.cw_dot_s = 0.06, morse.cw_transitions = 30;
    morse.cw_depth_db = 25;
    NarrowFeatures psk31;
    psk31.width_hz = 40, psk31.transitions = 2, psk31.depth_db = 6, psk31.duty = 0.95, psk31.l31 = 20, psk31.l62 = 8;
    psk31.n31 = 15, psk31.n62 = 3, psk31.y2 = 30, psk31.squared_share = 0.5, psk31.y4 = 30, psk31.tone_share = 0.05;
    psk31.q31 = 20, psk31.q62 = 4;
    NarrowFeatures qpsk = psk31;
    qpsk.y2 = 5, qpsk.squared_share = 0.02, qpsk.y4 = 20;
    NarrowFeatures psk63 = psk31;
    psk63.width_hz = 80, psk63.l31 = 9, psk63.l62 = 20, psk63.n31 = 2, psk63.n62 = 14, psk63.q31 = 4, psk63.q62 = 20;
    NarrowFeatures wide_psk63 = psk63;
    wide_psk63.width_hz = 120;
    NarrowFeatures weak_psk = psk31;  // narrowed by the noise, keying lines drowned
    weak_psk.width_hz = 18, weak_psk.transitions = 12, weak_psk.median_space_s = 0.01, weak_psk.l31 = 4;
    weak_psk.duty = 0.8;
    NarrowFeatures fast_morse = morse;  // 40 WPM: its dots make the 31 Hz line
    fast_morse.width_hz = 30, fast_morse.l31 = 12, fast_morse.l45 = 6, fast_morse.dots_make_31 = true;
    fast_morse.cw_dot_s = 0.03;
    NarrowFeatures line_31 = fast_morse;  // that line without the dots
    line_31.dots_make_31 = false;
    NarrowFeatures fax_swing = morse;
    fax_swing.centre_hz = 1900, fax_swing.fax_view = true;
    NarrowFeatures wide_keyed = morse;
    wide_keyed.width_hz = 70;
    NarrowFeatures crash = morse;  // a static crash's track: Morse-like keying, no carrier
    crash.width_hz = 3, crash.level_db = -23;
    NarrowFeatures crashes = morse;  // keyed with the band around it, at a level Morse is read at
    crashes.width_hz = 26, crashes.level_db = -14, crashes.off_band_correlation = 0.6;
    NarrowFeatures beside = morse;  // a steady carrier 30 Hz off: one wider ridge, their beat at 30 Hz
    beside.width_hz = 45, beside.l31 = 14, beside.keyed_beside_hz = 800;
    NarrowFeatures noise;
    noise.width_hz = 15, noise.transitions = 8, noise.depth_db = 9, noise.uneven = true, noise.median_space_s = 0.05;

    using M = SignalMode;
    constexpr M U = M::UNKNOWN;
    struct Case {
        const char* name;
        NarrowFeatures f;
        std::vector<M> rules;  // CW beside a carrier, PSK31, QPSK31, PSK63, CW, weak PSK
        M judged;
        double rate, score;
    };
    const std::vector<Case> cases = {
        {"Morse", morse, {U, U, U, U, M::CW, U}, M::CW, 1 / 0.06, 0},
        {"PSK31", psk31, {U, M::PSK31, U, U, U, U}, M::PSK31, 31.25, 0},
        {"QPSK31", qpsk, {U, U, M::QPSK31, U, U, U}, M::QPSK31, 31.25, 0},
        {"PSK63", psk63, {U, U, U, M::PSK63, U, U}, M::PSK63, 62.5, 0},
        {"PSK63 wider than 100 Hz", wide_psk63, {U, U, U, M::PSK63, U, U}, M::PSK63, 62.5, 0},
        {"PSK31 under the noise", weak_psk, {U, U, U, U, U, M::PSK31}, M::PSK31, 31.25, 0},
        {"40 WPM Morse", fast_morse, {U, U, U, U, M::CW, U}, M::CW, 1 / 0.03, 0},
        {"a 31 Hz line the dots do not make", line_31, {U, U, U, U, U, U}, U, 0, 0},
        {"a fax's swing", fax_swing, {U, U, U, U, M::WEFAX, U}, M::WEFAX, 0, 0},
        {"keyed, too wide for Morse", wide_keyed, {U, U, U, U, U, U}, U, 0, 0},
        {"Morse-like keying of a crash at -23 dB", crash, {U, U, U, U, U, U}, U, 0, 0.36},
        {"Morse-like keying of crashes at -14 dB", crashes, {U, U, U, U, U, U}, U, 0, 0.36},
        {"Morse beside a steady carrier", beside, {M::CW, U, U, U, U, U}, M::CW, 1 / 0.06, 0},
        {"noise", noise, {U, U, U, U, U, U}, U, 0, 0.24},
    };
    const auto rules = narrow_rules();
    ASSERT_EQ(rules.size(), 6u);
    const char* names[] = {"CW beside a carrier", "PSK31", "QPSK31", "PSK63", "CW", "weak PSK"};
    for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_STREQ(rules[i].name, names[i]);
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < rules.size(); ++i)
            EXPECT_STREQ(mode_name(rules[i].judge(c.f).mode), mode_name(c.rules[i]))
                << c.name << ", rule " << rules[i].name << ": " << rules[i].judge(c.f).reason;
        const NarrowVerdict v = judge_narrow(c.f);
        EXPECT_STREQ(mode_name(v.mode), mode_name(c.judged)) << c.name << ": " << v.reason;
        EXPECT_NEAR(v.symbol_rate, c.rate, 1e-9) << c.name;
        if (v.mode == U) EXPECT_NEAR(v.score, c.score, 1e-9) << c.name;
        else EXPECT_GE(v.confidence, 0.5) << c.name;
        EXPECT_STRNE(v.reason, "") << c.name;
    }
}

TEST(DetectorClassify, SteadyCarrierIsNotGivenAMode) {
    EXPECT_FALSE(classify(dsp_kit::carrier(1000, 5, 0.5), 10, 1000));
}

TEST(DetectorMeasure, ToneAtTheMixingFrequencyIsAtZeroHz) {
    auto x = dsp_kit::carrier(1000, 1);
    for (auto [offset, expect] : {std::pair{0.0, 0.0}, {100.0, 100.0}, {-40.0, -40.0}}) {
        auto z = measure::mix_decimate(x.data(), int(x.size()), 1000 - offset, 24, 150);
        ASSERT_EQ(z.rate, 500);
        auto f = measure::instantaneous_frequency(z);
        for (std::size_t j = 1; j < f.freq_hz.size(); ++j) {
            ASSERT_TRUE(f.valid[j]);
            EXPECT_NEAR(f.freq_hz[j], expect, 0.5);
        }
        EXPECT_LT(f.amplitude_cv, 0.01);
    }
    EXPECT_TRUE(measure::mix_decimate(x.data(), 383, 1000, 24, 150).samples.empty());
}

TEST(DetectorMeasure, CombAndLineEdges) {
    std::vector<float> flat(1025, 0.0f);
    auto none = measure::comb_analysis(flat, 2.9296875, 1000, 1059);
    EXPECT_EQ(none.tones, 0);
    EXPECT_EQ(none.spacing_hz, 0);
    measure::Spectrum s;
    s.power.assign(100, 1.0f);
    s.rate = 100;
    s.bin_hz = 1;
    EXPECT_EQ(measure::line_db(s, 50, 40), -100);
    EXPECT_EQ(measure::carrier_line(measure::Spectrum{}, 30).level_db, -100);
    // A line at 62.5 Hz on a smooth slope: line_db reads the slope at 31.25 Hz as high as
    // the line, local_line_db tells them apart.
    measure::Spectrum slope;
    slope.rate = 500;
    slope.bin_hz = 0.25;
    for (int i = 0; i <= 1000; ++i) slope.power.push_back(float(1e4 / (1 + i * i * 0.0625 / 400)));
    slope.power[250] *= 100;  // 62.5 Hz
    EXPECT_GT(measure::line_db(slope, 31.25, 200), 8);
    EXPECT_LT(measure::local_line_db(slope, 31.25), 3);
    EXPECT_GT(measure::local_line_db(slope, 62.5), 15);
    EXPECT_EQ(measure::local_line_db(slope, 250), -100);
    // Eight tones 31.25 Hz apart in a dB spectrum fit 8/250.
    const double bin = 12000.0 / 4096;
    std::vector<float> comb(2049, -10.0f);
    for (int t = 0; t < 8; ++t) {
        const int k = int(std::lround((1000 + 31.25 * t) / bin));
        comb[k] = 10.0f;
    }
    auto fit = measure::comb_analysis(comb, bin, 1000 - 15.625, 1000 + 7 * 31.25 + 15.625);
    EXPECT_EQ(fit.tones, 8);
    EXPECT_EQ(fit.bandwidth, 250);
    EXPECT_DOUBLE_EQ(fit.spacing_hz, 31.25);
}

}  // namespace

namespace {

// One FT8 transmission from ft8sim (Debian's wsjtx), an independent generator, without its noise.
Samples ft8sim_signal(const std::string& message, double hz) {
    testing_support::TempDir dir;
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, "cd '%s' && ft8sim '%s' %g 0 0 0 1 99 >/dev/null 2>&1", dir.path().c_str(),
                  message.c_str(), hz);
    EXPECT_EQ(std::system(cmd), 0);
    return dsp_kit::read_wav(dir / "000000_000001.wav");
}

}  // namespace

TEST(DetectorClassify, Ft8IsNotTakenForPsk31) {
    // Eight tones 6.25 Hz apart, 50 Hz in all: one was classified PSK31 and given a decoder.
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        const Samples ft8 = seed == 1 ? ft8sim_signal("CQ K1ABC FN42", 1500)
                                      : dsp_kit::mfsk(dsp_kit::random_symbols(79, 8, seed), 8, 50, 1500);
        for (double snr : {-6.0, 0.0, 10.0, 20.0})
            for (const auto& t : classifications(ft8, snr, seed * 7919 + 1))
                EXPECT_NE(t.mode, SignalMode::PSK31) << seed << " at " << snr << " dB, " << t.audio_hz << " Hz";
    }
}
