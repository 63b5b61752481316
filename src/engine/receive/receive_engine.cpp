/*
 * Holds the serial default for running a frame's jobs and picks the frame length from the sample
 * rate, bounded by an environment setting.
 */
#include "engine/receive/receive_engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

void SpectrumResults::run(unsigned long long count, const std::function<void(unsigned long long)>& job) const {
    for (unsigned long long i = 0; i < count; ++i) job(i);
}

unsigned long long receive_frame_cap() {
    constexpr unsigned long long fallback = 1048576;
    const char* text = std::getenv("MORLITH_FRAME_CAP");
    if (!text || !*text) return fallback;
    // strtoull would accept a leading space or sign, so text such as "-64" is refused beforehand.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return fallback;
    errno = 0;
    char* end = nullptr;
    unsigned long long cap = std::strtoull(text, &end, 10);
    if (errno != 0 || cap < 64 || (cap & (cap - 1)) != 0) return fallback;
    return cap;
}

// At 2.4 MS/s, 0.04 s is 96000 samples, which rounds up to 131072; a rate of 0 gives 1.
unsigned long long receive_frame_length_uncapped(double rate) {
    double want = rate * 0.04;
    unsigned long long n = 1;
    while (static_cast<double>(n) < want && n < (1ULL << 62)) n <<= 1;
    return n;
}

unsigned long long receive_frame_length(double rate) {
    unsigned long long n = receive_frame_length_uncapped(rate);
    unsigned long long cap = receive_frame_cap();
    return n < cap ? n : cap;
}
