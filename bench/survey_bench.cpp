// Wideband survey and band scanner costs (figures in docs/performance.md):
//  - the survey runner at 2.4 and 10 MS/s: fed at the capture's own pace without waiting
//    (as from a live receiver), the samples its ring dropped and the CPU cores used; and fed
//    as fast as it takes them, the sustained input rate;
//  - the band scanner: the CPU share of a core that one running RTTY decoder costs.
// Usage: survey_bench [--smoke] [--seconds S]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "engine/survey/band_scanner.hpp"
#include "engine/survey/survey_runner.hpp"
#include "support/dsp_test_kit.hpp"

namespace {

using IQ = dsp_kit::IQ;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One second of capture: noise and a dozen emitters across the survey's band.
IQ capture_second(double rate) {
    IQ x = dsp_kit::iq_tone(-500e3, 1.0, rate, 0.02);
    std::mt19937 gen(5);
    for (int k = 0; k < 10; ++k) {
        std::vector<int> bits(46);
        for (auto& b : bits) b = int(gen() & 1);
        dsp_kit::iq_mix_in(x, dsp_kit::iq_fsk(bits, 45.45, 170, -400e3 + 80e3 * k, rate, 0.02));
    }
    dsp_kit::iq_mix_in(x, dsp_kit::iq_fm(450e3, 3000, 50, 1.0, rate, 0.05));
    x.resize(std::size_t(rate));
    dsp_kit::iq_add_noise(x, 0.01, 1);
    return x;
}

struct Run {
    double wall = 0, cpu = 0;
    std::uint64_t pushed = 0;
    unsigned long long dropped = 0;
};

// Feeds `seconds` of capture (the one second repeated) to a runner: at the capture's own
// pace without waiting, as a live receiver does, or as fast as it takes them.
Run feed(const IQ& second, double rate, double seconds, bool paced) {
    sig::SurveyRunner::Config c;
    c.capture_rate = rate;
    c.centre_hz = 14.2e6;
    c.receiver_label = "bench";
    c.blocking = !paced;
    sig::SurveyRunner runner(c);
    const std::size_t block = 65536;
    const double t0 = 1.7e9, cpu0 = cpu_seconds();
    const auto start = Clock::now();
    const auto total = std::uint64_t(seconds * rate);
    Run r;
    while (r.pushed < total) {
        if (paced) std::this_thread::sleep_until(start + std::chrono::duration<double>(double(r.pushed) / rate));
        const std::size_t at = r.pushed % second.size();
        const std::size_t n = std::min<std::size_t>({block, second.size() - at, std::size_t(total - r.pushed)});
        runner.push(second.data() + at, n, t0 + double(r.pushed) / rate);
        r.pushed += n;
    }
    runner.stop();
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = cpu_seconds() - cpu0;
    r.dropped = runner.dropped();
    return r;
}

void survey_rate(double rate, double seconds) {
    const IQ second = capture_second(rate);
    const Run live = feed(second, rate, seconds, true);
    std::printf("%5.1f MS/s live pace: %.0f s, dropped %llu of %llu samples (%.2f %%), %.2f cores\n", rate / 1e6,
                seconds, live.dropped, (unsigned long long)live.pushed, 100.0 * double(live.dropped) / double(live.pushed),
                live.cpu / live.wall);
    const Run fast = feed(second, rate, seconds, false);
    std::printf("%5.1f MS/s unpaced: sustained %.2f MS/s (%.2fx real time), %.2f cores\n", rate / 1e6,
                double(fast.pushed) / fast.wall / 1e6, double(fast.pushed) / fast.wall / rate, fast.cpu / fast.wall);
    std::fflush(stdout);
}

struct Count : sig::EventSink {
    int started = 0;
    void emit(const sig::ChannelInfo&, const sig::SignalEvent& e) override {
        started += e.kind == sig::EventKind::decoder_started;
    }
};

// CPU seconds a band scanner spends on `seconds` of a 48 kS/s band with `stations` RTTY
// stations, and the decoders it ran.
std::pair<double, int> scanner_cost(int stations, double seconds) {
    const double rate = 48000;
    std::string text;
    while (text.size() < seconds * 7) text += "CQ CQ CQ DE DL1ABC DL1ABC PSE K ";
    IQ band(std::size_t(seconds * rate));
    for (int k = 0; k < stations; ++k) {
        IQ s = dsp_kit::iq_rtty(text, 45.45, 170, -20000 + 5000 * k, rate, 0.2);
        s.resize(band.size());
        dsp_kit::iq_mix_in(band, s);
    }
    dsp_kit::iq_add_noise(band, 0.003, 2);
    sig::DecoderBudget budget(64, false);
    auto sink = std::make_shared<Count>();
    sig::BandScanner::Config c;
    c.id = "band20";
    c.centre_hz = 14.1e6;
    c.rate = rate;
    c.low_hz = 14.1e6 - 23000;
    c.high_hz = 14.1e6 + 23000;
    c.sinks = {sink};
    c.budget = &budget;
    sig::BandScanner scanner(c);
    const double cpu0 = cpu_seconds();
    for (std::size_t at = 0; at < band.size(); at += 4800)
        scanner.push(band.data() + at, std::min<std::size_t>(4800, band.size() - at), 1.7e9 + double(at) / rate, false);
    scanner.flush();
    return {cpu_seconds() - cpu0, sink->started};
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    double seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) smoke = true;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    if (smoke) seconds = 1;
    std::printf("Wideband survey runner (hardware threads %u)\n", std::thread::hardware_concurrency());
    survey_rate(2.4e6, seconds);
    if (!smoke) survey_rate(10e6, seconds);
    const double band_seconds = smoke ? 4 : 30;
    const auto [idle, none] = scanner_cost(0, band_seconds);
    const auto [busy, started] = scanner_cost(8, band_seconds);
    std::printf("Band scanner, 48 kS/s band, %.0f s: %.3f CPU s without stations, %.3f with 8 RTTY stations (%d decoders "
                "started)\n",
                band_seconds, idle, busy, started);
    if (started > 0)
        std::printf("RTTY decoder cost: %.2f %% of a core per decoder\n",
                    100.0 * (busy - idle) / (band_seconds * double(started)));
    (void)none;
    return 0;
}
