/*
 * Decodes phase-reversal keying into varicode text from 12 kHz audio. Samples are mixed down,
 * filtered and decimated to about 16 per symbol; each result feeds an oscillator bank, a phase
 * rotator, a symbol-clock estimate and a 16-entry ring. When the clock wraps, the ring is summed
 * into one symbol, which corrects clock, phase and frequency and yields a bit for the character
 * assembler. The smoothed phase variance links these steps: it sets the frequency loop's gain,
 * gates the text and becomes the reported quality.
 */
#include "engine/modems/psk31.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <mutex>

#include "engine/modems/modem_dsp.hpp"

namespace sig {
namespace {

using cd = std::complex<double>;
using modem_dsp::pi;

// Indexed by ASCII code. Codes start and end with 1 and contain no two zeros in a row, so "00" can
// mark the gap between characters.
constexpr const char* kVaricode[128] = {
    "1010101011", "1011011011", "1011101101", "1101110111", "1011101011", "1101011111", "1011101111", "1011111101",
    "1011111111", "11101111",   "11101",      "1101101111", "1011011101", "11111",      "1101110101", "1110101011",
    "1011110111", "1011110101", "1110101101", "1110101111", "1101011011", "1101101011", "1101101101", "1101010111",
    "1101111011", "1101111101", "1110110111", "1101010101", "1101011101", "1110111011", "1011111011", "1101111111",
    "1",          "111111111",  "101011111",  "111110101",  "111011011",  "1011010101", "1010111011", "101111111",
    "11111011",   "11110111",   "101101111",  "111011111",  "1110101",    "110101",     "1010111",    "110101111",
    "10110111",   "10111101",   "11101101",   "11111111",   "101110111",  "101011011",  "101101011",  "110101101",
    "110101011",  "110110111",  "11110101",   "110111101",  "111101101",  "1010101",    "111010111",  "1010101111",
    "1010111101", "1111101",    "11101011",   "10101101",   "10110101",   "1110111",    "11011011",   "11111101",
    "101010101",  "1111111",    "111111101",  "101111101",  "11010111",   "10111011",   "11011101",   "10101011",
    "11010101",   "111011101",  "10101111",   "1101111",    "1101101",    "101010111",  "110110101",  "101011101",
    "101110101",  "101111011",  "1010101101", "111110111",  "111101111",  "111111011",  "1010111111", "101101101",
    "1011011111", "1011",       "1011111",    "101111",     "101101",     "11",         "111101",     "1011011",
    "101011",     "1101",       "111101011",  "10111111",   "11011",      "111011",     "1111",       "111",
    "111111",     "110111111",  "10101",      "10111",      "101",        "110111",     "1111011",    "1101011",
    "11011111",   "1011101",    "111010101",  "1010110111", "110111011",  "1010110101", "1011010111", "1110110101",
};

// Index: (1 followed by the varicode bits) -> code, -1 elsewhere.
const std::array<signed char, 2048>& varicode_index() {
    static std::array<signed char, 2048> index;
    static std::once_flag once;
    std::call_once(once, [] {
        index.fill(-1);
        for (int c = 0; c < 128; ++c) {
            int v = 1;
            // The leading 1 preserves the length. 'e' is "11", giving 1, 3, 7, so slot 7 holds
            // 101; ten bits reach at most 2047.
            for (const char* p = kVaricode[c]; *p; ++p) v = 2 * v + (*p == '1');
            index[v] = static_cast<signed char>(c);
        }
    });
    return index;
}

double wrap(double phase) {
    while (phase > pi) phase -= 2 * pi;
    while (phase < -pi) phase += 2 * pi;
    return phase;
}

// The variance of a phase error spread evenly over -π/2 to π/2, as pure noise gives. It marks the
// state of knowing nothing about the signal.
constexpr double kNoiseVariance = 0.8224670334241132;  // π²/12

}  // namespace

struct Psk31Modem::Impl {
    SignalTrack track;
    ModemContext context;
    double baud;
    SignalMode mode;
    // At 31.25 baud D is 24 and R is 500, which makes 16 samples per symbol.
    int D;
    double R;
    double audio_hz = 0;
    modem_dsp::Mixer mixer;
    int N;
    std::vector<float> taps, hist_i, hist_q;
    int hist_index = 0, decim_phase = 0;
    // Oscillators from -20 to 20 Hz in 0.5 Hz steps, run against the squared signal, where a
    // carrier shows up at twice its offset.
    std::array<cd, 81> bank_osc, bank_step, bank_sum;
    int bank_count = 0;
    double best_offset = 0;
    bool peak_found = false;
    // phase is the rotator's angle and w its advance per decimated sample, held within w_max, the
    // equivalent of 10 Hz.
    double phase = 0, w = 0, w_max;
    std::array<cd, 16> symbols{};
    int symbol_index = 0;
    std::array<cd, 16> twiddle;
    std::array<double, 16> window;
    // sample_phase runs freely modulo 16, while clock is the adjustable count that triggers a
    // symbol.
    int sample_phase = 0;
    cd timing_sum{};
    double clock = 0, rate_correction = 0;
    cd previous_symbol{};
    double last_correction = 0;
    int previous_sign = 0;
    double variance = kNoiseVariance, fast_amp = 0, slow_amp = 0;
    int symbol_count = 0;
    // zero_state is 0 after a 1, 1 while a single zero is held back, and 2 between characters.
    int bit_register = 1, bit_count = 0, zero_state = 2;
    std::string text;

    Impl(const SignalTrack& t, const ModemContext& c, double b)
        : track(t), context(c), baud(b), mode(b <= 45 ? SignalMode::PSK31 : SignalMode::PSK63),
          D(std::max(1, int(std::lround(12000 / (16 * b))))), R(12000.0 / D), N(20 * D) {
        audio_hz = t.audio_hz;
        mixer.period = 1024;
        mixer.tune(audio_hz);
        // Kaiser-windowed sinc, β = 7.
        double fc = 0.22 / D, i0b = modem_dsp::bessel_i0(7, 1e-15, 80), sum = 0;
        std::vector<double> h(N);
        for (int n = 0; n < N; ++n) {
            double tt = n - (N - 1) / 2.0;
            double s = tt == 0 ? 2 * fc : std::sin(2 * pi * fc * tt) / (pi * tt);
            double a = 1 - std::pow(2 * tt / (N - 1), 2);
            double k = a > 0 ? modem_dsp::bessel_i0(7 * std::sqrt(a), 1e-15, 80) / i0b : 1 / i0b;
            sum += h[n] = s * k;
        }
        taps.resize(N);
        // Dividing by the sum gives unit gain at the centre frequency.
        for (int n = 0; n < N; ++n) taps[n] = float(h[n] / sum);
        hist_i.assign(2 * N, 0.f);
        hist_q.assign(2 * N, 0.f);
        for (int k = 0; k < 81; ++k) bank_step[k] = std::polar(1.0, 2 * pi * (0.5 * k - 20) / R);
        w_max = 2 * pi * 10 / R;
        for (int k = 0; k < 16; ++k) {
            twiddle[k] = std::polar(1.0, -2 * pi * k / 16);
            window[k] = (1 - std::cos(2 * pi * (k + 0.5) / 16)) / 16;
        }
        clear_bank();
        clear(true);
    }

    void clear_bank() {
        bank_osc.fill(cd(1, 0));
        bank_sum.fill(cd(0, 0));
        bank_count = 0;
        best_offset = 0;
        peak_found = false;
    }

    // Drops all timing, phase and frequency tracking but keeps the tuning. text_too is false for a
    // gap in the audio, so text already decoded can still be collected.
    void clear(bool text_too) {
        std::fill(hist_i.begin(), hist_i.end(), 0.f);
        std::fill(hist_q.begin(), hist_q.end(), 0.f);
        hist_index = decim_phase = 0;
        mixer.count = 0;
        mixer.osc = 1;
        clear_bank();
        symbol_count = 0;
        bit_register = 1;
        phase = w = 0;
        symbols.fill({});
        symbol_index = sample_phase = 0;
        timing_sum = {};
        clock = rate_correction = 0;
        previous_symbol = {};
        last_correction = 0;
        previous_sign = 0;
        slow_amp = fast_amp = 0;
        variance = kNoiseVariance;
        bit_count = 0;
        zero_state = 2;
        if (text_too) text.clear();
    }

    void restart_character() {
        bit_register = 1;
        bit_count = 0;
        zero_state = 2;
    }

    void bit(int b) {
        if (b == 0) {
            // One zero may belong to the character or begin the gap, so it is held until the next
            // bit decides.
            if (zero_state == 0) {
                zero_state = 1;
                return;
            }
            // "1100" arrives here with bit_register 7 and bit_count 2, and slot 7 gives 'e'.
            // Characters of more than ten bits are dropped.
            if (zero_state == 1 && bit_count >= 1 && bit_count <= 10) {
                int c = varicode_index()[bit_register];
                // Text needs a quality of at least 0.05, a variance of up to 0.38, and only
                // printable characters and line feed pass.
                if (c >= 0 && 1 - variance / 0.4 >= 0.05 && ((c >= 0x20 && c <= 0x7e) || c == 0x0a))
                    text += char(c);
            }
            restart_character();
            return;
        }
        // A 1 follows, so the held zero was part of the character and is added first.
        if (zero_state == 1) {
            if (bit_count <= 9) bit_register *= 2;
            ++bit_count;
        }
        // Stops the register at ten bits, so it stays inside the index, while bit_count runs on to
        // mark the character as too long.
        if (bit_count <= 9) bit_register = 2 * bit_register + 1;
        ++bit_count;
        zero_state = 0;
    }

    void symbol() {
        cd S{};
        // symbol_index marks the oldest entry, so the window runs over the last 16 samples in time
        // order.
        for (int k = 0; k < 16; ++k) S += window[k] * symbols[(symbol_index + k) & 15];
        if (timing_sum != cd(0, 0)) {
            // The angle of the envelope's once-per-symbol component tells where the symbols lie
            // against sample_phase.
            double theta = std::arg(timing_sum);
            double e = -theta / (2 * pi) * 16 - ((sample_phase - 7.5) - clock);
            // Brings the error into -8 to 8, so the clock takes the shorter way round: 15 becomes
            // -1.
            e -= 16 * std::round(e / 16);
            clock -= 0.3 * e;
            rate_correction = std::clamp(rate_correction - 0.01 * e, -0.05, 0.05);
        }
        // Squaring removes the 180 degree reversals, and halving the angle leaves the phase error
        // within ±π/2.
        double phi1 = S == cd(0, 0) ? 0 : 0.5 * std::arg(S * S);
        // The last phase correction turned this symbol but not the previous one; rotating it back
        // leaves only the change due to frequency.
        cd d = S * std::conj(previous_symbol) * std::polar(1.0, last_correction);
        double phi2 = d == cd(0, 0) ? 0 : 0.5 * std::arg(d * d);
        // V runs from 0 to 1 and sets the loop gain: quick at 0.1 when unsure, calm at 0.02 when
        // steady. A variance of 0.1 gives V = 0.75 and g = 0.04.
        double V = 1 - variance / 0.4, g;
        if (V < 0) V = 0, g = 0.1;
        else if (V > 1) V = 1, g = 0.02;
        else g = 0.02 + 0.08 * (1 - V);
        w = std::clamp(w + (g * phi2 + 0.005 * phi1) / 16, -w_max, w_max);
        last_correction = 0.15 * phi1;
        phase = wrap(phase + 0.15 * phi1);
        fast_amp += 0.5 * (std::abs(S) - fast_amp);
        variance += (phi1 * phi1 - variance) / 16;
        if (V >= 0.3) {
            slow_amp += (std::abs(S) - slow_amp) / 64;
            // A sudden drop against the long-term level means the signal has stopped. Resetting
            // the variance closes the text gate before noise gets printed.
            if (fast_amp < 0.3 * slow_amp) {
                restart_character();
                variance = kNoiseVariance;
            }
        } else {
            slow_amp += (std::abs(S) - slow_amp) / 256;
        }
        // The bank's strongest offset, and whether it stands out.
        double pmax = -1, total = 0;
        int kbest = 0;
        for (int k = 0; k < 81; ++k) {
            double p = std::norm(bank_sum[k]);
            total += p;
            if (p > pmax) pmax = p, kbest = k;
        }
        // Halved because of the squaring, so the bank covers -10 to 10 Hz in 0.25 Hz steps.
        best_offset = (0.5 * kbest - 20) / 2;
        // The strongest bin must exceed eight times the mean of the other 80.
        if (pmax > 0 && pmax > 8 * (total - pmax) / 80) {
            peak_found = true;
            double delta = std::abs(best_offset - w * R / (2 * pi));
            // A poor lock jumps to the bank's estimate when over 1.5 Hz off, a good one only
            // beyond 8 Hz, so the bank rarely upsets a working loop.
            if ((V < 0.3 && delta > 1.5) || (V >= 0.3 && delta > 8)) {
                w = std::clamp(best_offset * 2 * pi / R, -w_max, w_max);
                variance = kNoiseVariance;
            }
        } else {
            peak_found = false;
            // With neither peak nor lock, the frequency drifts back to the tuned centre by 2% per
            // symbol.
            if (V < 0.3) w *= 0.98;
        }
        int sign = S.real() < 0 ? -1 : 1;
        int b;
        // With a firm phase lock the signs are compared; otherwise the phase change between
        // symbols decides. Either way no reversal is 1 and a reversal is 0, so a lock half a turn
        // off makes no difference.
        if (V > 0.6 && previous_sign != 0) b = sign == previous_sign ? 1 : 0;
        else b = d.real() < 0 ? 0 : 1;
        previous_sign = sign;
        previous_symbol = S;
        // The count stops here so that it can't overflow; only whether it is above 0 matters.
        if (symbol_count < 1000000000) ++symbol_count;
        bit(b);
    }

    void sample(float x) {
        auto o = mixer.next();
        hist_i[hist_index] = hist_i[hist_index + N] = float(x * o.real());
        hist_q[hist_index] = hist_q[hist_index + N] = float(x * o.imag());
        if (++decim_phase >= D) {
            decim_phase = 0;
            float zi = 0, zq = 0;
            // hist_index hasn't moved on yet, so the oldest of the N samples is one past it and
            // the newest is at hist_index + N.
            const float* pi_ = &hist_i[hist_index + 1];
            const float* pq = &hist_q[hist_index + 1];
            for (int k = 0; k < N; ++k) zi += taps[k] * pi_[k], zq += taps[k] * pq[k];
            decimated(cd(zi, zq));
        }
        if (++hist_index >= N) hist_index = 0;
    }

    void decimated(cd z) {
        cd s = z * z;
        for (int k = 0; k < 81; ++k) {
            // Averages over about 500 decimated samples, one second at 31.25 baud.
            bank_sum[k] += 0.002 * (s * std::conj(bank_osc[k]) - bank_sum[k]);
            bank_osc[k] *= bank_step[k];
        }
        if (++bank_count >= 1024) {
            bank_count = 0;
            // Repeated multiplication lets rounding change the oscillators' length, so it is set
            // back to 1.
            for (auto& o : bank_osc) o /= std::abs(o);
        }
        cd o = z * std::polar(1.0, -phase);
        phase = wrap(phase + w);
        // Power dips when the phase reverses, which puts a once-per-symbol ripple on it; twiddle
        // picks that out and the average spans 32 symbols.
        timing_sum += (twiddle[sample_phase] * std::norm(o) - timing_sum) / 512.0;
        symbols[symbol_index] = o;
        symbol_index = (symbol_index + 1) & 15;
        double c = clock + 1 + rate_correction / 16;
        if (c >= 16) {
            // Stored before symbol(), which adjusts clock itself; the other way round, its
            // correction would be lost.
            clock = c - 16;
            symbol();
        } else {
            clock = c;
        }
        sample_phase = (sample_phase + 1) & 15;
    }
};

Psk31Modem::Psk31Modem(const SignalTrack& track, const ModemContext& context, double baud)
    : impl_(std::make_unique<Impl>(track, context, baud)) {}

Psk31Modem::~Psk31Modem() = default;

SignalMode Psk31Modem::mode() const { return impl_->mode; }

void Psk31Modem::process(const AudioBlock& block) {
    if (block.breaks_continuity()) impl_->clear(false);
    for (float x : block.samples) impl_->sample(x);
}

void Psk31Modem::retune(double audio_hz) {
    Impl& m = *impl_;
    double move = audio_hz - m.audio_hz;
    // Shifts the tracked offset against the move, so the absolute frequency stays put: 1000 Hz
    // with +3 Hz retuned to 1002 Hz becomes +1 Hz.
    m.w = std::clamp((m.w * m.R / (2 * pi) - move) * 2 * pi / m.R, -m.w_max, m.w_max);
    m.audio_hz = audio_hz;
    m.mixer.tune(audio_hz);
    // The bank's sums belong to the old centre and would point to the wrong offset; the bit and
    // clock state is kept.
    if (std::abs(move) > 0.25) m.clear_bank();
}

void Psk31Modem::reset() { impl_->clear(true); }

Modem::Output Psk31Modem::take_output() {
    Impl& m = *impl_;
    Output out;
    out.text = std::move(m.text);
    m.text.clear();
    // Reports 0 until a symbol has been decoded, then the tuned frequency plus the tracked offset.
    out.audio_hz = m.symbol_count > 0 ? m.R * m.w / (2 * pi) + m.audio_hz : 0;
    out.quality = float(std::clamp(1 - m.variance / 0.4, 0.0, 1.0));
    return out;
}

// Gives nullopt for empty input, more than 10 bits, other characters or an unassigned pattern.
// Unlike the receiver, it also returns control characters.
std::optional<std::string> Psk31Modem::varicode_lookup(const std::string& bits) {
    if (bits.empty() || bits.size() > 10) return std::nullopt;
    int v = 1;
    for (char b : bits) {
        if (b != '0' && b != '1') return std::nullopt;
        v = 2 * v + (b == '1');
    }
    int c = varicode_index()[v];
    if (c < 0) return std::nullopt;
    return std::string(1, char(c));
}

// Gives the bare code without the "00" gap, or an empty string from 128 up.
std::string Psk31Modem::varicode_encode(unsigned char code) { return code < 128 ? kVaricode[code] : ""; }

}  // namespace sig
