/*
 * Reduces a power spectrum and a stretch of samples to two sets of features, and judges from these
 * by fixed thresholds what the signal is and whether it is an emission at all. The spectral set
 * comes from the bins around a centre; the envelope set comes from samples low-passed around zero
 * frequency, which real input reaches by being mixed down first. A set whose input is too short or
 * out of range comes back with `valid` false and its defaults, so both judges look at that flag
 * before trusting its numbers. No state is kept between calls.
 */
#include "engine/analysis/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/analysis/analysis_fft.hpp"

namespace sig {
namespace {

double db10(double x) { return 10 * std::log10(x); }

// A 127-tap sinc under a Blackman window, with the cutoff given as a fraction of the sample rate.
// The taps are divided by their sum, so a steady input passes with gain one.
std::vector<double> lowpass(double cutoff) {
    std::vector<double> h(127);
    double sum = 0;
    for (int k = 0; k < 127; ++k) {
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * k / 126) + 0.08 * std::cos(4 * M_PI * k / 126);
        // The middle tap is the limit of the sinc, which would be 0/0 if computed like the others.
        const double s = k == 63 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * (k - 63)) / (M_PI * (k - 63));
        sum += h[k] = w * s;
    }
    for (auto& v : h) v /= sum;
    return h;
}

// Keeps the input's length and leaves the 64 samples at each end zero. Input under 129 samples
// gives an empty result, which envelope_statistics turns away by its size test.
std::vector<std::complex<double>> filtered(const std::vector<std::complex<double>>& z, double cutoff) {
    const auto h = lowpass(cutoff);
    const long n = long(z.size());
    std::vector<std::complex<double>> y;
    if (n < 129) return y;
    // Only the samples the whole filter covers: 64 .. n-65.
    y.assign(std::size_t(n), {0, 0});
    for (long j = 64; j <= n - 65; ++j) {
        std::complex<double> acc = 0;
        for (int k = 0; k < 127; ++k) acc += h[k] * z[std::size_t(j + 63 - k)];
        y[std::size_t(j)] = acc;
    }
    return y;
}

// Measures the magnitude of the filtered signal: its spread, whether it switches on and off, and
// the strongest periodic line in it.
EnvelopeFeatures envelope_statistics(const std::vector<std::complex<double>>& y, double r, double w) {
    EnvelopeFeatures f;
    if (y.size() <= 256) return f;
    // Skips exactly the 64 zeroed samples at each end that filtered leaves; the two numbers must
    // change together, or the zeros would count as keying gaps.
    const std::size_t N = y.size() - 128;
    std::vector<double> a(N);
    double a1 = 0, a2 = 0, a4 = 0, mx = 0;
    for (std::size_t i = 0; i < N; ++i) {
        a[i] = std::abs(y[i + 64]);
        a1 += a[i];
        a2 += a[i] * a[i];
        a4 += a[i] * a[i] * a[i] * a[i];
        mx = std::max(mx, a[i]);
    }
    a1 /= double(N);
    a2 /= double(N);
    a4 /= double(N);
    if (a2 > 0) {
        // This is 1 for a constant envelope and about 2 for Gaussian noise. A carrier that is on
        // half the time also gives 0.5 / 0.25 = 2, so the ratio alone can't tell keying from noise
        // and the keyed flag is needed beside it.
        f.moment_ratio = a4 / (a2 * a2);
        if (a2 - a1 * a1 > 0 && a1 > 0) f.envelope_cv = std::sqrt(a2 - a1 * a1) / a1;
    }
    if (mx > 0) {
        std::size_t low = 0, high = 0;
        for (double v : a) {
            low += v < 0.25 * mx;
            high += v > 0.6 * mx;
        }
        // Keyed means that more than 15% of the samples lie below a quarter of the peak and more
        // than 15% above 0.6 of it.
        f.keyed = double(low) > 0.15 * double(N) && double(high) > 0.15 * double(N);
    }
    // A nearly constant envelope has no line worth searching for, so line_ratio and line_hz stay
    // 0.
    if (f.envelope_cv >= 0.08) {
        std::size_t L = 1;
        while (L * 2 <= N / 3) L *= 2;
        // The block is the largest power of two within a third of the data, held to 256..4096.
        // With N = 1000 it is 256, giving several overlapped blocks to sum; with N = 200 it is
        // raised to 256, more than there is, and the search is skipped.
        L = std::clamp<std::size_t>(L, 256, 4096);
        if (N >= L) {
            RealFft fft{static_cast<int>(L)};
            std::vector<double> sum(L / 2 + 1, 0.0);
            for (std::size_t start = 0; start + L <= N; start += L / 2) {
                for (std::size_t i = 0; i < L; ++i)
                    fft.input()[i] = float((a[start + i] - a1) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(L - 1))));
                fft.run();
                for (std::size_t k = 0; k <= L / 2; ++k) sum[k] += std::norm(std::complex<double>(fft.output()[k]));
            }
            const double top = std::min(std::max(50.0, w), 0.45 * r);
            const double rb = r / double(L);
            // The search starts at 5 Hz, clear of slow fading and of what is left at zero
            // frequency, and needs a span of more than ten bins, so that the median below has
            // neighbours to work on.
            const long k0 = std::max(1L, long(std::ceil(5 / rb)));
            const long k1 = std::min(long(std::floor(top / rb)), long(L / 2));
            if (k0 + 10 < k1) {
                double best = 0;
                long best_k = k0;
                for (long k = k0; k <= k1; ++k) {
                    // Each bin is compared with the median of its neighbours up to 20 bins away,
                    // itself left out. A broad hump raises that median as well and scores low,
                    // while a single sharp line stands out.
                    std::vector<double> around;
                    for (long j = std::max(k - 20, k0); j <= std::min(k + 20, k1); ++j)
                        if (j != k) around.push_back(sum[std::size_t(j)]);
                    std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
                    const double med = std::max(around[around.size() / 2], 1e-12);
                    const double ratio = sum[std::size_t(k)] / med;
                    if (ratio > best) {
                        best = ratio;
                        best_k = k;
                    }
                }
                f.line_ratio = best;
                f.line_hz = double(best_k) * rb;
            }
        }
    }
    f.valid = true;
    return f;
}

}  // namespace

const char* class_label(SignalClass value) {
    switch (value) {
    case SignalClass::NOISE: return "noise";
    case SignalClass::CARRIER: return "carrier";
    case SignalClass::CW: return "CW";
    case SignalClass::SSB: return "SSB voice";
    case SignalClass::AM: return "AM";
    case SignalClass::FM: return "FM";
    case SignalClass::PSK: return "single-carrier digital";
    case SignalClass::OFDM: return "multi-carrier (OFDM)";
    default: return "unknown";
    }
}

// Takes linear power per bin, the bin width in Hz, a centre bin that may be fractional and a
// bandwidth in Hz. With 2.93 Hz bins, a 100 Hz signal at bin 341 covers bins 323 to 359. Fewer
// than three bins give an invalid result.
SpectralFeatures spectral_features(const float* x, std::size_t count, double b, double m, double w) {
    SpectralFeatures f;
    if (!x || count < 8 || b <= 0 || w <= 0) return f;
    const double half = w / (2 * b);
    const long n = long(count);
    const long lo = std::max(long(std::floor(m - half)), 0L), hi = std::min(long(std::ceil(m + half)), n - 1);
    if (hi - lo < 2) return f;
    f.occupied_hz = w;
    const long k = std::lround(m);
    // The floor keeps the logarithms and the divisions finite when a bin is zero.
    auto at = [&](long i) { return std::max(double(x[i]), 1e-20); };
    double sum = 0, logs = 0, mx = 0;
    for (long i = lo; i <= hi; ++i) {
        sum += at(i);
        logs += std::log(at(i));
        mx = std::max(mx, at(i));
    }
    const double cnt = double(hi - lo + 1), mean = sum / cnt;
    // The geometric mean over the arithmetic mean: 1 for equal bins, falling toward 0 as the power
    // gathers in a few of them.
    f.flatness = std::clamp(std::exp(logs / cnt) / mean, 0.0, 1.0);
    f.crest_db = db10(mx / mean);
    double below = 0, above = 0;
    for (long i = lo; i <= hi; ++i) {
        if (i < k) below += at(i);
        if (i > k) above += at(i);
    }
    // Equal power on both sides of the centre gives 1; three parts below and one above give 1 -
    // 2/4 = 0.5.
    f.symmetry = below + above > 0 ? 1 - std::abs(below - above) / (below + above) : 1;
    double centre = 0, others = 0;
    int n_others = 0;
    for (long i = lo; i <= hi; ++i) {
        if (i >= k - 1 && i <= k + 1) centre += at(i);
        else {
            others += at(i);
            ++n_others;
        }
    }
    // The sum of up to three centre bins is set against the mean of one other bin, so a flat band
    // already reads 10 log10(3) = 4.8 dB. The 6 dB limits used further down sit just above that.
    f.centre_db = db10(centre / std::max(n_others ? others / n_others : mean, 1e-20));
    double peak = 0;
    if (k - 1 >= 0 && k - 1 < n && x[k - 1] > 0) peak = std::max(peak, double(x[k - 1]));
    if (k >= 0 && k < n) peak = std::max(peak, double(x[k]));
    if (k + 1 >= 0 && k + 1 < n) peak = std::max(peak, double(x[k + 1]));
    // The ring lies 2 to 6 bins from the centre on each side, whatever the bandwidth, so for a
    // narrow signal it reaches outside the band.
    double ring = 0;
    int n_ring = 0;
    for (long d = 2; d <= 6; ++d)
        for (long i : {k - d, k + d})
            if (i >= 0 && i < n) {
                ring += x[i];
                ++n_ring;
            }
    if (n_ring) f.pilot_db = db10(std::max(peak, 1e-20) / std::max(ring / n_ring, 1e-20));
    // Each guard band is half the signal's bandwidth wide, at least two bins. When the spectrum
    // leaves no guard bins, the mean is compared with itself and the contrast reads 0 dB.
    const double g = std::min(double(count), std::max(2.0, half));
    double guard = 0;
    int n_guard = 0;
    for (long i = std::max(long(std::floor(m - half - g)), 0L); i <= lo - 1; ++i) guard += at(i), ++n_guard;
    for (long i = hi + 1; i <= std::min(long(std::ceil(m + half + g)), n - 1); ++i) guard += at(i), ++n_guard;
    f.contrast_db = db10(mean / std::max(n_guard ? guard / n_guard : mean, 1e-20));
    // The edge step averages two bins on each side for bands of up to 29 bins and a tenth of the
    // band above that: 37 bins give 3.
    const long q = hi - lo <= 28 ? 2 : (hi - lo + 1) / 10;
    auto side_mean = [&](long from, long step) {
        double s = 0;
        int c = 0;
        for (long i = 0; i < q; ++i) {
            const long j = from + step * i;
            if (j >= 0 && j < n) s += x[j], ++c;
        }
        return c ? std::max(s / c, 1e-20) : -1.0;
    };
    auto step = [&](double inside, double outside) { return inside < 0 || outside < 0 ? 0.0 : db10(inside / outside); };
    const double upper = step(side_mean(hi - 1, -1), side_mean(hi + 1, 1));
    const double lower = step(side_mean(lo + 1, 1), side_mean(lo - 1, -1));
    // The weaker edge counts, so a band that falls off steeply on one side only does not pass as
    // sharp-edged. An edge with no bins beyond it counts as 0 dB.
    f.edge_db = std::min(upper, lower);
    f.valid = true;
    return f;
}

EnvelopeFeatures envelope_features(const std::complex<float>* z, std::size_t n, double r, double w) {
    if (!z || n < 256 || r <= 0 || w <= 0) return {};
    std::vector<std::complex<double>> in(z, z + n);
    // The cutoff is 0.6 of the bandwidth, at least 150 Hz and at most 0.45 of the rate: 500 Hz at
    // 12 kHz gives 300 / 12000 = 0.025.
    return envelope_statistics(filtered(in, std::min(0.45 * r, std::max(150.0, 0.6 * w)) / r), r, w);
}

EnvelopeFeatures envelope_features(const float* x, std::size_t n, double r, double c, double w) {
    if (!x || n < 256 || r <= 0) return {};
    std::vector<std::complex<double>> z(n);
    // Mixing moves the signal from `c` to zero and its mirror image to -2c, where the low-pass
    // removes it if that lies beyond the cutoff. The halved amplitude doesn't matter, as the
    // features are ratios.
    for (std::size_t i = 0; i < n; ++i) z[i] = double(x[i]) * std::polar(1.0, -2 * M_PI * c * double(i) / r);
    return envelope_statistics(filtered(z, std::min(0.45 * r, std::max(150.0, 0.5 * w)) / r), r, w);
}

// The tests run in order and the first that fits decides, so moving one changes the results.
// Without any valid features the confidence stays 0, while 0.3 marks a signal that was examined
// and fitted no class.
Classification classify(const SpectralFeatures& S, const EnvelopeFeatures& E, double) {
    Classification c;
    auto set = [&](SignalClass k, float conf) {
        c.signal_class = k;
        c.confidence = conf;
    };
    if (E.valid) c.rate_hz = E.line_hz;
    if (!S.valid && !E.valid) return c;
    set(SignalClass::UNKNOWN, 0.3f);
    if (!S.valid) {
        if (E.line_ratio >= 4 && E.keyed) set(SignalClass::CW, 0.7f);
        return c;
    }
    if (!E.valid) {
        if (S.contrast_db < 2.5 && S.crest_db < 2.5) set(SignalClass::NOISE, 0.6f);
        else if (S.occupied_hz <= 120 && S.contrast_db >= 12) set(SignalClass::CARRIER, 0.7f);
        else if (S.flatness >= 0.5 && S.contrast_db >= 5 && S.edge_db >= 4) set(SignalClass::OFDM, 0.6f);
        else if (S.occupied_hz >= 7000 && S.pilot_db < 10) set(SignalClass::FM, 0.6f);
        return c;
    }
    // The same envelope line means CW when the envelope switches on and off and a symbol rate when
    // it doesn't.
    const bool psk_line = E.line_ratio >= 4 && !E.keyed;
    if (E.line_ratio >= 4 && E.keyed && S.occupied_hz < 600) set(SignalClass::CW, 0.7f);
    else if (!E.keyed && S.occupied_hz <= 120 && S.contrast_db >= 12) set(SignalClass::CARRIER, 0.7f);
    else if (E.line_ratio < 4 && E.moment_ratio > 1.7 && E.moment_ratio < 2.3 && !E.keyed && S.contrast_db < 2.5 &&
             S.crest_db < 2.5)
        set(SignalClass::NOISE, 0.6f);
    else if (S.flatness >= 0.5 && S.contrast_db >= 5 && S.edge_db >= 4 && E.moment_ratio > 1.7 && E.line_ratio < 6)
        set(SignalClass::OFDM, 0.6f);
    else if (S.centre_db >= 6 && S.pilot_db >= 10 && S.symmetry > 0.6) {
        if (S.occupied_hz >= 600 && E.envelope_cv >= 0.1 && E.moment_ratio >= 1.1) set(SignalClass::AM, 0.6f);
        else if (psk_line && S.occupied_hz > 150) set(SignalClass::PSK, 0.65f);
    } else if (S.occupied_hz >= 7000) {
        if (E.moment_ratio <= 1.4 && E.envelope_cv < 0.3 && S.pilot_db < 10) set(SignalClass::FM, 0.6f);
        else if (psk_line) set(SignalClass::PSK, 0.65f);
    } else if (psk_line && S.occupied_hz > 150) {
        set(SignalClass::PSK, 0.65f);
    } else if (S.occupied_hz >= 2000 && S.occupied_hz <= 3400 && E.moment_ratio >= 2.4 && S.pilot_db < 10) {
        set(SignalClass::SSB, 0.55f);
    }
    return c;
}

// Stricter than classify: without 5 dB of contrast nothing counts, and beyond 120 Hz of width the
// envelope features are required too.
bool emission_evidence(const SpectralFeatures& S, const EnvelopeFeatures& E) {
    if (!S.valid || S.occupied_hz <= 0 || S.contrast_db < 5) return false;
    const double K = E.moment_ratio, V = E.envelope_cv;
    const bool line = E.line_ratio >= 8 && E.line_hz >= 5;
    // Accepts a steady envelope or a strongly peaked one. The gap from 1.4 to 2.6 is deliberate
    // ground for refusal, as noise sits near 2.
    const bool envelope = K <= 1.4 ? V < 0.3 : (K >= 2.6 && K <= 20 && V > 0.3);
    const bool sidebands =
        S.pilot_db >= 10 && S.symmetry > 0.6 && V >= 0.1 ? (K >= 1.1 || V < 0.3) : envelope;
    // A line is believed only if the signal is wider than the line's rate: a 50 Hz line needs more
    // than 50 Hz of occupied band.
    auto tail = [&] { return line && S.occupied_hz > E.line_hz ? true : envelope; };
    auto line_check = [&] { return S.occupied_hz > E.line_hz ? true : (S.centre_db >= 6 ? sidebands : envelope); };
    if (S.occupied_hz <= 120) {
        if (S.contrast_db >= 12 && S.crest_db >= 3) {
            if (!E.valid) return true;
            if (K <= 1.4 && V < 0.3) return true;
            return tail();
        }
        return E.valid && tail();
    }
    if (!E.valid) return false;
    if (S.occupied_hz < 600) return tail();
    if (S.flatness >= 0.5 && S.contrast_db >= 8 && S.edge_db >= 4) {
        // Many carriers added together have a noise-like envelope, so here a ratio near 2 is
        // evidence, given a flat, sharp-edged band well above its surroundings.
        if (K > 1.7 && K < 2.3 && !E.keyed) return true;
        if (line) return line_check();
        if (K > 1.7 && K < 2.3) {
            if (!(S.centre_db >= 6 && S.pilot_db >= 10)) return false;
            return S.symmetry > 0.6 && V >= 0.1 ? true : envelope;
        }
        if (K >= 2.3) return S.centre_db >= 6 && S.pilot_db >= 10 && S.symmetry > 0.6 && V >= 0.1 ? true : envelope;
        if (S.centre_db >= 6) return sidebands;
        if (K > 1.4) return false;
        return V < 0.3;
    }
    if (line) return line_check();
    return S.centre_db >= 6 ? sidebands : envelope;
}

}  // namespace sig
