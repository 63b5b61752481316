// The CPU cost of live audio receivers beside the decoders: a 2 MS/s capture on the CPU
// receive engine with the decoder channels of a busy spotter (through the channelizer),
// replayed as fast as it goes, first alone and then with 16 USB audio receivers of 48 kHz
// audio on the live audio hub. Their outputs are sockets nobody listens to, so the figure
// is the receivers' DSP work (rows, demodulation, resampling, queueing); delivery to a
// listener is one send per block on the output's own thread.
//
// Prints the engine's own frame work (CPU seconds per signal second, all threads), the
// same with the receivers, the receivers' cost in cores per channel and as a share of the
// engine's time, and whether the 16 channels cost less than the engine's frame work.
//
//   morlith-live-audio-bench [--seconds S] [--channels N] [--repeats N] [--smoke]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "engine/live/hub.hpp"
#include "engine/receive/channelizer.hpp"
#include "engine/receive/receive_engine.hpp"

namespace {

using cf = std::complex<float>;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr double rate = 2e6, centre = 14.1e6;

struct Result {
    double cpu = 0;   // CPU seconds per signal second
    double wall = 0;  // wall seconds per signal second
};

// One replay of `seconds` of the input with `channels` audio receivers (0: decoders only).
Result replay(const std::vector<cf>& input, double seconds, int channels, const std::filesystem::path& folder) {
    // The 20 m spotter's decoder channels: FT8, FT4, JS8, WSPR and their neighbours.
    const std::vector<double> dials{14074000, 14080000, 14078000, 14095600, 14070000, 14071000,
                                    14076000, 14090000, 14100000, 14110000, 14120000, 14130000};
    std::string description;
    auto engine = cpu_receive_engine_iq(rate, receive_frame_length(rate), 0, description);
    Channelizer capture(rate, centre, dials, 4000, 1);
    capture.receive_from(engine, true);
    std::vector<AudioChannel> audio;
    for (int i = 0; i < channels; ++i)
        audio.push_back(parse_audio_channel("id=b" + std::to_string(i) + ",frequency=" +
                                            std::to_string(13.7e6 + 50000.0 * i) + ",modulation=USB,socket=" +
                                            (folder / (std::string("b").append(std::to_string(i)))).string()));
    std::unique_ptr<LiveAudio> hub;
    if (channels > 0) {
        hub = std::make_unique<LiveAudio>(rate, centre, rate, audio, AnalysisSettings{}, engine);
        capture.spectrum_handler([&](const SpectrumFrame& f) { hub->process(f); });
    }
    std::vector<std::vector<float>> out;
    const std::size_t total = static_cast<std::size_t>(seconds * rate);
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(input.size(), total - done);
        capture.process(input.data(), n, out);
        done += n;
    }
    Result r;
    r.cpu = (cpu_seconds() - c0) / seconds;
    r.wall = std::chrono::duration<double>(Clock::now() - w0).count() / seconds;
    capture.spectrum_handler(nullptr);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    int channels = 16, repeats = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--channels" && i + 1 < argc) channels = std::atoi(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (a == "--smoke") seconds = 1, channels = 4, repeats = 1;
        else {
            std::fprintf(stderr, "usage: morlith-live-audio-bench [--seconds S] [--channels N] [--repeats N] [--smoke]\n");
            return 2;
        }
    }
    // Half a second of noise with a few carriers, replayed in a loop.
    std::vector<cf> input(static_cast<std::size_t>(rate / 2));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 0.01f);
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double t = double(i) / rate;
        input[i] = cf(noise(random), noise(random)) + 0.05f * std::polar(1.0f, float(2 * M_PI * std::fmod(301000 * t, 1.0)));
    }
    const auto folder = std::filesystem::temp_directory_path() / ("morlith-live-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<double> alone_cpu, with_cpu, alone_wall, with_wall;
    // The outputs' notes (waiting for a socket, dropped audio) are expected here: kept quiet.
    const int saved = ::dup(2), quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    for (int r = 0; r < repeats; ++r) {
        auto a = replay(input, seconds, 0, folder);
        auto b = replay(input, seconds, channels, folder);
        alone_cpu.push_back(a.cpu);
        alone_wall.push_back(a.wall);
        with_cpu.push_back(b.cpu);
        with_wall.push_back(b.wall);
    }
    ::dup2(saved, 2);
    ::close(quiet);
    ::close(saved);
    std::filesystem::remove_all(folder);
    const double a = median(alone_cpu), b = median(with_cpu), cost = std::max(0.0, b - a);
    std::printf("2 MS/s capture, 12 decoder channels, %.0f s of signal, medians of %d runs\n", seconds, repeats);
    std::printf("engine frame work alone:      %.3f cores (CPU s per signal s), real-time factor %.1fx\n", a,
                1 / median(alone_wall));
    std::printf("with %2d USB 48 kHz receivers: %.3f cores, real-time factor %.1fx\n", channels, b, 1 / median(with_wall));
    std::printf("receivers: %.4f cores per channel, %.1f %% of the engine's time; %d channels %s the engine's frame work\n",
                cost / channels, 100 * cost / b, channels, cost < a ? "cost less than" : "cost MORE than");
    return 0;
}
