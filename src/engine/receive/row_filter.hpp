#pragma once
#include <complex>
#include <cstdint>
#include <vector>

// The frequency-domain weights of an engine row: a linear-phase windowed-sinc
// low-pass at the row's own rate, its passband centre moved to `shift`, returned
// transformed so that entry i multiplies row bin i (transform order).
//   n:      row length, a power of two greater than 3
//   cutoff: low-pass half-width in cycles per row sample, 0 < cutoff < 0.5
//   shift:  passband centre in cycles per row sample, finite
// The filter delays the row by n / 4 row samples. Throws "Invalid row filter geometry".
std::vector<std::complex<float>> row_filter(std::uint64_t n, double cutoff, double shift);

// The `n` spectrum bins of a row around `centre_bin`, in transform order: the centre and
// the bins above it first, then the bins below it.
inline std::vector<long long> row_bins(long long centre_bin, std::uint64_t n) {
    std::vector<long long> bins(n);
    const long long half = static_cast<long long>(n / 2), whole = static_cast<long long>(n);
    for (long long i = 0; i < whole; ++i) bins[static_cast<std::size_t>(i)] = centre_bin + (i < half ? i : i - whole);
    return bins;
}
