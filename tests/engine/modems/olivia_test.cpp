/*
 * Tests the Olivia modem from its code tables up to text received from synthetic audio. The static
 * helpers come first: variant parsing, tone layout, Gray and Walsh coding, scrambling and block
 * encoding, each checked against fixed values or by undoing it. The receiver tests then build a
 * track, generate audio with olivia_audio, push it through run_modem and compare the text,
 * frequency and quality that come out. A block is 64 symbols carrying log2(tones) characters, so
 * message lengths are chosen as multiples of that number.
 */
#include <gtest/gtest.h>

#include <bit>

#include "engine/modems/olivia.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"
#include "support/test_support.hpp"

using sig::OliviaModem;
using testing_support::error_of;
using testing_support::olivia_audio;
using testing_support::run_modem;

namespace {

// The defaults describe a track about which nothing but the frequency is known, which leaves the
// variant to the modem's explicit argument or to its fallback rules.
sig::SignalTrack track(double hz, std::string variant = "", double bandwidth = 0, int tones = 0) {
    sig::SignalTrack t;
    t.mode = sig::SignalMode::OLIVIA;
    t.audio_hz = hz;
    t.variant = std::move(variant);
    t.bandwidth_hz = bandwidth;
    t.tone_count = tones;
    return t;
}

// Repeats the base text and cuts it to exactly the asked length, so callers can fill whole blocks
// with no padding at the end.
std::string message(int chars) {
    const std::string base = "CQ CQ DE Q1ABC Q1ABC PSE K THE QUICK BROWN FOX JUMPS 0123456789 ";
    std::string out;
    while (int(out.size()) < chars) out += base;
    return out.substr(0, chars);
}

}  // namespace

TEST(OliviaCode, Variants) {
    for (const char* good : {"32/1000", "64/500", "4/125", " 8/250", "64/2000", "16/1000"}) {
        int t = 0, b = 0;
        EXPECT_TRUE(OliviaModem::parse_variant(good, &t, &b)) << good;
    }
    // Leading blanks pass, as " 8/250" shows above, but anything after the bandwidth fails, even
    // one blank. Well-formed pairs outside the supported set, such as 16/250, fail too.
    for (const char* bad : {"32/500", "16/250", "2/1000", "128/2000", "32/1500", "32", "/1000", "32/", "32/1000 ",
                            "32/1000x", "32 /1000", "auto", ""}) {
        // The odd start values show that a failed parse leaves both outputs untouched.
        int t = 7, b = 9;
        EXPECT_FALSE(OliviaModem::parse_variant(bad, &t, &b)) << bad;
        EXPECT_EQ(t, 7);
        EXPECT_EQ(b, 9);
    }
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "16/500"), ""), "16/500");
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "16/500"), "auto"), "16/500");
    // With no variant text the measurements decide. 950 Hz goes to 1000; 12 tones is no power of
    // two, so 32 is used; a bandwidth of 0 becomes 1000; 300 Hz goes to 250, where 16 tones is
    // unsupported and 8 is taken.
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "auto", 950, 16), ""), "16/1000");
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "auto", 950, 12), ""), "32/1000");
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "", 0, 8), ""), "8/1000");
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "", 300, 16), ""), "8/250");
    EXPECT_EQ(OliviaModem::resolve_variant(track(1500, "", 0, 0), "4/2000"), "4/2000");
    // Only the lower-case "auto" is special. Any other spelling is read as a variant and throws,
    // though the track holds a good one.
    EXPECT_EQ(error_of([] { OliviaModem::resolve_variant(track(1500, "16/500"), "Auto"); }),
              "Unsupported Olivia variant 'Auto' (want tones/bandwidth such as 32/1000)");
}

TEST(OliviaCode, SymbolShapeGrayWalshAndScrambler) {
    // The shaped symbol spans two symbol periods: 32/1000 has a spacing of 31.25 Hz, so a period
    // is 8000 / 31.25 = 256 samples and the length 512.
    EXPECT_EQ(OliviaModem::symbol_len_8k(32, 1000), 512);
    EXPECT_EQ(OliviaModem::symbol_len_8k(4, 2000), 32);
    EXPECT_EQ(OliviaModem::symbol_len_8k(64, 500), 2048);
    EXPECT_EQ(error_of([] { OliviaModem::symbol_len_8k(8, 300); }),
              "Olivia symbol length: tones and bandwidth/125 must be powers of two");
    // The lowest tone sits a quarter spacing above the lower band edge: -500 + 31.25 / 4 =
    // -492.1875.
    EXPECT_DOUBLE_EQ(OliviaModem::lowest_tone_offset_hz(32, 1000), -492.1875);
    EXPECT_DOUBLE_EQ(OliviaModem::lowest_tone_offset_hz(64, 500), -248.046875);
    EXPECT_DOUBLE_EQ(OliviaModem::lowest_tone_offset_hz(4, 125), -54.6875);
    EXPECT_DOUBLE_EQ(OliviaModem::symbol_window(256, 512), 2.0);
    const int gray[] = {0, 1, 3, 2, 6, 7, 5, 4};
    for (int x = 0; x < 8; ++x) EXPECT_EQ(OliviaModem::gray_encode(x), gray[x]);
    EXPECT_EQ(OliviaModem::gray_decode(7), 5);
    for (int x = 0; x < 65536; x += 97) EXPECT_EQ(OliviaModem::gray_decode(OliviaModem::gray_encode(x)), x);
    // The low six bits of a character pick the row and bit 6 inverts it, so 64 is the complement
    // of 0 and 65 that of 1.
    EXPECT_EQ(OliviaModem::walsh_encode(0), 0u);
    EXPECT_EQ(OliviaModem::walsh_encode(64), ~0ull);
    EXPECT_EQ(OliviaModem::walsh_encode(1), 0x5555555555555555ull);
    EXPECT_EQ(OliviaModem::walsh_encode(65), 0xAAAAAAAAAAAAAAAAull);
    EXPECT_EQ(OliviaModem::walsh_encode(63), 0x6996966996696996ull);
    EXPECT_EQ(OliviaModem::scrambler_bits(0), 0xE257E6D0291574ECull);
    // The mask for position 1 is the mask for position 0 rotated right by 13 bits.
    EXPECT_EQ(OliviaModem::scrambler_bits(1), 0xA76712BF368148ABull);
    EXPECT_EQ(OliviaModem::descramble(OliviaModem::scramble(0x1234, 3), 3), 0x1234u);
}

TEST(OliviaCode, WalshDecisions) {
    // The ratio to the other rows, not the level, decides, so a row far below any noise a
    // float can hold is as sure as a loud one, and faint disorder is no surer than loud.
    float zeros[64] = {};
    // Silence must give a definite result, not the NaN of a zero-by-zero ratio: character 0 at
    // full confidence. Confidence alone therefore does not show that a signal is present.
    auto z = OliviaModem::walsh_decode(zeros);
    EXPECT_EQ(z.character, 0);
    EXPECT_EQ(z.confidence, 1.0f);
    float faint[64];
    // A set bit is a negative chip, here and in the decoder.
    for (int i = 0; i < 64; ++i) faint[i] = (OliviaModem::walsh_encode(5) >> i) & 1 ? -1e-12f : 1e-12f;
    EXPECT_EQ(OliviaModem::walsh_decode(faint).character, 5);
    EXPECT_EQ(OliviaModem::walsh_decode(faint).confidence, 1.0f);
    // The right row now sums to 62 chip units instead of 64, and the other rows rise from 0 to 2
    // in size, so the character still wins clearly.
    faint[3] = -faint[3];  // one chip wrong: a sure row, no longer a perfect one
    EXPECT_EQ(OliviaModem::walsh_decode(faint).character, 5);
    float random_faint[64];
    for (int i = 0; i < 64; ++i) random_faint[i] = ((OliviaModem::scrambler_bits(0) >> i) & 1 ? -3e-12f : 2e-12f);
    EXPECT_LT(OliviaModem::walsh_decode(random_faint).confidence, 0.5f);
    for (int c = 0; c < 128; ++c)
        for (int k : {0, 4}) {
            // Ideal chips of the scrambled word; the receiver negates where the mask is 1.
            std::uint64_t sent = OliviaModem::scramble(OliviaModem::walsh_encode(c), k);
            std::uint64_t mask = OliviaModem::scrambler_bits(k);
            float soft[64];
            for (int i = 0; i < 64; ++i) {
                float v = (sent >> i) & 1 ? -1.f : 1.f;
                // Negating undoes the scrambler's XOR: a sent 1 under a mask bit of 1 was a 0
                // before scrambling, and -(-1) gives +1, the chip for 0.
                soft[i] = (mask >> i) & 1 ? -v : v;
            }
            auto d = OliviaModem::walsh_decode(soft);
            EXPECT_EQ(d.character, c);
            EXPECT_EQ(d.confidence, 1.0f);
        }
}

TEST(OliviaCode, BlockEncoding) {
    // Two characters mean two bits per symbol, hence tones 0 to 3. Each symbol carries one chip of
    // each character.
    auto tones = OliviaModem::encode_block("CQ");
    const int want[] = {1, 1, 2, 1, 2, 2, 2, 1, 2, 0, 2, 2, 3, 3, 1, 3};
    ASSERT_EQ(tones.size(), 64u);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(tones[j], want[j]) << j;
    // Undo it by hand: Gray decode, chip j of character k in bit (j + k) mod 2, descramble.
    for (int k = 0; k < 2; ++k) {
        float soft[64];
        std::uint64_t mask = OliviaModem::scrambler_bits(k);
        for (int j = 0; j < 64; ++j) {
            // For j = 0 and k = 0, tone 1 decodes to 1 and bit 0 gives chip 1; the mask bit is 0,
            // so the soft value is -1.
            int chip = (OliviaModem::gray_decode(tones[j]) >> ((j + k) % 2)) & 1;
            soft[j] = (chip ^ int((mask >> j) & 1)) ? -1.f : 1.f;
        }
        EXPECT_EQ(OliviaModem::walsh_decode(soft).character, "CQ"[k]);
    }
    // Lengths 1 and 7 lie just outside the range, which runs from 4 tones (2 characters) to 64
    // tones (6).
    for (const char* bad : {"C", "CQCQCQC"})
        EXPECT_EQ(error_of([&] { OliviaModem::encode_block(bad); }),
                  "Olivia block needs 2..6 characters (log2 of the tone count)");
}

// Expected layout for one variant, tied together by a few relations. For 32/1000: the bin is a
// quarter of the tone spacing, 31.25 / 4 = 7.8125 Hz; the search is 100 / 7.8125 = 12.8, rounded
// up to 13 bins; the half span is 2 * 31 + 13 + 1 = 76. The decimated rate is 12000 / 6 = 2000, so
// a symbol is 2000 / 31.25 = 64 samples, the hop an eighth of that and the FFT four times it.
struct VariantRow {
    const char* variant;
    double bin_hz;
    int S, H, a, rate, D, L, hop, F, N;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the row's namespace;
// failures then name the variant instead of dumping bytes.
void PrintTo(const VariantRow& row, std::ostream* out) { *out << row.variant; }

class OliviaVariant : public testing::TestWithParam<VariantRow> {};

// Every variant: its receiver geometry with the 100 Hz search, and text through a clean
// encode -> audio -> receive round trip.
TEST_P(OliviaVariant, GeometryAndRoundTrip) {
    const auto& row = GetParam();
    OliviaModem modem(track(1200), {}, row.variant, 100);
    auto g = modem.layout();
    EXPECT_EQ(modem.variant(), row.variant);
    EXPECT_DOUBLE_EQ(g.bin_hz, row.bin_hz);
    EXPECT_EQ(g.search_bins, row.S);
    EXPECT_EQ(g.half_span_bins, row.H);
    EXPECT_EQ(g.rate_multiplier, row.a);
    EXPECT_EQ(g.decimated_rate, row.rate);
    EXPECT_EQ(g.decimation, row.D);
    EXPECT_EQ(g.symbol_samples, row.L);
    EXPECT_EQ(g.hop, row.hop);
    EXPECT_EQ(g.fft_size, row.F);
    EXPECT_EQ(g.filter_taps, row.N);
    // The hop is an eighth of a symbol, so this holds 66 symbols, two more than a block, and four
    // frames: 532.
    EXPECT_EQ(g.soft_frames, 66 * 8 + 4);
    EXPECT_DOUBLE_EQ(modem.baud(), double(modem.bandwidth_hz()) / modem.tones());

    // Counting trailing zeros gives log2 because tone counts are powers of two. It is the number
    // of characters per block, so the text fills five blocks.
    const int v = std::countr_zero(unsigned(modem.tones()));
    const std::string text = message(5 * v);
    // 20 Hz off the nominal frequency, inside the search range.
    auto run = run_modem(modem, olivia_audio(text, modem.tones(), modem.bandwidth_hz(), 1220));
    EXPECT_EQ(run.text, text);
    // The reported frequency is only held to one bin, which ranges from about 2 Hz for 64/500 to
    // 125 Hz for 4/2000.
    EXPECT_NEAR(run.held.audio_hz, 1220, g.bin_hz);
    EXPECT_GT(run.held.quality, 0.9f);
}

INSTANTIATE_TEST_SUITE_P(
    AllEighteen, OliviaVariant,
    testing::Values(VariantRow{"4/125", 7.8125, 13, 20, 2, 500, 24, 16, 2, 64, 255},
                    VariantRow{"8/125", 3.90625, 26, 41, 2, 500, 24, 32, 4, 128, 255},
                    VariantRow{"4/250", 15.625, 7, 14, 2, 1000, 12, 16, 2, 64, 83},
                    VariantRow{"8/250", 7.8125, 13, 28, 2, 1000, 12, 32, 4, 128, 81},
                    VariantRow{"4/500", 31.25, 4, 11, 1, 1000, 12, 8, 1, 32, 175},
                    VariantRow{"8/500", 15.625, 7, 22, 1, 1000, 12, 16, 2, 64, 157},
                    VariantRow{"16/500", 7.8125, 13, 44, 1, 1000, 12, 32, 4, 128, 149},
                    VariantRow{"64/500", 1.953125, 52, 179, 1, 1000, 12, 128, 16, 512, 149},
                    VariantRow{"4/1000", 62.5, 2, 9, 1, 2000, 6, 8, 1, 32, 59},
                    VariantRow{"8/1000", 31.25, 4, 19, 1, 2000, 6, 16, 2, 64, 59},
                    VariantRow{"16/1000", 15.625, 7, 38, 1, 2000, 6, 32, 4, 128, 57},
                    VariantRow{"32/1000", 7.8125, 13, 76, 1, 2000, 6, 64, 8, 256, 57},
                    VariantRow{"64/1000", 3.90625, 26, 153, 1, 2000, 6, 128, 16, 512, 57},
                    VariantRow{"4/2000", 125, 1, 8, 1, 4000, 3, 8, 1, 32, 27},
                    VariantRow{"8/2000", 62.5, 2, 17, 1, 4000, 3, 16, 2, 64, 27},
                    VariantRow{"16/2000", 31.25, 4, 35, 1, 4000, 3, 32, 4, 128, 27},
                    VariantRow{"32/2000", 15.625, 7, 70, 1, 4000, 3, 64, 8, 256, 27},
                    VariantRow{"64/2000", 7.8125, 13, 140, 1, 4000, 3, 128, 16, 512, 27}),
    [](const testing::TestParamInfo<VariantRow>& info) {
        // Test names may not contain a slash, so "32/1000" becomes "V32_1000". Each variant must
        // contain one, or the index would be out of range.
        std::string name = info.param.variant;
        name[name.find('/')] = '_';
        return "V" + name;
    });

TEST(OliviaReceiver, ConstructionErrors) {
    EXPECT_EQ(error_of([] { OliviaModem(track(1500), {}, "32/500", 100); }),
              "Unsupported Olivia variant '32/500' (want tones/bandwidth such as 32/1000)");
    // By the relations in the table, this search would need 6 + 16 + 1 = 23 bins on either side,
    // while half of the 32-point FFT is 16.
    EXPECT_EQ(error_of([] { OliviaModem(track(1500), {}, "4/2000", 2000); }),
              "Olivia search range too wide for variant 4/2000");
}

TEST(OliviaReceiver, TracksADriftOfOneBinPerBlock) {
    // 32/1000: a block lasts 2.048 s and a bin is 7.8125 Hz.
    const double drift = 7.8125 / 2.048;
    OliviaModem modem(track(1500), {}, "32/1000", 100);
    const std::string text = message(5 * 12);
    // Twelve blocks drift by about 94 Hz, from 1480 to 1574. Starting below the nominal 1500 keeps
    // the signal within the 100 Hz search throughout.
    auto run = run_modem(modem, olivia_audio(text, 32, 1000, 1480, drift));
    EXPECT_EQ(run.text, text);
}

TEST(OliviaReceiver, LineEndsAndControlCharacters) {
    // CR LF -> one line feed; LF LF -> two; tab, bell and DEL never appear.
    OliviaModem modem(track(1500), {}, "8/500", 100);
    const std::string sent = std::string("AB\r\nCD\n\nE\tF\aG\x7fH") + "IJKLM";
    // Eight tones carry three characters a block, so the 20 characters are cut to 18, which drops
    // "LM" and leaves no padding to show up in the output.
    auto run = run_modem(modem, olivia_audio(sent.substr(0, sent.size() / 3 * 3), 8, 500, 1500));
    EXPECT_EQ(run.text, "AB\nCD\n\nEFGHIJK");
}

TEST(OliviaReceiver, GapRestartsAndLargeRetuneDropsTheLock) {
    OliviaModem modem(track(1500), {}, "32/1000", 100);
    run_modem(modem, olivia_audio(message(20), 32, 1000, 1500));
    // Ends locked on silence? The tail is a block of silence: three weak blocks are needed.
    modem.retune(1510);  // within half the search range while locked: ignored
    // Either lock state is accepted, but the frequency must agree with it: near 1500 when locked,
    // 0 when not. The tolerance of 8 is about one bin.
    EXPECT_NEAR(modem.take_output().audio_hz, modem.locked() ? 1500 : 0, 8);
    // 200 Hz is beyond the range that a lock ignores, so the lock and its reported frequency must
    // both go at once, before more audio arrives.
    modem.retune(1700);
    EXPECT_FALSE(modem.locked());
    EXPECT_EQ(modem.take_output().audio_hz, 0);
    sig::AudioBlock gap;
    gap.gap = true;
    modem.process(gap);
    EXPECT_FALSE(modem.locked());
}

TEST(OliviaReceiver, FivePercentCharacterErrorsAtMinusEightDb) {
    for (auto [tones, bandwidth] : {std::pair{8, 250}, {32, 1000}}) {
        const int v = std::countr_zero(unsigned(tones));
        // Fourteen full blocks give 42 characters for 8 tones and 70 for 32, so the 5% limit
        // leaves room for two and three errors.
        const std::string text = message(v * 14);
        auto audio = dsp_kit::add_noise(olivia_audio(text, tones, bandwidth, 1500), -8, 7);
        OliviaModem modem(track(1500), {}, std::to_string(tones) + "/" + std::to_string(bandwidth), 100);
        auto run = run_modem(modem, audio);
        EXPECT_LE(dsp_kit::char_error_rate(text, run.text), 0.05) << tones << "/" << bandwidth << ": " << run.text;
    }
}

// A steady carrier holds one tone: no symbols, no text, whatever its code happens to fit
// (a clean tone once read as "e&,e&,..." or "6/#BhP|'6Y|YPH'" over and over). Each
// variant hears tones on one of its own tones, between two, at its edge and outside, clean,
// drifting slowly and in noise; none may lock or give a character.
TEST(OliviaReceiver, ACarrierIsNoOlivia) {
    struct Tone {
        const char* name;
        double offset;  // from the modem's frequency, in tone spacings
        double drift;   // Hz a second
        double snr;     // dB; above 90: no noise
    };
    // Tones lie at a quarter spacing plus whole spacings from the centre, so 0.25 hits one and
    // 0.75 falls midway between two.
    const Tone tones[] = {{"on a tone", 0.25, 0, 99}, {"between tones", 0.75, 0, 99}, {"at the edge", -0.5, 0, 99},
                          {"outside", 0, 0, 99},     {"drifting", 0.25, 0.4, 99},    {"in noise", 0.25, 0, 20},
                          {"far above", 1, 0, 99}, {"far below", 2, 0, 99}, {"far, drifting", 3, 0.3, 99},
                          {"weak, in noise", 0.75, 0, 6}, {"drifting in noise", -3.25, 0.25, 12}};
    for (const char* variant : {"4/125", "8/250", "8/500", "16/1000", "32/1000"}) {
        // Only read for its bandwidth and tone count. Each tone gets a fresh modem below, so no
        // lock or history carries over.
        OliviaModem probe(track(1500), {}, variant, 100);
        const double spacing = double(probe.bandwidth_hz()) / probe.tones();
        for (const Tone& t : tones) {
            // "outside": a little past the band and the search.
            double hz = 1500 + t.offset * spacing;
            // The names of these four entries select the frequency and override the offset, so
            // renaming one in the table silently moves its tone. For 32/1000 this one is 1500 +
            // 500 + 150 = 2150 Hz.
            if (std::string(t.name) == "outside") hz = 1500 + probe.bandwidth_hz() / 2.0 + 150;
            if (std::string(t.name) == "far above") hz = 1500 + 1250;
            if (std::string(t.name) == "far below") hz = 1500 - 1000;
            if (std::string(t.name) == "far, drifting") hz = 1500 + 2250;
            // 16 seconds is more than seven blocks at the slowest rate here, 31.25 baud with 2.048
            // s a block, enough for a false lock to build up.
            dsp_kit::Samples x(std::size_t(12000 * 16));
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double s = double(i) / 12000;
                // Phase is the integral of frequency, hence the half: the tone is at hz + drift *
                // s, and 0.4 Hz a second moves it 6.4 Hz in all.
                x[i] = float(0.5 * std::cos(2 * M_PI * (hz * s + t.drift * s * s / 2)));
            }
            if (t.snr < 90) x = dsp_kit::add_noise(x, t.snr, 17);
            OliviaModem modem(track(1500), {}, variant, 100);
            auto run = run_modem(modem, x);
            EXPECT_EQ(run.text, "") << variant << ", " << t.name;
            // Exactly zero, not merely low: a carrier must leave no quality behind even when no
            // text came out.
            EXPECT_EQ(run.held.quality, 0.f) << variant << ", " << t.name;
        }
    }
}
