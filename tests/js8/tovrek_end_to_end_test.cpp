// Frames made by the JS8 transmit side, in noise at -10 dB, through the real tovrek:
// one WAV per submode with a heartbeat and a directed frame, and the exact lines back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "js8/codec/message_pack.hpp"
#include "js8/transmit.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

// The letter goes to the --mode option and the code to the transmit side, so the two must name the
// same submode; utc is both passed in and expected at the start of each line.
struct Submode {
    const char* letter;
    int code, period;
    const char* utc;
};

// Splits by shifts, so the bytes come out low first on any host. The braces build a string of
// exactly two characters, zero bytes included.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

std::string period_wav(const std::vector<double>& audio) {
    // A 16-byte format chunk: PCM, one channel, 12000 samples and 24000 bytes a second, 2 bytes
    // per sample frame, 16 bits.
    std::string chunks = "fmt " + le32(16) + le16(1) + le16(1) + le32(12000) + le32(24000) + le16(2) + le16(16);
    chunks += "data" + le32(static_cast<std::uint32_t>(2 * audio.size()));
    // Clamping comes before the narrowing to 16 bits; without it a noise peak past the range would
    // wrap to the opposite sign.
    for (double v : audio)
        chunks += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)))));
    // The RIFF size counts the WAVE tag and the chunks but not its own 8 leading bytes: 15 s of
    // audio gives 4 + 360032 = 360036.
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

struct Sent {
    std::string frame;
    int type;
    double hz;
    std::string tail;  // the from and extra fields, the TAB and the text
};

}  // namespace

TEST(TovrekEndToEnd, FramesInNoiseDecodeToTheirLines) {
    const auto heartbeat = js8::build_message_frames("Q1XYZ", "FN42", "", "CQ CQ CQ FN42", false, false, false);
    const auto directed = js8::build_message_frames("Q1XYZ", "FN42", "", "QQ1XY SNR?", false, false, false);
    ASSERT_EQ(heartbeat.size(), 1u);
    ASSERT_EQ(directed.size(), 1u);
    // The called station is sent as QQ1XY but expected back as 3XQ1XY, and both texts end in a
    // space.
    const std::vector<Sent> sent = {
        {heartbeat[0].frame, heartbeat[0].type_bits, 1000, " Q1XYZ FN42\tQ1XYZ: @ALLCALL CQ CQ CQ FN42 "},
        {directed[0].frame, directed[0].type_bits, 1600, " Q1XYZ -\tQ1XYZ: 3XQ1XY SNR? "}};
    TempDir dir;
    for (const Submode m : {Submode{"A", 0, 15, "120015"}, Submode{"B", 1, 10, "120010"}, Submode{"C", 2, 6, "120006"},
                            Submode{"E", 4, 30, "120030"}}) {
        // Unit tones at 1000 amplitude; white noise of variance 12e6 puts each at
        // -10 dB in 2500 Hz.
        std::vector<double> audio(static_cast<std::size_t>(m.period) * 12000, 0.0);
        // A fixed seed per submode makes each run repeat the same noise.
        std::mt19937 random(static_cast<unsigned>(m.code + 1));
        // The tone's power is 1000 * 1000 / 2 = 0.5e6. The noise fills 6000 Hz, so 2500 Hz of it
        // holds 12e6 * 2500 / 6000 = 5e6, ten times as much.
        std::normal_distribution<double> noise(0, std::sqrt(12.0) * 1000);
        for (auto& v : audio) v = noise(random);
        for (const auto& s : sent) {
            const auto tones = gfsk8::frame_audio(m.code, s.type, s.frame, s.hz);
            ASSERT_FALSE(tones.empty());
            // Both frames are added over the same stretch of time and are told apart by frequency
            // alone.
            for (std::size_t i = 0; i < tones.size() && i < audio.size(); ++i) audio[i] += 1000.0 * tones[i];
        }
        const auto path = dir / (std::string(m.letter) + ".wav");
        testing_support::write_file(path, period_wav(audio));
        const auto run = testing_support::run_separately(
            dir.path(), {testing_support::bin("tovrek"), "--mode", m.letter, "--utc", m.utc, "--high", "3000", path.string()});
        EXPECT_EQ(run.code, 0) << m.letter << run.err;
        for (const auto& s : sent) {
            // The exact line, with the decoder's measured SNR, dt and frequency read off it.
            bool found = false;
            std::size_t at = 0;
            while (at < run.out.size()) {
                const auto end = run.out.find('\n', at);
                // On a last line without a newline the count is huge, and substr cuts it to what
                // is left.
                const std::string line = run.out.substr(at, end - at);
                at = end == std::string::npos ? run.out.size() : end + 1;
                // The spaces on both sides keep the frame from matching inside a longer word.
                if (line.find(" " + s.frame + " ") == std::string::npos) continue;
                found = true;
                int snr = 0, hz = 0, type = 0;
                double dt = 0;
                char utc[16], mode[4], frame[16];
                // The field widths leave room for the terminator in each buffer.
                ASSERT_EQ(std::sscanf(line.c_str(), "%15s %d %lf %d %3s %d %15s", utc, &snr, &dt, &hz, mode, &type, frame), 7);
                char measured[64];
                // Printing the parsed numbers again lets the whole line be compared exactly, which
                // fixes its format, while the values themselves are held only to the tolerances
                // below.
                std::snprintf(measured, sizeof measured, " %d %.3f %d ", snr, dt, hz);
                EXPECT_EQ(line, std::string(m.utc) + measured + m.letter + " " + std::to_string(s.type) + " " + s.frame +
                                    s.tail);
                EXPECT_NEAR(snr, -10, 5) << line;
                EXPECT_NEAR(hz, s.hz, 3) << line;
                EXPECT_LT(std::abs(dt), 1.0) << line;
            }
            // Without this a frame that never appeared would pass, since the checks above run only
            // on matching lines.
            EXPECT_TRUE(found) << m.letter << " " << s.frame << "\n" << run.out;
        }
    }
}
