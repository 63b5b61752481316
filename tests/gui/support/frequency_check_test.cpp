// The frequency check's measuring core: standards, tone measurement on synthetic audio,
// the verdict and line fit, WAV reading, the recording launch and the calibration log.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "gui/support/frequency_check.hpp"
#include "support/test_support.hpp"

namespace fc = frequency_check;
using testing_support::TempDir;

namespace {

// Gives the frequency check input with known answers: sine waves in noise, readings filled in by
// hand, WAV files put together byte by byte and a small session profile. The helpers at the top
// make that input, and the tests follow the order of a real check: choose a standard, measure its
// tone, turn the readings into a verdict, and log it. No receiver is needed, because the recording
// test looks at the launch settings and starts nothing.
std::vector<float> tones(double seconds, std::vector<std::pair<double, double>> parts, double noise = 0.01) {
    const double rate = 12000;
    // The same seed in each call gives the same noise, so a measured value does not vary from run
    // to run.
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0, noise);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        double v = gauss(random);
        for (auto [f, a] : parts) v += a * std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
        out[i] = static_cast<float>(v);
    }
    return out;
}

// Fills a reading as a measurement would, keeping hertz and ppm in step: 0.05 ppm on 10 MHz gives
// an offset of 0.05 * 10e6 / 1e6 = 0.5 Hz.
fc::Reading usable(const std::string& name, double carrier, double ppm, double uncertainty_ppm, double strength = 40) {
    fc::Reading r;
    r.name = name;
    r.frequency = carrier;
    r.usable = true;
    r.error = ppm;
    r.offset = ppm * carrier / 1e6;
    r.uncertainty_ppm = uncertainty_ppm;
    r.uncertainty = uncertainty_ppm * carrier / 1e6;
    r.strength = strength;
    return r;
}

void write_bytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// WAV numbers have the low byte first; the conversion to char keeps the low eight bits of each
// shifted value.
std::string le32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(unsigned v) { return std::string{char(v), char(v >> 8)}; }
// A 16-byte format chunk with tag 1, which is PCM. The byte rate and block size stay those of mono
// 16-bit sound, so the bad cases differ from a good one just in the channel, bit or rate field.
std::string fmt(unsigned channels, unsigned bits, std::uint32_t rate = 12000) {
    return "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * 2) + le16(2) + le16(bits);
}

}  // namespace

TEST(FrequencyStandards, OrderNearestListeningAndCoverage) {
    ASSERT_EQ(fc::standards().size(), 12u);
    EXPECT_EQ(fc::listening_order(6).front().name, "WWV 5 MHz");
    // Hours 19 and 6 put the 5 MHz station first and hour 7 the 15 MHz one, so the test holds both
    // sides of the morning change.
    EXPECT_EQ(fc::listening_order(19).front().name, "WWV 5 MHz");
    EXPECT_EQ(fc::listening_order(7).front().name, "WWV 15 MHz");
    EXPECT_EQ(fc::listening_order(18).back().name, "660 kHz broadcast");
    // No standard lies between 3.4 and 3.6 MHz. The one at 3.33 MHz is 0.07 MHz below the lower
    // edge, which is the smallest gap.
    EXPECT_EQ(fc::nearest(3.4e6, 3.6e6)->name, "CHU 3.33 MHz");
    EXPECT_EQ(fc::nearest(9e6, 16e6)->name, "WWV 10 MHz");
    EXPECT_EQ(fc::nearest(7.0e6, 7.3e6)->name, "CHU 7.85 MHz");
    struct Case {
        double carrier, low, high;
    } ranges[] = {{660e3, 1400, 1600}, {10e6, 1000, 2000}, {25e6, 250, 2750}, {30e6, 100, 2900}};
    for (auto c : ranges) {
        // The search reaches 50 ppm to each side of 1500 Hz, but at least 100 Hz and at most 1400
        // Hz. 10 MHz gives 500 Hz and so 1000 to 2000; 660 kHz would give 33 Hz and is raised to
        // 100; 30 MHz would give 1500 Hz and is held at 1400.
        auto l = fc::listening({"x", c.carrier, 0.02}, 50);
        EXPECT_EQ(l.search_low, c.low) << c.carrier;
        EXPECT_EQ(l.search_high, c.high) << c.carrier;
        // Tuned 1500 Hz below the carrier, upper sideband turns the carrier into a 1500 Hz tone,
        // the middle of the search.
        EXPECT_EQ(l.dial, c.carrier - 1500);
    }
    auto wide = fc::covered(fc::standards(), 9.99e6, 10.01e6, 5000);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide[0].name, "WWV 10 MHz");
    // The carrier must lie 5 kHz inside both edges. Here it has 4 kHz on each side, against 10 kHz
    // in the range before.
    EXPECT_TRUE(fc::covered(fc::standards(), 9.996e6, 10.004e6, 5000).empty());
    auto both = fc::covered(fc::listening_order(12), 13.1e6, 15.1e6, 5000);
    ASSERT_EQ(both.size(), 2u);
    // 15 MHz comes before 14.67 MHz, so the result is not sorted by frequency.
    EXPECT_EQ(both[0].name, "WWV 15 MHz");
    EXPECT_EQ(both[1].name, "CHU 14.67 MHz");
}

TEST(ToneMeasurement, ACarrierInNoiseIsMeasuredToHundredthsOfAHertz) {
    fc::Tone t = fc::strongest_tone(tones(12, {{1500.3, 0.2}}), 12000, 1400, 1600);
    ASSERT_TRUE(t.found) << t.note;
    EXPECT_NEAR(t.frequency, 1500.3, 0.03);
    // Of 12 seconds 11 count, and the next test gets 2 from 3.5 and 0 from 1: one second is left
    // out and the rest is counted in whole seconds.
    EXPECT_DOUBLE_EQ(t.seconds, 11);
    EXPECT_LT(t.uncertainty, 1.0 / 11);  // from the 2 s windows, not the bin width
    EXPECT_GT(t.strength, 20);
    fc::Standard wwv{"WWV 10 MHz", 10e6, 0.02};
    fc::Reading r = fc::reading(wwv, fc::listening(wwv, 50), t);
    EXPECT_TRUE(r.usable);
    EXPECT_NEAR(r.offset, 0.3, 0.03);
    // 0.3 Hz on 10 MHz is 0.03 ppm, and the tolerance shrinks by the same factor of ten.
    EXPECT_NEAR(r.error, 0.03, 0.003);
}

TEST(ToneMeasurement, ShortSilentCrowdedAndBadRanges) {
    fc::Tone one = fc::strongest_tone(tones(1, {{1500, 0.2}}), 12000, 1400, 1600);
    EXPECT_EQ(one.seconds, 0);
    EXPECT_EQ(one.note, "the recording is too short");
    fc::Tone short_one = fc::strongest_tone(tones(3.5, {{1500, 0.2}}), 12000, 1400, 1600);
    EXPECT_EQ(short_one.seconds, 2);
    EXPECT_EQ(short_one.note, "the recording is too short");
    fc::Tone silent = fc::strongest_tone(std::vector<float>(12 * 12000, 0.0f), 12000, 1400, 1600);
    EXPECT_FALSE(silent.found);
    EXPECT_EQ(silent.note, "no carrier stood out of the noise");
    fc::Tone noise = fc::strongest_tone(tones(12, {}), 12000, 1400, 1600);
    EXPECT_FALSE(noise.found);

    // Two equal tones 20 Hz apart. The tone is found, but its clearance over the other is so small
    // that reading() refuses it: found does not yet mean usable.
    fc::Tone two = fc::strongest_tone(tones(12, {{1490, 0.2}, {1510, 0.2}}), 12000, 1400, 1600);
    ASSERT_TRUE(two.found);
    EXPECT_LT(two.clearance, 1);
    fc::Standard s{"WWV 5 MHz", 5e6, 0.02};
    fc::Reading r = fc::reading(s, fc::listening(s, 50), two);
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.note, "another carrier of similar strength is close by");

    try {
        fc::strongest_tone(tones(5, {}), 12000, 1600, 1400);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Tone search range is outside the audio band");
    }
    try {
        // The limits are in the right order but 0.1 Hz apart, so this reaches the second check and
        // its own message.
        fc::strongest_tone(tones(5, {}), 12000, 1500, 1500.1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Tone search range is too narrow");
    }
}

TEST(CalibrationVerdict, TextsForTheCasesThatMatter) {
    fc::Verdict one = fc::result({usable("WWV 10 MHz", 10e6, 0.05, 0.01)});
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.text, "Reads 0.50 Hz high on WWV 10 MHz (+0.050 ppm, ±0.010). That is within what the ionosphere "
                        "does on its own; no correction is needed.");
    fc::Verdict three = fc::result({usable("WWV 5 MHz", 5e6, 1.20, 0.02), usable("WWV 10 MHz", 10e6, 1.25, 0.02),
                                    usable("WWV 15 MHz", 15e6, 1.22, 0.02)});
    EXPECT_TRUE(three.agree);
    EXPECT_TRUE(three.needs_correction);
    // The middle value of 1.20, 1.22 and 1.25. The mean would be 1.2233, which this tolerance
    // tells apart.
    EXPECT_NEAR(three.error, 1.22, 1e-12);
    // Half the distance between the extremes: (1.25 - 1.20) / 2.
    EXPECT_NEAR(three.spread, 0.025, 1e-12);
    EXPECT_TRUE(three.text.ends_with(" 3 stations agree."));
    // Both errors are large against their uncertainty of 0.01 ppm but have opposite signs, so no
    // single correction would suit them and none is asked for.
    fc::Verdict split = fc::result({usable("WWV 5 MHz", 5e6, 1.0, 0.01), usable("WWV 10 MHz", 10e6, -1.0, 0.01)});
    EXPECT_FALSE(split.agree);
    EXPECT_FALSE(split.needs_correction);
    EXPECT_TRUE(split.text.ends_with(" 2 stations heard, and they disagree: at least one is not the standard, or its "
                                     "path is disturbed."));
    fc::Reading deaf;
    deaf.name = "WWV 25 MHz";
    deaf.strength = 3;
    deaf.note = "no carrier stood out of the noise";
    EXPECT_EQ(fc::result({deaf}).text, "No frequency standard was heard clearly enough to measure. Strongest was WWV 25 "
                                       "MHz: no carrier stood out of the noise.");
    EXPECT_EQ(fc::result({}).text, "No frequency standard was heard clearly enough to measure.");
}

TEST(CalibrationVerdict, LineFitCorrectionAndHertz) {
    // 1 ppm is 5 Hz at 5 MHz and 10 Hz at 10 MHz. The line through these points rises 1 Hz per MHz
    // and passes through zero.
    fc::Fit line = fc::fit({usable("WWV 5 MHz", 5e6, 1.0, 0.01), usable("WWV 10 MHz", 10e6, 1.0, 0.01)});
    ASSERT_TRUE(line.fitted);
    EXPECT_NEAR(line.slope, 1.0, 1e-9);
    EXPECT_NEAR(line.offset, 0.0, 1e-9);
    // Two readings at one frequency give no slope, so no line is fitted.
    EXPECT_FALSE(fc::fit({usable("WWV 5 MHz", 5e6, 1.0, 0.01), usable("WWV 5 MHz", 5e6, 1.1, 0.01)}).fitted);
    EXPECT_NEAR(fc::corrected_ppm(0, 1.234, 0.01), -1.23, 1e-12);
    // The error is taken off the present setting and rounded to the step: 0.5 + 0.25 = 0.75, which
    // is 1.5 steps of 0.5 and rounds up to 2 steps, or 1.0.
    EXPECT_NEAR(fc::corrected_ppm(0.5, -0.25, 0.5), 1.0, 1e-12);
    EXPECT_THROW(fc::corrected_ppm(0, 1, 0), std::invalid_argument);
    EXPECT_EQ(fc::hertz(0.4), "0.40 Hz");
    // The sign is dropped, and larger values get fewer decimals: two, one and then none in these
    // three lines.
    EXPECT_EQ(fc::hertz(-12.34), "12.3 Hz");
    EXPECT_EQ(fc::hertz(150.6), "151 Hz");
}

TEST(CalibrationRecording, WavFilesGoodAndBad) {
    TempDir dir;
    // The mask keeps the low 16 bits of -1000, which are 0xfc18, the two's complement form a WAV
    // sample has.
    std::string data = le16(1000) + le16(static_cast<unsigned>(-1000) & 0xffff);
    // The first file has a 3-byte chunk with a pad byte, since chunks start at even places; a
    // reader that forgot the pad would miss the format. The second promises 400 bytes and holds 4,
    // and the third says 0 and holds 5. Both must give the two whole samples that are there,
    // without the odd last byte.
    struct Case {
        std::string bytes, error;
        std::size_t samples;
    } cases[] = {
        {"RIFF" + le32(0) + "WAVE" + "LIST" + le32(3) + "abc" + std::string(1, 0) + fmt(1, 16) + "data" + le32(4) + data,
         "", 2},
        {"RIFF" + le32(0) + "WAVE" + fmt(1, 16) + "data" + le32(400) + data, "", 2},
        {"RIFF" + le32(0) + "WAVE" + fmt(1, 16) + "data" + le32(0) + data + "x", "", 2},
        {"RIFF" + le32(0) + "WAVE" + fmt(2, 16) + "data" + le32(4) + data, " is not mono 16-bit PCM", 0},
        {"RIFF" + le32(0) + "WAVE" + fmt(1, 8) + "data" + le32(4) + data, " is not mono 16-bit PCM", 0},
        {"RIFF" + le32(0) + "WAVE" + "data" + le32(4) + data + fmt(1, 16), " has no format before its audio", 0},
        {"RIFF" + le32(0) + "WAVE" + fmt(1, 16, 0) + "data" + le32(4) + data, " has no sample rate", 0},
        {"RIFF" + le32(0) + "WAVE" + fmt(1, 16), " holds no audio", 0},
        {"RIFX" + le32(0) + "WAVE", " is not a WAV recording", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // n is raised here, so a failure message shows a number one higher than the one in the
        // file name.
        std::string path = (dir / ("w" + std::to_string(n++) + ".wav")).string();
        write_bytes(path, c.bytes);
        double rate = 0;
        if (c.error.empty()) {
            auto samples = fc::read_wav(path, rate);
            ASSERT_EQ(samples.size(), c.samples) << n;
            EXPECT_EQ(rate, 12000);
            // Samples are divided by 32768, which puts the 16-bit range between -1 and 1.
            EXPECT_FLOAT_EQ(samples[0], 1000.0f / 32768);
            EXPECT_FLOAT_EQ(samples[1], -1000.0f / 32768);
        } else {
            try {
                fc::read_wav(path, rate);
                ADD_FAILURE() << n;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), path + c.error);
            }
        }
    }
    double rate = 0;
    EXPECT_THROW(fc::read_wav((dir / "none.wav").string(), rate), std::runtime_error);
}

TEST(CalibrationRecording, TheLaunchRecordsOneStandardInAudioMode) {
    launcher::SessionProfile s;
    s.values = {{"mode", "decoder"}, {"bands", "20"}, {"modes", "FT8"}, {"sink", "@DEFAULT_SINK@"},
                {"audio.voice", "id=voice,frequency=14.2M,modulation=USB"}};
    launcher::ReceiverProfile r;
    r.serial = "DX1";
    // The receiver is not ticked in the session and can still be recorded for a check.
    r.enabled = false;
    r.values = {{"backend", "sdrplay"}, {"center-frequency", "14076000"}, {"sample-rate", "2000000"}, {"ppm", "1.5"}};
    s.receivers.push_back(r);
    launcher::ReceiverLaunch l = fc::recording(s, "DX1", {"WWV 10 MHz", 10e6, 0.02}, "/tmp/x.wav", 12);
    EXPECT_EQ(l.values.at("mode"), "audio");
    // The 10 MHz carrier less 1500 Hz, the dial that listening() gives.
    EXPECT_EQ(l.values.at("frequency"), "9998500.0");
    EXPECT_EQ(l.values.at("modulation"), "USB");
    EXPECT_EQ(l.values.at("audio-rate"), "12000");
    EXPECT_EQ(l.values.at("duration"), "12");
    EXPECT_EQ(l.values.at("wav"), "/tmp/x.wav");
    // The present correction stays in force during the recording. The error measured is what
    // remains after it, which is why corrected_ppm starts from the old value.
    EXPECT_EQ(l.values.at("ppm"), "1.5");
    EXPECT_FALSE(l.values.count("sink"));
    for (const auto& [k, v] : l.values) {
        // rfind with position 0 looks at the start of the key alone, so this means the key does
        // not begin with "audio.".
        EXPECT_NE(k.rfind("audio.", 0), 0u) << k;
        EXPECT_NE(k.rfind("analysis.", 0), 0u) << k;
    }
    try {
        fc::recording(s, "DX9", {"WWV 10 MHz", 10e6, 0.02}, "/tmp/x.wav", 12);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Receiver DX9 is not in this session");
    }
}

TEST(CalibrationLog, HistoryPerReceiverNewestThree) {
    TempDir dir;
    // The state folder does not exist yet, so the first log_entry has to create it. Asking for the
    // history before that gives a sentence and no error.
    std::string path = (dir / "state" / "frequency-calibration.log").string();
    EXPECT_EQ(fc::history_text(path, "A1"), "No earlier calibration of this receiver is on record.");
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(fc::log_entry(path, "A1", "entry " + std::to_string(i) + "  with  spaces"));
    // This serial begins with A1. Its entry must not turn up in the history of A1, so serials have
    // to be compared whole.
    ASSERT_TRUE(fc::log_entry(path, "A12", "the other"));
    auto all = fc::history(path, "A1", 10);
    ASSERT_EQ(all.size(), 5u);
    // The double spaces in the entry must come back unchanged, although two spaces also stand
    // between the time and the text.
    EXPECT_TRUE(all[0].ends_with("Z  entry 1  with  spaces")) << all[0];
    std::string text = fc::history_text(path, "A1");
    EXPECT_EQ(text.rfind("Earlier calibrations (UTC):\n", 0), 0u);
    EXPECT_NE(text.find("entry 3"), std::string::npos);
    // Five entries are on record and the text shows the newest three, 3 to 5, with the oldest of
    // them first.
    EXPECT_EQ(text.find("entry 2"), std::string::npos);
    EXPECT_LT(text.find("entry 3"), text.find("entry 5"));
    EXPECT_EQ(text.find("the other"), std::string::npos);
    EXPECT_EQ(fc::history(path, "A12", 1).size(), 1u);
}
