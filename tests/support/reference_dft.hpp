#pragma once
// Brute-force transforms in double precision, the yardstick for the receive engine.
#include <complex>
#include <cstdint>
#include <vector>

namespace testing_support {

class ReferenceDft {
public:
    // Transforms of length n: X[k] = sum over t of x[t] exp(-2 pi i k t / n).
    explicit ReferenceDft(std::uint64_t n) : n_(n), turns_(n) {
        for (std::uint64_t t = 0; t < n; ++t) turns_[t] = std::polar(1.0, -2 * M_PI * double(t) / double(n));
    }
    // Bin k (any sign) of the frame x (n samples).
    std::complex<double> bin(const std::vector<std::complex<double>>& x, long long k) const {
        std::uint64_t step = static_cast<std::uint64_t>(((k % (long long)n_) + (long long)n_) % (long long)n_);
        std::complex<double> sum = 0;
        std::uint64_t phase = 0;
        for (std::uint64_t t = 0; t < n_; ++t) {
            sum += x[t] * turns_[phase];
            phase += step;
            if (phase >= n_) phase -= n_;
        }
        return sum;
    }

private:
    std::uint64_t n_;
    std::vector<std::complex<double>> turns_;
};

// The unnormalised inverse transform of v (length L) at output index m.
inline std::complex<double> inverse_at(const std::vector<std::complex<double>>& v, std::uint64_t m) {
    std::complex<double> sum = 0;
    const double l = static_cast<double>(v.size());
    for (std::uint64_t i = 0; i < v.size(); ++i) sum += v[i] * std::polar(1.0, 2 * M_PI * double((i * m) % v.size()) / l);
    return sum;
}

}  // namespace testing_support
