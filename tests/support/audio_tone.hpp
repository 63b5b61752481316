#pragma once
// Measures the tone in a stretch of demodulated audio: its frequency (the peak of a
// Hann-windowed transform scanned in 1 Hz steps) and its amplitude (from the RMS).
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace testing_support {

struct ToneFit {
    double frequency = 0;  // Hz
    double amplitude = 0;  // peak, from RMS x sqrt(2)
};

inline ToneFit measure_tone(const std::vector<float>& x, double rate, double low = 50, double high = 6000) {
    ToneFit fit;
    if (x.empty()) return fit;
    const std::size_t n = x.size();
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    fit.amplitude = std::sqrt(2 * sum / double(n));
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
    double best = -1;
    for (double f = low; f <= high; f += 1) {
        // Goertzel at f.
        const double c = 2 * std::cos(2 * M_PI * f / rate);
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double s0 = w[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > best) {
            best = power;
            fit.frequency = f;
        }
    }
    return fit;
}

}  // namespace testing_support
