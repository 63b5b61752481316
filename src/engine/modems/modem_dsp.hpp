#pragma once
// Small signal-processing pieces the text modems share: their low-pass designs and a
// renormalised complex mixer.
#include <cmath>
#include <complex>
#include <vector>

namespace sig::modem_dsp {

inline constexpr double pi = 3.14159265358979323846;

// Blackman-windowed sinc of `taps` taps (odd) with cut-off rate/`divisor`, unit sum.
inline std::vector<float> blackman_lowpass(int taps, double divisor) {
    const int mid = (taps - 1) / 2;
    std::vector<double> h(taps);
    double sum = 0;
    for (int n = 0; n < taps; ++n) {
        double w = 0.42 - 0.5 * std::cos(2 * pi * n / (taps - 1)) + 0.08 * std::cos(4 * pi * n / (taps - 1));
        int t = n - mid;
        h[n] = t == 0 ? w / divisor : w * std::sin(pi * t / divisor) / (pi * t);
        sum += h[n];
    }
    std::vector<float> out(taps);
    for (int n = 0; n < taps; ++n) out[n] = static_cast<float>(h[n] / sum);
    return out;
}

// Zeroth-order modified Bessel function by its power series.
inline double bessel_i0(double x, double tolerance, int max_terms) {
    double y = x * x / 4, term = 1, sum = 1;
    for (int k = 1; k < max_terms; ++k) {
        term *= y / (double(k) * k);
        sum += term;
        if (term < tolerance * sum) break;
    }
    return sum;
}

// The mixer's local oscillator: e^(-j2πf/12000) per step, renormalised every `period` steps.
struct Mixer {
    std::complex<double> osc{1, 0}, step{1, 0};
    int count = 0, period = 4096;
    void tune(double hz) { step = std::polar(1.0, -2 * pi * hz / 12000.0); }
    std::complex<double> next() {
        auto now = osc;
        osc *= step;
        if (++count >= period) {
            osc /= std::abs(osc);
            count = 0;
        }
        return now;
    }
};

}  // namespace sig::modem_dsp
