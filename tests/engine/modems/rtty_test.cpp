#include <gtest/gtest.h>

#include <set>

#include "engine/modems/rtty.hpp"
#include "support/dsp_test_kit.hpp"
#include "platform/program.hpp"
#include "support/minimodem_keyer.hpp"
#include "support/modem_run.hpp"
#include "support/test_support.hpp"

using sig::RttyModem;
using testing_support::run_modem;

namespace {

sig::SignalTrack centred(double hz, std::string variant = "") {
    sig::SignalTrack t;
    t.audio_hz = hz;
    t.variant = std::move(variant);
    return t;
}

const std::string kText = "CQ CQ DE Q1ABC Q1ABC PSE K RYRYRY THE QUICK BROWN FOX 599 TU";

// The kit keys raw 5-bit codes: start, five bits LSB first, 1.5 stop bits; mark is the lower tone.
dsp_kit::Samples codes_audio(const std::vector<int>& codes, double baud, double shift, double centre) {
    std::vector<int> half(16, 1);
    for (int code : codes) {
        half.insert(half.end(), {0, 0});
        for (int b = 0; b < 5; ++b) half.insert(half.end(), 2, (code >> b) & 1);
        half.insert(half.end(), 3, 1);
    }
    half.insert(half.end(), 16, 1);
    return dsp_kit::fsk(half, 2 * baud, shift, centre, false);
}

// Mean character error rate of RYRYRY and three copies of kText at `snr`, noise going
// on for a second after the transmission, over the given noise draws.
double mean_cer_of_three_texts(double snr, std::initializer_list<std::uint32_t> seeds) {
    const std::string sent = "RYRYRY " + kText + " " + kText + " " + kText;
    auto audio = dsp_kit::rtty(sent, 45.45, 170, 1500);
    audio.resize(audio.size() + 12000, 0.0f);
    double total = 0;
    for (std::uint32_t seed : seeds) {
        RttyModem modem(centred(1500), {}, "45.45/170");
        std::string got = run_modem(modem, dsp_kit::add_noise(audio, snr, seed, 0.5)).text;
        while (!got.empty() && (got.back() == ' ' || got.back() == '\n')) got.pop_back();
        total += dsp_kit::char_error_rate(sent, got);
    }
    return total / double(seeds.size());
}

}  // namespace

TEST(RttyBaudot, TablesAndShifts) {
    const std::tuple<int, char, char> rows[] = {
        {1, 'E', '3'},  {3, 'A', '-'},  {4, ' ', ' '},  {5, 'S', '\''}, {9, 'D', '$'},  {11, 'J', '\a'},
        {12, 'N', ','}, {17, 'Z', '+'}, {20, 'H', '#'}, {23, 'Q', '1'},  {25, 'B', '?'}, {26, 'G', '&'},
        {28, 'M', '.'}, {29, 'X', '/'}, {30, 'V', '='}, {2, '\n', '\n'}, {8, '\r', '\r'}, {27, 0, 0},
        {31, 0, 0},     {0, 0, 0},
    };
    for (auto [code, letter, figure] : rows) {
        EXPECT_EQ(RttyModem::baudot_to_ascii(code, false), letter) << code;
        EXPECT_EQ(RttyModem::baudot_to_ascii(code, true), figure) << code;
    }
    EXPECT_EQ(RttyModem::baudot_to_ascii(32, false), 0);
    bool figures = true;
    EXPECT_EQ(RttyModem::ascii_to_baudot('q', &figures), 23);
    EXPECT_FALSE(figures);
    EXPECT_EQ(RttyModem::ascii_to_baudot('7', &figures), 7);
    EXPECT_TRUE(figures);
    EXPECT_EQ(RttyModem::ascii_to_baudot(' ', &figures), 4);
    EXPECT_TRUE(figures);  // space, CR and LF leave the shift alone
    EXPECT_EQ(RttyModem::ascii_to_baudot('\r', &figures), 8);
    EXPECT_EQ(RttyModem::ascii_to_baudot('%', &figures), -1);
}

TEST(RttyDemodulator, ShiftsSpacesAndLineEnds) {
    struct Case {
        const char* shift_variant;
        std::vector<int> codes;
        const char* want;
    };
    // 27 figures, 31 letters, 4 space, 8 CR, 2 LF; a space returns to letters at every
    // shift (senders do not repeat the letters shift after it).
    const Case cases[] = {
        {"45.45/170", {27, 1, 31, 1}, "3E"},
        {"45.45/170", {27, 4, 1}, " E"},
        {"45.45/450", {27, 4, 1}, " E"},
        {"50/850", {27, 28, 4, 20, 10}, ". HR"},
        {"45.45/170", {1, 8, 2, 8, 1, 2, 2}, "E\nE\n"},
        {"45.45/170", {27, 11, 31, 0, 1}, "E"},  // bell and NUL give nothing
    };
    for (const auto& c : cases) {
        RttyModem modem(centred(1500), {}, c.shift_variant);
        const std::string variant = c.shift_variant;
        const double baud = std::stod(variant), shift = std::stod(variant.substr(variant.find('/') + 1));
        // A lead of letters so the single fixed candidate locks before the codes under test.
        std::vector<int> codes(12, 31);
        codes.insert(codes.end(), c.codes.begin(), c.codes.end());
        auto run = run_modem(modem, codes_audio(codes, baud, shift, 1500));
        EXPECT_EQ(run.text, c.want) << c.shift_variant;
    }
}

TEST(RttyDemodulator, FixedVariantDecodesEitherPolarityAndReportsIt) {
    for (bool mark_high : {false, true}) {
        RttyModem modem(centred(1500), {}, "45.45/170");
        auto run = run_modem(modem, dsp_kit::rtty(kText + " " + kText, 45.45, 170, 1500, mark_high));
        EXPECT_NE(run.text.find(kText), std::string::npos) << mark_high << ": " << run.text;
        EXPECT_EQ(run.last.variant, "45.45/170");
        EXPECT_GT(run.last.quality, 0.9);
        EXPECT_EQ(run.last.audio_hz, 1500);
    }
}

TEST(RttyBank, CandidatesFromVariantAndHint) {
    struct Case {
        const char* variant;
        const char* hint;
        std::vector<std::string> want;
    };
    const std::vector<std::string> bank{"45.45/170", "50/170", "75/170", "45.45/450", "50/450",
                                        "75/450",    "45.45/850", "50/850", "75/850"};
    const Case cases[] = {
        {"45.3/170", "", {"45.45/170*"}},
        {"75/850", "", {"75/850*"}},
        {"auto", "", bank},
        {"45.45/170 ", "", bank},
        {"19/170", "", bank},
        {"45.45/2100", "", bank},
        {"auto", "45.45/450", {"45.45/450*", "50/450", "75/450"}},
        {"auto", "110/850", {"45.45/850", "50/850", "75/850"}},
        // A hint on a shift outside the bank falls back to the whole bank.
        {"auto", "45.45/200", bank},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RttyModem(centred(1500, c.hint), {}, c.variant).candidates(), c.want) << c.variant << " " << c.hint;
}

TEST(RttyBank, LocksEachVariantInBothPolaritiesWithinTenSecondsAtPlusThreeDb) {
    struct Case {
        double baud, shift;
        const char* variant;
    };
    const Case cases[] = {{45.45, 170, "45.45/170"}, {50, 450, "50/450"}, {75, 850, "75/850"}};
    std::uint32_t seed = 10;
    for (const auto& c : cases)
        for (bool mark_high : {false, true}) {
            auto clean = dsp_kit::rtty(kText + " " + kText + " " + kText, c.baud, c.shift, 1500, mark_high);
            clean.resize(std::min<std::size_t>(clean.size(), 12 * 12000));
            RttyModem modem(centred(1500), {}, "auto");
            auto run = run_modem(modem, dsp_kit::add_noise(clean, 3, seed++));
            EXPECT_EQ(run.last.variant, c.variant) << c.variant << " " << mark_high;
            EXPECT_GT(run.first_text_at, 0) << c.variant << " " << mark_high;
            EXPECT_LE(run.first_text_at, 10.0) << c.variant << " " << mark_high;
        }
}

TEST(RttyBank, HeldLockSurvivesResetAndIsReleasedBySixteenBadFrames) {
    RttyModem modem(centred(1500), {}, "auto");
    run_modem(modem, dsp_kit::rtty(kText, 45.45, 170, 1500, false));
    modem.reset();
    EXPECT_EQ(modem.take_output().variant, "45.45/170");
    // Steady mark-to-space flips with no valid stop: every frame fails.
    std::vector<int> bits;
    for (int i = 0; i < 40; ++i) bits.insert(bits.end(), {1, 0, 0, 0, 0, 0, 0, 0});
    run_modem(modem, dsp_kit::add_noise(dsp_kit::fsk(bits, 45.45, 170, 1500, false), 10, 5));
    EXPECT_EQ(modem.take_output().variant, "");
}

TEST(RttyDemodulator, SlowFixedVariantHasAWholeBitOfHistory) {
    // 20 baud is 100 baseband samples a bit, more than the 64 of the bank's speeds; with a
    // shorter history the narrow 50 Hz shift loses its tone separation (a third of the
    // characters at -4 dB).
    const std::string text = "RYRYRYRY CQ CQ DE Q1ABC Q1ABC PSE K THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG";
    auto clean = dsp_kit::rtty(text, 20, 50, 1500, false);
    double total = 0;
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        RttyModem modem(centred(1500), {}, "20/50");
        total += dsp_kit::char_error_rate(text, run_modem(modem, dsp_kit::add_noise(clean, -4, seed)).text);
    }
    EXPECT_LE(total / 3, 0.05);
}

TEST(RttyDemodulator, TenPercentCharacterErrorsAtZeroDb) {
    double total = 0;
    for (std::uint32_t seed : {1u, 2u}) {
        std::string sent = "RYRYRY " + kText + " " + kText;
        RttyModem modem(centred(1500), {}, "45.45/170");
        auto run = run_modem(modem, dsp_kit::add_noise(dsp_kit::rtty(sent, 45.45, 170, 1500), 0, seed));
        std::string got = run.text;
        while (!got.empty() && (got.back() == ' ' || got.back() == '\n')) got.pop_back();
        total += dsp_kit::char_error_rate(sent, got);
    }
    EXPECT_LE(total / 2, 0.10);
}

// Below the SNR where a 2:1 tone ratio at every sampling point still holds for most
// characters, a weak character counts when the frames around it are clear.
TEST(RttyDemodulator, WeakCharactersAmongClearOnesCountAtMinusFiveDb) {
    double total = 0;
    for (std::uint32_t seed : {1u, 2u}) {
        std::string sent = "RYRYRY " + kText + " " + kText;
        RttyModem modem(centred(1500), {}, "45.45/170");
        auto audio = dsp_kit::rtty(sent, 45.45, 170, 1500);
        // Noise goes on after the transmission, as on the air: the last characters wait
        // for the frames after them.
        audio.resize(audio.size() + 12000, 0.0f);
        auto run = run_modem(modem, dsp_kit::add_noise(audio, -5, seed, 0.5));
        std::string got = run.text;
        while (!got.empty() && (got.back() == ' ' || got.back() == '\n')) got.pop_back();
        total += dsp_kit::char_error_rate(sent, got);
    }
    // The clean test alone loses about 40 % here.
    EXPECT_LE(total / 2, 0.10);
}

// The next character's start edge lies just past a frame's stop bit: it is no sign of a
// frame laid across other keying, so the characters before the end still count.
TEST(RttyDemodulator, ATransmissionIsReadToItsLastCharacter) {
    const std::string sent = "RYRYRYRY CQ CQ DE Q1ABC Q1ABC PSE K THE QUICK BRO";
    RttyModem modem(centred(1500), {}, "45.45/170");
    EXPECT_EQ(run_modem(modem, dsp_kit::add_noise(dsp_kit::rtty(sent, 45.45, 170, 1500), 20, 1)).text, sent);
}

TEST(RttyDemodulator, ACharacterWhoseStartBitIsBlurredIsReadAtTheCharacterClock) {
    // Every eighth character's start bit is half space, half mark: its reading is about even,
    // as when noise hides a start bit. The clock of the characters around it still frames it;
    // without the clock about half of them are lost.
    const std::string sent = "RYRYRY " + kText + " " + kText;
    const auto codes = dsp_kit::ita2_codes(sent);
    std::vector<int> half(8, 1);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        half.insert(half.end(), {0, i >= 16 && i % 8 == 0 ? 1 : 0});
        for (int b = 0; b < 5; ++b) half.insert(half.end(), 2, (codes[i] >> b) & 1);
        half.insert(half.end(), 3, 1);
    }
    auto audio = dsp_kit::fsk(half, 2 * 45.45, 170, 1500);
    audio.resize(audio.size() + 12000, 0.0f);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        RttyModem modem(centred(1500), {}, "45.45/170");
        std::string got = run_modem(modem, dsp_kit::add_noise(audio, 10, seed, 0.5)).text;
        while (!got.empty() && (got.back() == ' ' || got.back() == '\n')) got.pop_back();
        EXPECT_EQ(got, sent) << seed;
    }
}

// At -6.5 dB a start taken from the first change of tone is often a noise crossing and
// throws the character away; the start where the whole frame fits best, kept on the
// character clock of the run, reads most of them.
TEST(RttyDemodulator, FramesFitTheWholeCharacterAtMinusSixAndAHalfDb) {
    // Sampling from the first change of tone loses about 17 % here.
    EXPECT_LE(mean_cer_of_three_texts(-6.5, {11u, 12u, 13u, 14u}), 0.10);
}

// A threshold moved by half the difference of the tones' peaks follows the noise in
// those peaks at -7.5 dB; kept at equal tones it reads more characters.
TEST(RttyDemodulator, ThresholdAtEqualTonesReadsMoreCharactersAtMinusSevenAndAHalfDb) {
    // Following the peaks loses about 24 % here, at equal tones about 18 %.
    EXPECT_LE(mean_cer_of_three_texts(-7.5, {21u, 22u, 23u, 24u}), 0.21);
}

// Noise right after a weak transmission, while the lock still holds, must not pass as
// characters on the strength of the clear frames before it.
TEST(RttyDemodulator, NoiseAfterAWeakTransmissionGivesNoCharacters) {
    const std::string sent = "CQ CQ DE Q1ABC Q1ABC PSE K THE";
    RttyModem modem(centred(1500), {}, "45.45/170");
    const auto burst = dsp_kit::rtty(sent, 45.45, 170, 1500);
    const double variance = dsp_kit::noise_variance_for(0.5, -6);
    std::size_t extra = 0, decoded = 0;
    bool previous_missed = false;
    double time = 1.7e9;
    for (std::uint32_t i = 0; i < 20; ++i) {
        auto audio = burst;
        audio.resize(burst.size() + 5 * 12000, 0.0f);
        const auto noise = dsp_kit::white_noise(audio.size(), variance, 100 + i);
        for (std::size_t k = 0; k < audio.size(); ++k) audio[k] += noise[k];
        // A held character is out within 0.7 s of the end; later ones, and any beyond
        // the burst's length, are noise's.
        const std::size_t settled = burst.size() + 8400;
        auto head = run_modem(modem, dsp_kit::Samples(audio.begin(), audio.begin() + long(settled)), 1200, time);
        auto tail = run_modem(modem, dsp_kit::Samples(audio.begin() + long(settled), audio.end()), 1200,
                              time + double(settled) / 12000);
        time += double(audio.size()) / 12000;
        // A burst the lock missed is read with the next one, when the lock decodes the
        // buffered audio again.
        const std::size_t heard = sent.size() * (previous_missed ? 2 : 1);
        previous_missed = head.text.size() < sent.size() / 2;
        decoded += std::min(head.text.size(), heard);
        extra += head.text.size() - std::min(head.text.size(), heard) + tail.text.size();
    }
    EXPECT_GT(decoded, 20 * sent.size() / 2);  // the bursts themselves are read
    EXPECT_LE(extra, 1u);
}

// A faster variant reaches seven good frames on a 45.45 baud RYRY before 45.45 itself has
// had the time for them; locked first, 75/170 printed garbage for about 20 s.
TEST(RttyBank, SlowVariantOpeningWithRyryIsNotTakenForAFasterOneAtZeroDb) {
    const std::string sent = "RYRYRYRY " + kText + " " + kText;
    const auto clean = dsp_kit::rtty(sent, 45.45, 170, 1500);
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        RttyModem modem(centred(1500), {}, "auto");
        const auto noisy = dsp_kit::add_noise(clean, 0, seed);
        std::string got;
        std::set<std::string> variants;
        for (std::size_t at = 0; at < noisy.size(); at += 1200) {
            auto run = run_modem(modem, dsp_kit::Samples(noisy.begin() + long(at),
                                                         noisy.begin() + long(std::min(noisy.size(), at + 1200))));
            got += run.text;
            if (!run.last.variant.empty()) variants.insert(run.last.variant);
        }
        EXPECT_EQ(variants, std::set<std::string>{"45.45/170"}) << seed;
        EXPECT_LE(dsp_kit::char_error_rate(sent, got), 0.05) << seed << ": " << got;
    }
}

using testing_support::minimodem_rtty;

// A transmission with `before` and `after` seconds of silence (noise once noise is added).
static dsp_kit::Samples between_silences(const dsp_kit::Samples& keyed, double before, double after) {
    dsp_kit::Samples audio = dsp_kit::silence(before);
    dsp_kit::mix_in(audio, keyed, audio.size());
    dsp_kit::mix_in(audio, dsp_kit::silence(after), audio.size());
    return audio;
}

// Before its character clock settles the search drops characters, and its character period
// can be learnt from noise before the transmission: at 0 dB one lock in ten came after the
// callsigns, up to 10 s into the text. The lock decodes the buffered start again at the speed
// that won, so the text is read from its first character.
TEST(RttyBank, ALateLockStillReadsTheTransmissionFromItsFirstCharacter) {
    const std::string sent = "VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 QTH BOGOTA NAME JOSE K";
    const auto keyed = minimodem_rtty(sent, 45.45, 170);
    const auto audio = between_silences(keyed, 1.5, 3);
    for (std::uint32_t seed : {7919u * 1000 + 3, 7919u * 1026 + 3, 7919u * 1013 + 3, 5u, 6u}) {
        RttyModem modem(centred(1500), {}, "auto");
        std::string got = run_modem(modem, dsp_kit::add_noise(audio, 0, seed, dsp_kit::mean_power(keyed))).text;
        // Both callsigns, at most a misframed character at the onset before them.
        EXPECT_LE(got.find(sent.substr(0, 21)), 1u) << seed << ": " << got;
        EXPECT_LE(dsp_kit::char_error_rate(sent, got.substr(0, got.find_last_not_of(" \n") + 1)), 0.05) << got;
    }
}

// The decoding again covers only what the lock has not printed: a second transmission at
// the same speed after the lock was released is read once, and the first is not read again.
TEST(RttyBank, EachTransmissionIsReadOnceAcrossARelease) {
    const std::string first = "CQ CQ DE HJ3IZ HJ3IZ K", second = "VE3KRP DE HJ3IZ UR 599 599 K";
    dsp_kit::Samples audio = dsp_kit::silence(1);
    const auto keyed = minimodem_rtty(first, 45.45, 170);
    dsp_kit::mix_in(audio, keyed, audio.size());
    dsp_kit::mix_in(audio, dsp_kit::silence(10), audio.size());  // the lock is released in the noise
    dsp_kit::mix_in(audio, minimodem_rtty(second, 45.45, 170), audio.size());
    dsp_kit::mix_in(audio, dsp_kit::silence(2), audio.size());
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        RttyModem modem(centred(1500), {}, "auto");
        std::string got;
        std::size_t releases = 0;
        std::string previous;
        const auto noisy = dsp_kit::add_noise(audio, 6, seed, dsp_kit::mean_power(keyed));
        for (std::size_t at = 0; at < noisy.size(); at += 1200) {
            auto run = run_modem(modem, dsp_kit::Samples(noisy.begin() + long(at),
                                                         noisy.begin() + long(std::min(noisy.size(), at + 1200))));
            got += run.text;
            if (!previous.empty() && run.last.variant.empty()) ++releases;
            previous = run.last.variant;
        }
        EXPECT_GE(releases, 1u) << seed;
        EXPECT_EQ(got.substr(0, got.find_last_not_of(" \n") + 1), first + "\n" + second) << seed;
    }
}

// 45.45/170 was reported as 50/170 and 50/850 as 45.45/850 in about one lock in seven at
// 0 dB and above when the decoder joined a transmission mid-text: the neighbouring speed
// frames a clean stretch of text too.
TEST(RttyBank, NeighbouringSpeedIsNotReportedOverManyNoiseDraws) {
    struct Case {
        double baud, shift;
        const char* variant;
    };
    const Case cases[] = {{45.45, 170, "45.45/170"}, {50, 850, "50/850"}};
    int wrong = 0;
    std::string misread;
    for (const auto& c : cases)
        for (bool minimodem : {false, true}) {
            auto clean = minimodem ? minimodem_rtty(kText + " " + kText, c.baud, c.shift)
                                   : dsp_kit::rtty(kText + " " + kText, c.baud, c.shift, 1500);
            clean.resize(std::min<std::size_t>(clean.size(), 14 * 12000));
            for (double snr : {0.0, 3.0, 6.0, 10.0})
                for (std::uint32_t seed = 100; seed < 110; ++seed) {
                    RttyModem modem(centred(1500), {}, "auto");
                    auto noisy = dsp_kit::add_noise(clean, snr, seed);
                    noisy.erase(noisy.begin(), noisy.begin() + long(6000 + 997 * seed % 12000));  // joined mid-text
                    std::set<std::string> variants;
                    for (std::size_t at = 0; at < noisy.size(); at += 1200) {
                        auto run = run_modem(modem, dsp_kit::Samples(noisy.begin() + long(at),
                                                                     noisy.begin() + long(std::min(noisy.size(), at + 1200))));
                        if (!run.last.variant.empty()) variants.insert(run.last.variant);
                    }
                    const std::string where = std::string(c.variant) + (minimodem ? " (minimodem)" : " (kit)") + " at " +
                                              std::to_string(snr) + " dB, seed " + std::to_string(seed);
                    EXPECT_FALSE(variants.empty()) << where;
                    for (const auto& v : variants)
                        if (v != c.variant) ++wrong, misread += where + ": " + v + "\n";
                }
        }
    // Was 36 of 160, then 7. With the speed told by how the changes of tone fit, none in
    // 4000 runs (seeds 100-149, 200-249, 300-349, 400-449, 500-549); two of those, where the
    // bank used to lock on the wrong speed after 12 s, now end before the right one locks.
    EXPECT_EQ(wrong, 0) << misread;
}

// Near the noise the changes of tone are mostly the noise's, and how they fit a speed is
// chance: a 50 Bd station at -8 dB lost its lock to 45.45 Bd whenever 45.45's fit led by
// chance (7 of 100 noise draws, these four among them; 4 of 100 since, where 45.45 frames
// more of the characters).
TEST(RttyBank, ASpeedIsNotTurnedDownForHowTheNoisesEdgesFitANeighbour) {
    const std::string text = "CQ CQ DE Q1ABC Q1ABC PSE K RYRYRY THE QUICK BROWN FOX 599 TU";
    auto clean = minimodem_rtty(text + " " + text, 50, 450);
    clean.resize(std::min<std::size_t>(clean.size(), 20 * 12000));
    for (std::uint32_t seed : {65u, 78u, 89u, 91u}) {
        RttyModem modem(centred(1500), {}, "auto");
        const auto noisy = dsp_kit::add_noise(clean, -8, seed);
        std::set<std::string> variants;
        for (std::size_t at = 0; at < noisy.size(); at += 1200) {
            auto run = run_modem(
                modem, dsp_kit::Samples(noisy.begin() + long(at),
                                        noisy.begin() + long(std::min(noisy.size(), at + 1200))));
            if (!run.last.variant.empty()) variants.insert(run.last.variant);
        }
        EXPECT_EQ(variants, std::set<std::string>{"50/450"}) << "seed " << seed;
    }
}

// A frame laid from the noise before a transmission across the sender's mark and its opening
// letters shift reads as a figures shift, and "VE3KRP" printed "=33KRP". A transmission starts
// in letters; figures inside it still print.
TEST(RttyBank, ATransmissionAfterNoiseStartsInLetters) {
    const std::string sent = "VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 K";
    const auto keyed = minimodem_rtty(sent, 50, 450);
    const auto audio = between_silences(keyed, 1.5, 1);
    // Noise draws that framed such a shift (found over 300 draws at each level).
    const std::vector<std::pair<double, std::uint32_t>> draws = {{0, 57},  {0, 85}, {0, 134}, {0, 150}, {0, 262},
                                                                 {6, 134}, {6, 150}, {20, 129}, {20, 150}};
    for (auto [snr, seed] : draws) {
        RttyModem modem(centred(1500), {}, "auto");
        std::string got = run_modem(modem, dsp_kit::add_noise(audio, snr, seed, dsp_kit::mean_power(keyed))).text;
        got = got.substr(0, got.find_last_not_of(" \n") + 1);
        EXPECT_EQ(got, sent) << snr << " dB, draw " << seed;
    }
}
