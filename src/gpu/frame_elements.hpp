#pragma once
// The per-element work of one GPU frame, compiled for the device by nvcc and for the
// host by the C++ compiler (the CPU stand-in library and the unit tests run the same code).
#include <cstdint>

#if defined(__CUDACC__)
#define MORLITH_HD __host__ __device__
#else
#define MORLITH_HD
#endif

namespace rx888_gpu {

// Laid out as cufftComplex, fftwf_complex and std::complex<float>.
struct Complex {
    float re;
    float im;
};

MORLITH_HD inline float widen(std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }

// X[bin], or 0 for a bin outside the spectrum.
MORLITH_HD inline Complex spectrum_bin(const Complex* spectrum, std::uint64_t bins, std::int64_t bin) {
    if (bin < 0 || static_cast<std::uint64_t>(bin) >= bins) return Complex{0.0f, 0.0f};
    return spectrum[bin];
}

MORLITH_HD inline float bin_power(Complex x, float scale) { return (x.re * x.re + x.im * x.im) * scale * scale; }

MORLITH_HD inline bool finite_power(float p) { return p == p && p <= 3.402823466e38f; }

// Row bin i weighted by its tap; rows with an odd centre change sign on odd frames.
MORLITH_HD inline Complex gather_row(const Complex* spectrum, std::uint64_t bins, const std::int64_t* row_bins,
                                     const Complex* weights, const int* flags, float scale, std::uint64_t frame,
                                     std::uint64_t i) {
    const float s = ((frame & 1) != 0 && (flags[i] & 1) != 0) ? -scale : scale;
    const Complex x = spectrum_bin(spectrum, bins, row_bins[i]);
    const Complex w = weights[i];
    return Complex{s * (x.re * w.re - x.im * w.im), s * (x.re * w.im + x.im * w.re)};
}

// The largest finite power of pixel i's bins, at least 0.
MORLITH_HD inline float view_pixel(const Complex* spectrum, std::uint64_t bins, const std::uint32_t* starts,
                                   const std::int64_t* view_bins, float scale, std::uint64_t i) {
    float best = 0.0f;
    for (std::uint32_t j = starts[i]; j < starts[i + 1]; ++j) {
        const float p = bin_power(spectrum_bin(spectrum, bins, view_bins[j]), scale);
        if (finite_power(p) && p > best) best = p;
    }
    return best;
}

struct Best {
    float power;
    std::int64_t index;
};

// One peak-search thread: k from `start` in steps of `step` up to `last`, outside the
// skipped range; complex spectra wrap (wrap = n), real ones read k itself (wrap = 0).
MORLITH_HD inline Best peak_thread(const Complex* spectrum, std::uint64_t bins, std::int64_t start, std::int64_t step,
                                   std::int64_t last, std::int64_t skip_low, std::int64_t skip_high,
                                   std::int64_t wrap, float scale) {
    Best best{-1.0f, -1};
    for (std::int64_t k = start; k <= last; k += step) {
        if (skip_low <= skip_high && k >= skip_low && k <= skip_high) continue;
        const std::int64_t bin = wrap > 0 ? ((k % wrap) + wrap) % wrap : k;
        const float p = bin_power(spectrum_bin(spectrum, bins, bin), scale);
        if (finite_power(p) && p > best.power) best = Best{p, k};
    }
    return best;
}

// Whether `mine` takes the place of `partner` in the block's halving reduction.
MORLITH_HD inline bool peak_replaces(Best mine, Best partner) {
    if (mine.power > partner.power) return true;
    return mine.power == partner.power && mine.index >= 0 && (partner.index < 0 || mine.index < partner.index);
}

// The search range after bounding: real spectra to 0 .. bins - 1, complex ones to one turn.
struct PeakRange {
    std::int64_t first;
    std::int64_t last;
    std::int64_t wrap;
};

MORLITH_HD inline PeakRange bound_peak(bool iq, std::uint64_t n, std::uint64_t bins, std::int64_t first,
                                       std::int64_t last) {
    if (iq) {
        const std::int64_t turn = first + static_cast<std::int64_t>(n) - 1;
        return PeakRange{first, last < turn ? last : turn, static_cast<std::int64_t>(n)};
    }
    const std::int64_t top = static_cast<std::int64_t>(bins) - 1;
    return PeakRange{first < 0 ? 0 : first, last > top ? top : last, 0};
}

}  // namespace rx888_gpu
