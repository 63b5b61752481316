// Analysis channel benchmark: the detector's classification swept over SNR, and one
// analysis channel on a WAV with five mixed signals (real-time factor, detection and
// classification rates). Usage: analysis-bench [--trials N] [--smoke] [--wav-dir DIR]
// [--only NAME-PART] [--snr DB[,DB...]] [--detail] [--first-seed N] [--channel-rounds N]
// (--channel-rounds: only the channel, N rounds, each SNR's real-time factor min/median/max)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.hpp"
#include "engine/analysis/analyzer.hpp"
#include "engine/analysis/detector.hpp"
#include "support/dsp_test_kit.hpp"

namespace {

using namespace sig;

bool detail = false;  // print every wrong classification
// Like detail, this is written only while main reads the arguments, before sweep starts its
// threads. The workers then read both without a lock.
std::uint32_t first_seed = 1;  // trial t uses seed first_seed + t: other seeds check a tuned rule
using dsp_kit::Samples;

// One signal of the sweep. Several workers call make at once, so it must keep no state between
// calls. A half_width of 0, as for CW and PSK, leaves only classify_once's 60 Hz margin around hz.
struct Kind {
    const char* name;
    SignalMode mode;
    double hz;
    double half_width;  // half the occupied band, Hz
    std::function<Samples(std::uint32_t seed)> make;
};

// The header and the first 12 s of a 320 x 256 picture of the kit's test card.
std::function<Samples(std::uint32_t)> sstv_start(int vis, int family, double scan_ms) {
    // Captures by copy, because the parameters are gone by the time the sweep calls the lambda.
    // The seed is ignored: every trial sends the same picture, and only the noise added later
    // differs.
    return [=](std::uint32_t) {
        Samples x = dsp_kit::sstv_vis(vis);
        auto picture = dsp_kit::sstv_picture(family, 320, 256, scan_ms, dsp_kit::sstv_test_card(320, 256));
        // 12 s at 12000 samples a second are 144000 samples. The header comes on top of that, so
        // the signal lasts longer than 12 s.
        picture.resize(12 * 12000);
        x.insert(x.end(), picture.begin(), picture.end());
        return x;
    };
}

const std::vector<Kind>& kinds() {
    // Built once, on the first call, and never changed afterwards, so the workers of sweep can
    // hold references into it.
    static const std::vector<Kind> k = {
        {"CW 20 WPM", SignalMode::CW, 800, 0, [](std::uint32_t s) {
             const char* texts[] = {"CQ CQ DE DL1ABC K", "TEST DE G4XYZ G4XYZ", "UR RST 599 5NN TU", "QRZ DE OH2ABC K"};
             // The seed picks the text, so trials cycle through all four: with first_seed 1, trial
             // 0 sends the second text and trial 3 the first.
             return dsp_kit::cw(texts[s % 4], 20, 800, 0.1, 0.1);
         }},
        {"PSK31", SignalMode::PSK31, 1000, 0, [](std::uint32_t s) { return dsp_kit::psk(dsp_kit::random_bits(220, s), 31.25, 1000); }},
        {"PSK63", SignalMode::PSK63, 1200, 0, [](std::uint32_t s) { return dsp_kit::psk(dsp_kit::random_bits(440, s), 62.5, 1200); }},
        {"RTTY 45.45/170", SignalMode::RTTY, 1500, 85,
         [](std::uint32_t s) { return dsp_kit::fsk(dsp_kit::random_bits(320, s), 45.45, 170, 1500); }},
        {"RTTY 50/850", SignalMode::RTTY, 1500, 425,
         [](std::uint32_t s) { return dsp_kit::fsk(dsp_kit::random_bits(350, s), 50, 850, 1500); }},
        {"Olivia 8/250", SignalMode::OLIVIA, 1500, 125,
         [](std::uint32_t s) { return dsp_kit::mfsk(dsp_kit::random_symbols(220, 8, s), 8, 250, 1500); }},
        {"Olivia 32/1000", SignalMode::OLIVIA, 1500, 500,
         [](std::uint32_t s) { return dsp_kit::mfsk(dsp_kit::random_symbols(220, 32, s), 32, 1000, 1500); }},
        {"FM fax", SignalMode::WEFAX, 1900, 400, [](std::uint32_t s) {
             // The sine keeps the brightness within 0 to 1, and the line number and the seed shift
             // its phase, so neighbouring lines and different trials differ.
             return dsp_kit::fm_fax(14, 120, [s](int l, double x) { return 0.5 + 0.5 * std::sin(15 * x + l + s); });
         }},
        {"Fax start", SignalMode::WEFAX, 1900, 400, [](std::uint32_t s) {
             auto x = dsp_kit::fax_chart(dsp_kit::broadcast_fax(dsp_kit::fax_test_picture(10, 1810, s)));
             x.resize(10 * 12000);
             return x;
         }},
        {"SSTV M1", SignalMode::SSTV, 1750, 550, sstv_start(44, 0, 146.432)},
        {"SSTV S1", SignalMode::SSTV, 1750, 550, sstv_start(60, 1, 138.24)},
        {"SSTV PD90", SignalMode::SSTV, 1750, 550, sstv_start(99, 2, 170.24)},
    };
    return k;
}

// (right, wrong): the first classification on the signal, and whether any named a mode
// other than the signal's, on the signal or outside its band.
std::pair<bool, bool> classify_once(const Kind& kind, double snr, std::uint32_t seed) {
    Samples signal = kind.make(seed);
    Samples x = dsp_kit::silence(0.5);
    dsp_kit::mix_in(x, signal, x.size());
    // The power given is that of the signal alone. Measured over x it would include the half
    // second of silence, come out lower and make the true SNR differ from the one printed. The
    // noise has a seed of its own derived from the trial's: seed 2 gives 15839.
    x = dsp_kit::add_noise(x, snr, seed * 7919 + 1, dsp_kit::mean_power(signal));
    Detector::Config c;
    c.low_hz = 200;
    c.high_hz = 3000;
    Detector d(c);
    bool right = false, wrong = false, first = true;
    // For RTTY 45.45/170 this is 85 + 60 = 145 Hz, so tracks from 1355 to 1645 Hz count as on the
    // signal. Olivia 32/1000 at 1500 Hz gets 940 to 2060 Hz.
    const double within = kind.half_width + 60;  // the signal's own band and a margin
    for (std::size_t at = 0; at < x.size(); at += 1024) {
        AudioBlock b;
        // The time follows the sample position, not the clock, so a trial gives the detector the
        // same times however fast it runs. A block of 1024 samples covers about 85 ms, and the
        // last one may be shorter.
        b.time = 1000 + double(at) / 12000;
        b.samples.assign(x.begin() + long(at), x.begin() + long(std::min(x.size(), at + 1024)));
        for (const auto& t : d.process(b).classified) {
            const bool away = std::abs(t.audio_hz - kind.hz) > within;  // where there is no signal
            if (away || t.mode != kind.mode) {
                wrong = true;
                if (detail)
                    std::printf("  wrong: %s at %+.0f dB, trial %u: %s %s at %.0f Hz\n", kind.name, snr, seed,
                                mode_name(t.mode), t.variant.c_str(), t.audio_hz);
                // A track outside the band counts as wrong even when it names the signal's mode,
                // but it does not use up the first classification. One inside the band with a
                // wrong mode does: it falls through, right stays false, and a later correct track
                // cannot change that.
                if (away) continue;
            }
            if (first) right = t.mode == kind.mode;
            first = false;
        }
    }
    // Both can be true, when a correct first classification is followed by a wrong one, so the two
    // rates of a point may add up to more than 100 %.
    return {right, wrong};
}

// Spreads the trials of one kind at all SNRs over four threads and prints its row once they are
// done. An empty `only` is found in every name and so selects all kinds.
void sweep(int trials, const std::vector<double>& snrs, const std::string& only = "") {
    std::printf("Classification sweep: %d trials per point, SNR in 2500 Hz\n", trials);
    std::printf("%-16s", "signal");
    for (double s : snrs) std::printf(" %6.0f", s);
    std::printf("   (correct %% / wrong-mode %%)\n");
    for (const auto& kind : kinds()) {
        if (std::string(kind.name).find(only) == std::string::npos) continue;
        // One counter per SNR, shared by the workers. Atomics can be neither copied nor moved, so
        // the vectors get their full size here and never grow.
        std::vector<std::atomic<int>> right(snrs.size()), wrong(snrs.size());
        std::atomic<int> next{0};
        const int jobs = int(snrs.size()) * trials;
        std::vector<std::thread> pool;
        for (int w = 0; w < 4; ++w)
            pool.emplace_back([&] {
                // The atomic counter hands each job number to exactly one worker, and a worker
                // leaves on its first number past the end.
                for (int j; (j = next++) < jobs;) {
                    // With 40 trials, job 85 is trial 5 at the third SNR. The seed depends on the
                    // trial only, so every SNR is tested on the same set of signals.
                    const int si = j / trials, trial = j % trials;
                    auto [r, bad] = classify_once(kind, snrs[si], first_seed + std::uint32_t(trial));
                    right[si] += r;
                    wrong[si] += bad;
                }
            });
        for (auto& t : pool) t.join();
        std::printf("%-16s", kind.name);
        // Read only after the join, when the counts are final. Integer division rounds down: 39
        // right of 40 print as 97.
        for (std::size_t i = 0; i < snrs.size(); ++i) std::printf(" %3d/%-2d", 100 * right[i] / trials, 100 * wrong[i] / trials);
        std::printf("\n");
        std::fflush(stdout);
    }
}

// Five signals in one 3 kHz window, 60 s.
Samples five_signals(double snr, std::vector<std::pair<SignalMode, double>>& truth) {
    // These frequencies must match those of the parts generated below, since channel_bench looks
    // for its events around them.
    truth = {{SignalMode::CW, 450}, {SignalMode::PSK31, 800}, {SignalMode::PSK63, 1150},
             {SignalMode::RTTY, 1600}, {SignalMode::OLIVIA, 2350}};
    Samples mix(12000 * 60, 0.0f);
    double power = 0;
    std::vector<Samples> parts;
    // The repetitions start every 15 s. Each signal begins 1 s into its slot and is cut to 12 s,
    // so at least 2 s of pause remain before the next slot. 400 bits at 31.25 baud, for example,
    // would last 12.8 s.
    for (int rep = 0; rep < 4; ++rep) {
        const std::size_t at = std::size_t(rep * 15 * 12000);
        Samples cw = dsp_kit::cw("CQ CQ DE DL1ABC DL1ABC K", 20, 450, 0.5, 0.5);
        Samples p31 = dsp_kit::psk(dsp_kit::random_bits(400, rep + 1), 31.25, 800);
        Samples p63 = dsp_kit::psk(dsp_kit::random_bits(800, rep + 2), 62.5, 1150);
        Samples rtty = dsp_kit::fsk(dsp_kit::random_bits(550, rep + 3), 45.45, 170, 1600);
        Samples oli = dsp_kit::mfsk(dsp_kit::random_symbols(380, 8, rep + 4), 8, 250, 2350);
        // The SNR refers to the PSK31 signal. The other four share the same noise, so their own
        // SNR depends on their power relative to it.
        power = dsp_kit::mean_power(p31);
        for (auto* s : {&cw, &p31, &p63, &rtty, &oli}) {
            s->resize(std::min<std::size_t>(s->size(), 12 * 12000));
            dsp_kit::mix_in(mix, *s, at + 12000);
        }
    }
    // Fixes the length at exactly 60 s, on which the real-time factors of channel_bench, 60
    // divided by the time used, depend.
    mix.resize(12000 * 60);
    return dsp_kit::add_noise(mix, snr, 99, power);
}

// One round of the channel over each SNR's WAV: for each SNR in turn the real-time factor by
// the clock and by the thread's CPU time.
std::vector<double> channel_bench(const std::vector<double>& snrs, const std::filesystem::path& wav_dir) {
    std::printf("\nOne analysis channel (3000 Hz, auto modes, demodulators not built in), 60 s WAV, five signals:\n");
    std::printf("%6s %10s %10s %12s %10s\n", "SNR", "RTF", "detected", "classified", "CPU RTF");
    // Two entries per SNR, first by the clock and then by CPU time. channel_rounds relies on this
    // order.
    std::vector<double> factors;
    for (double snr : snrs) {
        std::vector<std::pair<SignalMode, double>> truth;
        Samples audio = five_signals(snr, truth);
        const auto path = wav_dir / ("five-signals-" + std::to_string(int(snr)) + "dB.wav");
        dsp_kit::write_wav(path, audio);
        // The channel is fed what the file holds, not the mix in memory, so the figures belong to
        // the WAV left in wav_dir.
        audio = dsp_kit::read_wav(path);
        std::vector<SignalTrack> seen;
        struct Collect : EventSink {
            std::vector<SignalEvent> events;
            void emit(const ChannelInfo&, const SignalEvent& e) override { events.push_back(e); }
        };
        auto sink = std::make_shared<Collect>();
        Analyzer::Config config;
        config.id = "bench";
        config.dial_hz = 14070000;
        config.pooled = false;
        config.sinks = {sink};
        // Hands out no modem for any track, so the time measured covers finding and classifying
        // the signals but no decoding.
        config.modem_factory = [](SignalMode, const SignalTrack&, const ModeSelection&, const ModemContext&) {
            return std::unique_ptr<Modem>();
        };
        Analyzer a(config);
        const auto start = std::chrono::steady_clock::now();
        // Counts the calling thread only: work done on any other thread would show in the clock's
        // figure and not in this one.
        const double cpu_start = bench::thread_cpu_seconds();
        for (std::size_t at = 0; at < audio.size(); at += 1024)
            a.push(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at), 1.7e9 + double(at) / 12000);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = bench::thread_cpu_seconds() - cpu_start;
        int detected = 0, classified = 0;
        for (const auto& [mode, hz] : truth) {
            bool d = false, c = false;
            // A signal counts as detected when some detected event lies within 40 Hz of it, and as
            // classified when one of those events also has its mode. The signals are at least 350
            // Hz apart, so one event cannot count for two of them.
            for (const auto& e : sink->events) {
                if (e.kind != EventKind::detected || std::abs(e.audio_hz - hz) > 40) continue;
                d = true;
                c = c || e.mode == mode;
            }
            detected += d;
            classified += c;
        }
        std::printf("%6.0f %9.1fx %7d/5 %9d/5 %9.1fx\n", snr, 60.0 / wall, detected, classified, 60.0 / cpu);
        std::fflush(stdout);
        factors.push_back(60.0 / wall);
        factors.push_back(60.0 / cpu);
    }
    return factors;
}

// rounds must be at least 1, which main ensures, because spread reads the first and last value of
// each list.
void channel_rounds(int rounds, const std::vector<double>& snrs, const std::filesystem::path& wav_dir) {
    // Keeps the layout of channel_bench's result: entry 2i is SNR i by the clock, entry 2i + 1 the
    // same SNR by CPU time.
    std::vector<std::vector<double>> by_snr(2 * snrs.size());
    for (int r = 0; r < rounds; ++r) {
        const auto factors = channel_bench(snrs, wav_dir);
        for (std::size_t i = 0; i < factors.size(); ++i) by_snr[i].push_back(factors[i]);
    }
    std::printf("\nReal-time factor over %d rounds (min / median / max), by the clock; by CPU time:\n", rounds);
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char buf[96];
        // With an even number of rounds the upper of the two middle values stands as the median:
        // the third of four.
        std::snprintf(buf, sizeof buf, "%.0f / %.0f / %.0fx", v.front(), v[v.size() / 2], v.back());
        return std::string(buf);
    };
    for (std::size_t i = 0; i < snrs.size(); ++i)
        std::printf("%6.0f dB  %s; %s\n", snrs[i], spread(by_snr[2 * i]).c_str(), spread(by_snr[2 * i + 1]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int trials = 40;  // one wrong run in 20 would already be 5 %
    bool smoke = false;
    int channel_only = 0;  // rounds of the channel alone
    std::string only;      // run the sweep for the signals whose name holds this only
    std::vector<double> snrs = {-20, -15, -12, -9, -6, -3, 0, 3, 6, 10};
    std::filesystem::path wav_dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--trials") && i + 1 < argc) trials = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--smoke")) smoke = true;
        else if (!std::strcmp(argv[i], "--wav-dir") && i + 1 < argc) wav_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--detail")) detail = true;
        else if (!std::strcmp(argv[i], "--first-seed") && i + 1 < argc) first_seed = std::uint32_t(std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!std::strcmp(argv[i], "--channel-rounds") && i + 1 < argc) channel_only = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--snr") && i + 1 < argc) {
            // A given list replaces the default one. strtod leaves end at the first character it
            // did not use, so "-10,-5" is read as two numbers with the comma skipped. Where it
            // uses nothing the loop must stop, as p would no longer advance.
            snrs.clear();
            for (char* p = argv[++i]; *p;) {
                char* end = p;
                snrs.push_back(std::strtod(p, &end));
                if (end == p) break;
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    // Takes precedence over the other kinds of run. It prints its figures but judges none, so poor
    // rates do not change the exit status.
    if (smoke) {
        sweep(1, {10});
        channel_bench({10}, wav_dir);
        return 0;
    }
    if (channel_only > 0) {
        channel_rounds(channel_only, {-15, -10, -5, 0, 5, 10}, wav_dir);
        return 0;
    }
    // --snr reaches only this sweep; the channel runs keep their own list of six SNRs.
    sweep(trials, snrs, only);
    if (!only.empty()) return 0;
    channel_bench({-15, -10, -5, 0, 5, 10}, wav_dir);
}
