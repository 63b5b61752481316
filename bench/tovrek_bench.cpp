// tovrek on one JS8 A period holding ten signals at -10 dB: wall time of the whole
// program (start, WAV, decode, lines) per run, and how many of the ten it printed.
// Usage: morlith-tovrek-bench [RUNS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "js8/codec/message_pack.hpp"
#include "js8/transmit.hpp"
#include "platform/program.hpp"

namespace {

// Builds the two bytes by shifting, low byte first, so the WAV fields come out the same on a host
// of either byte order; 12000 (0x2EE0) through le32 becomes E0 2E 00 00.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

}  // namespace

// The function-level try sends a failed tovrek run, or an exception from the frame builder, to the
// handler at the end, which prints it and exits with 1.
int main(int argc, char** argv) try {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // 15 s at the 12000 Hz written in the header below.
    std::vector<double> audio(180000);
    std::mt19937 random(1);
    // A tone of amplitude 1000 has power 500,000. The noise variance of 12,000,000 spreads over 0
    // to 6000 Hz, so 2500 Hz of it holds 5,000,000: ten times the tone, hence -10 dB.
    std::normal_distribution<double> noise(0, std::sqrt(12.0) * 1000);  // -10 dB in 2500 Hz for 1000-unit tones
    for (auto& v : audio) v = noise(random);
    const char* calls[] = {"K1ABC", "W2DEF", "N3GHI", "KA4JKL", "WB5MNO", "AA6PQR", "K7STU", "W8VWX", "N9YZA", "KB0BCD"};
    std::vector<std::string> frames;
    for (int k = 0; k < 10; ++k) {
        const auto f = js8::build_message_frames(calls[k], "FN42", "", "CQ CQ CQ FN42", false, false, false);
        // at(0) throws on an empty list, before f[0] is used. Only the first frame of each message
        // is sent and looked for.
        frames.push_back(f.at(0).frame);
        // The carriers stand 200 Hz apart, from 500 to 2300 Hz.
        const auto tones = gfsk8::frame_audio(0, f[0].type_bits, f[0].frame, 500.0 + 200.0 * k);
        for (std::size_t i = 0; i < tones.size() && i < audio.size(); ++i) audio[i] += 1000.0 * tones[i];
    }
    std::string chunks = "fmt " + le32(16) + le16(1) + le16(1) + le32(12000) + le32(24000) + le16(2) + le16(16);
    // 180000 samples of 2 bytes; this must change together with the length of audio.
    chunks += "data" + le32(360000);
    for (double v : audio)
        chunks += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)))));
    const auto path = std::filesystem::temp_directory_path() / "morlith-tovrek-bench.wav";
    // The 4 counts the "WAVE" tag. The stream is a temporary, closed at the end of this statement,
    // so the file is complete before tovrek opens it.
    std::ofstream(path, std::ios::binary) << "RIFF" << le32(static_cast<std::uint32_t>(4 + chunks.size())) << "WAVE" << chunks;

    const auto program = platform::find_program("tovrek");
    std::vector<double> seconds;
    std::size_t found = 0;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto run = platform::run_captured({program.string(), "--mode", "A", "--utc", "120000", path.string()}, {}, 120,
                                                nullptr, 1 << 20);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (run.exit_code != 0) throw std::runtime_error("tovrek failed: " + run.output);
        // Reset for each run, so the count printed is that of the last run, not a sum.
        found = 0;
        for (const auto& f : frames)
            if (run.output.find(" " + f + " ") != std::string::npos) ++found;
    }
    std::filesystem::remove(path);
    std::sort(seconds.begin(), seconds.end());
    // With an even number of runs this takes the upper of the two middle times, the third of four.
    std::printf("tovrek A period, 10 signals at -10 dB: median %.2f s, max %.2f s over %d runs; %zu of 10 printed\n",
                seconds[seconds.size() / 2], seconds.back(), runs, found);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "morlith-tovrek-bench: %s\n", e.what());
    return 1;
}
