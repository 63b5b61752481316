/*
 * Builds n / 2 + 1 Blackman-windowed sinc taps, rotates them to the wanted centre and transforms
 * them in place, zero-padded to n.
 */
#include "engine/receive/row_filter.hpp"

#include <cmath>
#include <stdexcept>

#include "engine/receive/fft.hpp"

std::vector<std::complex<float>> row_filter(std::uint64_t n, double cutoff, double shift) {
    // The negated comparisons also refuse a NaN cutoff, which would pass a plain cutoff <= 0 test.
    if (n <= 3 || (n & (n - 1)) != 0 || !(cutoff > 0) || !(cutoff < 0.5) || !std::isfinite(shift))
        throw std::runtime_error("Invalid row filter geometry");
    const std::uint64_t half = n / 2;
    const double dn = static_cast<double>(n);
    std::vector<double> h(half + 1);
    double sum = 0;
    for (std::uint64_t j = 0; j <= half; ++j) {
        double dj = static_cast<double>(j);
        double w = 0.42 - 0.5 * std::cos(4 * M_PI * dj / dn) + 0.08 * std::cos(8 * M_PI * dj / dn);
        double e = dj - dn / 4;
        // At the middle tap, j = n / 4, the sinc would be 0 / 0, so its limit is used.
        double s = e == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * e) / (M_PI * e);
        h[j] = s * w;
        sum += h[j];
    }
    std::vector<std::complex<float>> taps(n, std::complex<float>(0, 0));
    for (std::uint64_t j = 0; j <= half; ++j) {
        float a = static_cast<float>(shift * 2 * M_PI * static_cast<double>(j));
        // Dividing by the sum gives unit gain at the passband centre.
        taps[j] = static_cast<float>(h[j] / sum) * std::complex<float>(std::cos(a), std::sin(a));
    }
    receive_fft::Plan plan(n, 1, 1, n, receive_fft::Direction::forward, true, taps.data(), taps.data(),
                           receive_fft::Effort::estimate);
    plan.execute(taps.data(), taps.data());
    return taps;
}
