// Character error rate against SNR for the text modems, their speed, and two outside
// decoders on the same audio files: minimodem for RTTY and multimon-ng for CW.
//
//   morlith-modem-cer            the full curves (a few minutes)
//   morlith-modem-cer --smoke    one point per modem, no peers (for ctest)
//   morlith-modem-cer --only RTTY [--seeds N]   the cases whose name begins so
//   morlith-modem-cer --only "RTTY bank"       the automatic bank on the fixed variant's signal
//   morlith-modem-cer --snrs -6,-7,-8 [--no-noise]   those points only; no noise section
//   morlith-modem-cer --neighbour-speeds FIRST COUNT   the RTTY bank joined mid-text on
//       45.45/170 and 50/850 (the kit's and minimodem's keying, 0 to 10 dB), noise seeds
//       FIRST.. FIRST+COUNT-1: locks on a neighbouring speed, runs without a lock, lock times
//   morlith-modem-cer --neighbour-speeds FIRST COUNT --near-noise   the same on minimodem's
//       50/450 at -8 dB, read from its start
//
// SNR is the signal's mean power over the noise in 2500 Hz (the DSP test kit's rule).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.hpp"
#include "engine/modems/cw.hpp"
#include "engine/modems/olivia.hpp"
#include "engine/modems/psk31.hpp"
#include "engine/modems/rtty.hpp"
#include "peer_decoders.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"

namespace fs = std::filesystem;

namespace {

// Adds noise to known clean signals, runs them through the text modems and scores the printed text
// against what was sent. cases builds the list, and main walks it by SNR and noise seed, making a
// new modem for each run and averaging the error rates. Each case carries a floor, an SNR at which
// its error rate may not exceed floor_cer; missing it, or failing the speed judgement, makes the
// exit status 1. floor_snr must be among the case's snrs, because main looks its result up there.
// Two further RTTY measurements stand apart: characters printed from noise, run after the cases,
// and neighbour_speeds, which replaces them.
struct Case {
    std::string name;
    std::string text;
    dsp_kit::Samples clean;
    std::function<std::unique_ptr<sig::Modem>()> make;
    std::vector<double> snrs;
    double floor_snr, floor_cer;
};

sig::SignalTrack at(double hz) {
    sig::SignalTrack t;
    t.audio_hz = hz;
    return t;
}

// Cuts at exactly size characters, even inside a word: 160 characters of the 78-character kWords
// are two copies and "CQ C". base must not be empty, or the loop would not end.
std::string repeat(const std::string& base, std::size_t size) {
    std::string out;
    while (out.size() < size) out += base;
    return out.substr(0, size);
}

// Counts down in 1 dB steps with both ends included, so range(-3, -15) has 13 values. Starting
// from whole numbers keeps the values exact, which main's search for floor_snr by equality needs.
std::vector<double> range(double from, double to) {
    std::vector<double> out;
    for (double s = from; s >= to - 1e-9; s -= 1) out.push_back(s);
    return out;
}

const std::string kWords = "CQ CQ DE Q1ABC Q1ABC PSE K THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 599 TU ";

std::vector<Case> cases(bool smoke) {
    std::vector<Case> out;
    const std::size_t n = smoke ? 40 : 160;
    {
        // CW gets three quarters of the usual length: 120 characters, or 30 in a smoke run.
        std::string text = repeat(kWords, n * 3 / 4);
        out.push_back({"CW 20 WPM", text, dsp_kit::cw(text, 20, 700, 1.0, 1.0),
                       [] { return std::make_unique<sig::CwModem>(at(700), sig::ModemContext{}); }, range(24, -9), -3,
                       0.10});
    }
    for (double baud : {31.25, 62.5}) {
        std::string text = repeat(kWords, n);
        // The lambda copies baud because main calls it long after this loop variable is gone.
        out.push_back({baud < 40 ? "PSK31" : "PSK63", text,
                       dsp_kit::psk(testing_support::psk_bits(text), baud, 1000),
                       [baud] { return std::make_unique<sig::Psk31Modem>(at(1000), sig::ModemContext{}, baud); },
                       baud < 40 ? range(-3, -15) : range(0, -12), baud < 40 ? -9.0 : -6.0, 0.10});
    }
    {
        // R and Y have opposite bits in the five-bit teleprinter code, so the prefix gives the
        // receiver many tone changes to start on. It is part of the reference text, so errors in
        // it count.
        std::string text = "RYRYRYRY " + repeat(kWords, n);
        // The bank case below takes its audio from out.back(), so it has to stay directly after
        // this one.
        out.push_back({"RTTY 45.45/170", text, dsp_kit::rtty(text, 45.45, 170, 1500),
                       [] { return std::make_unique<sig::RttyModem>(at(1500), sig::ModemContext{}, "45.45/170"); },
                       range(12, -10), 0, 0.10});
        // The automatic bank on the same signal: what finding the variant costs.
        if (!smoke)
            out.push_back({"RTTY bank 45.45/170", text, out.back().clean,
                           [] { return std::make_unique<sig::RttyModem>(at(1500), sig::ModemContext{}, "auto"); },
                           range(12, -10), 0, 0.10});
    }
    for (auto [tones, bandwidth] : {std::pair{8, 250}, {32, 1000}}) {
        // The base-2 logarithm of the tone count, 3 for 8 tones and 5 for 32, which is also the
        // number of characters in an Olivia block. It holds only for powers of two.
        const std::size_t v = std::size_t(std::countr_zero(unsigned(tones)));
        // Dividing and multiplying by v rounds the length down to whole blocks. The full run sends
        // 90 characters with 8 tones and 180 with 32; smoke sends 30 and 60.
        std::string text = repeat(kWords, (smoke ? 30 : 90) / v * v * (tones == 32 ? 2 : 1));
        std::string variant = std::to_string(tones) + "/" + std::to_string(bandwidth);
        out.push_back({"Olivia " + variant, text, testing_support::olivia_audio(text, tones, bandwidth, 1500),
                       [variant] {
                           return std::make_unique<sig::OliviaModem>(at(1500), sig::ModemContext{}, variant, 100.0);
                       },
                       range(-4, -16), -8, 0.05});
    }
    // The one point kept is the floor itself, so a smoke run still judges every case it holds.
    if (smoke)
        for (auto& c : out) c.snrs = {c.floor_snr};
    return out;
}

// Strips spaces and newlines at both ends, so blanks printed before or after the message do not
// count as character errors. Text of blanks alone becomes empty.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    std::size_t a = s.find_first_not_of(" \n");
    return a == std::string::npos ? "" : s.substr(a);
}

// Characters the RTTY receiver prints from noise alone: in the 10 s of noise after each of
// 60 short transmissions a seed at a given SNR (the lock still held when each ends), and on
// fresh receivers (fixed and automatic bank) that hear 10 minutes of noise a seed and
// nothing else.
void rtty_noise_characters(const std::vector<std::uint32_t>& seeds) {
    const int bursts = 60;
    const std::size_t gap = 10 * 12000;
    auto make = [](const char* variant) {
        return std::make_unique<sig::RttyModem>(at(1500), sig::ModemContext{}, variant);
    };
    const auto burst = dsp_kit::rtty(repeat(kWords, 30), 45.45, 170, 1500);
    for (double snr : {20.0, 0.0, -6.0}) {
        // 0.5 is the mean power of a sine of amplitude 1. The variance is worked out once, so the
        // noise is equally strong during a burst and in the gap after it.
        const double variance = dsp_kit::noise_variance_for(0.5, snr);
        std::size_t after = 0;
        for (auto seed : seeds) {
            // One modem hears all the bursts of a seed, so its state carries over from each gap
            // into the next burst.
            auto modem = make("45.45/170");
            double time = 1.7e9;
            for (int i = 0; i < bursts; ++i) {
                auto audio = burst;
                audio.resize(burst.size() + gap, 0.0f);
                // Every burst gets its own noise: seed 2 and burst 5 give 2005. Seeds cannot
                // overlap while bursts stays below 1000.
                const auto noise = dsp_kit::white_noise(audio.size(), variance, seed * 1000 + std::uint32_t(i));
                for (std::size_t k = 0; k < audio.size(); ++k) audio[k] += noise[k];
                // The last character is out 0.1 s after the burst, or (held until the
                // frames after it are in) within 0.7 s: up to three characters there are
                // the burst's own, everything else noise's.
                const std::size_t end = burst.size() + 1200;
                // Starts again for each burst and is shared by all blocks in the window, so a
                // fourth character there already counts as noise.
                std::size_t own = 0;
                // Feeding 1200 samples at a time places each printed character to within 0.1 s,
                // which the split between the burst's characters and noise's relies on.
                for (std::size_t at = 0; at < audio.size(); at += 1200) {
                    const std::size_t to = std::min(audio.size(), at + 1200);
                    const auto out = testing_support::run_modem(
                        *modem, dsp_kit::Samples(audio.begin() + long(at), audio.begin() + long(to)), 1200,
                        time + double(at) / 12000);
                    // Skipping these blocks also keeps to - end below from wrapping round, as both
                    // are unsigned.
                    if (at < end) continue;
                    for (std::size_t k = 0; k < out.text.size(); ++k) {
                        if (to - end <= 8400 && own < 3) ++own;
                        else ++after;
                    }
                }
                // Moves on by the full length of burst and gap, so the modem sees one unbroken
                // timeline across the bursts.
                time += double(audio.size()) / 12000;
            }
        }
        std::printf("RTTY 45.45/170    noise after %zu transmissions at %+.0f dB: %zu characters\n",
                    std::size_t(bursts) * seeds.size(), snr, after);
    }
    for (const char* variant : {"45.45/170", "auto"}) {
        std::size_t count = 0;
        double cpu = 0;
        for (auto seed : seeds) {
            auto modem = make(variant);
            const auto noise = dsp_kit::white_noise(std::size_t(600 * 12000), 1.0, seed);
            const auto t0 = std::chrono::steady_clock::now();
            count += testing_support::run_modem(*modem, noise).text.size();
            cpu += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        // Searching (never locked), the bank runs every candidate: its slowest state.
        std::printf("RTTY %-12s  %zu minutes of noise alone: %zu characters; %.0fx real time\n", variant,
                    10 * seeds.size(), count, 600.0 * double(seeds.size()) / cpu);
    }
}

}  // namespace

// Feeds the automatic bank 0.1 s blocks and notes which variant it reports after each. The default
// set makes 16 runs per seed (two variants, two keyers, four levels), the near-noise set one.
int neighbour_speeds(const fs::path& dir, std::uint32_t first, std::uint32_t count, bool near_noise) {
    const std::string text = "CQ CQ DE Q1ABC Q1ABC PSE K RYRYRY THE QUICK BROWN FOX 599 TU";
    struct Case {
        double baud, shift;
        const char* variant;
    };
    const std::vector<Case> cases = near_noise ? std::vector<Case>{{50, 450, "50/450"}}
                                               : std::vector<Case>{{45.45, 170, "45.45/170"}, {50, 850, "50/850"}};
    const std::vector<bool> keyers = near_noise ? std::vector<bool>{true} : std::vector<bool>{false, true};
    const std::vector<double> levels = near_noise ? std::vector<double>{-8} : std::vector<double>{0, 3, 6, 10};
    int runs = 0, wrong = 0, unlocked = 0;
    std::vector<double> lock_times;
    for (const auto& c : cases)
        for (bool minimodem : keyers) {
            auto clean = minimodem ? peers::minimodem_keyed(dir, text + " " + text, c.baud, c.shift)
                                   : dsp_kit::rtty(text + " " + text, c.baud, c.shift, 1500);
            // Keeps at most 14 s, or 20 s near the noise; the minimum stops resize from padding a
            // shorter signal with silence.
            clean.resize(std::min<std::size_t>(clean.size(), (near_noise ? 20 : 14) * 12000));
            for (double snr : levels)
                for (std::uint32_t seed = first; seed < first + count; ++seed) {
                    sig::SignalTrack track;
                    track.audio_hz = 1500;
                    sig::RttyModem modem(track, {}, "auto");
                    auto noisy = dsp_kit::add_noise(clean, snr, seed);
                    // The cut is 6000 samples plus 997 * seed modulo 12000, so between 0.5 s and
                    // just under 1.5 s: seed 1 drops 6997 samples. Lock times then count from the
                    // joining point.
                    if (!near_noise)  // joined mid-text
                        noisy.erase(noisy.begin(), noisy.begin() + long(6000 + 997 * seed % 12000));
                    double locked_at = -1;
                    std::string variants;
                    for (std::size_t at = 0; at < noisy.size(); at += 1200) {
                        const auto run = testing_support::run_modem(
                            modem, dsp_kit::Samples(noisy.begin() + long(at),
                                                    noisy.begin() + long(std::min(noisy.size(), at + 1200))));
                        if (run.last.variant.empty()) continue;
                        // Taken at the end of the block, so a lock in the first block reads 0.1 s.
                        // The loop goes on after it, which lets a later change to another speed be
                        // caught too.
                        if (locked_at < 0) locked_at = double(at + 1200) / 12000;
                        if (run.last.variant != c.variant && variants.find(run.last.variant) == std::string::npos)
                            variants += " " + run.last.variant;
                    }
                    ++runs;
                    const char* source = minimodem ? "minimodem" : "kit";
                    if (locked_at < 0) {
                        ++unlocked;
                        std::printf("no lock: %s (%s) %+g dB seed %u\n", c.variant, source, snr, seed);
                    } else {
                        // Time to the first lock on any variant, so a run that is also counted as
                        // wrong still adds its time here.
                        lock_times.push_back(locked_at);
                    }
                    if (!variants.empty()) {
                        // Counts runs, not variants: a run that reported two other speeds adds
                        // one.
                        ++wrong;
                        std::printf("wrong speed: %s (%s) %+g dB seed %u:%s\n", c.variant, source, snr, seed,
                                    variants.c_str());
                    }
                }
        }
    std::sort(lock_times.begin(), lock_times.end());
    // The index is rounded down: of 100 sorted times, 0.95 picks index 94 and 1.0 the last. With
    // no locks at all it gives 0.
    const auto at = [&](double q) { return lock_times.empty() ? 0.0 : lock_times[std::size_t(q * double(lock_times.size() - 1))]; };
    std::printf("%d runs: %d with a neighbouring speed reported, %d without a lock; lock after median %.1f s, "
                "95 %% %.1f s, worst %.1f s\n",
                runs, wrong, unlocked, at(0.5), at(0.95), at(1.0));
    return 0;
}

int main(int argc, char** argv) {
    bool smoke = false;
    std::string only;
    std::size_t seed_count = 3;
    std::vector<double> snrs;
    bool noise_section = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--seeds" && i + 1 < argc) seed_count = std::size_t(std::max(1, std::atoi(argv[++i])));
        else if (a == "--no-noise") noise_section = false;
        else if (a == "--neighbour-speeds" && i + 2 < argc) {
            // The process id in the name keeps two runs at once from overwriting each other's
            // files.
            const fs::path dir = fs::temp_directory_path() / ("morlith-modem-cer-" + std::to_string(::getpid()));
            fs::create_directories(dir);
            // Looked for only directly after COUNT. The function returns from here, so arguments
            // further on are not read.
            const bool near_noise = i + 3 < argc && std::string(argv[i + 3]) == "--near-noise";
            const int rc = neighbour_speeds(dir, std::uint32_t(std::atoi(argv[i + 1])), std::uint32_t(std::atoi(argv[i + 2])),
                                            near_noise);
            fs::remove_all(dir);
            return rc;
        }
        else if (a == "--snrs" && i + 1 < argc)
            for (const char* s = argv[++i]; *s;) {
                // For "-6,-7", strtod stops at the comma and s moves past it. If no number could
                // be read, end equals s and the break keeps the loop from running forever.
                char* end = nullptr;
                snrs.push_back(std::strtod(s, &end));
                if (end == s) break;
                s = *end == ',' ? end + 1 : end;
            }
    }
    std::vector<std::uint32_t> seeds;
    // Every case and SNR uses the same seeds, counted from 1, and a smoke run uses one whatever
    // --seeds says.
    for (std::uint32_t s = 1; s <= (smoke ? 1 : seed_count); ++s) seeds.push_back(s);
    const fs::path dir = fs::temp_directory_path() / ("morlith-modem-cer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int failures = 0;
    // The speed target (50 times real time): a smoke run on a loaded machine only checks its judge.
    bench::Report speeds;
    speeds.smoke = smoke;
    std::printf("%-16s %6s %8s %8s\n", "modem", "SNR dB", "CER", "peer CER");
    for (auto& c : cases(smoke)) {
        // A prefix test; the empty default matches every name.
        if (c.name.rfind(only, 0) != 0) continue;
        if (!snrs.empty()) {
            c.snrs = snrs;
            // The floor point is added to a list given by hand because the judgement below needs
            // its result.
            if (std::find(snrs.begin(), snrs.end(), c.floor_snr) == snrs.end()) c.snrs.push_back(c.floor_snr);
            // Sorting through reverse iterators puts the highest SNR first, the order range gives.
            std::sort(c.snrs.rbegin(), c.snrs.rend());
        }
        const bool peer = !smoke && (c.name == "CW 20 WPM" || c.name == "RTTY 45.45/170");
        std::vector<double> ours, theirs;
        // cpu adds up elapsed time and thread_cpu this thread's processor time, so other load on
        // the machine lowers the first speed figure far more than the second.
        double seconds = 0, cpu = 0, thread_cpu = 0;
        for (double snr : c.snrs) {
            double sum = 0, peer_sum = 0;
            for (auto seed : seeds) {
                auto noisy = dsp_kit::add_noise(c.clean, snr, seed);
                // A new modem per seed, so no lock or adapted state passes from one run to the
                // next.
                auto modem = c.make();
                auto t0 = std::chrono::steady_clock::now();
                const double c0 = bench::thread_cpu_seconds();
                auto run = testing_support::run_modem(*modem, noisy);
                cpu += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                thread_cpu += bench::thread_cpu_seconds() - c0;
                seconds += double(noisy.size()) / 12000.0;
                sum += dsp_kit::char_error_rate(c.text, trimmed(run.text));
                if (peer) {
                    const fs::path wav = dir / "signal.wav";
                    // The peer hears the very samples our modem got, so the two columns compare
                    // directly. The file is overwritten on each run.
                    dsp_kit::write_wav(wav, noisy);
                    std::string got = c.name == "CW 20 WPM" ? peers::multimon_cw(wav, dir / "signal.raw") : peers::minimodem_rtty(wav);
                    peer_sum += dsp_kit::char_error_rate(c.text, trimmed(got));
                }
            }
            ours.push_back(sum / double(seeds.size()));
            theirs.push_back(peer_sum / double(seeds.size()));
            if (peer) std::printf("%-16s %6.1f %7.1f%% %7.1f%%\n", c.name.c_str(), snr, 100 * ours.back(), 100 * theirs.back());
            else std::printf("%-16s %6.1f %7.1f%%\n", c.name.c_str(), snr, 100 * ours.back());
            std::fflush(stdout);
        }
        const double speed = seconds / cpu;
        const double cpu_speed = seconds / thread_cpu;
        // Finds the floor by exact comparison, which works because the list holds the same double,
        // from cases or from the push above.
        const double at_floor = ours[std::size_t(std::find(c.snrs.begin(), c.snrs.end(), c.floor_snr) - c.snrs.begin())];
        std::printf("%-16s  %.0f%% CER reached at %s; at %.0f dB: %.1f%% (floor %.0f%%); %.0fx real time (%.0fx by "
                    "CPU time)\n",
                    c.name.c_str(), 100 * c.floor_cer, peers::threshold(c.snrs, ours, c.floor_cer).text().c_str(),
                    c.floor_snr, 100 * at_floor, 100 * c.floor_cer, speed, cpu_speed);
        if (peer)
            std::printf("%-16s  peer (%s) reaches 10%% CER at %s\n", c.name.c_str(),
                        c.name == "CW 20 WPM" ? "multimon-ng" : "minimodem",
                        peers::threshold(c.snrs, theirs, 0.10).text().c_str());
        // The limit is 1000 / 50 = 20 ms of elapsed time per second of signal; a modem at 200
        // times real time gives 5 ms.
        speeds.line(c.name + ": wall time per second of signal", {1000 / speed}, "ms", 1000.0 / 50, "%.2f");
        if (at_floor > c.floor_cer) ++failures;
    }
    // Runs when --only is a prefix of this name: "RTTY" or nothing brings the section in, "RTTY
    // bank" or "CW" leaves it out.
    if (!smoke && noise_section && std::string("RTTY 45.45/170").rfind(only, 0) == 0) rtty_noise_characters(seeds);
    fs::remove_all(dir);
    const int judged = speeds.finish();
    return failures == 0 && judged == 0 ? 0 : 1;
}
