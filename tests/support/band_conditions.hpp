#pragma once
// What the bands do to a signal, made apart from every receiver: slow fading (QSB) and the
// crashes of static from distant lightning.
#include <cmath>
#include <cstdint>
#include <random>

#include "tools/keyers.hpp"

namespace dsp_kit {

// `x` faded by `depth_db` at `hz`: its level swings as a cosine in dB between full and
// depth_db down, from full at `phase` 0.
inline Samples faded(Samples x, double depth_db, double hz, double phase = 0) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double down = depth_db * 0.5 * (1 - std::cos(two_pi * hz * double(i) / rate + phase));
        x[i] = float(x[i] * std::pow(10.0, -down / 20));
    }
    return x;
}

// Static crashes: `per_second` on average at random times, each a burst of white noise
// that rises in a millisecond and decays over `decay_s` (a few ms to 100 ms, drawn), with
// peaks drawn over 20 dB up to `peak` in amplitude; added to `x`.
inline void add_crashes(Samples& x, double per_second, double peak, std::uint32_t seed, double decay_s = 0.03) {
    std::mt19937 gen(seed);
    std::exponential_distribution<double> gap(per_second);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> normal(0, 1);
    for (double t = gap(gen); t < double(x.size()) / rate; t += gap(gen)) {
        const double amplitude = peak * std::pow(10.0, -unit(gen)), tau = decay_s * (0.2 + 1.8 * unit(gen));
        const std::size_t at = std::size_t(t * rate), length = std::size_t(6 * tau * rate);
        for (std::size_t i = 0; i < length && at + i < x.size(); ++i) {
            const double s = double(i) / rate;
            const double envelope = std::min(1.0, s / 0.001) * std::exp(-s / tau);
            x[at + i] += float(amplitude * envelope * normal(gen));
        }
    }
}

}  // namespace dsp_kit
