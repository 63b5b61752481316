/*
 * Reads the decoder's settings from environment variables; an unset variable leaves its default in
 * place.
 */
#include "js8/tunables.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace GFSK8 {

// Text after the digits is ignored, so "12abc" gives 12. Further digits are skipped once v reaches
// 100000000, which keeps it within nine digits and a 32-bit long.
long integer_prefix(const char* value) {
    const char* p = value;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (v < 100000000) v = v * 10 + (*p - '0');
        ++p;
    }
    return negative ? -v : v;
}

// The disable variable wins by being set, whatever its value. Unreadable or non-finite numbers
// fall back to 0.25, and negative ones become 0.
float erasure_threshold(const char* thresh, const char* disable) {
    if (disable) return 0.0f;
    if (!thresh) return 0.25f;
    char* end = nullptr;
    const float v = std::strtof(thresh, &end);
    if (end == thresh || !std::isfinite(v)) return 0.25f;
    return v <= 0.0f ? 0.0f : v;
}

Tunables read_tunables() {
    Tunables t;
    if (const char* v = std::getenv("GFSK8_SOFT_COMBINING")) t.soft_combining = integer_prefix(v) != 0;
    t.erasure_threshold =
        erasure_threshold(std::getenv("GFSK8_LLR_ERASURE_THRESH"), std::getenv("GFSK8_DISABLE_ERASURE_THRESHOLDING"));
    // A value without digits, such as "yes", reads as 0 and turns the setting off.
    if (const char* v = std::getenv("GFSK8_LDPC_FEEDBACK")) t.ldpc_feedback = integer_prefix(v) != 0;
    // Clamped to 1 through 8, so "0" gives one pass and "20" gives eight.
    if (const char* v = std::getenv("GFSK8_LDPC_MAX_PASSES"))
        t.ldpc_max_passes = static_cast<std::int32_t>(std::clamp(integer_prefix(v), 1L, 8L));
    t.frequency_tracking = std::getenv("GFSK8_DISABLE_FREQ_TRACKING") == nullptr;
    t.timing_tracking = std::getenv("GFSK8_DISABLE_TIMING_TRACKING") == nullptr;
    return t;
}

}  // namespace GFSK8
