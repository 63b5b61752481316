/*
 * Derives soft bits from complex tone bins by adding neighbouring symbols coherently.
 * align_on_costas() comes first, as it corrects the bins in place and measures the levels that the
 * other two functions take. costas_phase_prior() can then read a carrier phase from the corrected
 * bins, and window_soft_bits() weighs the tone sequences around each data symbol, with or without
 * that prior. An unusable channel estimate makes both return zeros.
 */
#include "js8/symbol_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace GFSK8 {

namespace {

using cf = std::complex<float>;
constexpr double kPi = 3.14159265358979323846;

// The Costas blocks start at symbols 0, 36 and 72, seven symbols each. This holds for k from 0 to
// 78.
bool is_costas(int k) { return k % 36 < 7; }
int costas_tone(const Costas& costas, int k) { return costas[7 * (k / 36) + k % 36]; }

// ln I0(x) for x >= 0 (polynomial fits of I0, good to a few 1e-7 relative).
double log_i0(double x) {
    if (x < 3.75) {
        const double t = x / 3.75, u = t * t;
        return std::log(1.0 + u * (3.5156229 + u * (3.0899424 + u * (1.2067492 + u * (0.2659732 + u * (0.0360768 + u * 0.0045813))))));
    }
    const double t = 3.75 / x;
    const double p = 0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 + t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377)))))));
    // Working with the logarithm adds x instead of forming e^x, so large arguments cannot
    // overflow.
    return x - 0.5 * std::log(x) + std::log(p);
}

// Coherence of the Costas symbols after removing a timing phase (tau, in samples) and a
// per-symbol phase step (omega): the power of each block's coherent sum.
double costas_coherence(const ToneBins& bins, const Costas& costas, int D, double tau, double omega) {
    double total = 0.0;
    for (int b = 0; b < 3; ++b) {
        std::complex<double> sum{};
        for (int i = 0; i < 7; ++i) {
            const int k = 36 * b + i;
            const int c = costas[7 * b + i];
            // The omega phase restarts at zero in each block. The constant phase this leaves out
            // does not change the power of the block's sum.
            const double phase = -(2.0 * kPi * c * tau / D + omega * i);
            sum += std::complex<double>(bins[c][k]) * std::polar(1.0, phase);
        }
        total += std::norm(sum);
    }
    return total;
}

}  // namespace

ChannelEstimate align_on_costas(ToneBins& bins, const Costas& costas, int D) {
    // Coarse grid, then a finer one around the best point.
    double best_tau = 0.0, best_omega = 0.0, best = -1.0;
    // Covers one sample and 0.5 radian per symbol either way. Powers are never negative, so the
    // starting best of -1 gives way to the first point.
    for (int it = -16; it <= 16; ++it)
        for (int iw = -20; iw <= 20; ++iw) {
            const double tau = it / 16.0, omega = iw * 0.025;
            const double c = costas_coherence(bins, costas, D, tau, omega);
            if (c > best) best = c, best_tau = tau, best_omega = omega;
        }
    // The centre is copied because best_tau and best_omega move during the finer search, which
    // spans one coarse step each way in quarter steps.
    const double tau0 = best_tau, omega0 = best_omega;
    for (int it = -4; it <= 4; ++it)
        for (int iw = -4; iw <= 4; ++iw) {
            const double tau = tau0 + it / 64.0, omega = omega0 + iw * 0.00625;
            const double c = costas_coherence(bins, costas, D, tau, omega);
            if (c > best) best = c, best_tau = tau, best_omega = omega;
        }
    for (int t = 0; t < 8; ++t)
        for (int k = 0; k < 79; ++k)
            bins[t][k] *= std::polar(1.0f, static_cast<float>(-(2.0 * kPi * t * best_tau / D + best_omega * k)));

    // Levels from the Costas symbols: their known tone holds the signal and noise, the
    // other seven bins the noise alone.
    double known = 0.0, others = 0.0;
    for (int k = 0; k < 79; ++k) {
        if (!is_costas(k)) continue;
        const int c = costas_tone(costas, k);
        for (int t = 0; t < 8; ++t) (t == c ? known : others) += std::norm(bins[t][k]);
    }
    known /= 21.0;
    others /= 21.0 * 7.0;
    ChannelEstimate ch;
    ch.noise = static_cast<float>(others);
    // With a known-tone power of 5 and noise of 1, the signal is 4 and the amplitude 2.
    const double signal = known - ch.noise;
    // A signal estimate below a tenth of the noise is taken as that tenth: the metric
    // then stays soft instead of collapsing to zero.
    ch.amplitude = static_cast<float>(std::sqrt(std::max(signal, 0.1 * ch.noise)));
    return ch;
}

PhasePrior costas_phase_prior(const ToneBins& bins, const Costas& costas, const ChannelEstimate& ch) {
    PhasePrior prior{};
    if (!ch.usable()) return prior;
    // The same gain as in window_soft_bits(), so that the prior can be added directly to the
    // scaled sum there.
    const double gain = 2.0 * ch.amplitude / ch.noise;
    std::array<std::complex<double>, 3> block{};
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 7; ++i) block[b] += std::complex<double>(bins[costas[7 * b + i]][36 * b + i]);
    // Unwrapped block phases, so the interpolation follows a slow drift.
    std::array<double, 3> phase{std::arg(block[0]), 0.0, 0.0};
    // Each step is the angle between neighbouring blocks, taken the short way round: from 3.0 to
    // -3.0 radians it adds about 0.28 instead of dropping by 6. Drift between blocks must
    // therefore stay under half a turn.
    for (int b = 1; b < 3; ++b) phase[b] = phase[b - 1] + std::arg(block[b] * std::conj(block[b - 1]));
    for (int k = 0; k < 79; ++k) {
        // x counts blocks from the centre of the first, symbol 3: symbol 21 gives 0.5, halfway to
        // the second at 39. Symbols beyond the outer centres take the end values.
        const double x = std::clamp((k - 3.0) / 36.0, 0.0, 2.0);
        // Capped at 1 so that x = 2 reads blocks 1 and 2 with u = 1, not a fourth block.
        const int a = std::min(static_cast<int>(x), 1);
        const double u = x - a;
        const double ph = phase[a] + u * (phase[a + 1] - phase[a]);
        const double size = gain * ((1.0 - u) * std::abs(block[a]) + u * std::abs(block[a + 1]));
        prior[k] = std::polar(static_cast<float>(size), static_cast<float>(ph));
    }
    return prior;
}

SoftBits window_soft_bits(const ToneBins& bins, const Costas& costas, const ChannelEstimate& ch, int half_width,
                          const PhasePrior* prior) {
    SoftBits out{};
    if (!ch.usable()) return out;
    const double gain = 2.0 * ch.amplitude / ch.noise;
    std::vector<int> free_pos;
    std::vector<int> tone;
    std::vector<double> metric;
    for (int j = 0; j < 58; ++j) {
        // Data symbols 0 to 28 sit at positions 7 to 35, and 29 to 57 at 43 to 71, between the
        // Costas blocks.
        const int centre = j < 29 ? 7 + j : 43 + (j - 29);
        // Fixed part of the window (known Costas tones) and the positions to enumerate.
        std::complex<double> fixed{};
        free_pos.clear();
        int centre_index = -1;
        for (int k = centre - half_width; k <= centre + half_width; ++k) {
            if (k < 0 || k > 78) continue;
            if (is_costas(k)) {
                fixed += std::complex<double>(bins[costas_tone(costas, k)][k]);
            } else {
                if (k == centre) centre_index = static_cast<int>(free_pos.size());
                free_pos.push_back(k);
            }
        }
        const int n = static_cast<int>(free_pos.size());
        // Eight tones per free position: three positions make 512 sequences, five make 32768.
        // Above ten the shift no longer fits an int, which bounds half_width.
        const int combos = 1 << (3 * n);
        metric.resize(static_cast<std::size_t>(combos));
        tone.assign(static_cast<std::size_t>(n), 0);
        double top = -1e300;
        const std::complex<double> bias = prior ? std::complex<double>((*prior)[centre]) : std::complex<double>{};
        for (int h = 0; h < combos; ++h) {
            std::complex<double> z = fixed;
            // h holds three bits per free position, lowest first: 101010 in binary puts tone 2 on
            // the first and tone 5 on the second.
            for (int i = 0; i < n; ++i) z += std::complex<double>(bins[(h >> (3 * i)) & 7][free_pos[i]]);
            // Averaging over the carrier phase leaves I0 of this magnitude. Factors common to all
            // sequences are dropped, as they cancel in the bit ratios.
            const double m = log_i0(std::abs(gain * z + bias));
            metric[h] = m;
            top = std::max(top, m);
        }
        std::array<double, 8> by_tone{};
        // Sums over the neighbours' tones for each tone of the centre. Subtracting top makes the
        // largest term 1, so the exponentials cannot overflow.
        for (int h = 0; h < combos; ++h) by_tone[(h >> (3 * centre_index)) & 7] += std::exp(metric[h] - top);
        for (int b = 0; b < 3; ++b) {
            double one = 0.0, zero = 0.0;
            // Bit 0 is the tone's highest bit: tone 6 (110) counts as one, one, zero.
            for (int t = 0; t < 8; ++t) ((t >> (2 - b)) & 1 ? one : zero) += by_tone[t];
            // The floor avoids the logarithm of zero when every sequence on one side underflows.
            const double llr = std::log(std::max(one, 1e-300)) - std::log(std::max(zero, 1e-300));
            out[3 * j + b] = static_cast<float>(std::clamp(llr, -30.0, 30.0));
        }
    }
    return out;
}

}  // namespace GFSK8
