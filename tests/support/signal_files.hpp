#pragma once
// Test signals from files: the test-signal tool's IQ recordings, 12 kHz PCM16 WAV files,
// and one FT8 period from the real generator `ft8sim`.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace testing_support {

inline float pcm16_at(const std::string& bytes, std::size_t at) {
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                       (static_cast<unsigned char>(bytes[at + 1]) << 8));
    return static_cast<float>(v) / 32768.0f;
}

// Little-endian signed 16-bit I,Q pairs, scaled to -1..1.
inline std::vector<std::complex<float>> read_iq(const std::filesystem::path& path) {
    std::string bytes = read_file(path);
    std::vector<std::complex<float>> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {pcm16_at(bytes, 4 * i), pcm16_at(bytes, 4 * i + 2)};
    return out;
}

// The samples after a WAV file's 44-byte header, scaled to -1..1.
inline std::vector<float> wav_samples(const std::filesystem::path& path) {
    std::string bytes = read_file(path);
    std::vector<float> out((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pcm16_at(bytes, 44 + 2 * i);
    return out;
}

// One FT8 period at 1500 Hz from the real generator, with its noise at `snr` dB, as channel
// audio; `folder` is made for the run and removed after it.
inline std::vector<float> ft8sim_period(const std::filesystem::path& folder, const std::string& message, int snr) {
    std::filesystem::create_directories(folder);
    platform::Child::Options options;
    options.directory = folder;
    auto run = platform::run_captured({"ft8sim", message, "1500", "0.0", "0", "0", "1", std::to_string(snr)}, options,
                                      60, nullptr, 1 << 20);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    auto audio = wav_samples(folder / "000000_000001.wav");
    std::filesystem::remove_all(folder);
    return audio;
}

}  // namespace testing_support
