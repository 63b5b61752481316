// The legacy audio mode: its resampler and demodulator in-process, and the engine program
// turning IQ files into WAV files.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>

#include "engine/live/legacy_audio.hpp"
#include "platform/program.hpp"
#include "support/audio_tone.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using live::Demodulator;
using live::IQResampler;

namespace {

// fmod keeps the phase within one turn, so precision doesn't fade as the index grows: at 1000 Hz,
// sample 64 is back at phase 0. A negative frequency turns the other way, which gives a signal
// below the dial.
std::vector<std::complex<float>> tone64k(double hz, double amplitude, std::size_t n) {
    std::vector<std::complex<float>> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = std::complex<float>(std::polar(amplitude, 2 * M_PI * std::fmod(hz * double(i) / 64000, 1.0)));
    return out;
}

// Each byte goes through uint8_t first, as a negative char would otherwise set the higher bits.
// The caller must make sure that four bytes exist at the offset.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// Error output is merged into the captured text, so the tests can search one string for messages
// from either stream.
platform::CapturedRun run(const std::vector<std::string>& argv) {
    platform::Child::Options options;
    options.merge_errors = true;
    return platform::run_captured(argv, options, 120, nullptr, 1 << 20);
}

}  // namespace

TEST(LegacyAudio, SettingsOutsideTheRulesAreRefused) {
    EXPECT_EQ(IQResampler(64000).process(tone64k(100, 0.5, 10), false).size(), 10u) << "64 kHz passes through";
    EXPECT_EQ(error_of([] { IQResampler r(63999); }), "Unsupported IQ input rate");
    // Most cases sit on an edge. USB at 5000 Hz fails with a 10000 Hz rate because the audio would
    // reach half the rate. AM at 10000 Hz passes with 12000 Hz, since its bandwidth covers both
    // sidebands and the audio only reaches 5000 Hz. FM is refused although its numbers are fine
    // for USB.
    struct Case {
        Modulation m;
        double bandwidth;
        int rate;
        bool ok;
    } cases[] = {{Modulation::USB, 199, 48000, false}, {Modulation::USB, 20001, 48000, false},
                 {Modulation::USB, 3000, 7999, false},  {Modulation::USB, 5000, 10000, false},
                 {Modulation::AM, 10000, 12000, true},  {Modulation::FM, 3000, 48000, false},
                 {Modulation::LSB, 3000, 8000, true}};
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { Demodulator d(c.m, c.bandwidth, 1, 0, c.rate); }),
                  c.ok ? "" : "Invalid demodulator settings")
            << c.bandwidth << " " << c.rate;
}

TEST(LegacyAudio, SidebandTonesComeOutAtTheirAudioFrequency) {
    struct Case {
        Modulation m;
        double rf;  // relative to the dial
        double offset;
    } cases[] = {{Modulation::USB, 1000, 0}, {Modulation::LSB, -1000, 0}, {Modulation::USB, 9000, 8000}};
    // The tone should come out at its distance from the tuned offset: 9000 Hz with an offset of
    // 8000 gives 1000 Hz, and -1000 in LSB gives 1000 as well.
    for (const auto& c : cases) {
        Demodulator d(c.m, 3000, 1, c.offset, 12000);
        auto audio = d.process(tone64k(c.rf, 0.25, 64000));
        ASSERT_GT(audio.size(), 11000u);
        // One second of input gives about 12000 samples; only the last half second is measured, so
        // the filters' start-up doesn't count.
        auto fit = measure_tone(std::vector<float>(audio.end() - 6000, audio.end()), 12000);
        EXPECT_NEAR(fit.frequency, std::fabs(c.rf - c.offset), 1);
        EXPECT_NEAR(fit.amplitude, 0.25, 0.02);
    }
    // An AM carrier alone settles to silence; reset gives a fresh demodulator's output.
    Demodulator am(Modulation::AM, 6000, 1, 0, 12000);
    // Three seconds give the carrier's constant level time to settle, and only the last 0.1 s is
    // judged.
    auto quiet = am.process(tone64k(0, 0.5, 64000 * 3));
    EXPECT_LT(measure_tone(std::vector<float>(quiet.end() - 1200, quiet.end()), 12000).amplitude, 0.01);
    Demodulator fresh(Modulation::USB, 3000, 1, 0, 12000), used(Modulation::USB, 3000, 1, 0, 12000);
    // Leaves a different tone in the filters, so any state that reset failed to clear would show
    // in the sample-by-sample comparison.
    used.process(tone64k(700, 0.3, 5000));
    used.reset();
    auto a = fresh.process(tone64k(1200, 0.3, 8000)), b = used.process(tone64k(1200, 0.3, 8000));
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6);
}

TEST(LegacyAudio, TheEngineTurnsAnIqFileIntoAWav) {
    TempDir dir;
    // A USB station 1000 Hz above the dial, 2 s at 64 kS/s.
    auto made = run({bin("morlith-iq-synth"), "--out", (dir / "in.iq").string(), "--iq-rate", "64000", "--center",
                     "7100000", "--start-utc", "20250101_120000", "--seconds", "2", "--noise-dbfs", "-70", "--analog",
                     "mode=USB,freq=7100000,audio=1000,level=-20"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const fs::path wav = dir / "out.wav";
    auto r = run({bin("morlith"), "--mode", "audio", "-f", "7.1M", "--iq-file", (dir / "in.iq").string(), "--wav",
                  wav.string(), "--audio-rate", "12000", "--audio-gain", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The command line names neither mode nor bandwidth, so this line also checks the defaults,
    // USB and 3000 Hz.
    EXPECT_NE(r.output.find("IQ replay: 7100000 Hz USB, bandwidth=3000 Hz, audio=12000 Hz mono"), std::string::npos)
        << r.output;
    std::string bytes = read_file(wav);
    // Two seconds at 12000 Hz are 24000 samples; asking for more than 20000 leaves room for what
    // the filters hold back.
    ASSERT_GT(bytes.size(), 44u + 2 * 20000);
    // The RIFF length at byte 4 leaves out the first 8 bytes, and the data length at byte 40
    // leaves out the 44-byte header. Both have to match the finished file.
    EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(le32(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(le32(bytes, 24), 12000u);
    std::vector<float> audio;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
        audio.push_back(float(std::int16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8)) / 32767.0f);
    // Skips the first half second and measures one full second after it.
    auto fit = measure_tone(std::vector<float>(audio.begin() + 6000, audio.begin() + 18000), 12000);
    EXPECT_NEAR(fit.frequency, 1000, 1);
    // A level of -20 dB is an amplitude of 0.1, which the gain of 2 doubles to 0.2.
    EXPECT_NEAR(fit.amplitude, 0.2, 0.02) << "gain 2 on a tone of amplitude 0.1";

    // A stray byte at the end of the file, and no output at all.
    { std::ofstream(dir / "in.iq", std::ios::app | std::ios::binary) << 'x'; }
    // An I,Q pair takes four bytes, so the single byte added above leaves an incomplete one. The
    // stream that wrote it is a temporary, closed before the program starts, so the byte is
    // already in the file.
    auto stray = run({bin("morlith"), "--mode", "audio", "-f", "7.1M", "--iq-file", (dir / "in.iq").string(), "--wav",
                      (dir / "stray.wav").string()});
    EXPECT_EQ(stray.exit_code, 1);
    EXPECT_NE(stray.output.find("Error: IQ file ends with an incomplete PCM16 I,Q pair"), std::string::npos) << stray.output;
    // The input still ends in the stray byte, yet the missing output is what gets reported.
    auto none = run({bin("morlith"), "--mode", "audio", "-f", "7.1M", "--iq-file", (dir / "in.iq").string()});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.output.find("Error: Virtual audio devices are not available on Linux; choose a sound device (--sink) "
                               "or a WAV file (--wav)"),
              std::string::npos)
        << none.output;
}
