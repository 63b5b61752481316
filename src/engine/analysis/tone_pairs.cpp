/*
 * Searches a magnitude spectrum for two peaks spaced like an RTTY signal, then measures on complex
 * samples whether power really moves back and forth between two such tones. The spectrum search
 * gives centres and nominal shifts, which have the form the sample measurement takes as input.
 * That measurement fills a set of ratios, and a separate verdict turns them into accepted,
 * rejected or inconclusive. Nothing is kept between calls, and the thresholds are relative to the
 * input's own level, so absolute gain hardly matters.
 */
#include "engine/analysis/tone_pairs.hpp"

#include <algorithm>
#include <cmath>

namespace sig {
namespace {

double p90(std::vector<double> v) {
    if (v.empty()) return 0;
    // The index is rounded down: ten values give 0.9 * 9 = 8.1, so the ninth smallest. The vector
    // is taken by value because nth_element reorders it.
    const std::size_t k = std::size_t(0.9 * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

}  // namespace

KeyingVerdict judge_keying(const FskAlternation& a, double shift) {
    const bool alternates = a.overlap <= 0.2 && a.spread >= 0.3 && a.continuity >= 0.8;
    // The 8 Hz floor governs narrow shifts: 3% of 170 is only 5.1 Hz, while 850 allows 25.5 Hz.
    const bool steady = a.shift_error_hz <= std::max(8.0, 0.03 * shift);
    if (!alternates || !steady) return KeyingVerdict::rejected;
    const int T = a.transitions;
    // Random timing still gives a coherence near 1/sqrt(T), so few transitions need a stricter
    // bound: 0.79 at 8, 0.5 at 20, and the 0.4 floor from 32 on. Testing T first also keeps zero
    // out of the division.
    const bool keyed = T >= 8 && a.coherence >= std::max(std::sqrt(5.0 / T), 0.4);
    return keyed ? KeyingVerdict::accepted : KeyingVerdict::inconclusive;
}

std::vector<SpectrumPeak> find_tones(const std::vector<float>& x, double bin, double lo_hz, double hi_hz, float factor) {
    std::vector<SpectrumPeak> out;
    if (x.size() <= 2 || bin <= 0) return out;
    // The first and last bins of the spectrum are left out whatever range is asked for.
    const long lo = std::max(long(lo_hz / bin), 1L);
    const long hi = std::min(long(hi_hz / bin), long(x.size()) - 2);
    if (hi - lo < 8) return out;
    std::vector<float> range(x.begin() + lo, x.begin() + hi + 1);
    std::nth_element(range.begin(), range.begin() + long(range.size() / 2), range.end());
    double m = range[range.size() / 2];
    // Written as a negation so that a NaN median is replaced as well as a zero one; the division
    // below needs a positive value.
    if (!(m > 1e-20)) m = 1e-20;
    const long w = std::max(long(15 / bin), 1L);
    for (long i = lo; i <= hi; ++i) {
        const double v = x[std::size_t(i)];
        if (v < factor * m) continue;
        bool peak = true;
        for (long j = std::max(i - w, lo); j <= std::min(i + w, hi) && peak; ++j) {
            if (j == i) continue;
            // Of equal neighbours the lowest bin wins, so a flat top yields one peak rather than
            // several or none.
            if (x[std::size_t(j)] > v || (j < i && x[std::size_t(j)] == v)) peak = false;
        }
        if (peak) out.push_back({double(i) * bin, float(v / m)});
    }
    std::stable_sort(out.begin(), out.end(), [](const SpectrumPeak& a, const SpectrumPeak& b) { return a.strength > b.strength; });
    return out;
}

std::vector<RttyPair> find_rtty_pairs(const std::vector<float>& spectrum, double bin, double lo_hz, double hi_hz) {
    const auto peaks = find_tones(spectrum, bin, lo_hz, hi_hz, 6);
    std::vector<char> paired(peaks.size(), 0);
    std::vector<RttyPair> out;
    // Peaks come strongest first, so a strong tone picks its partner before weaker ones do, and a
    // peak joins at most one pair.
    for (std::size_t p = 0; p < peaks.size(); ++p) {
        if (paired[p]) continue;
        for (double S : {170.0, 450.0, 850.0}) {
            long best = -1;
            for (std::size_t q = 0; q < peaks.size(); ++q) {
                if (q == p || paired[q]) continue;
                if (peaks[p].strength > 10 * peaks[q].strength) continue;
                // The spacing may be off by 12%: 149.6 to 190.4 Hz passes for 170. The three
                // ranges do not overlap.
                if (std::abs(std::abs(peaks[q].hz - peaks[p].hz) - S) > 0.12 * S) continue;
                if (best < 0 || peaks[q].strength > peaks[std::size_t(best)].strength) best = long(q);
            }
            if (best < 0) continue;
            paired[p] = paired[std::size_t(best)] = 1;
            const auto& Q = peaks[std::size_t(best)];
            // Peaks at 1000 and 1175 Hz give centre 1087.5 with the nominal 170, not the measured
            // 175. The weaker tone sets the pair's strength.
            out.push_back({(peaks[p].hz + Q.hz) / 2, S, std::min(peaks[p].strength, Q.strength)});
            break;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const RttyPair& a, const RttyPair& b) { return a.strength > b.strength; });
    return out;
}

FskAlternation fsk_alternation(const std::complex<float>* z, std::size_t n, double rate, double centre, double shift) {
    FskAlternation a;
    if (!z || rate <= 0 || shift <= 0) return a;
    // Samples are summed in blocks down to about 2000 per second: 48000 gives g = 24 and h = 22,
    // or 11 ms. Fewer than 8 * h blocks, here 88 ms, is too little to measure.
    const std::size_t g = std::max<std::size_t>(std::size_t(rate / 2000), 1);
    const double r2 = rate / double(g);
    const std::size_t h = std::max<std::size_t>(std::size_t(std::lround(r2 / 90.9)), 2);
    const std::size_t m = n / g;
    if (m < 8 * h) return a;
    std::vector<std::complex<double>> w(m);
    for (std::size_t k = 0; k < m; ++k) {
        std::complex<double> acc = 0;
        for (std::size_t i = 0; i < g; ++i) {
            const std::size_t at = k * g + i;
            // The phase comes from the absolute sample index, so it runs on unbroken from block to
            // block.
            acc += std::complex<double>(z[at]) * std::polar(1.0, -2 * M_PI * centre * double(at) / rate);
        }
        w[k] = acc;
    }
    // Each tone moved to 0 Hz and summed over half a 45.45-baud bit.
    const std::size_t steps = m - h + 1;
    std::vector<double> pl(steps), pu(steps), total(steps);
    std::vector<std::complex<double>> sums[2] = {std::vector<std::complex<double>>(steps), std::vector<std::complex<double>>(steps)};
    for (int tone = 0; tone < 2; ++tone) {
        const double f = tone == 0 ? -shift / 2 : shift / 2;
        std::vector<std::complex<double>> mixed(m);
        for (std::size_t k = 0; k < m; ++k) mixed[k] = w[k] * std::polar(1.0, -2 * M_PI * f * double(k) / r2);
        std::complex<double> run = 0;
        for (std::size_t k = 0; k < h; ++k) run += mixed[k];
        for (std::size_t j = 0; j < steps; ++j) {
            (tone == 0 ? pl : pu)[j] = std::norm(run);
            sums[tone][j] = run;
            // Sliding the sum costs one addition and one subtraction per step instead of h
            // additions; the test stops it reading past the end on the last step.
            if (j + h < m) run += mixed[j + h] - mixed[j];
        }
    }
    for (std::size_t j = 0; j < steps; ++j) total[j] = pl[j] + pu[j];
    const double t90 = p90(total);
    std::vector<std::size_t> sig;
    // Quiet steps are left out of the statistics. Requiring a total above zero keeps the later
    // divisions by it valid on silent input.
    for (std::size_t j = 0; j < steps; ++j)
        if (total[j] >= 0.3 * t90 && total[j] > 0) sig.push_back(j);
    if (sig.size() < 2) return a;
    double ml = 0, mu = 0, md = 0;
    for (auto j : sig) {
        ml += pl[j];
        mu += pu[j];
        // The balance runs from +1, all power in the lower tone, to -1, all in the upper. Its
        // deviation is the spread: near 0 for one steady carrier, near 1 for clean, even
        // alternation.
        md += (pl[j] - pu[j]) / total[j];
    }
    const double cnt = double(sig.size());
    ml /= cnt;
    mu /= cnt;
    md /= cnt;
    double sll = 0, suu = 0, slu = 0, sdd = 0;
    for (auto j : sig) {
        sll += (pl[j] - ml) * (pl[j] - ml);
        suu += (pu[j] - mu) * (pu[j] - mu);
        slu += (pl[j] - ml) * (pu[j] - mu);
        const double d = (pl[j] - pu[j]) / total[j] - md;
        sdd += d * d;
    }
    a.correlation = sll > 0 && suu > 0 ? slu / std::sqrt(sll * suu) : 0;
    a.spread = std::sqrt(sdd / cnt);
    const double l90 = p90(pl), u90 = p90(pu);
    std::size_t either = 0, both = 0;
    for (std::size_t j = 0; j < steps; ++j) {
        // Each tone is held against its own level, so a pair with one weaker tone can still show
        // both.
        const bool l = pl[j] >= 0.25 * l90, u = pu[j] >= 0.25 * u90;
        either += l || u;
        both += l && u;
    }
    a.overlap = either ? double(both) / double(either) : 1.0;
    // Continuity: a 1.5-bit moving average of the total against a quarter of its 90th percentile.
    const std::size_t span = 3 * h;
    std::vector<double> avg(steps, 0.0);
    double run = 0;
    for (std::size_t j = 0; j < steps; ++j) {
        run += total[j];
        if (j >= span) run -= total[j - span];
        // Until the window has filled, the divisor is the number of steps summed so far.
        avg[j] = run / double(std::min(j + 1, span));
    }
    const double a90 = p90(avg);
    long first = -1, last = -1;
    for (std::size_t j = 0; j < steps; ++j)
        if (avg[j] >= 0.25 * a90) {
            if (first < 0) first = long(j);
            last = long(j);
        }
    if (first >= 0) {
        std::size_t on = 0;
        // Only the stretch from first to last active step counts, so silence around the signal
        // does no harm but gaps inside it do: 150 active of 200 gives 0.75.
        for (long j = first; j <= last; ++j) on += avg[std::size_t(j)] >= 0.25 * a90;
        a.continuity = double(on) / double(last - first + 1);
    }
    // Transitions between the two dominant states, and their timing against the keying rates.
    int state = 0;
    std::vector<double> times;
    for (auto j : sig) {
        const double d = (pl[j] - pu[j]) / total[j];
        // A tone takes over only with three times the other's power; in between the old state
        // holds, so noise near balance adds no transitions.
        const int now = d >= 0.5 ? 1 : d <= -0.5 ? -1 : state;
        if (now != state && state != 0) {
            ++a.transitions;
            times.push_back((double(j) + double(h) / 2) / r2);
        }
        state = now;
    }
    if (!times.empty()) {
        for (double base : {45.45, 50.0, 75.0})
            for (int k = -10; k <= 10; ++k) {
                const double baud = base * (1 + k / 1000.0);
                std::complex<double> sum = 0;
                // Doubling the baud makes every half bit a whole turn, so transitions after a
                // 1.5-bit stop still line up: 1.5 bits is three turns. Perfect timing gives a mean
                // length of 1.
                for (double t : times) sum += std::polar(1.0, 2 * M_PI * 2 * baud * t);
                const double c = std::abs(sum) / double(times.size());
                if (c > a.coherence) {
                    a.coherence = c;
                    a.baud = baud;
                }
            }
    }
    // Tone frequencies from the phase advance of each tone's half-bit sum (which rejects
    // the other tone) over the steps where that tone clearly dominates.
    auto offset = [&](bool lower) -> double {
        const auto& r = sums[lower ? 0 : 1];
        std::complex<double> acc = 0;
        for (auto j : sig) {
            const double d = (pl[j] - pu[j]) / total[j];
            if ((lower ? d < 0.5 : d > -0.5) || j + 1 >= steps) continue;
            acc += r[j + 1] * std::conj(r[j]);
        }
        if (std::abs(acc) == 0) return std::nan("");
        // The mean phase advance per step gives the remaining offset: 0.0314 rad at 2000 steps per
        // second is 10 Hz.
        return (lower ? -shift / 2 : shift / 2) + std::arg(acc) * r2 / (2 * M_PI);
    };
    const double lo = offset(true), hi = offset(false);
    if (!std::isnan(lo) && !std::isnan(hi)) {
        a.low_offset_hz = lo;
        a.high_offset_hz = hi;
        // Mistuning common to both tones cancels: offsets of -82 and 88 Hz still give no error for
        // a 170 Hz shift.
        a.shift_error_hz = std::abs(hi - lo - shift);
    }
    return a;
}

}  // namespace sig
