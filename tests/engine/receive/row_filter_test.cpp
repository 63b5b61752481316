/*
 * Compares row_filter with the same windowed-sinc design worked out separately in double precision
 * and transformed by a plain DFT. Further tests check properties that need no reference: unit
 * gain, a symmetric magnitude and a response that moves with the shift. The last one checks that
 * bad sizes, cutoffs and shifts are refused with one message.
 */
#include "engine/receive/row_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "support/reference_dft.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;

namespace {

using cd = std::complex<double>;

// The filter as designed, transformed by a plain DFT in double precision.
std::vector<cd> reference(std::uint64_t n, double cutoff, double shift) {
    // Only n / 2 + 1 taps carry the filter and the rest stay zero. For n = 64 that is 33 taps
    // centred on j = 16.
    std::vector<double> h(n / 2 + 1);
    double sum = 0;
    for (std::uint64_t j = 0; j <= n / 2; ++j) {
        double w = 0.42 - 0.5 * std::cos(4 * M_PI * j / n) + 0.08 * std::cos(8 * M_PI * j / n);
        double e = double(j) - double(n) / 4;
        // At the centre tap the quotient would be 0 / 0, so its limit, 2 * cutoff, is used.
        double s = e == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * e) / (M_PI * e);
        h[j] = s * w;
        sum += h[j];
    }
    std::vector<cd> taps(n, 0);
    for (std::uint64_t j = 0; j <= n / 2; ++j) {
        // The taps' rotation is taken in single precision, as designed.
        float a = static_cast<float>(shift * 2 * M_PI * double(j));
        // Dividing by the sum gives unit gain at zero frequency; the rotation then carries that
        // peak to bin shift * n.
        taps[j] = h[j] / sum * cd(std::cos(a), std::sin(a));
    }
    testing_support::ReferenceDft dft(n);
    std::vector<cd> out(n);
    for (std::uint64_t k = 0; k < n; ++k) out[k] = dft.bin(taps, static_cast<long long>(k));
    return out;
}

}  // namespace

TEST(RowFilter, MatchesTheWindowedSincDesign) {
    // With n = 4 the window is zero at both ends, so a single centre tap remains and the gain is 1
    // in every bin.
    for (auto [n, cutoff, shift] : {std::tuple{64ULL, 0.2, 0.13}, {1024ULL, 0.05, -0.21}, {4ULL, 0.25, 0.0}}) {
        auto got = row_filter(n, cutoff, shift);
        auto want = reference(n, cutoff, shift);
        ASSERT_EQ(n, got.size());
        for (std::uint64_t k = 0; k < n; ++k)
            EXPECT_NEAR(0, std::abs(cd(got[k]) - want[k]), 2e-6) << "n=" << n << " k=" << k;
    }
}

TEST(RowFilter, UnityGainAtItsShiftAndSymmetricUnshifted) {
    auto plain = row_filter(256, 0.1, 0);
    EXPECT_NEAR(1.0, std::abs(plain[0]), 1e-6);
    // Unshifted taps are real, so bins k and n - k have equal magnitude.
    for (std::size_t k = 1; k < 256; ++k) EXPECT_NEAR(std::abs(plain[k]), std::abs(plain[256 - k]), 1e-6);
    // A shift of 8 / 256 cycles per sample moves the magnitude response by 8 entries.
    auto moved = row_filter(256, 0.1, 8.0 / 256);
    for (std::size_t k = 0; k < 256; ++k) EXPECT_NEAR(std::abs(plain[k]), std::abs(moved[(k + 8) % 256]), 1e-5);
}

TEST(RowFilter, RefusesBadGeometry) {
    const double inf = std::numeric_limits<double>::infinity();
    // 3 is odd and 6 is even but no power of two; a cutoff of exactly 0 or 0.5 is refused too.
    for (auto [n, cutoff, shift] : {std::tuple{3ULL, 0.1, 0.0}, {6ULL, 0.1, 0.0}, {64ULL, 0.0, 0.0}, {64ULL, 0.5, 0.0},
                                    {64ULL, std::nan(""), 0.0}, {64ULL, 0.1, inf}, {64ULL, 0.1, std::nan("")}})
        EXPECT_EQ("Invalid row filter geometry", error_of([&] { row_filter(n, cutoff, shift); }))
            << "n=" << n << " cutoff=" << cutoff << " shift=" << shift;
}
