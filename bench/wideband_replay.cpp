// Replays a whole-band recording through `morlith decoder` and sets the engine's own
// CPU time against its decoders'.
//
// The recording (written by morlith-iq-synth at 8.4 MS/s around 17.6 MHz) holds the
// 20, 17 and 15 m FT8, FT4 and WSPR channels: FT8 and WSPR stations on their dials, the
// FT4 channels with noise only (the generator makes no FT4), which the decoders still
// work through. Per signal minute the program prints the CPU seconds of morlith's own
// threads (engine, channels, scheduling) and of the decoder processes it ran, both from
// the kernel's accounting of the morlith process: its own threads' time, and the time of
// the children it waited for, read when it has ended and before it is reaped.
//
// Usage: wideband_replay [--seconds S] [--rate HZ] [--runs N] [--keep DIR]
//   --seconds: recording length (default 123: one whole WSPR period and eight FT8 ones)
//   --runs: replays of the same recording (default 5); each is printed, then the
//           minimum, median and maximum of each figure
//   --keep: leave the recording and ALL.TXT in DIR; a recording of the right size already
//           there is replayed again instead of written anew
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& name) { return std::string(MORLITH_BIN_DIR) + "/" + name; }

platform::CapturedRun run(const std::vector<std::string>& argv, const fs::path& folder) {
    platform::Child::Options options;
    options.directory = folder;
    options.merge_errors = true;
    return platform::run_captured(argv, options, 7200, nullptr, 64 << 20);
}

// One run of a program as this process's own child, its output in a file, with the
// kernel's CPU accounting of it: its own threads, and the children it waited for.
struct Accounted {
    int status = -1;     // exit code, or -1 when it did not end normally
    double own = 0;      // CPU s of the program's own threads
    double children = 0; // CPU s of the children it waited for (the decoders)
    double wall = 0;
    std::string output;
};

Accounted run_accounted(const std::vector<std::string>& argv, const fs::path& folder, const fs::path& log) {
    Accounted a;
    std::vector<char*> args;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return a;
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    a.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ended but not yet reaped: /proc still holds its times (fields 14-17, in clock ticks).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    const double tick = double(::sysconf(_SC_CLK_TCK));
    if (f.size() > 14) {
        a.own = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
        a.children = (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) / tick;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(log);
    a.output.assign((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return a;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// The run's "Receive engine: ..." line (which engine, how many threads).
std::string engine_line(const std::string& output) {
    std::size_t at = output.find("Receive engine: ");
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

// The machine's 1, 5 and 15 minute load averages, as a figure's conditions.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string one, five, fifteen;
    f >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Channel {
    const char* mode;
    double dial;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 123, rate = 8.4e6;
    int runs = 5;
    std::string keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--rate") rate = std::atof(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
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
    std::vector<std::string> engine{bin("morlith"), "--mode", "decoder", "--iq-file", (dir / "rec.iq").string(),
                                    "--iq-rate", std::to_string(rate), "--start-utc", "20250101_115958",
                                    "--frequencies", frequencies, "--center-frequency", std::to_string(centre),
                                    // the longest limits: a decoder cut short on a busy machine changes ALL.TXT
                                    "--decoder-timeout", "60", "--wspr-timeout", "110",
                                    "--all-txt", (dir / "ALL.TXT").string(), "--work-dir", (dir / "state").string()};
    ::setenv("LOCALAPPDATA", (dir / "state").c_str(), 1);
    const double minutes = seconds / 60;
    std::vector<double> own, decoders, ratio, pace;
    const std::string load_before = load_average();
    std::printf("recording: %.0f s at %.1f MS/s, %zu channels; CPU s per signal minute from the kernel's accounting "
                "of morlith (its own threads; the decoders it waited for)\n",
                seconds, rate / 1e6, channels.size());
    for (int k = 0; k < runs; ++k) {
        fs::remove(dir / "ALL.TXT", missing);
        std::cerr << "Replaying through morlith (" << k + 1 << " of " << runs << ")...\n";
        Accounted replay = run_accounted(engine, dir, dir / "morlith.log");
        if (replay.status != 0) {
            std::cerr << replay.output;
            // A decoder that ran out of time on a busy machine still leaves the figures.
            if (replay.own <= 0) {
                tidy();
                return 1;
            }
            std::printf("morlith ended with status %d (see above); the figures cover the whole run\n", replay.status);
        }
        int decodes = 0;
        {
            std::FILE* all = std::fopen((dir / "ALL.TXT").c_str(), "r");
            for (int ch; all && (ch = std::fgetc(all)) != EOF;) decodes += ch == '\n';
            if (all) std::fclose(all);
        }
        own.push_back(replay.own / minutes);
        decoders.push_back(replay.children / minutes);
        ratio.push_back(replay.own / std::max(1e-9, replay.children));
        pace.push_back(seconds / replay.wall);
        if (k == 0)
            if (const std::string line = engine_line(replay.output); !line.empty()) std::printf("%s\n", line.c_str());
        std::printf("run %d: morlith's own threads %.2f, decoders %.2f (own / decoders %.2f); %d decodes; %.1f s wall "
                    "(%.2fx real time)\n",
                    k + 1, own.back(), decoders.back(), ratio.back(), decodes, replay.wall, pace.back());
        std::fflush(stdout);
    }
    auto row = [](const char* what, const std::vector<double>& v) {
        const Spread s = spread(v);
        std::printf("%-34s min %.2f  median %.2f  max %.2f\n", what, s.min, s.median, s.max);
    };
    std::printf("over %d runs; load average %s before, %s after:\n", runs, load_before.c_str(),
                load_average().c_str());
    row("morlith CPU s per signal minute", own);
    row("decoders CPU s per signal minute", decoders);
    row("own / decoders", ratio);
    row("pace (x real time)", pace);
    tidy();
    return 0;
}
