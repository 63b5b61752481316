// The classification's measurements: baseband views of a track, instantaneous frequency,
// spectra of keying, line levels and the tone-comb fit.
#include <algorithm>
#include <cmath>

#include "engine/analysis/detector_impl.hpp"

namespace sig::measure {
namespace {

// Converts hertz to phase steps below, so audio given to mix must be at this rate; a decimation of
// 24 then yields 500 samples a second.
constexpr double sample_rate = 12000;

// A Blackman-windowed sinc low-pass, scaled to unit gain and turned by the centre frequency, so
// one pass over real audio both filters and shifts to baseband. Needs at least two taps, as the
// window divides by taps - 1.
std::vector<std::complex<float>> design_taps(int taps, double centre, double cutoff) {
    std::vector<double> h(taps);
    double sum = 0;
    for (int k = 0; k < taps; ++k) {
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * k / (taps - 1)) + 0.08 * std::cos(4 * M_PI * k / (taps - 1));
        const double x = 2 * cutoff * (k - (taps - 1) / 2.0) / sample_rate;
        // The sinc is 0/0 at its middle, which falls on a tap when the count is odd.
        h[k] = std::abs(x) < 1e-12 ? w : w * std::sin(M_PI * x) / (M_PI * x);
        sum += h[k];
    }
    std::vector<std::complex<float>> c(taps);
    for (int k = 0; k < taps; ++k)
        c[k] = std::complex<float>(std::polar(h[k] / sum, -2 * M_PI * centre * k / sample_rate));
    return c;
}

Baseband mix(const float* audio, int count, double centre, int decimation, const std::vector<std::complex<float>>& c) {
    Baseband out;
    const int taps = int(c.size());
    if (count < taps || decimation < 1) return out;
    // Only windows lying wholly inside the audio count: 1000 samples, 384 taps and decimation 24
    // give 26 outputs, the last window starting at 600 and ending at 984.
    const int m_count = (count - taps) / decimation + 1;
    out.samples.resize(m_count);
    for (int m = 0; m < m_count; ++m) {
        const long s = long(m) * decimation;
        std::complex<double> acc = 0;
        for (int k = 0; k < taps; ++k) acc += double(audio[s + k]) * std::complex<double>(c[k]);
        // The taps restart their phase at every window, so the phase of the window's start is
        // added back; without it a steady tone would jump between outputs. Whole cycles are
        // dropped first: s = 8 at 1900 Hz is 1.267 cycles, leaving 0.267.
        const double cycles = double(s) * centre / sample_rate;
        const double phi = cycles - std::floor(cycles);
        out.samples[m] = std::complex<float>(acc * std::polar(1.0, -2 * M_PI * phi));
    }
    out.rate = sample_rate / decimation;
    return out;
}

}  // namespace

// Keeps the output rate at 2.5 times the cutoff or more, for cutoffs up to 1200 Hz: a cutoff of
// 300 needs 750, so 12 is chosen and gives 1000 Hz.
int decimation_for(double cutoff) {
    const double q = 2.5 * cutoff;
    return q <= 500 ? 24 : q <= 1000 ? 12 : q <= 1500 ? 8 : q <= 2000 ? 6 : 4;
}

Baseband mix_decimate(const float* audio, int count, double centre, int decimation, double cutoff) {
    return mix(audio, count, centre, decimation, design_taps(384, centre, cutoff));
}

Baseband mix_decimate_fax(const float* audio, int count) {
    // Centre and cutoff are fixed here, so the taps are designed on the first call and shared by
    // later ones.
    static const auto taps = design_taps(192, 1900, 480);
    return mix(audio, count, 1900, 8, taps);
}

InstFreq instantaneous_frequency(const Baseband& z) {
    InstFreq f;
    f.rate = z.rate;
    const std::size_t n = z.samples.size();
    if (n < 4) return f;
    std::vector<float> mag(n);
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += mag[i] = std::abs(z.samples[i]);
    mean /= double(n);
    double var = 0;
    for (float m : mag) var += (m - mean) * (m - mean);
    // Silence has no mean to divide by and reads as 1, fully uneven, not as a perfectly steady
    // amplitude.
    f.amplitude_cv = mean > 0 ? std::sqrt(var / double(n - 1)) / mean : 1;
    std::vector<float> sorted = mag;
    const double med = quantile(sorted, 0.5);
    f.freq_hz.assign(n, 0.0f);
    f.valid.assign(n, 0);
    for (std::size_t j = 1; j < n; ++j) {
        // The phase step between neighbours gives the frequency, measured from the track's centre
        // and wrapping at half the rate: at 500 Hz a quarter turn reads as 125 Hz. Sample 0 has no
        // predecessor and stays invalid.
        f.freq_hz[j] = static_cast<float>(std::arg(std::complex<double>(z.samples[j]) * std::conj(std::complex<double>(z.samples[j - 1]))) *
                                          z.rate / (2 * M_PI));
        // Both samples must be clear of fades, since the phase of a weak one is mostly noise.
        f.valid[j] = mag[j] > 0.3 * med && mag[j - 1] > 0.3 * med;
    }
    return f;
}

FmStats fm_stats(const InstFreq& f) {
    FmStats s;
    s.amplitude_cv = f.amplitude_cv;
    const std::size_t n = f.freq_hz.size();
    if (n < 5) return s;
    std::vector<double> ms;
    int sub[4] = {0, 0, 0, 0};
    std::size_t in_band = 0;
    for (std::size_t i = 2; i + 2 < n; ++i) {
        if (!f.valid[i]) continue;
        double m = 0;
        // Smooths over five samples; only the middle one has to be valid.
        for (std::size_t j = i - 2; j <= i + 2; ++j) m += f.freq_hz[j];
        m /= 5;
        ms.push_back(m);
        if (std::abs(m) <= 430) ++in_band;
        // Four bands of 200 Hz from -400 to 400: a mean of -250 falls in band 0, while 420 is in
        // no band though it still counts as in_band.
        const double b = std::floor((m + 400) / 200);
        if (b >= 0 && b <= 3) ++sub[int(b)];
    }
    s.count = ms.size();
    if (ms.empty()) return s;
    s.in_band = double(in_band) / double(ms.size());
    if (ms.size() > 1) {
        double mean = 0;
        for (double m : ms) mean += m;
        mean /= double(ms.size());
        double var = 0;
        for (double m : ms) var += (m - mean) * (m - mean);
        s.spread_hz = std::sqrt(var / double(ms.size() - 1));
    }
    // A band counts as occupied from 5 % of the means, 50 in 1000, so stray readings do not add
    // one.
    for (int b = 0; b < 4; ++b) s.bands += sub[b] >= 0.05 * double(ms.size()) ? 1 : 0;
    return s;
}

namespace {

// The smallest power of two holding twice the input (1000 samples give 2048); the zero padding
// puts bins closer together, so a line between two bins loses less height.
int transform_length(std::size_t n) {
    int N = 16;
    while (std::size_t(N) < 2 * n) N *= 2;
    return N;
}

}  // namespace

Spectrum real_spectrum(FftPlans& plans, std::vector<float> x, double rate) {
    Spectrum s;
    const std::size_t n = x.size();
    if (n < 16) return s;
    // The mean goes before the window is applied, or its leakage would swamp the lowest bins.
    double mean = 0;
    for (float v : x) mean += v;
    mean /= double(n);
    const int N = transform_length(n);
    RealFft& fft = plans.real(N);
    float* in = fft.input();
    for (std::size_t i = 0; i < n; ++i)
        in[i] = static_cast<float>((x[i] - mean) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1))));
    std::fill(in + n, in + N, 0.0f);
    fft.run();
    s.power.resize(N / 2 + 1);
    for (int k = 0; k <= N / 2; ++k) s.power[k] = std::norm(fft.output()[k]);
    s.bin_hz = rate / N;
    s.rate = rate;
    return s;
}

Spectrum complex_spectrum(FftPlans& plans, std::vector<std::complex<float>> x, double rate) {
    Spectrum s;
    const std::size_t n = x.size();
    if (n < 16) return s;
    const int N = transform_length(n);
    ComplexFft& fft = plans.complex(N);
    auto* d = fft.data();
    for (std::size_t i = 0; i < n; ++i)
        d[i] = x[i] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1)));
    std::fill(d + n, d + N, std::complex<float>(0));
    fft.run();
    s.power.resize(N);
    // Reorders the output to run from -rate / 2 upwards, with zero frequency at index N / 2. The
    // mean was left in, because a carrier on the track's centre sits exactly there.
    for (int j = 0; j < N; ++j) s.power[j] = std::norm(d[(j + N / 2) % N]);
    s.bin_hz = rate / N;
    s.rate = rate;
    s.centred = true;
    return s;
}

Spectrum transition_spectrum(FftPlans& plans, const InstFreq& f) {
    const std::size_t n = f.freq_hz.size();
    if (n < 32) return Spectrum{};
    std::vector<float> steps(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i)
        steps[i] = f.valid[i] && f.valid[i + 1] ? std::abs(f.freq_hz[i + 1] - f.freq_hz[i]) : 0.0f;
    return real_spectrum(plans, std::move(steps), f.rate);
}

double median_power(const Spectrum& s, double lo, double hi) {
    std::vector<float> in;
    for (std::size_t i = 0; i < s.power.size(); ++i) {
        const double f = s.frequency(i);
        if (f >= lo && f <= hi) in.push_back(s.power[i]);
    }
    if (in.empty()) return 1e-30;
    return quantile(in, 0.5);
}

namespace {

// Three percent either side plus one bin, so the window still reaches a bin when the spectrum is
// coarse. At 31.25 Hz with 0.25 Hz bins it spans about 30.06 to 32.44.
bool in_line_window(const Spectrum& s, double f, double hz) { return f >= 0.97 * hz - s.bin_hz && f <= 1.03 * hz + s.bin_hz; }

double line_peak(const Spectrum& s, double hz) {
    double peak = 0;
    for (std::size_t i = 0; i < s.power.size(); ++i)
        if (in_line_window(s, s.frequency(i), hz)) peak = std::max(peak, double(s.power[i]));
    return peak;
}

}  // namespace

double line_db(const Spectrum& s, double hz, double limit) {
    if (s.power.empty() || hz >= s.rate / 2) return -100;
    return 10 * std::log10(line_peak(s, hz) + 1e-30) - 10 * std::log10(median_power(s, 8, limit) + 1e-30);
}

double local_line_db(const Spectrum& s, double hz) {
    if (s.power.empty() || hz >= s.rate / 2) return -100;
    std::vector<float> around;
    for (std::size_t i = 0; i < s.power.size(); ++i) {
        const double f = s.frequency(i);
        // The floor comes from within a quarter of the line's frequency, 23.4 to 39.1 Hz for
        // 31.25, without the line's own window; a sloping spectrum therefore lifts line and floor
        // together.
        if (!in_line_window(s, f, hz) && std::abs(f - hz) <= 0.25 * hz) around.push_back(s.power[i]);
    }
    const double floor = around.empty() ? 1e-30 : quantile(around, 0.5);
    return 10 * std::log10(line_peak(s, hz) + 1e-30) - 10 * std::log10(floor + 1e-30);
}

CarrierLine carrier_line(const Spectrum& s, double max_offset) {
    CarrierLine c;
    if (s.power.empty()) return c;
    long best = -1;
    for (std::size_t i = 0; i < s.power.size(); ++i)
        if (std::abs(s.frequency(i)) <= max_offset && (best < 0 || s.power[i] > s.power[std::size_t(best)])) best = long(i);
    if (best < 0) return c;
    double total = 0, near = 0;
    for (std::size_t i = 0; i < s.power.size(); ++i) {
        total += s.power[i];
        // Compared as signed numbers, so a best bin of 0 gives a lower bound of -1 and does not
        // wrap.
        if (long(i) >= best - 1 && long(i) <= best + 1) near += s.power[i];
    }
    c.offset_hz = s.frequency(std::size_t(best));
    c.share = total > 0 ? near / total : 0;
    c.level_db = 10 * std::log10(double(s.power[std::size_t(best)]) + 1e-30) -
                 10 * std::log10(median_power(s, -s.rate, s.rate) + 1e-30);
    return c;
}

// Tries each tone spacing as a comb slid across lo to hi, and scores it by the mean level on the
// teeth less the mean level midway between them. D holds levels from 0 Hz in steps of bin, which
// must be positive or the offset loop would not advance.
CombFit comb_analysis(const std::vector<float>& D, double bin, double lo, double hi, double max_spacing) {
    CombFit fit;
    if (hi - lo < 60) return fit;
    auto level = [&](double t) {
        const double pos = t / bin;
        const long i = long(std::floor(pos));
        const double u = pos - double(i);
        if (i < 0 || std::size_t(i + 1) >= D.size()) return -200.0;
        return D[std::size_t(i)] * (1 - u) + D[std::size_t(i + 1)] * u;
    };
    for (double s : {15.625, 31.25, 62.5, 125.0, 250.0}) {
        if (s > max_spacing) break;
        // The tone count the band's width suggests: 1000 Hz at 31.25 gives 31.5, which is matched
        // to 32 below.
        const double E = (hi - lo) / s - 0.5;
        if (E < 2.5 || E > 70) continue;
        double best_contrast = -1e300, best_offset = 0;
        bool any = false;
        for (double o = 0; o < s; o += bin / 2) {
            double teeth = 0, mids = 0;
            int nt = 0, nm = 0;
            for (double t = lo + o; t <= hi; t += s) {
                teeth += level(t);
                ++nt;
                if (t + s / 2 <= hi) {
                    mids += level(t + s / 2);
                    ++nm;
                }
            }
            if (nt < 3 || nm < 2) continue;
            const double contrast = teeth / nt - mids / nm;
            if (!any || contrast > best_contrast) {
                best_contrast = contrast;
                best_offset = o;
                any = true;
            }
        }
        // A later, wider spacing has to beat the contrast already accepted; a tie keeps the
        // narrower one.
        if (!any || best_contrast <= fit.contrast_db) continue;
        int m = 4;
        for (int c : {8, 16, 32, 64})
            if (std::abs(c - E) < std::abs(m - E)) m = c;
        // The estimate must lie within a quarter of the nearest standard count, so 8 tones accept
        // 6 to 10.
        if (std::abs(E - m) > 0.25 * m) continue;
        // Tones times spacing must also be a listed bandwidth: 32 at 31.25 makes 1000 and passes,
        // 4 at 15.625 rounds to 63 and is refused.
        const int B = int(std::lround(m * s));
        if (B != 125 && B != 250 && B != 500 && B != 1000 && B != 2000) continue;
        fit.spacing_hz = s;
        fit.contrast_db = best_contrast;
        fit.start_hz = lo + best_offset;
        fit.tones = m;
        fit.bandwidth = B;
        double loudest = -1e300;
        for (double t = fit.start_hz; t <= hi; t += s)
            if (level(t) > loudest) {
                loudest = level(t);
                fit.strongest_hz = t;
            }
    }
    if (fit.tones == 0) return fit;
    // The bounds stay clear of both ends because S reads a bin to either side, and the loop asks
    // for S at a and at b.
    const long a = std::max(long(std::floor(lo / bin)), 1L);
    const long b = std::min(long(std::ceil(hi / bin)), long(D.size()) - 2);
    auto S = [&](long i) { return (D[i - 1] + D[i] + D[i + 1]) / 3.0; };
    for (long i = a + 1; i < b; ++i)
        if (S(i) > S(i - 1) && S(i) >= S(i + 1)) ++fit.peaks;
    return fit;
}

}  // namespace sig::measure
