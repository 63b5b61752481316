// JS8 decoder sensitivity, SNR reports, false decodes and speed, per submode.
// Signals: one random frame from the library's transmit side per period, at a stated
// SNR in 2500 Hz over white Gaussian noise; a decode counts when the frame's text
// comes back. A program, not a test: ctest runs only --smoke.
//
//   js8_sensitivity [--mode A|B|C|E]... [--trials N] [--noise-periods N] [--from DB --to DB]
//                   [--curve-only] [--smoke]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "js8/decoder.hpp"
#include "support/js8_signal.hpp"

namespace {

// Measures one decoder per submode in four passes: decode rate over an SNR sweep, error of the
// reported SNR, decodes from noise alone, and time for ten signals at once. main gathers the
// options and calls run for each submode letter it finds in the table. Within run every pass draws
// from the same random generator, so a change to an earlier pass also changes the signals and
// noise of the later ones.
struct Mode {
    char letter;
    int code;
    double from, to;  // SNR sweep (dB)
};

// Each range spans 9 dB, which gives ten points at the 1 dB step of a full sweep.
const Mode kModes[] = {{'A', 0, -25, -16}, {'B', 1, -23, -14}, {'C', 2, -20, -11}, {'E', 4, -29, -20}};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Options {
    int trials = 100, noise_periods = 100;
    // NAN means not given, since 0 dB is a valid limit. run replaces each end on its own, so
    // --from without --to keeps the submode's own upper end.
    double from = NAN, to = NAN;  // SNR sweep override
    bool curve_only = false, smoke = false;
};

void run(const Mode& m, const Options& o) {
    const int trials = o.trials, noise_periods = o.noise_periods;
    const bool smoke = o.smoke;
    const double from = std::isnan(o.from) ? m.from : o.from, to = std::isnan(o.to) ? m.to : o.to;
    const int bit = GFSK8::Submode::mask_bit(m.code);
    const int period = GFSK8::Submode::period_seconds(m.code);
    gfsk8::Decoder d(bit, 0, 4000);
    // A fixed seed per submode makes runs with the same options repeatable, whichever other
    // submodes run.
    std::mt19937_64 rng(1000 + m.code);
    std::printf("submode %c (code %d), %d trials per point\n", m.letter, m.code, trials);

    // Decode rate against SNR.
    std::vector<std::pair<double, double>> curve;
    // In a smoke run the step of 100 takes the SNR from -10 to 90, past the limit, so the sweep
    // has one point. The 1e-9 in the loop keeps the upper end when fractional limits pick up
    // rounding error.
    const double step = smoke ? 100.0 : 1.0;
    for (double snr = smoke ? -10.0 : from; snr <= (smoke ? -10.0 : to) + 1e-9; snr += step) {
        int hits = 0;
        for (int t = 0; t < trials; ++t) {
            // Frames land at random places, so nothing combines across trials.
            const test_js8::Frame f{test_js8::random_text(rng), static_cast<int>(rng() % 8),
                                    300.0 + static_cast<double>(rng() % 3300), snr, 0.01 * (rng() % 100)};
            d.decode(test_js8::make_block(m.code, {f}, rng()), period * 4,
                     [&](const gfsk8::Decoded& x) { hits += x.frame == f.text; });
        }
        curve.emplace_back(snr, double(hits) / trials);
        std::printf("  %6.1f dB  %5.1f %%\n", snr, 100.0 * hits / trials);
        std::fflush(stdout);
    }
    // Stays NAN when the curve never rises through 50 %, as with a smoke run's single point or a
    // sweep that starts above it. If noise in the rates makes several crossings, the one at the
    // highest SNR is kept.
    double threshold = NAN;
    for (std::size_t i = 1; i < curve.size(); ++i)
        if (curve[i - 1].second < 0.5 && curve[i].second >= 0.5) {
            const auto [s0, r0] = curve[i - 1];
            const auto [s1, r1] = curve[i];
            // Straight line between the two points: 40 % at -22 dB and 70 % at -21 dB give -22 +
            // 0.1 / 0.3 = -21.7 dB. r0 is below 0.5 and r1 is not, so the divisor cannot be zero.
            threshold = s0 + (0.5 - r0) / (r1 - r0) * (s1 - s0);
        }
    std::printf("  50 %% threshold: %.1f dB (published %d dB)\n", threshold, GFSK8::Submode::snr_threshold_db(m.code));
    if (o.curve_only) return;

    // SNR report error.
    for (double snr : smoke ? std::vector<double>{0.0} : std::vector<double>{-20, -15, -10, -5, 0, 5, 10}) {
        double sum = 0, worst = 0;
        int n = 0;
        for (int t = 0; t < (smoke ? 1 : 20); ++t) {
            const test_js8::Frame f{test_js8::random_text(rng), 0, 300.0 + static_cast<double>(rng() % 3300), snr};
            d.decode(test_js8::make_block(m.code, {f}, rng()), 0, [&](const gfsk8::Decoded& x) {
                // Other decodes say nothing about the known SNR, so they stay out of the error
                // figures.
                if (x.frame != f.text) return;
                sum += x.snr - snr;
                // sum keeps the sign and worst does not: errors of +2 and -2 dB give a mean of 0
                // and a worst of 2.
                worst = std::max(worst, std::fabs(x.snr - snr));
                ++n;
            });
        }
        std::printf("  SNR %+5.0f dB: %2d decoded, mean report error %+.2f dB, worst %.1f dB\n", snr, n,
                    n ? sum / n : 0.0, worst);
    }

    // False decodes on noise alone (one decoder across the periods, as in use).
    d.reset();
    int false_decodes = 0;
    // The time passed in advances by one period per block and wraps after 86400 s, a day.
    for (int i = 0; i < noise_periods; ++i)
        d.decode(test_js8::make_block(m.code, {}, rng()), period * i % 86400, [&](const gfsk8::Decoded& x) {
            ++false_decodes;
            std::printf("  false decode: %s type %d snr %d q %.2f\n", x.frame.c_str(), x.type, x.snr, x.quality);
        });
    std::printf("  false decodes in %d noise periods: %d\n", noise_periods, false_decodes);

    // Decode time with ten signals at -10 dB.
    const int periods = smoke ? 1 : 5;
    double total = 0;
    int found = 0;
    for (int i = 0; i < periods; ++i) {
        std::vector<test_js8::Frame> frames;
        // Signals sit 330 Hz apart with up to 39 Hz of jitter, so neighbours keep at least 291 Hz
        // between them and the highest is at 3359 Hz.
        const double spacing = 3300.0 / 10;
        for (int k = 0; k < 10; ++k)
            frames.push_back({test_js8::random_text(rng), 0, 350.0 + spacing * k + (rng() % 40), -10.0,
                              0.01 * (rng() % 50)});
        // The block is built and the decoder reset before the clock starts, so neither counts as
        // decode time.
        const auto block = test_js8::make_block(m.code, frames, rng());
        d.reset();
        const auto t0 = std::chrono::steady_clock::now();
        d.decode(block, 0, [&](const gfsk8::Decoded&) { ++found; });
        total += seconds_since(t0);
    }
    std::printf("  ten signals at -10 dB: %d of %d decoded, %.2f s per period\n", found, 10 * periods,
                total / periods);
}

}  // namespace

int main(int argc, char** argv) {
    std::string letters;
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--mode") && i + 1 < argc)
            letters += argv[++i];
        else if (!std::strcmp(argv[i], "--trials") && i + 1 < argc)
            o.trials = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--noise-periods") && i + 1 < argc)
            o.noise_periods = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--from") && i + 1 < argc)
            o.from = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--to") && i + 1 < argc)
            o.to = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--curve-only"))
            o.curve_only = true;
        else if (!std::strcmp(argv[i], "--smoke"))
            o.smoke = true;
        else {
            std::fprintf(stderr, "usage: %s [--mode A|B|C|E]... [--trials N] [--noise-periods N] [--from DB --to DB] [--curve-only] [--smoke]\n", argv[0]);
            return 2;
        }
    }
    // Applied after the whole command line is read, so --smoke wins over --mode, --trials and
    // --noise-periods wherever it stands.
    if (o.smoke) {
        letters = "A";
        o.trials = 2;
        o.noise_periods = 2;
    }
    if (letters.empty()) letters = "ABCE";
    const auto t0 = std::chrono::steady_clock::now();
    // Submodes run in the order given. A letter outside the table matches nothing and is passed
    // over.
    for (char c : letters)
        for (const Mode& m : kModes)
            if (m.letter == c) run(m, o);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in kilobytes, hence the division by 1024; it is the peak of the whole
    // process, not of one submode.
    std::printf("peak memory %.0f MB, %.0f s in all\n", ru.ru_maxrss / 1024.0, seconds_since(t0));
    return 0;
}
