// Decoding sensitivity of the engine against jt9 on the generator's own audio.
//
// One recording holds FT8 stations at SNR -24..-12 dB in 1 dB steps, several per step
// (one per step on each channel and period). `morlith decoder` replays it; jt9 also
// decodes the per-period WAVs a perfect receiver would hear (same signals and SNRs, fresh
// noise). Per step the program prints how many messages each road decoded, and the
// engine's loss in dB: the area between the two decode-fraction curves over the steps,
// which is the shift between the curves when the range spans both transitions.
//
// Both roads count a message the same way: as a whole run of words anywhere in a
// decoder's line, so that jt9's trailing marks ("?", "a1") do not hide a decode on
// either side. The seed picks the noise.
//
// Usage: decode_sensitivity [--periods N] [--channels N] [--seed N] [--keep DIR]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decode/decoder_run.hpp"
#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int snr_low = -24;
constexpr int snr_high = -12;
constexpr int steps = snr_high - snr_low + 1;

std::string bin(const std::string& name) { return std::string(MORLITH_BIN_DIR) + "/" + name; }

std::string call_of(int channel, int period, int step) {
    // A distinct standard call per transmission: K<digit><three letters>.
    int n = (channel * 64 + period) * steps + step;
    std::string call = std::string("K").append(std::to_string(n % 10));
    n /= 10;
    for (int i = 0; i < 3; ++i, n /= 26) call += static_cast<char>('A' + n % 26);
    return call;
}

// Whether a decoder's output line carries `message` as whole words.
bool mentions(const std::string& line, const std::string& message) {
    std::string padded = " " + line + " ";
    for (char& c : padded)
        if (c == '\t' || c == '\r') c = ' ';
    return padded.find(" " + message + " ") != std::string::npos;
}

platform::CapturedRun run(const std::vector<std::string>& argv, const fs::path& folder, double limit) {
    platform::Child::Options options;
    options.directory = folder;
    options.merge_errors = true;
    return platform::run_captured(argv, options, limit, nullptr, 64 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    int periods = 16, channels = 3;
    unsigned long seed = 7;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--periods") periods = std::atoi(argv[i + 1]);
        else if (a == "--channels") channels = std::atoi(argv[i + 1]);
        else if (a == "--seed") seed = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--keep") keep = argv[i + 1];
    }
    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("morlith-sensitivity-" + std::to_string(::getpid()))
                                : fs::path(keep);
    fs::create_directories(dir);
    const int rate = 96000;
    std::vector<double> dials;
    for (int c = 0; c < channels; ++c) dials.push_back(14070000 + 5000.0 * c);

    // Recording: starts 2 s before 12:00:00 UTC on 2025-01-01 and holds `periods` FT8 periods.
    std::vector<std::string> synth{bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate",
                                   std::to_string(rate), "--center", "14080000", "--start-utc", "20250101_115958",
                                   "--seconds", std::to_string(periods * 15 + 3), "--wav-dir", (dir / "ref").string(),
                                   "--seed", std::to_string(seed)};
    std::map<std::string, int> snr_of;  // message -> SNR
    for (int c = 0; c < channels; ++c)
        for (int p = 0; p < periods; ++p)
            for (int s = 0; s < steps; ++s) {
                int snr = snr_low + s;
                // Steps spread over the passband, shuffled per period so no SNR keeps one place.
                int slot = (s * 5 + p * 3) % steps;
                std::string message = "CQ " + call_of(c, p, s) + " FN42";
                snr_of[message] = snr;
                char spec[256];
                std::snprintf(spec, sizeof spec, "mode=FT8,dial=%.0f,audio=%d,snr=%d,period=%d,text=%s", dials[c],
                              300 + slot * 200, snr, p, message.c_str());
                synth.push_back("--signal");
                synth.push_back(spec);
            }
    std::cerr << "Writing the recording (" << snr_of.size() << " transmissions)...\n";
    auto made = run(synth, dir, 3600);
    if (made.exit_code != 0) {
        std::cerr << made.output;
        return 1;
    }

    // Direct: jt9 on the generator's audio, exactly as the pool runs it.
    std::cerr << "Decoding the generator's WAVs with jt9...\n";
    std::set<std::string> direct;
    for (const auto& folder : fs::directory_iterator(dir / "ref"))
        for (const auto& wav : fs::directory_iterator(folder.path())) {
            std::vector<std::string> argv{"jt9"};
            // FT8 arguments name neither the period nor the dial.
            for (auto& a : decoder_arguments(DigitalMode::FT8, 0, 0, 2, 4000, wav.path().filename().string()))
                argv.push_back(std::move(a));
            auto out = run(argv, folder.path(), 60);
            std::istringstream lines(out.output);
            for (std::string line; std::getline(lines, line);)
                for (const auto& [message, snr] : snr_of)
                    if (mentions(line, message)) direct.insert(message);
        }

    // Through the engine.
    std::cerr << "Replaying the recording through morlith...\n";
    std::string frequencies;
    for (double d : dials) {
        char item[64];
        std::snprintf(item, sizeof item, "%sFT8:%.3fM", frequencies.empty() ? "" : ",", d / 1e6);
        frequencies += item;
    }
    fs::create_directories(dir / "state");
    std::vector<std::string> engine{bin("morlith"), "--mode", "decoder", "--iq-file", (dir / "rec.iq").string(),
                                    "--iq-rate", std::to_string(rate), "--start-utc", "20250101_115958",
                                    "--frequencies", frequencies, "--center-frequency", "14.080M", "--all-txt",
                                    (dir / "ALL.TXT").string(), "--work-dir", (dir / "state").string()};
    ::setenv("LOCALAPPDATA", (dir / "state").c_str(), 1);
    auto replay = run(engine, dir, 3600);
    if (replay.exit_code != 0) {
        std::cerr << replay.output;
        return 1;
    }
    std::set<std::string> through;
    std::ifstream all(dir / "ALL.TXT");
    for (std::string line; std::getline(all, line);) {
        for (const auto& [message, snr] : snr_of)
            if (mentions(line, message)) through.insert(message);
    }

    std::vector<int> sent(steps), by_jt9(steps), by_engine(steps);
    for (const auto& [message, snr] : snr_of) {
        int s = snr - snr_low;
        sent[s] += 1;
        by_jt9[s] += direct.count(message);
        by_engine[s] += through.count(message);
    }
    double loss = 0;
    std::printf("SNR dB  sent  jt9 direct  engine\n");
    for (int s = 0; s < steps; ++s) {
        std::printf("%6d  %4d  %10d  %6d\n", snr_low + s, sent[s], by_jt9[s], by_engine[s]);
        loss += static_cast<double>(by_jt9[s] - by_engine[s]) / sent[s];
    }
    std::printf("seed %lu\n", seed);
    std::printf("decoded: jt9 direct %zu, engine %zu of %zu\n", direct.size(), through.size(), snr_of.size());
    std::printf("engine loss: %.2f dB (area between the decode curves, 1 dB steps)\n", loss);
    if (keep.empty()) fs::remove_all(dir);
    return 0;
}
