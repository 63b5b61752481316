#pragma once
// A live receiver run checked against an IQ replay of the same recording: the FT8
// recording both use, the ALL.TXT fields they are compared by, and the comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace testing_support {

struct Decoded {
    std::string dial;
    int snr = 0;
    int audio = 0;
};

// Message -> fields of each ALL.TXT line ("<stamp> <MHz> Rx FT8 <snr> <dt> <audio> <message>").
inline std::map<std::string, Decoded> decodes(const std::string& all) {
    std::map<std::string, Decoded> out;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string stamp, mhz, rx, mode, message;
        double dt = 0;
        Decoded d;
        if (!(words >> stamp >> mhz >> rx >> mode >> d.snr >> dt >> d.audio)) continue;
        std::getline(words, message);
        d.dial = mhz;
        out[message.substr(1)] = d;
    }
    return out;
}

// The test-signal tool's command for 18 s of 20 m around 14.076 MHz from 12:00:13 UTC,
// holding three FT8 stations at -12, -6 and 0 dB in the period from 12:00:15.
inline std::vector<std::string> ft8_recording(const std::filesystem::path& file, int rate) {
    std::vector<std::string> synth{bin("morlith-iq-synth"), "--out", file.string(), "--iq-rate", std::to_string(rate),
                                   "--center", "14076000", "--start-utc", "20250101_120013", "--seconds", "18",
                                   "--seed", "7"};
    const char* messages[] = {"CQ K1ABC FN42", "W9XYZ K1ABC -11", "CQ DX G4ABC IO91"};
    for (int i = 0; i < 3; ++i) {
        synth.push_back("--signal");
        synth.push_back("mode=FT8,dial=14074000,audio=" + std::to_string(700 + 600 * i) + ",snr=" +
                        std::to_string(-12 + 6 * i) + ",text=" + messages[i]);
    }
    return synth;
}

// Makes the FT8 recording at `rate` as `dir`/20m.iq and replays it with `replay` (the
// engine's decoder command, writing `all_txt`); the replay's decodes, none on failure.
inline std::map<std::string, Decoded> replayed_recording(const std::filesystem::path& dir, int rate,
                                                         std::vector<std::string> replay,
                                                         const std::filesystem::path& all_txt) {
    platform::Child::Options options;
    options.merge_errors = true;
    auto made = platform::run_captured(ft8_recording(dir / "20m.iq", rate), options, 120, nullptr, 1 << 24);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    if (made.exit_code != 0) return {};
    replay.insert(replay.end(), {"--iq-file", (dir / "20m.iq").string(), "--iq-rate", std::to_string(rate),
                                 "--start-utc", "20250101_120013"});
    auto replayed = platform::run_captured(replay, options, 180, nullptr, 1 << 24);
    EXPECT_EQ(replayed.exit_code, 0) << replayed.output;
    return decodes(read_file(all_txt));
}

struct LiveRun {
    bool decoded = false;  // the decodes came before the limit or the engine's end
    int exit_code = -1;
    std::string output;    // standard output and error
};

// Runs a live engine until `live_txt` holds `count` decodes (or it ends, or `limit`
// passes), then closes its input, which ends it, and collects what it printed.
inline LiveRun run_until_decoded(const std::vector<std::string>& argv, const std::filesystem::path& live_txt,
                                 std::size_t count, std::chrono::seconds limit) {
    platform::Child::Options options;
    options.input = true;
    options.merge_errors = true;
    auto engine = platform::Child::start(argv, options);
    LiveRun run;
    char buffer[4096];
    run.decoded = eventually(
        [&] {
            int n = engine->read_some(buffer, sizeof buffer, 50);
            if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
            return decodes(read_file(live_txt)).size() >= count || engine->exited();
        },
        limit);
    engine->close_stdin();
    for (int n; (n = engine->read_some(buffer, sizeof buffer, 20000)) > 0;) run.output.append(buffer, n);
    run.exit_code = engine->wait();
    return run;
}

// Every replayed decode is in the live ALL.TXT with the same dial, audio and SNR (±2).
inline void expect_same_decodes(const std::map<std::string, Decoded>& expected, const std::filesystem::path& live,
                                const std::string& context) {
    const auto got = decodes(read_file(live));
    for (const auto& [message, d] : expected) {
        auto it = got.find(message);
        ASSERT_NE(it, got.end()) << message << " missing from\n" << read_file(live) << context;
        EXPECT_EQ(it->second.dial, d.dial) << message;
        EXPECT_LE(std::abs(it->second.audio - d.audio), 2) << message;
        EXPECT_LE(std::abs(it->second.snr - d.snr), 2) << message;
    }
}

}  // namespace testing_support
