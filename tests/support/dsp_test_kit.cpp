/*
 * Builds repeatable test signals (PSK, FSK, MFSK, fax, SSTV, AM and FM, as real audio or as IQ),
 * adds noise at a chosen SNR and measures power and text errors. Real audio runs at the kit's own
 * `rate`, while the IQ builders take theirs as an argument. Most keyed builders keep segment
 * boundaries as fractional sample positions and round them late, so timing errors do not pile up
 * over a long signal. Random content comes from generators with a given or fixed seed. The FFT
 * users share one piece of state, the mutex around FFTW's planner.
 */
#include "support/dsp_test_kit.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine/decode/pcm16_wav.hpp"

namespace dsp_kit {

// Mean of the squares, summed in double so that long float buffers keep their precision. An empty
// buffer counts as power 0. A full-scale sine gives 0.5, the power the signal levels here are
// built around.
double mean_power(const Samples& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return sum / double(x.size());
}

// Draws unit Gaussian values, then rescales the whole block so that its measured mean square
// equals `variance`, not just its expected one. The SNR of a short buffer therefore does not
// wander with the seed.
Samples white_noise(std::size_t count, double variance, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> raw(count);
    double sum = 0;
    for (auto& v : raw) {
        v = normal(gen);
        sum += v * v;
    }
    // The guard covers an empty request and a block that is all zeros, where the division would
    // have no meaning.
    const double scale = count && sum > 0 ? std::sqrt(variance * double(count) / sum) : 0;
    Samples out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(raw[i] * scale);
    return out;
}

// White noise spreads evenly up to rate/2, so the noise allowed in 2500 Hz is scaled up by
// (rate/2)/2500. At 12 kHz that factor is 2.4: a unit sine (power 0.5) at -10 dB needs 0.5 / 0.1 *
// 2.4 = 12.
double noise_variance_for(double signal_power, double snr_db) {
    return signal_power / std::pow(10.0, snr_db / 10) * (rate / 2) / 2500.0;
}

// A `signal_power` of 0 or less means "measure it from the signal". Pass the power explicitly when
// the buffer holds silence around the signal, since the silence would lower the mean and with it
// the noise. A signal measured as all zeros comes back without noise.
Samples add_noise(const Samples& signal, double snr_db, std::uint32_t seed, double signal_power) {
    if (signal_power <= 0) signal_power = mean_power(signal);
    Samples out = white_noise(signal.size(), noise_variance_for(signal_power, snr_db), seed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] += signal[i];
    return out;
}

namespace {

// FFTW's planner is not thread-safe; the kit is used from several test threads.
std::mutex& fftw_plan_lock() {
    // Local static: built once on first use, even when several threads arrive together.
    static std::mutex lock;
    return lock;
}

}  // namespace

// Returns x + j*H(x) by removing the negative frequencies in one transform over the whole buffer.
// The real part reproduces the input up to rounding. The transform treats the buffer as periodic,
// so a signal that does not join up at its ends shows edge effects there.
std::vector<std::complex<float>> analytic(const Samples& x) {
    const int n = int(x.size());
    std::vector<std::complex<float>> out(x.size());
    if (n == 0) return out;
    auto* buf = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * std::size_t(n)));
    fftw_plan forward, inverse;
    {
        // Only making and destroying plans needs the lock. fftw_execute may run in parallel on
        // separate plans and buffers, so the costly part stays outside.
        std::lock_guard lock(fftw_plan_lock());
        forward = fftw_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
        inverse = fftw_plan_dft_1d(n, buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    // Filled after planning, so nothing depends on whether the planner writes to the buffer.
    for (int i = 0; i < n; ++i) buf[i][0] = x[std::size_t(i)], buf[i][1] = 0;
    fftw_execute(forward);
    // Keep DC (and Nyquist) once, double the positive half, drop the negative half.
    for (int k = 1; k < n; ++k) {
        // For n = 4 the gains for k = 1, 2, 3 are 2, 1, 0; for n = 5, which has no Nyquist bin, k
        // = 1 to 4 get 2, 2, 0, 0.
        const double g = 2 * k < n ? 2.0 : 2 * k == n ? 1.0 : 0.0;
        buf[k][0] *= g, buf[k][1] *= g;
    }
    fftw_execute(inverse);
    // FFTW leaves both directions unscaled, so a forward and inverse pair multiplies by n; the
    // division undoes that.
    for (int i = 0; i < n; ++i) out[std::size_t(i)] = {float(buf[i][0] / n), float(buf[i][1] / n)};
    {
        std::lock_guard lock(fftw_plan_lock());
        fftw_destroy_plan(forward);
        fftw_destroy_plan(inverse);
    }
    fftw_free(buf);
    return out;
}

// Forward DFT of any length, computed in place on a copy and left unscaled: a constant 1 over n
// points gives n in bin 0.
std::vector<std::complex<double>> transform(const std::vector<std::complex<double>>& x) {
    std::vector<std::complex<double>> out(x);
    if (out.empty()) return out;
    // std::complex<double> and fftw_complex are both two adjacent doubles, which makes this cast
    // valid.
    auto* data = reinterpret_cast<fftw_complex*>(out.data());
    fftw_plan plan;
    {
        std::lock_guard lock(fftw_plan_lock());
        // The data is already in the buffer here, so the flag matters: FFTW_ESTIMATE leaves the
        // arrays untouched, while FFTW_MEASURE would overwrite the input.
        plan = fftw_plan_dft_1d(int(out.size()), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
    }
    fftw_execute(plan);
    {
        std::lock_guard lock(fftw_plan_lock());
        fftw_destroy_plan(plan);
    }
    return out;
}

// Averages Hann-windowed 4096-point spectra that overlap by half, then sums the bins of the band.
// The result is on the scale of mean_power: a unit sine well inside the band gives about 0.5.
// Samples after the last full segment are ignored, and DC and Nyquist are left out.
double band_power(const Samples& x, double lo_hz, double hi_hz) {
    const int n = 4096;
    if (x.size() < std::size_t(n)) throw std::invalid_argument("band_power needs at least 4096 samples");
    std::vector<double> w(n), buf(n);
    double w2 = 0;
    for (int i = 0; i < n; ++i) {
        w[i] = 0.5 - 0.5 * std::cos(two_pi * i / n);
        // Sum of the squared window, needed at the end to undo the power the window takes away.
        w2 += w[i] * w[i];
    }
    auto* out = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
    fftw_plan plan;
    {
        std::lock_guard lock(fftw_plan_lock());
        // The plan is bound to `buf` and `out`; each segment is copied into the same `buf` so that
        // one plan serves them all.
        plan = fftw_plan_dft_r2c_1d(n, buf.data(), out, FFTW_ESTIMATE);
    }
    const double bin = rate / n;
    std::vector<double> sum(n / 2 + 1, 0.0);
    int segments = 0;
    for (std::size_t start = 0; start + n <= x.size(); start += n / 2, ++segments) {
        for (int i = 0; i < n; ++i) buf[i] = x[start + i] * w[i];
        fftw_execute(plan);
        for (int k = 0; k <= n / 2; ++k) sum[k] += out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    {
        std::lock_guard lock(fftw_plan_lock());
        fftw_destroy_plan(plan);
    }
    fftw_free(out);
    // Bins whose centre lies inside [lo, hi); edge bins count in part so a band of B Hz
    // holds B Hz of noise.
    double total = 0;
    for (int k = 1; k < n / 2; ++k) {
        // Bin k stands for the span (k - 0.5) to (k + 0.5) bins. At 12 kHz a bin is 2.93 Hz and
        // bin 341 ends at 1000.49 Hz, so a band starting at 1000 Hz takes one sixth of it.
        const double a = std::max(lo_hz, (k - 0.5) * bin), b = std::min(hi_hz, (k + 0.5) * bin);
        if (b > a) total += sum[k] * (b - a) / bin;
    }
    // The 2 restores the negative frequencies that the real transform omits; n * w2 removes the
    // transform's gain and the window's, and the last division averages the segments.
    return total * 2.0 / (double(n) * w2) / double(segments);
}

// Differential BPSK: a 0 reverses the carrier's phase over the symbol and a 1 leaves it alone. The
// reversal follows half a cosine, so the envelope passes through zero in mid-symbol.
Samples psk(const std::vector<int>& bits, double baud, double hz) {
    const double symbol = rate / baud;
    Samples out;
    out.reserve(std::size_t(bits.size() * symbol) + 1);
    double sign = 1;
    for (std::size_t b = 0; b < bits.size(); ++b) {
        // Both edges are worked out from the symbol number, not by adding up rounded lengths, so a
        // symbol starts exactly where the one before it ended.
        const std::size_t from = std::size_t(std::llround(b * symbol)), to = std::size_t(std::llround((b + 1) * symbol));
        const bool flip = bits[b] == 0;
        for (std::size_t i = from; i < to; ++i) {
            const double u = (i - from + 0.5) / double(to - from);
            // `u` is taken at sample centres. cos(pi * u) runs from 1 to -1, so a reversal ends at
            // the opposite sign.
            const double amp = flip ? sign * std::cos(M_PI * u) : sign;
            out.push_back(static_cast<float>(amp * std::cos(two_pi * hz * double(i) / rate)));
        }
        // Must follow the loop: the ramp has just arrived at -sign, and the next symbol has to
        // start from there to avoid a jump.
        if (flip) sign = -sign;
    }
    return out;
}

// Takes the low bit of the raw generator output. The standard fixes the mt19937 sequence but not
// the algorithms of its distributions, so these bits are the same with every library.
std::vector<int> random_bits(std::size_t count, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<int> bits(count);
    for (auto& b : bits) b = int(gen() & 1u);
    return bits;
}

namespace {

// A complex oscillator whose phase is kept in double precision.
struct IqOscillator {
    // Carries over between calls to run(), so a change of frequency causes no jump in phase.
    double phase = 0;
    void run(IQ& out, std::size_t n, double hz, double rate, double amplitude) {
        const double step = 2 * M_PI * hz / rate;
        for (std::size_t i = 0; i < n; ++i) {
            out.emplace_back(float(amplitude * std::cos(phase)), float(amplitude * std::sin(phase)));
            // The sample is written before the phase moves on. Wrapping into [-pi, pi] keeps the
            // argument small, and so precise, in long signals.
            phase = std::remainder(phase + step, 2 * M_PI);
        }
    }
};

}  // namespace

// Phase-continuous FSK, the two tones half of `shift` either side of `centre`. With `mark_high` a
// nonzero bit is the upper tone; without it, the lower.
IQ iq_fsk(const std::vector<int>& bits, double baud, double shift, double centre, double rate, double amplitude,
          bool mark_high) {
    const double bit = rate / baud;
    IQ out;
    out.reserve(std::size_t(double(bits.size()) * bit) + 1);
    IqOscillator osc;
    double at = 0;
    for (int b : bits) {
        // `at` stays fractional and only the edges are rounded. At 8000 samples/s and 300 baud a
        // bit is 26.67 samples, so the edges fall at 0, 27, 53 and 80 and the lengths are 27, 26
        // and 27.
        const std::size_t from = std::size_t(std::llround(at)), to = std::size_t(std::llround(at + bit));
        const bool upper = (b != 0) == mark_high;
        osc.run(out, to - from, centre + (upper ? shift / 2 : -shift / 2), rate, amplitude);
        at += bit;
    }
    return out;
}

// The text arrives as half-bit elements, hence twice the baud rate for iq_fsk.
IQ iq_rtty(std::string_view text, double baud, double shift, double centre, double rate, double amplitude) {
    return iq_fsk(rtty_half_bits(text), 2 * baud, shift, centre, rate, amplitude, true);
}

IQ iq_tone(double hz, double seconds, double rate, double amplitude) {
    IQ out;
    IqOscillator osc;
    osc.run(out, std::size_t(std::llround(seconds * rate)), hz, rate, amplitude);
    return out;
}

// On-off keying of one continuous carrier with 2 ms raised-cosine edges. Unlike iq_fsk, the
// element length is rounded once to whole samples, so the true speed can differ slightly from
// `baud`.
IQ iq_keyed(const std::vector<int>& bits, double baud, double hz, double rate, double amplitude) {
    const std::size_t per = std::size_t(std::llround(rate / baud));
    const std::size_t n = per * bits.size();
    IQ out = iq_tone(hz, double(n) / rate, rate, amplitude);
    // Going through seconds and back may round to a different count; this pins the length to whole
    // elements, which the index into `bits` relies on.
    out.resize(n);
    const double edge = 0.002 * rate;
    for (std::size_t i = 0; i < n; ++i) {
        // Distance to the nearest change of key state, for raised-cosine edges.
        const std::size_t k = i / per;
        double gain = bits[k] ? 1.0 : 0.0;
        const double into = double(i % per), left = double(per) - into;
        // Ramps are applied only where the key state changes, so neighbouring 1s join without a
        // dip. The ends of the sequence count as key up.
        const bool rise = bits[k] && (k == 0 || !bits[k - 1]);
        const bool fall = bits[k] && (k + 1 == bits.size() || !bits[k + 1]);
        if (rise && into < edge) gain *= 0.5 - 0.5 * std::cos(M_PI * into / edge);
        if (fall && left < edge) gain *= 0.5 - 0.5 * std::cos(M_PI * left / edge);
        out[i] *= float(gain);
    }
    return out;
}

// The carrier keeps its level and the modulation rides on top, so peaks reach amplitude * (1 +
// depth). Above a depth of 1 the gain turns negative and the carrier's phase flips.
IQ iq_am(double hz, double depth, double mod_hz, double seconds, double rate, double amplitude) {
    IQ out = iq_tone(hz, seconds, rate, amplitude);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] *= float(1 + depth * std::sin(2 * M_PI * mod_hz * double(i) / rate));
    return out;
}

IQ iq_fm(double hz, double deviation, double mod_hz, double seconds, double rate, double amplitude) {
    const std::size_t n = std::size_t(std::llround(seconds * rate));
    IQ out(n);
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = {float(amplitude * std::cos(phase)), float(amplitude * std::sin(phase))};
        // The frequency is computed afresh for each sample and summed into the phase. Putting the
        // varying frequency straight into cos(2 * pi * f * t) would give a wrong deviation that
        // grows with time.
        const double f = hz + deviation * std::sin(2 * M_PI * mod_hz * double(i) / rate);
        phase = std::remainder(phase + 2 * M_PI * f / rate, 2 * M_PI);
    }
    return out;
}

// Adds `signal` from sample `at` on. The mix grows with zeros when the signal runs past its end,
// so nothing is cut off.
void iq_mix_in(IQ& mix, const IQ& signal, std::size_t at) {
    if (mix.size() < at + signal.size()) mix.resize(at + signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i) mix[at + i] += signal[i];
}

void iq_add_noise(IQ& x, double power, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, float(std::sqrt(power / 2)));
    for (auto& v : x) v += std::complex<float>(normal(gen), normal(gen));
}

// Overlapped MFSK with symbol period 1/spacing. 32 tones in 1000 Hz are 31.25 Hz apart, a symbol
// advances 384 samples at 12 kHz, and the lowest tone lies 484.375 Hz below `centre`. `drift` is
// in Hz per second.
Samples mfsk(const std::vector<int>& symbols, int tones, double bandwidth, double centre, double drift) {
    const double spacing = bandwidth / tones;
    const double length = rate / spacing;
    const double first = centre - bandwidth / 2 + spacing / 2;
    // Olivia shapes every symbol with a raised cosine two symbol periods long, so each
    // symbol overlaps half of the next; the shape narrows each tone's spectrum to a null
    // at its neighbours, which is what makes the tone comb visible.
    const std::size_t total = std::size_t(std::llround((double(symbols.size()) + 1) * length));
    Samples out(symbols.empty() ? 0 : total, 0.0f);
    std::mt19937 scramble(12345);
    for (std::size_t s = 0; s < symbols.size(); ++s) {
        const std::size_t from = std::size_t(std::llround(double(s) * length));
        const std::size_t to = std::min(total, std::size_t(std::llround(double(s + 2) * length)));
        // Symbols outside 0 to tones - 1 are held to the nearest valid tone.
        const double hz0 = first + spacing * std::clamp(symbols[s], 0, tones - 1);
        // Each symbol starts at its own phase (a fixed scramble), so symbols of one tone
        // do not add up to a steady line that the real signal does not have.
        const double start = std::uniform_real_distribution<double>(0, 1)(scramble);
        for (std::size_t i = from; i < to; ++i) {
            const double t = double(i) / rate;
            // The phase is the integral of hz0 + drift * t, which is why the drift term is halved.
            const double phase = two_pi * (hz0 * t + drift * t * t / 2 + start);
            const double u = double(i - from) / double(to - from);
            out[i] += static_cast<float>((1 - std::cos(two_pi * u)) * std::cos(phase));
        }
    }
    // The overlap makes the power depend a little on the symbols; scale to a unit tone's.
    if (const double p = mean_power(out); p > 0)
        for (auto& v : out) v = static_cast<float>(v * std::sqrt(0.5 / p));
    return out;
}

std::vector<int> random_symbols(std::size_t count, int tones, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<int> out(count);
    for (auto& s : out) s = int(gen() % unsigned(tones));
    return out;
}

// Turns rows of levels into FM, 0 at centre - deviation and 1 at centre + deviation: with 1900 and
// 400 Hz, level 0.25 is sent at 1700 Hz. Rows may differ in width but must not be empty; each is
// stretched to one line period, 6000 samples for 120 lines per minute at 12 kHz.
Samples fm_fax_from_levels(const std::vector<std::vector<float>>& lines, double lpm, double centre, double deviation) {
    const double line_samples = rate * 60.0 / lpm;
    Samples out;
    Oscillator osc;
    double at = 0;
    for (const auto& line : lines) {
        const std::size_t from = std::size_t(std::llround(at)), to = std::size_t(std::llround(at + line_samples));
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t x = std::min(line.size() - 1, std::size_t((i - from) * line.size() / (to - from)));
            const double level = std::clamp(double(line[x]), 0.0, 1.0);
            osc.run(out, 1, centre + deviation * (2 * level - 1));
        }
        at += line_samples;
    }
    return out;
}

// Square-wave switching between the white and black frequencies `hz` times a second, starting on
// white. The oscillator keeps its phase through the switches.
Samples fax_tone(double hz, double seconds, double centre, double deviation) {
    Samples out;
    Oscillator osc;
    const std::size_t count = samples_for(seconds);
    for (std::size_t i = 0; i < count; ++i) {
        const bool white = std::fmod(double(i) * hz / rate, 1.0) < 0.5;
        osc.run(out, 1, centre + (white ? deviation : -deviation));
    }
    return out;
}

namespace {

// Phase-continuous FM from a frequency per sample, with fractional segment timing.
struct Sweep {
    Samples out;
    Oscillator osc;
    // Differs from out.size(), which is always whole; the gap between the two carries the fraction
    // into the next segment.
    double at = 0;   // exact position of the next segment's start, in samples
    // A segment of `samples_long` samples whose frequency at fraction u (0..1) is hz(u).
    template <class Hz>
    void run(double samples_long, Hz hz) {
        // Emits samples until the exact end is passed. A 4.862 ms segment at 12 kHz is 58.344
        // samples: starting from 0 it writes 59, and the next segment still counts its time from
        // 58.344.
        const double end = at + samples_long;
        while (double(out.size()) < end) {
            // The centre of a segment's last sample can lie beyond its end, so the clamp keeps u
            // below 1 and a column index made from it within the row.
            const double u = std::clamp((double(out.size()) + 0.5 - at) / samples_long, 0.0, 1.0 - 1e-12);
            osc.run(out, 1, hz(u));
        }
        at = end;
    }
    void tone(double ms, double hz) { run(ms * rate / 1000, [hz](double) { return hz; }); }
};

}  // namespace

// Sends start tone, phasing lines, picture, stop tone and black in that order through one Sweep,
// so phase and fractional timing carry across the joins. A start or stop part of zero length or
// frequency is left out as tested below, and picture rows must not be empty.
Samples fax_chart(const FaxChart& chart) {
    Sweep sweep;
    const double black = chart.centre - chart.deviation, white = chart.centre + chart.deviation;
    if (chart.start_hz > 0) {
        const double hz = chart.start_hz;
        sweep.run(chart.start_seconds * rate, [&](double u) {
            return std::fmod(u * chart.start_seconds * hz, 1.0) < 0.5 ? white : black;
        });
    }
    const double line = rate * 60.0 / chart.lpm * (1 + chart.skew);
    for (int l = 0; l < chart.phasing_lines; ++l) sweep.run(line, [&](double u) { return u < 0.05 ? white : black; });
    for (const auto& row : chart.picture)
        sweep.run(line, [&](double u) {
            const std::size_t x = std::min(row.size() - 1, std::size_t(u * double(row.size())));
            return black + (white - black) * std::clamp(double(row[x]), 0.0, 1.0);
        });
    if (chart.stop_seconds > 0)
        sweep.run(chart.stop_seconds * rate, [&](double u) {
            return std::fmod(u * chart.stop_seconds * 450.0, 1.0) < 0.5 ? white : black;
        });
    if (chart.black_seconds > 0) sweep.run(chart.black_seconds * rate, [&](double) { return black; });
    // `out` is a member of a local, which return does not move by itself; without std::move the
    // whole signal would be copied.
    return std::move(sweep.out);
}

FaxChart broadcast_fax(std::vector<std::vector<float>> picture, double lpm, int ioc) {
    FaxChart chart;
    chart.lpm = lpm;
    chart.start_hz = ioc == 288 ? 675 : 300;
    chart.start_seconds = 5;
    // Thirty seconds of phasing at any speed, for example 60 lines at 120 lines per minute.
    // Centre, deviation and skew keep the defaults of FaxChart.
    chart.phasing_lines = int(std::lround(30 * lpm / 60));
    chart.picture = std::move(picture);
    chart.stop_seconds = 5;
    chart.black_seconds = 10;
    return chart;
}

// Paints in layers, where later ones overwrite earlier: blocks, strokes, grid, curved lines, then
// the white margin. The margin has to come last to stay clean. `lines` and `width` must be
// positive, since the random positions are taken modulo them.
std::vector<std::vector<float>> fax_test_picture(int lines, int width, std::uint32_t seed) {
    std::vector<std::vector<float>> rows(lines, std::vector<float>(width, 1.0f));
    std::uint32_t state = seed * 2654435761u + 1;
    // A linear congruential generator relying on unsigned wrap-around. The low 8 bits are dropped
    // because they repeat with short periods.
    auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
    // dark blocks (land masses / text), placed at random
    for (int b = 0; b < 24; ++b) {
        const int x0 = int(next() % unsigned(width)), y0 = int(next() % unsigned(lines));
        const int w = 20 + int(next() % 120u), h = 10 + int(next() % 60u);
        const float level = float(next() % 100u) / 400.0f;
        for (int y = y0; y < std::min(lines, y0 + h); ++y)
            for (int x = x0; x < std::min(width, x0 + w); ++x) rows[y][x] = level;
    }
    // long, slowly wandering strokes (coast lines, fronts): irregular column structure
    for (int s = 0; s < 60; ++s) {
        const double x0 = double(next() % unsigned(width));
        const int y0 = int(next() % unsigned(lines)), length = 150 + int(next() % 400u), thick = 2 + int(next() % 4u);
        const double drift = (double(next() % 200u) - 100) / 400.0;
        for (int y = y0; y < std::min(lines, y0 + length); ++y) {
            const int x = int(x0 + drift * (y - y0) + 6 * std::sin(y / 23.0 + s));
            for (int t = 0; t < thick; ++t)
                if (x + t >= 0 && x + t < width) rows[y][x + t] = 0.05f;
        }
    }
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < width; ++x) {
            if (x % 97 < 3 || (y + 30) % 61 < 2) rows[y][x] = 0;   // grid (the first lines stay light)
            const double wave = 40 * std::sin(two_pi * (y / 180.0 + x / 700.0));
            // `wave` can reach -40; adding 1e4 keeps the argument positive, as fmod of a negative
            // number would be negative and always pass the test.
            if (std::fmod(x + wave + 1e4, 151.0) < 4) rows[y][x] = 0.1f;   // isobars
            // a white margin over the first fifth of every line, as on real charts: a line
            // start never looks like a phasing pulse
            if (x < width / 5) rows[y][x] = 1;
        }
    return rows;
}

// Sends the leader, break and start bit, then seven data bits with the lowest first, even parity
// and a stop bit, 910 ms in all. A 1 is the lower tone. Code 44 goes out as 0,0,1,1,0,1,0; its
// three ones make the parity bit 1.
Samples sstv_vis(int code, double offset_hz, bool parity_error) {
    Sweep s;
    s.tone(300, 1900 + offset_hz);
    s.tone(10, 1200 + offset_hz);
    s.tone(300, 1900 + offset_hz);
    s.tone(30, 1200 + offset_hz);
    int ones = 0;
    for (int b = 0; b < 7; ++b) {
        const int bit = (code >> b) & 1;
        ones += bit;
        s.tone(30, (bit ? 1100 : 1300) + offset_hz);
    }
    const int parity = (ones & 1) ^ (parity_error ? 1 : 0);
    s.tone(30, (parity ? 1100 : 1300) + offset_hz);
    s.tone(30, 1200 + offset_hz);
    return std::move(s.out);
}

// `family` picks the line layout: 0 sends sync, green, blue, red; 1 puts the sync between blue and
// red, with one extra sync before the first line; any other value sends line pairs that share
// their colour. `rgb` holds width * lines * 3 bytes, row by row. `skew` stretches syncs, gaps and
// scans alike.
Samples sstv_picture(int family, int width, int lines, double scan_ms, const std::vector<unsigned char>& rgb,
                     double offset_hz, double skew) {
    Sweep s;
    const double k = 1 + skew;
    // Maps 0 to 1500 Hz and 255 to 2300 Hz. The clamp is needed for colour differences: pure red
    // gives 128 + 0.713 * 178.755 = 255.45. The offset is included here, so scan() goes straight
    // to s.run and not through tone(), which would add it again.
    auto level = [&](double v) { return 1500 + offset_hz + 800 * std::clamp(v, 0.0, 255.0) / 255; };
    auto tone = [&](double ms, double hz) { s.tone(ms * k, hz + offset_hz); };
    auto scan = [&](auto value) {   // value(x) in 0..255
        s.run(scan_ms * k * rate / 1000, [&](double u) { return level(value(std::min(width - 1, int(u * width)))); });
    };
    auto px = [&](int row, int x, int c) { return double(rgb[(std::size_t(row) * width + x) * 3 + c]); };
    if (family == 0) {
        for (int y = 0; y < lines; ++y) {
            tone(4.862, 1200);
            tone(0.572, 1500);
            scan([&](int x) { return px(y, x, 1); });
            tone(0.572, 1500);
            scan([&](int x) { return px(y, x, 2); });
            tone(0.572, 1500);
            scan([&](int x) { return px(y, x, 0); });
            tone(0.572, 1500);
        }
    } else if (family == 1) {
        tone(9, 1200);
        for (int y = 0; y < lines; ++y) {
            tone(1.5, 1500);
            scan([&](int x) { return px(y, x, 1); });
            tone(1.5, 1500);
            scan([&](int x) { return px(y, x, 2); });
            tone(9, 1200);
            tone(1.5, 1500);
            scan([&](int x) { return px(y, x, 0); });
        }
    } else {
        auto luma = [&](int y, int x) { return 0.299 * px(y, x, 0) + 0.587 * px(y, x, 1) + 0.114 * px(y, x, 2); };
        // Works in pairs, so the last line of an odd count is not sent. The order is luma of the
        // upper line, both colour differences averaged over the pair, luma of the lower line.
        for (int y = 0; y + 1 < lines; y += 2) {
            tone(20, 1200);
            tone(2.08, 1500);
            scan([&](int x) { return luma(y, x); });
            scan([&](int x) {
                double cr = 0;
                for (int r = y; r < y + 2; ++r) cr += 128 + 0.713 * (px(r, x, 0) - luma(r, x));
                return cr / 2;
            });
            scan([&](int x) {
                double cb = 0;
                for (int r = y; r < y + 2; ++r) cb += 128 + 0.564 * (px(r, x, 2) - luma(r, x));
                return cb / 2;
            });
            scan([&](int x) { return luma(y + 1, x); });
        }
    }
    return std::move(s.out);
}

// Colour bars fill the top half, a grey ramp the next quarter, and a red-to-blue ramp over
// constant green the rest. The ramps divide by width - 1 so that the last column reaches 255,
// which needs a width of at least 2.
std::vector<unsigned char> sstv_test_card(int width, int lines) {
    static const unsigned char bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                             {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    std::vector<unsigned char> rgb(std::size_t(width) * lines * 3);
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
            if (y < lines / 2) {
                const auto* bar = bars[x * 8 / width];
                p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
            } else if (y < 3 * lines / 4) {
                p[0] = p[1] = p[2] = static_cast<unsigned char>(x * 255 / (width - 1));
            } else {
                p[0] = static_cast<unsigned char>(x * 255 / (width - 1));
                p[1] = 128;
                p[2] = static_cast<unsigned char>(255 - x * 255 / (width - 1));
            }
        }
    return rgb;
}

// Runs the oscillator one sample at a time with a new frequency, so its phase adds up the
// modulation.
Samples fm_tone(double hz, double deviation, double mod_hz, double seconds) {
    Samples out;
    Oscillator osc;
    const std::size_t count = samples_for(seconds);
    for (std::size_t i = 0; i < count; ++i) osc.run(out, 1, hz + deviation * std::sin(two_pi * mod_hz * double(i) / rate));
    return out;
}

// Dividing by 1 + depth keeps the peaks at the level of the plain carrier, unlike iq_am, where
// they rise above it.
Samples am_tone(double hz, double depth, double mod_hz, double seconds) {
    Samples out = carrier(hz, seconds);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(out[i] * (1 + depth * std::sin(two_pi * mod_hz * double(i) / rate)) / (1 + depth));
    return out;
}

void mix_in(Samples& mix, const Samples& signal, std::size_t at, double gain) {
    if (mix.size() < at + signal.size()) mix.resize(at + signal.size(), 0.0f);
    for (std::size_t i = 0; i < signal.size(); ++i) mix[at + i] += static_cast<float>(gain * signal[i]);
}

// Edit distance (insertions, deletions, substitutions) over the length sent: "TEST" read as "TET"
// scores 0.25. Extra characters can push it above 1. With nothing sent, any output scores 1.
double char_error_rate(std::string_view sent, std::string_view got) {
    if (sent.empty()) return got.empty() ? 0 : 1;
    std::vector<std::size_t> row(got.size() + 1), next(got.size() + 1);
    for (std::size_t j = 0; j <= got.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= sent.size(); ++i) {
        next[0] = i;
        for (std::size_t j = 1; j <= got.size(); ++j)
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (sent[i - 1] == got[j - 1] ? 0 : 1)});
        // Only two rows of the table are kept; after the swap `row` holds the finished one, and
        // the final answer is read from it.
        std::swap(row, next);
    }
    return double(row[got.size()]) / double(sent.size());
}


void write_wav(const std::filesystem::path& path, const Samples& x) {
    std::string bytes = wav::pcm16_header(x.size());
    for (float v : x) {
        // The upper limit is one step below 1 because 1.0 * 32768 does not fit in 16 bits.
        const double c = std::clamp(double(v), -1.0, 32767.0 / 32768.0);
        wav::append_sample(bytes, static_cast<std::int16_t>(std::lround(c * 32768.0)));
    }
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed open also ends up here, as writing to such a stream leaves it in its failed state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Expects samples from byte 44 on, as 16-bit little-endian, and does not look at the header's
// fields. A file that cannot be opened reads as empty and throws the same error as one that is too
// short. An odd last byte is dropped.
Samples read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    if (bytes.size() < 44) throw std::runtime_error("not a WAV file: " + path.string());
    Samples out((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The casts to unsigned char stop a byte of 0x80 or more from sign-extending over the
        // other half. Bytes 00 80 make -32768, which becomes -1.0.
        auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                           (static_cast<unsigned char>(bytes[45 + 2 * i]) << 8));
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

}  // namespace dsp_kit
