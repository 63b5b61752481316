/*
 * Turns the eight tone amplitudes of each data symbol into two vectors of 174 soft bits, one from
 * amplitudes and one from their logarithms. Noise levels are medians over the bins that the hard
 * decisions did not pick, taken once per tone and once per symbol. Each symbol's bits are divided
 * by its noise level and perhaps erased, and each whole vector is scaled last.
 */
#include "js8/soft_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace GFSK8 {

namespace {

// Reorders v, which must not be empty. For an even count the lower middle is the largest value
// left of the split: {4, 1, 3, 2} gives (3 + 2) / 2 = 2.5.
float median(std::vector<float>& v) {
    const std::size_t n = v.size();
    std::nth_element(v.begin(), v.begin() + n / 2, v.end());
    const float upper = v[n / 2];
    if (n % 2 == 1 || n < 2) return upper;
    const float lower = *std::max_element(v.begin(), v.begin() + n / 2);
    return (upper + lower) * 0.5f;
}

void three_bits(const float* a, float* out) {
    // The first bit is the tone's highest: if tone 5 (101) is strongest, the signs are +, -, +.
    out[0] = std::max({a[4], a[5], a[6], a[7]}) - std::max({a[0], a[1], a[2], a[3]});
    out[1] = std::max({a[2], a[3], a[6], a[7]}) - std::max({a[0], a[1], a[4], a[5]});
    out[2] = std::max({a[1], a[3], a[5], a[7]}) - std::max({a[0], a[2], a[4], a[6]});
}

void normalise(SoftBits& v) {
    float sum = 0.0f, sq = 0.0f;
    for (float x : v) sum += x;
    for (float x : v) sq += x * x;
    const float mean = sum / 174.0f;
    const float q = sq / 174.0f;
    const float var = q - mean * mean;
    // The mean is not subtracted from the values, so signs survive. An all-zero vector stays as it
    // is.
    const float sigma = var > 0.0f ? std::sqrt(var) : std::sqrt(q);
    if (sigma > 0.0f)
        for (float& x : v) x = (x / sigma) * 2.83f;
}

}  // namespace

SoftMetrics soft_metrics(const DataAmplitudes& amp, const std::array<int, 58>& hard, float erasure_threshold) {
    std::array<float, 8> tone_median{};
    bool tones_ok = true;
    std::vector<float> work;
    work.reserve(58);
    for (int t = 0; t < 8 && tones_ok; ++t) {
        work.clear();
        for (int j = 0; j < 58; ++j)
            if (hard[j] != t) work.push_back(amp[t][j]);
        // A tone picked for all 58 symbols leaves no noise samples, which turns whitening off for
        // the whole frame.
        if (work.empty())
            tones_ok = false;
        else
            tone_median[t] = median(work);
    }
    std::array<float, 58> symbol_median{};
    for (int j = 0; j < 58; ++j) {
        std::array<float, 7> others;
        int n = 0;
        for (int t = 0; t < 8; ++t)
            if (t != hard[j]) others[n++] = amp[t][j];
        // With hard[j] within 0 to 7, seven values remain and index 3 is their median.
        std::nth_element(others.begin(), others.begin() + 3, others.begin() + n);
        symbol_median[j] = others[3];
    }
    const bool whiten = tones_ok && std::getenv("GFSK8_DISABLE_WHITENING") == nullptr;
    const bool erase = whiten && erasure_threshold > 0.0f;

    SoftMetrics r{};
    for (int j = 0; j < 58; ++j) {
        float a[8], l[8];
        for (int t = 0; t < 8; ++t) {
            a[t] = amp[t][j];
            // The small offset keeps the logarithm of a zero amplitude finite.
            l[t] = std::log(a[t] + 1e-32f);
        }
        three_bits(a, &r.first[3 * j]);
        three_bits(l, &r.second[3 * j]);
        if (whiten) {
            const float mt = tone_median[hard[j]];
            const float ms = symbol_median[j];
            const float b = (mt > 0.0f && ms > 0.0f) ? std::sqrt(mt * ms + 1e-12f) : 1e-6f;
            for (float* v : {&r.first[3 * j], &r.second[3 * j]}) {
                for (int k = 0; k < 3; ++k) {
                    if (b > 0.0f && std::isfinite(b)) v[k] /= b;
                    if (erase && std::fabs(v[k]) < erasure_threshold) v[k] = 0.0f;
                }
            }
        }
    }
    normalise(r.first);
    normalise(r.second);
    r.erased = erase;
    return r;
}

}  // namespace GFSK8
