#pragma once
// Channels of 8 bits scaled by a factor of 8 bits: c * k / 255, rounded as pixman rounds it,
// so that pixels blended here match the toolkit's own compositing.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace live_map {

inline unsigned mul_un8(unsigned c, unsigned k) {
    const unsigned t = c * k + 0x80;
    return (t + (t >> 8)) >> 8;
}

#if defined(__SSE2__)
// Eight channels at once, each in 16 bits (c * k + 128 stays under 65536).
inline __m128i mul_un8(__m128i c, __m128i k) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, k), _mm_set1_epi16(0x80));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}
#endif

}  // namespace live_map
