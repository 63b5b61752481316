#pragma once
// A recording's IQ (little-endian signed 16-bit I,Q pairs) as complex samples of -1..1.
#include <complex>
#include <cstdint>

inline void pcm16_pairs_to_iq(const std::int16_t* pairs, std::uint64_t count, std::complex<float>* samples) {
    constexpr float unit = 1.0f / 32768.0f;
    float* out = reinterpret_cast<float*>(samples);
    // Whole runs of eight pairs first, in a form the compiler turns into vector code.
    std::uint64_t k = 0;
    for (; k + 16 <= 2 * count; k += 16)
        for (std::uint64_t j = 0; j < 16; ++j) out[k + j] = static_cast<float>(pairs[k + j]) * unit;
    for (; k < 2 * count; ++k) out[k] = static_cast<float>(pairs[k]) * unit;
}
