// Replays a whole-band recording through `morlith decoder` and sets the engine's own
// CPU time against its decoders'.
//
// The recording (written by morlith-iq-synth at 8.4 MS/s around 17.6 MHz) holds the
// 20, 17 and 15 m FT8, FT4 and WSPR channels: FT8 and WSPR stations on their dials, the
// FT4 channels with noise only (the generator makes no FT4), which the decoders still
// work through. Per signal minute the program prints the CPU seconds of morlith's own
// threads (engine, channels, scheduling) and of the decoder processes it ran.
//
// Usage: wideband_replay [--seconds S] [--rate HZ] [--keep DIR]
//   --seconds: recording length (default 123: one whole WSPR period and eight FT8 ones)
//   --keep: leave the recording and ALL.TXT in DIR; a recording of the right size already
//           there is replayed again instead of written anew
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& name) { return std::string(MORLITH_BIN_DIR) + "/" + name; }

double children_cpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

platform::CapturedRun run(const std::vector<std::string>& argv, const fs::path& folder) {
    platform::Child::Options options;
    options.directory = folder;
    options.merge_errors = true;
    return platform::run_captured(argv, options, 7200, nullptr, 64 << 20);
}

// "Thread CPU this run (cores): total=X ...": morlith's own threads, in cores.
double own_cores(const std::string& output) {
    const std::string key = "Thread CPU this run (cores): total=";
    std::size_t at = output.rfind(key);
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + key.size());
}

// The run's "Receive engine: ..." line (which engine, how many threads).
std::string engine_line(const std::string& output) {
    std::size_t at = output.find("Receive engine: ");
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

struct Channel {
    const char* mode;
    double dial;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 123, rate = 8.4e6;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--keep") keep = argv[i + 1];
    }
    const double centre = 17.6e6;
    const std::vector<Channel> channels = {
        {"FT8", 14.074e6}, {"FT4", 14.080e6}, {"WSPR", 14.0956e6}, {"FT8", 18.100e6}, {"FT4", 18.104e6},
        {"WSPR", 18.1046e6}, {"FT8", 21.074e6}, {"FT4", 21.140e6}, {"WSPR", 21.0946e6},
    };
    fs::path dir = keep.empty() ? fs::temp_directory_path() / ("morlith-wideband-" + std::to_string(::getpid()))
                                : fs::path(keep);
    fs::create_directories(dir / "state");

    std::vector<std::string> synth{bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate",
                                   std::to_string(rate), "--center", std::to_string(centre), "--start-utc",
                                   "20250101_115958", "--seconds", std::to_string(seconds), "--seed", "3"};
    std::string frequencies;
    int station = 0;
    for (const Channel& c : channels) {
        char item[64];
        std::snprintf(item, sizeof item, "%s%s:%.4fM", frequencies.empty() ? "" : ",", c.mode, c.dial / 1e6);
        frequencies += item;
        if (std::string(c.mode) == "FT4") continue;
        for (int k = 0; k < (std::string(c.mode) == "FT8" ? 4 : 2); ++k, ++station) {
            char spec[160];
            char call[8];
            std::snprintf(call, sizeof call, "K%dW%c%c", station % 10, 'A' + station % 26, 'A' + (station / 26) % 26);
            if (std::string(c.mode) == "FT8")
                std::snprintf(spec, sizeof spec, "mode=FT8,dial=%.0f,audio=%d,snr=%d,text=CQ %s FN42", c.dial,
                              600 + 500 * k, -12 + 3 * k, call);
            else
                std::snprintf(spec, sizeof spec, "mode=WSPR,dial=%.0f,audio=%d,snr=%d,text=%s FN42 37", c.dial,
                              1450 + 60 * k, -20 + 4 * k, call);
            synth.push_back("--signal");
            synth.push_back(spec);
        }
    }
    auto tidy = [&] {
        if (keep.empty()) fs::remove_all(dir);  // gigabytes
    };
    std::error_code missing;
    const auto expected = static_cast<std::uintmax_t>(std::llround(seconds * rate)) * 4;
    if (fs::file_size(dir / "rec.iq", missing) == expected && !missing) {
        std::cerr << "Replaying the recording already in " << dir.string() << "\n";
    } else {
        std::cerr << "Writing " << seconds << " s at " << rate / 1e6 << " MS/s...\n";
        auto made = run(synth, dir);
        if (made.exit_code != 0) {
            std::cerr << made.output;
            tidy();
            return 1;
        }
    }
    fs::remove(dir / "ALL.TXT", missing);

    std::cerr << "Replaying through morlith...\n";
    std::vector<std::string> engine{bin("morlith"), "--mode", "decoder", "--iq-file", (dir / "rec.iq").string(),
                                    "--iq-rate", std::to_string(rate), "--start-utc", "20250101_115958",
                                    "--frequencies", frequencies, "--center-frequency", std::to_string(centre),
                                    // the longest limits: a decoder cut short on a busy machine changes ALL.TXT
                                    "--decoder-timeout", "60", "--wspr-timeout", "110",
                                    "--all-txt", (dir / "ALL.TXT").string(), "--work-dir", (dir / "state").string()};
    ::setenv("LOCALAPPDATA", (dir / "state").c_str(), 1);
    double cpu0 = children_cpu();
    auto t0 = std::chrono::steady_clock::now();
    auto replay = run(engine, dir);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = children_cpu() - cpu0;  // morlith and the decoders it waited for
    double cores = own_cores(replay.output);
    if (replay.exit_code != 0) {
        std::cerr << replay.output;
        // A decoder that ran out of time on a busy machine still leaves the figures.
        if (cores < 0) {
            tidy();
            return 1;
        }
        std::printf("morlith ended with status %d (see above); the figures cover the whole run\n", replay.exit_code);
    }
    int decodes = 0;
    {
        std::FILE* all = std::fopen((dir / "ALL.TXT").c_str(), "r");
        for (int ch; all && (ch = std::fgetc(all)) != EOF;) decodes += ch == '\n';
        if (all) std::fclose(all);
    }
    const double minutes = seconds / 60;
    std::printf("recording: %.0f s at %.1f MS/s, %zu channels, %d decodes; replay %.1f s wall (%.2fx real time)\n",
                seconds, rate / 1e6, channels.size(), decodes, wall, seconds / wall);
    if (const std::string line = engine_line(replay.output); !line.empty()) std::printf("%s\n", line.c_str());
    if (cores < 0) {
        std::printf("morlith printed no thread CPU line; all processes: %.2f CPU s per signal minute\n", total / minutes);
    } else {
        double own = cores * wall;
        std::printf("CPU s per signal minute: morlith's own threads %.2f, decoders %.2f (own / decoders %.2f)\n",
                    own / minutes, (total - own) / minutes, own / std::max(1e-9, total - own));
    }
    tidy();
    return 0;
}
