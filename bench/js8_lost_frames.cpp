// Where the JS8 decoder loses frames. One frame per period, written by the independent
// frame writer (not the library's transmit side) at a random frequency, fractional
// start and carrier phase, in white Gaussian noise at a stated SNR in 2500 Hz. Every
// frame that does not decode is put in the first class that fits, from the end of the
// chain back:
//   gate   - a codeword met the CRC but was refused after it
//   crc    - belief propagation found a codeword, the CRC refused it
//   rules  - a codeword was found but had too many hard errors for the rules
//   ldpc   - demodulated at the right place, belief propagation gave up (the hard
//            errors of the soft bits against the true codeword are counted)
//   costas - at the right place, fewer than 7 of the 21 Costas tones matched
//   place  - a candidate within half a symbol and a tone, refined to the wrong place
//            (more than a quarter symbol or a quarter tone off)
//   none   - no candidate within half a symbol and a tone of the frame
// Beside each frame the benchmark decodes it once more from tone amplitudes measured at
// its true start and frequency, through the same soft bits and LDPC passes (the genie
// column): what the decoder would reach if synchronisation and demodulation were exact.
// The decoder runs each period with a fresh soft-combining cache, as tovrek does
// (one decoder per period). A program, not a test: ctest runs only --smoke.
//
// --cpu N times N whole periods through the public decoder as tovrek runs it (a decoder
// made, one decode, the decoder released), one frame each at the table's threshold;
// --wav FILE writes the first such period as a WAV that tovrek reads, for timing it.
// --repeats sweeps frames sent twice, in two periods in a row, through one decoder's
// soft-combining cache.
//
//   js8_lost_frames [--mode A|B|C|E|8]... [--from DB --to DB] [--step DB] [--trials N]
//                   [--seeds K] [--jobs J] [--noise N] [--report] [--repeats] [--cpu N]
//                   [--wav FILE] [--smoke]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <complex>
#include <tuple>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "js8/decoder.hpp"
#include "js8/ldpc.hpp"
#include "js8/pipeline.hpp"
#include "js8/soft_metrics.hpp"
#include "support/dsp_signal.hpp"
#include "support/js8_frame_writer.hpp"

namespace {

using namespace GFSK8;

constexpr double kSigma = 300.0;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Options {
    std::string letters;
    double from = NAN, to = NAN, step = 1.0;
    int trials = 100, seeds = 1, jobs = 1, noise = 0, cpu = 0;
    bool report = false, smoke = false, repeats = false;
    std::string wav;
};

enum Class { decoded, gate, crc, rules, ldpc, costas, place, none, kClasses };
const char* const kClassNames[kClasses] = {"decoded", "gate", "crc", "rules", "ldpc", "costas", "place", "none"};

struct Truth {
    std::string text;
    js8_writer::Bits174 codeword;
    double frequency, start_s;
};

struct Outcome {
    Class cls = none;
    int wrong_bits = -1;    // ldpc class: soft bits of the wrong sign against the truth
    int erased_bits = -1;   // and soft bits at 0
    int wrong_frames = 0;   // decoded frames that are not the one sent
    int reports = 0;        // lines of the frame sent
    int redecoded = 0;      // decodes of it by later candidates of a pass that had already removed it
    double report_error = NAN;  // reported SNR less the true one, when decoded
    double measured_error = NAN;  // the same before rounding, from the first pass that decoded it
    double cpu = 0.0;
    double freq_error = NAN, time_error = NAN;  // place class: in tones and symbols
    double ldpc_df = NAN, ldpc_dt = NAN;        // ldpc class: refined place, tones and symbols off
    double candidate_dt = NAN;  // first-pass candidate within a tone, its start less the true one, symbols
    bool genie = false;         // decoded from amplitudes at the true place
    int genie_wrong_bits = -1;  // its soft bits of the wrong sign
};

std::string random_text(std::mt19937_64& rng) {
    static const char* a = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+";
    std::string s;
    for (int i = 0; i < 12; ++i) s.push_back(a[rng() % 64]);
    return s;
}

// Sign errors and erasures of soft bits (positive means 1) against a codeword.
std::pair<int, int> bit_errors(const SoftBits& v, const js8_writer::Bits174& c) {
    int wrong = 0, erased = 0;
    for (int i = 0; i < 174; ++i) {
        if (v[i] == 0.0f)
            ++erased;
        else if ((v[i] > 0.0f) != (c[i] != 0))
            ++wrong;
    }
    return {wrong, erased};
}

template <class M> struct Runner {
    static constexpr double symbol = M::Ns / 12000.0;

    DecodeBlock block;
    std::unique_ptr<Pipeline<M>> pipe;
    std::vector<CandidateTrace> traces;
    std::vector<Event::Decoded> decodes;
    std::vector<float> period;  // the samples decoded, before any subtraction

    Runner() {
        block.low = 0;
        block.high = 4000;
        block.submode_mask = M::code == 0 ? 1 : M::code == 1 ? 2 : M::code == 2 ? 4 : M::code == 4 ? 8 : 16;
        pipe = std::make_unique<Pipeline<M>>(block, block.submode_mask);
        pipe->probe = [this](const CandidateTrace& t) { traces.push_back(t); };
    }

    // Fills the block with one period (and a frame when `truth` is set) and decodes it,
    // with a fresh soft-combining cache unless `keep_cache`.
    double decode(const Truth* truth, double snr_db, std::mt19937_64& rng, bool keep_cache = false) {
        std::vector<float> x(static_cast<std::size_t>(M::Np), 0.0f);
        if (truth) {
            const auto tones = js8_writer::tones(M::code, truth->codeword);
            std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
            js8_writer::add_frame(x, M::code, tones, truth->frequency, truth->start_s,
                                  test_dsp::sine_amplitude(kSigma, snr_db), phase(rng));
        }
        test_dsp::Noise(rng()).add(x, kSigma);
        const auto pcm = test_dsp::to_pcm16(x);
        period.assign(pcm.begin(), pcm.end());
        std::fill(block.samples.begin(), block.samples.end() - M::Np, std::int16_t{0});
        std::copy(pcm.begin(), pcm.end(), block.samples.end() - M::Np);
        if (!keep_cache) pipe->combiner = SoftCombiner(pipe->tunables.soft_combining);
        traces.clear();
        decodes.clear();
        const double t0 = thread_cpu_seconds();
        decode_submode(*pipe, block, kBlockSamples - M::Np, M::Np, [this](const DecodeEvent& e) {
            if (const auto* d = std::get_if<Event::Decoded>(&e)) decodes.push_back(*d);
        });
        return thread_cpu_seconds() - t0;
    }

    Outcome classify(const Truth& t, double snr_db) {
        Outcome o;
        for (const auto& d : decodes) {
            if (d.text == t.text)
                o.report_error = d.snr - snr_db, ++o.reports;
            else
                ++o.wrong_frames;
        }
        const double delay = M::start_delay;
        float best_sync = -1.0f;
        for (const auto& tr : traces)
            if (tr.pass == 1 && std::fabs(tr.candidate.freq - t.frequency) <= M::spacing && tr.candidate.sync > best_sync) {
                best_sync = tr.candidate.sync;
                o.candidate_dt = (tr.candidate.dt + delay - t.start_s) / symbol;
            }
        for (const auto& tr : traces)
            if (tr.decoded && tr.text == t.text && std::isnan(o.measured_error)) o.measured_error = tr.snr - snr_db;
        for (int pass = 1; pass <= 2; ++pass) {
            int n = 0;
            for (const auto& tr : traces) n += tr.pass == pass && tr.decoded && tr.text == t.text;
            o.redecoded += std::max(0, n - 1);
            if (n > 1 && std::getenv("JS8_LOST_WHY")) {
                std::printf("  decoded again: %.2f Hz start %.3f s, %s;", t.frequency, t.start_s, t.text.c_str());
                for (const auto& tr : traces)
                    if (tr.pass == pass && tr.decoded && tr.text == t.text)
                        std::printf(" [pass %d from %.2f Hz to %.2f Hz %.3f s]", pass, tr.candidate.freq, tr.frequency,
                                    tr.dt);
                for (const auto& d : decodes)
                    if (d.text == t.text) std::printf(" line %d dB %.2f Hz", d.snr, d.frequency);
                std::printf("\n");
            }
        }
        if (!std::isnan(o.report_error)) {
            o.cls = decoded;
            return o;
        }
        int best = none;
        for (const auto& tr : traces) {
            const auto& c = tr.candidate;
            if (std::fabs(c.freq - t.frequency) > M::spacing || std::fabs(c.dt + delay - t.start_s) > 0.5 * symbol)
                continue;
            const double df = (tr.frequency - t.frequency) / M::spacing;
            const double dt = (tr.dt - t.start_s) / symbol;
            int cls = place;
            if (tr.costas_matches >= 0 && std::fabs(df) <= 0.25 && std::fabs(dt) <= 0.25) {
                cls = tr.costas_matches < 7 ? costas : ldpc;
                for (const auto& r : tr.runs) {
                    if (r.ldpc >= 0) cls = std::min(cls, int(rules));
                    if (r.rules) cls = std::min(cls, int(crc));
                    if (r.crc) cls = std::min(cls, int(gate));
                }
                if (cls == ldpc) {
                    const auto [wrong, erased] = bit_errors(tr.first, t.codeword);
                    if (o.wrong_bits < 0 || wrong < o.wrong_bits) {
                        o.wrong_bits = wrong, o.erased_bits = erased;
                        o.ldpc_df = std::fabs(df), o.ldpc_dt = std::fabs(dt);
                    }
                }
            } else if (best >= place && (std::isnan(o.freq_error) || std::fabs(dt) < std::fabs(o.time_error))) {
                o.freq_error = df;
                o.time_error = dt;
            }
            best = std::min(best, cls);
        }
        o.cls = static_cast<Class>(best);
        if (o.cls == none && std::getenv("JS8_LOST_WHY")) {
            std::printf("  none: %.2f Hz start %.3f s;", t.frequency, t.start_s);
            for (const auto& tr : traces)
                if (std::fabs(tr.candidate.freq - t.frequency) <= 1.5 * M::spacing)
                    std::printf(" [pass %d %.2f Hz dt %.3f sync %.2f]", tr.pass, tr.candidate.freq,
                                tr.candidate.dt + delay, tr.candidate.sync);
            std::printf("\n");
        }
        return o;
    }

    // Decodes the frame from the tone amplitudes of its 79 symbols at its true start and
    // frequency; returns whether the sent message came back, and the sign errors of the
    // first soft-bit vector.
    std::pair<bool, int> genie(const Truth& t) const {
        constexpr int N = M::Ns;
        const long first = std::lround(t.start_s * 12000.0);
        std::array<std::array<float, 79>, 8> amp{};
        for (int tone = 0; tone < 8; ++tone) {
            const double w = -2.0 * M_PI * (t.frequency + tone * M::spacing) / 12000.0;
            for (int k = 0; k < 79; ++k) {
                std::complex<double> z{};
                for (long n = first + static_cast<long>(k) * N, end = n + N; n < end; ++n)
                    if (n >= 0 && n < static_cast<long>(period.size())) z += double(period[n]) * std::polar(1.0, w * n);
                amp[tone][k] = static_cast<float>(std::abs(z) / 1000.0);
            }
        }
        DataAmplitudes data{};
        std::array<int, 58> hard{};
        for (int j = 0; j < 58; ++j) {
            const int k = j < 29 ? 7 + j : 43 + (j - 29);
            for (int tone = 0; tone < 8; ++tone) {
                data[tone][j] = amp[tone][k];
                if (amp[tone][k] > amp[hard[j]][k]) hard[j] = tone;
            }
        }
        const float threshold = pipe->tunables.erasure_threshold;
        SoftMetrics sm = soft_metrics(data, hard, threshold);
        if (!sm.erased && threshold > 0.0f)
            for (SoftBits* v : {&sm.first, &sm.second})
                for (float& x : *v)
                    if (std::fabs(x) < threshold) x = 0.0f;
        Message message{};
        Codeword bits{};
        const auto r = pass_schedule(sm.first, sm.second, pipe->tunables.ldpc_max_passes, pipe->tunables.ldpc_feedback,
                                     threshold, bits.data(), [&](const SoftBits& llr, int pass, bool) {
                                         const int h = ldpc174_bp_decode(llr.data(), message.data(), bits.data());
                                         std::optional<FrameResult> none;
                                         if (std::all_of(bits.begin(), bits.end(), [](auto b) { return b == 0; }) ||
                                             !plausible_hard_errors(h, 2.0f, pass) || !crc12_check(message.data()))
                                             return none;
                                         return std::optional<FrameResult>(FrameResult{0, ""});
                                     });
        const bool same = r && std::equal(message.begin(), message.end(), t.codeword.begin() + 87);
        return {same, bit_errors(sm.first, t.codeword).first};
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// A random text and type anywhere from 300 to 3500 Hz, starting 0 to 1 s after the start delay.
template <class M> Truth random_frame(std::mt19937_64& rng) {
    Truth t;
    t.text = random_text(rng);
    t.codeword = js8_writer::codeword(js8_writer::message(t.text, static_cast<int>(rng() % 8)));
    t.frequency = std::uniform_real_distribution<double>(300.0, 3500.0)(rng);
    t.start_s = M::start_delay + std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return t;
}

// Where each seed's decode rate (one value a step from `from`) first crosses 50 %,
// interpolated between the steps.
std::vector<double> fifty_points(const std::vector<std::vector<double>>& rates, double from, double step) {
    std::vector<double> thresholds;
    for (const auto& r : rates)
        for (std::size_t s = 1; s < r.size(); ++s)
            if (r[s - 1] < 0.5 && r[s] >= 0.5) {
                const double a = from + static_cast<double>(s - 1) * step;
                thresholds.push_back(a + (0.5 - r[s - 1]) / (r[s] - r[s - 1]) * step);
                break;
            }
    return thresholds;
}

// Runs `count` tasks on `jobs` threads, each with its own runner.
template <class M, class Task> void parallel(int count, int jobs, Task task) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int j = 0; j < std::max(1, jobs); ++j)
        threads.emplace_back([&] {
            Runner<M> r;
            for (int i; (i = next++) < count;) task(r, i);
        });
    for (auto& t : threads) t.join();
}

template <class M> void sweep(const Options& o, double from, double to) {
    const int steps = static_cast<int>(std::floor((to - from) / o.step + 1e-9)) + 1;
    const int per_seed = steps * o.trials;
    std::vector<Outcome> out(static_cast<std::size_t>(o.seeds * per_seed));
    std::mutex print;
    parallel<M>(static_cast<int>(out.size()), o.jobs, [&](Runner<M>& r, int i) {
        const int seed = i / per_seed, step = (i % per_seed) / o.trials, trial = i % o.trials;
        const double snr = from + step * o.step;
        std::mt19937_64 rng(0x4A53380000ull + 1000003ull * static_cast<unsigned>(seed) + 7919ull * step +
                            static_cast<unsigned>(trial) + (static_cast<std::uint64_t>(M::code) << 40));
        const Truth t = random_frame<M>(rng);
        const double cpu = r.decode(&t, snr, rng);
        Outcome& x = out[static_cast<std::size_t>(i)];
        x = r.classify(t, snr);
        x.cpu = cpu;
        std::tie(x.genie, x.genie_wrong_bits) = r.genie(t);
        for (const auto& d : r.decodes)
            if (d.text != t.text) {
                std::lock_guard lock(print);
                std::printf("  wrong frame at %.1f dB: %s type %d snr %d quality %.2f (sent %s)\n", snr, d.text.c_str(),
                            d.type, d.snr, d.quality, t.text.c_str());
            }
    });

    std::printf("  share of all frames by class; ldpc err = median wrong / erased soft bits against the codeword;\n"
                "  genie = decoded at the true place, with the median wrong soft bits there\n");
    std::printf("  %6s %5s", "SNR", "n");
    for (const char* c : kClassNames) std::printf(" %7s", c);
    std::printf(" %11s %6s %7s %7s %12s\n", "ldpc err", "wrong", "report", "cpu s", "genie");
    std::vector<std::vector<double>> rate(static_cast<std::size_t>(o.seeds), std::vector<double>(steps));
    std::vector<std::vector<double>> genie_rate = rate;
    std::vector<double> all_cpu;
    int wrong_total = 0, frames_total = 0, twice_total = 0, redecoded_total = 0;
    for (int step = 0; step < steps; ++step) {
        int count[kClasses] = {};
        std::vector<double> wrong_bits, erased_bits, report, cpu, place_df, place_dt, ldpc_df, ldpc_dt, genie_bits, cand_dt;
        int wrong = 0, n = 0, genie = 0;
        for (int seed = 0; seed < o.seeds; ++seed) {
            int hits = 0, genie_hits = 0;
            for (int trial = 0; trial < o.trials; ++trial) {
                const Outcome& x = out[static_cast<std::size_t>(seed * per_seed + step * o.trials + trial)];
                ++count[x.cls];
                ++n;
                hits += x.cls == decoded;
                genie_hits += x.genie;
                genie_bits.push_back(x.genie_wrong_bits);
                if (!std::isnan(x.candidate_dt)) cand_dt.push_back(x.candidate_dt);
                if (!std::isnan(x.ldpc_df)) ldpc_df.push_back(x.ldpc_df), ldpc_dt.push_back(x.ldpc_dt);
                wrong += x.wrong_frames;
                twice_total += x.reports > 1;
                redecoded_total += x.redecoded;
                cpu.push_back(x.cpu);
                if (x.wrong_bits >= 0) wrong_bits.push_back(x.wrong_bits), erased_bits.push_back(x.erased_bits);
                if (!std::isnan(x.report_error)) report.push_back(x.report_error);
                if (x.cls == place && !std::isnan(x.freq_error))
                    place_df.push_back(std::fabs(x.freq_error)), place_dt.push_back(std::fabs(x.time_error));
            }
            rate[static_cast<std::size_t>(seed)][static_cast<std::size_t>(step)] = double(hits) / o.trials;
            genie_rate[static_cast<std::size_t>(seed)][static_cast<std::size_t>(step)] = double(genie_hits) / o.trials;
            genie += genie_hits;
        }
        wrong_total += wrong;
        frames_total += n;
        all_cpu.insert(all_cpu.end(), cpu.begin(), cpu.end());
        std::printf("  %6.1f %5d", from + step * o.step, n);
        for (int c = 0; c < kClasses; ++c) std::printf(" %6.1f%%", 100.0 * count[c] / n);
        char errs[32] = "-";
        if (!wrong_bits.empty()) std::snprintf(errs, sizeof errs, "%.0f / %.0f", median(wrong_bits), median(erased_bits));
        std::printf(" %11s %6d %+7.2f %7.3f %5.1f%% %5.0f\n", errs, wrong, report.empty() ? NAN : median(report),
                    median(cpu), 100.0 * genie / n, median(genie_bits));
        if (!cand_dt.empty())
            std::printf("  %12s candidates within a tone: start median %+.3f symbol from the frame's\n", "",
                        median(cand_dt));
        if (!place_df.empty())
            std::printf("  %12s place: median %.2f tone, %.2f symbol off\n", "", median(place_df), median(place_dt));
        if (!ldpc_df.empty())
            std::printf("  %12s ldpc: refined place median %.3f tone, %.3f symbol off\n", "", median(ldpc_df),
                        median(ldpc_dt));
    }
    const auto fifty = [&](const std::vector<std::vector<double>>& rates) { return fifty_points(rates, from, o.step); };
    const auto thresholds = fifty(rate);
    std::printf("  50 %% point:");
    for (double t : thresholds) std::printf(" %.2f", t);
    std::sort(all_cpu.begin(), all_cpu.end());
    std::printf(" dB; median %.2f dB over %d seeds (table threshold %d dB)\n", median(thresholds), o.seeds,
                Submode::snr_threshold_db(M::code));
    const auto genie_thresholds = fifty(genie_rate);
    std::printf("  genie 50 %% point:");
    for (double t : genie_thresholds) std::printf(" %.2f", t);
    std::printf(" dB; median %.2f dB\n", median(genie_thresholds));
    std::printf("  wrong frames: %d in %d periods; CPU per period min %.3f median %.3f max %.3f s\n", wrong_total,
                frames_total, all_cpu.front(), median(all_cpu), all_cpu.back());
    std::printf("  frames reported more than once: %d; decoded again in a pass after it removed them: %d\n",
                twice_total, redecoded_total);
}

// The same frame sent in two periods in a row (same text, type, frequency and start;
// new noise and carrier phase): the second period decoded alone and after the first
// with the cache the first left, and where the second period's candidate at the frame's
// place stood against the first's in the soft-combining cache.
template <class M> void repeat_sweep(const Options& o, double from, double to) {
    struct Pair {
        bool first = false, alone = false, cached = false;
        bool placed = false;    // both periods had a candidate at the frame's place
        bool same_hz = false, same_tenth = false, met = false;
        int signature_bits = -1;  // of the two candidates' signatures that differ
    };
    const int steps = static_cast<int>(std::floor((to - from) / o.step + 1e-9)) + 1;
    const int per_seed = steps * o.trials;
    std::vector<Pair> out(static_cast<std::size_t>(o.seeds * per_seed));
    parallel<M>(static_cast<int>(out.size()), o.jobs, [&](Runner<M>& r, int i) {
        const int seed = i / per_seed, step = (i % per_seed) / o.trials, trial = i % o.trials;
        const double snr = from + step * o.step;
        std::mt19937_64 rng(0x5245500000ull + 1000003ull * static_cast<unsigned>(seed) + 7919ull * step +
                            static_cast<unsigned>(trial) + (static_cast<std::uint64_t>(M::code) << 40));
        const Truth t = random_frame<M>(rng);
        const auto decoded = [&] {
            return std::any_of(r.decodes.begin(), r.decodes.end(), [&](const auto& d) { return d.text == t.text; });
        };
        // The first pass's candidate refined nearest the frame, within a quarter tone and symbol.
        const auto at_place = [&]() -> std::optional<CandidateTrace> {
            std::optional<CandidateTrace> best;
            double best_d = 1e9;
            for (const auto& tr : r.traces) {
                const double df = std::fabs(tr.frequency - t.frequency) / M::spacing;
                const double dt = std::fabs(tr.dt - t.start_s) / Runner<M>::symbol;
                if (tr.pass != 1 || tr.costas_matches < 0 || df > 0.25 || dt > 0.25) continue;
                if (df + dt < best_d) best_d = df + dt, best = tr;
            }
            return best;
        };
        Pair& x = out[static_cast<std::size_t>(i)];
        r.decode(&t, snr, rng);
        x.first = decoded();
        const auto one = at_place();
        std::mt19937_64 second = rng;  // the second period's noise and phase, twice
        r.decode(&t, snr, second, true);
        x.cached = decoded();
        const auto two = at_place();
        x.met = two && two->combined;
        second = rng;
        r.decode(&t, snr, second);
        x.alone = decoded();
        if (one && two) {
            x.placed = true;
            x.same_hz = one->key.frequency == two->key.frequency;
            x.same_tenth = one->key.time == two->key.time;
            x.signature_bits = std::popcount(one->key.signature ^ two->key.signature);
        }
    });

    std::printf("  the same frame in two periods: second period decoded alone and after the first (its cache\n"
                "  kept); of the pairs whose first period did not decode, with candidates at the frame's place\n"
                "  in both: keys of the same whole hertz, of the same tenth of a second, signatures within\n"
                "  4 bits (median bits apart), and second-period candidates that met an earlier entry\n");
    std::printf("  %6s %5s %7s %7s %7s %7s %7s %6s %7s %7s %9s %7s\n", "SNR", "n", "first", "alone", "cached", "gained",
                "lost", "pairs", "same Hz", "tenth", "sig<=4", "met");
    std::vector<std::vector<double>> alone_rate(static_cast<std::size_t>(o.seeds), std::vector<double>(steps));
    auto cached_rate = alone_rate;
    for (int step = 0; step < steps; ++step) {
        int n = 0, first = 0, alone = 0, cached = 0, gained = 0, lost = 0, pairs = 0, hz = 0, tenth = 0, close = 0,
            met = 0;
        std::vector<double> bits;
        for (int seed = 0; seed < o.seeds; ++seed) {
            int a = 0, c = 0;
            for (int trial = 0; trial < o.trials; ++trial) {
                const Pair& x = out[static_cast<std::size_t>(seed * per_seed + step * o.trials + trial)];
                ++n;
                first += x.first, alone += x.alone, cached += x.cached, a += x.alone, c += x.cached;
                gained += x.cached && !x.alone, lost += x.alone && !x.cached;
                if (x.first || !x.placed) continue;
                ++pairs;
                hz += x.same_hz, tenth += x.same_tenth, close += x.signature_bits <= 4, met += x.met;
                bits.push_back(x.signature_bits);
            }
            alone_rate[static_cast<std::size_t>(seed)][static_cast<std::size_t>(step)] = double(a) / o.trials;
            cached_rate[static_cast<std::size_t>(seed)][static_cast<std::size_t>(step)] = double(c) / o.trials;
        }
        const auto pct = [](int k, int of) { return of ? 100.0 * k / of : NAN; };
        std::printf("  %6.1f %5d %6.1f%% %6.1f%% %6.1f%% %6.1f%% %6.1f%% %6d %6.1f%% %6.1f%% %6.1f%% %2.0f %6.1f%%\n",
                    from + step * o.step, n, pct(first, n), pct(alone, n), pct(cached, n), pct(gained, n),
                    pct(lost, n), pairs, pct(hz, pairs), pct(tenth, pairs), pct(close, pairs),
                    bits.empty() ? NAN : median(bits), pct(met, pairs));
    }
    std::printf("  second period's 50 %% point: alone %.2f dB, after the first %.2f dB (medians over %d seeds)\n",
                median(fifty_points(alone_rate, from, o.step)), median(fifty_points(cached_rate, from, o.step)),
                o.seeds);
}

template <class M> void noise_periods(const Options& o) {
    std::vector<std::vector<Event::Decoded>> found(static_cast<std::size_t>(o.noise));
    std::vector<double> cpu(static_cast<std::size_t>(o.noise));
    parallel<M>(o.noise, o.jobs, [&](Runner<M>& r, int i) {
        std::mt19937_64 rng(0x4E4F495345ull + static_cast<unsigned>(i) + (static_cast<std::uint64_t>(M::code) << 40));
        cpu[static_cast<std::size_t>(i)] = r.decode(nullptr, 0.0, rng);
        found[static_cast<std::size_t>(i)] = r.decodes;
    });
    int frames = 0, printable = 0;
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& d : found[i]) {
            ++frames;
            printable += d.quality >= 0.17f;
            std::printf("  false frame in noise period %zu: %s type %d snr %d quality %.2f freq %.1f dt %.2f\n", i,
                        d.text.c_str(), d.type, d.snr, d.quality, d.frequency, d.dt);
        }
    std::printf("  noise: %d false frames in %d periods (%d of quality 0.17 or more); CPU per period median %.3f s\n",
                frames, o.noise, printable, median(cpu));
}

template <class M> void report_sweep(const Options& o) {
    std::printf("  reported SNR less the true SNR (decoded frames only), %d frames a step\n", o.trials * o.seeds);
    for (double snr = -24.0; snr <= 0.0 + 1e-9; snr += 3.0) {
        const int count = o.trials * o.seeds;
        std::vector<Outcome> out(static_cast<std::size_t>(count));
        parallel<M>(count, o.jobs, [&](Runner<M>& r, int i) {
            // Other frames than the sweeps' (and than the run the offsets were set from).
            std::mt19937_64 rng(0x534E5232ull + 131ull * static_cast<unsigned>(snr + 100) + 1000003ull * i +
                                (static_cast<std::uint64_t>(M::code) << 40));
            Truth t;
            t.text = random_text(rng);
            t.codeword = js8_writer::codeword(js8_writer::message(t.text, 0));
            t.frequency = std::uniform_real_distribution<double>(300.0, 3500.0)(rng);
            t.start_s = M::start_delay + std::uniform_real_distribution<double>(0.0, 1.0)(rng);
            r.decode(&t, snr, rng);
            out[static_cast<std::size_t>(i)] = r.classify(t, snr);
        });
        std::vector<double> e;
        double measured = 0.0;
        int twice = 0, again = 0, wrong = 0;
        for (const auto& x : out) {
            if (!std::isnan(x.report_error)) e.push_back(x.report_error), measured += x.measured_error;
            twice += x.reports > 1, again += x.redecoded, wrong += x.wrong_frames;
        }
        double mean = 0.0;
        for (double v : e) mean += v;
        std::sort(e.begin(), e.end());
        if (e.empty())
            std::printf("  %+6.1f dB: none decoded\n", snr);
        else
            std::printf("  %+6.1f dB: %3zu decoded, error mean %+.2f median %+.2f, from %+.0f to %+.0f dB; "
                        "before rounding mean %+.2f; reported twice %d, decoded again in a pass that removed it %d, "
                        "wrong frames %d\n",
                        snr, e.size(), mean / e.size(), median(e), e.front(), e.back(), measured / e.size(), twice,
                        again, wrong);
    }
}

// Period i of the CPU measurement: one frame at the table's threshold in noise.
template <class M> std::vector<std::int16_t> cpu_period(int i) {
    std::mt19937_64 rng(0x435055ull + static_cast<unsigned>(i) + (static_cast<std::uint64_t>(M::code) << 40));
    const std::string text = random_text(rng);
    const auto tones = js8_writer::tones(M::code, js8_writer::codeword(js8_writer::message(text, 0)));
    std::vector<float> x(static_cast<std::size_t>(M::Np), 0.0f);
    js8_writer::add_frame(x, M::code, tones, std::uniform_real_distribution<double>(300.0, 3500.0)(rng),
                          M::start_delay + std::uniform_real_distribution<double>(0.0, 1.0)(rng),
                          test_dsp::sine_amplitude(kSigma, Submode::snr_threshold_db(M::code)), 0.0);
    test_dsp::Noise(rng()).add(x, kSigma);
    return test_dsp::to_pcm16(x);
}

template <class M> void write_wav(const std::string& path) {
    const auto pcm = cpu_period<M>(0);
    const auto le = [](std::FILE* f, std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) std::fputc(static_cast<int>((v >> (8 * b)) & 0xff), f);
    };
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    const auto data = static_cast<std::uint32_t>(2 * pcm.size());
    std::fputs("RIFF", f);
    le(f, 36 + data, 4);
    std::fputs("WAVEfmt ", f);
    le(f, 16, 4), le(f, 1, 2), le(f, 1, 2), le(f, 12000, 4), le(f, 24000, 4), le(f, 2, 2), le(f, 16, 2);
    std::fputs("data", f);
    le(f, data, 4);
    for (std::int16_t v : pcm) le(f, static_cast<std::uint16_t>(v), 2);
    std::fclose(f);
    std::printf("  wrote %s: one period, a frame at %d dB\n", path.c_str(), Submode::snr_threshold_db(M::code));
}

// CPU of whole periods as tovrek decodes them: a decoder made, one decode, released.
template <class M> void cpu_periods(const Options& o) {
    std::vector<double> cpu(static_cast<std::size_t>(o.cpu));
    const int bit = M::code == 0 ? 1 : M::code == 1 ? 2 : M::code == 2 ? 4 : M::code == 4 ? 8 : 16;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int j = 0; j < o.jobs; ++j)
        threads.emplace_back([&] {
            for (int i; (i = next++) < o.cpu;) {
                std::vector<std::int16_t> pcm(static_cast<std::size_t>(kBlockSamples - M::Np), 0);
                const auto period = cpu_period<M>(i);
                pcm.insert(pcm.end(), period.begin(), period.end());
                const double t0 = thread_cpu_seconds();
                {
                    gfsk8::Decoder d(bit, 0, 4000);
                    d.decode(pcm, 0, [](const gfsk8::Decoded&) {});
                }
                cpu[static_cast<std::size_t>(i)] = thread_cpu_seconds() - t0;
            }
        });
    for (auto& t : threads) t.join();
    std::sort(cpu.begin(), cpu.end());
    std::printf("  CPU per period (decoder made, one decode, released; one frame at %d dB): min %.3f median %.3f "
                "max %.3f s over %d periods\n",
                Submode::snr_threshold_db(M::code), cpu.front(), median(cpu), cpu.back(), o.cpu);
}

template <class M> void run(char letter, const Options& o, double from, double to) {
    std::printf("submode %c (code %d): %d trials a step, %d seed(s), %d job(s)\n", letter, M::code, o.trials, o.seeds,
                o.jobs);
    std::fflush(stdout);
    if (!std::isnan(from)) (o.repeats ? repeat_sweep<M> : sweep<M>)(o, from, to);
    if (o.noise > 0) noise_periods<M>(o);
    if (o.report) report_sweep<M>(o);
    if (o.cpu > 0) cpu_periods<M>(o);
    if (!o.wav.empty()) write_wav<M>(o.wav);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool sweep_given = false;
    for (int i = 1; i < argc; ++i) {
        const auto value = [&] { return i + 1 < argc ? argv[++i] : (std::exit(2), argv[0]); };
        if (!std::strcmp(argv[i], "--mode"))
            o.letters += value();
        else if (!std::strcmp(argv[i], "--from"))
            o.from = std::atof(value()), sweep_given = true;
        else if (!std::strcmp(argv[i], "--to"))
            o.to = std::atof(value()), sweep_given = true;
        else if (!std::strcmp(argv[i], "--step"))
            o.step = std::atof(value());
        else if (!std::strcmp(argv[i], "--trials"))
            o.trials = std::max(1, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--seeds"))
            o.seeds = std::max(1, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--jobs"))
            o.jobs = std::max(1, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--noise"))
            o.noise = std::max(0, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--cpu"))
            o.cpu = std::max(0, std::atoi(value()));
        else if (!std::strcmp(argv[i], "--wav"))
            o.wav = value();
        else if (!std::strcmp(argv[i], "--report"))
            o.report = true;
        else if (!std::strcmp(argv[i], "--repeats"))
            o.repeats = true;
        else if (!std::strcmp(argv[i], "--smoke"))
            o.smoke = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--mode A|B|C|E|8]... [--from DB --to DB] [--step DB] [--trials N] [--seeds K] "
                         "[--jobs J] [--noise N] [--report] [--repeats] [--cpu N] [--wav FILE] [--smoke]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.smoke) {
        o.letters = "A";
        o.from = o.to = -12.0;
        o.trials = 2;
        o.noise = 1;
        o.cpu = 1;
        sweep_given = true;
    }
    if (o.letters.empty()) o.letters = "ABCE";
    const bool defaults = !sweep_given && o.noise == 0 && !o.report && o.cpu == 0 && o.wav.empty();
    // Default sweeps: from a little under the table's threshold to where nearly all decode.
    const auto range = [&](double lo, double hi) -> std::pair<double, double> {
        if (sweep_given) return {std::isnan(o.from) ? lo : o.from, std::isnan(o.to) ? hi : o.to};
        if (defaults) return {lo, hi};
        return {NAN, NAN};
    };
    for (char c : o.letters) {
        if (c == 'A') {
            const auto [a, b] = range(-26, -18);
            run<Mode0>(c, o, a, b);
        } else if (c == 'B') {
            const auto [a, b] = range(-24, -16);
            run<Mode1>(c, o, a, b);
        } else if (c == 'C') {
            const auto [a, b] = range(-22, -14);
            run<Mode2>(c, o, a, b);
        } else if (c == 'E') {
            const auto [a, b] = range(-30, -22);
            run<Mode4>(c, o, a, b);
        } else if (c == '8') {  // the 4 s submode, which has no letter
            const auto [a, b] = range(-20, -12);
            run<Mode8>(c, o, a, b);
        }
    }
    return 0;
}
