/*
 * Searches for the codeword closest to a set of soft bits by re-encoding small changes to the most
 * reliable ones. Positions are renumbered by falling reliability, and the generator is reduced in
 * that numbering until each row controls one basis position. Sums of rows then give every codeword
 * tried, compared through its difference from the hard decisions, and the winner is mapped back to
 * code order at the end.
 */
#include "js8/osd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>

#include "js8/ldpc.hpp"

namespace GFSK8 {

namespace {

// A set of reliability ranks, 64 to a word: rank 70 is bit 6 of word 1.
struct Bits {
    std::array<std::uint64_t, 3> w{};
    void set(int i) { w[i >> 6] |= std::uint64_t{1} << (i & 63); }
    bool test(int i) const { return (w[i >> 6] >> (i & 63)) & 1u; }
    Bits& operator^=(const Bits& o) {
        for (int k = 0; k < 3; ++k) w[k] ^= o.w[k];
        return *this;
    }
};

Bits operator^(Bits a, const Bits& b) { return a ^= b; }

// Total reliability of the positions set in `diff`.
float cost_of(const Bits& diff, const float* weight) {
    float c = 0.0f;
    // x &= x - 1 clears the lowest set bit, so the loop runs once per differing position.
    for (int k = 0; k < 3; ++k)
        for (std::uint64_t x = diff.w[k]; x; x &= x - 1) c += weight[64 * k + std::countr_zero(x)];
    return c;
}

}  // namespace

int ldpc174_osd_decode(const float* llr, std::uint8_t* message, std::uint8_t* codeword) {
    // Must precede the sort, whose comparison is no valid ordering once a NaN is present. The
    // outputs are still untouched here.
    for (int n = 0; n < kCodeBits; ++n)
        if (!std::isfinite(llr[n])) return -1;
    // Positions by reliability, most reliable first.
    std::array<int, kCodeBits> order;
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return std::fabs(llr[a]) > std::fabs(llr[b]); });
    std::array<float, kCodeBits> weight;
    Bits hard;
    for (int p = 0; p < kCodeBits; ++p) {
        weight[p] = std::fabs(llr[order[p]]);
        if (llr[order[p]] > 0.0f) hard.set(p);
    }
    // Generator rows (one per message bit) in that order.
    const auto& g = generator();
    std::array<int, kCodeBits> where;
    for (int p = 0; p < kCodeBits; ++p) where[order[p]] = p;
    std::array<Bits, kMessageBits> rows{};
    for (int m = 0; m < kMessageBits; ++m) {
        // Message bit m sits at code position 87 + m and parity bit r at position r.
        rows[m].set(where[kMessageBits + m]);
        for (int r = 0; r < kMessageBits; ++r)
            if (g[r][m]) rows[m].set(where[r]);
    }
    // Reduce onto the most reliable independent positions.
    std::array<int, kMessageBits> basis{};
    int rank = 0;
    for (int p = 0; p < kCodeBits && rank < kMessageBits; ++p) {
        int pivot = rank;
        while (pivot < kMessageBits && !rows[pivot].test(p)) ++pivot;
        // No unused row has this position, so it depends on the basis already chosen.
        if (pivot == kMessageBits) continue;
        std::swap(rows[pivot], rows[rank]);
        // Clearing the rows above as well leaves basis[r] set in row r alone, so adding that row
        // flips exactly one basis bit.
        for (int r = 0; r < kMessageBits; ++r)
            if (r != rank && rows[r].test(p)) rows[r] ^= rows[rank];
        basis[rank++] = p;
    }
    // The codeword that agrees with the hard decisions on the basis, then every one, two
    // and three flips of it.
    Bits base;
    for (int r = 0; r < kMessageBits; ++r)
        if (hard.test(basis[r])) base ^= rows[r];
    // Adding a row to a codeword adds it to the difference too, so the loops update d0 without
    // re-encoding: 1 + 87 + 3741 + 105995 = 109824 patterns.
    const Bits d0 = base ^ hard;
    Bits best = base;
    float best_cost = cost_of(d0, weight.data());
    for (int r = 0; r < kMessageBits; ++r) {
        const Bits d1 = d0 ^ rows[r];
        const float c1 = cost_of(d1, weight.data());
        if (c1 < best_cost) best_cost = c1, best = base ^ rows[r];
        for (int s = r + 1; s < kMessageBits; ++s) {
            const Bits d2 = d1 ^ rows[s];
            const float c2 = cost_of(d2, weight.data());
            if (c2 < best_cost) best_cost = c2, best = base ^ rows[r] ^ rows[s];
            for (int t = s + 1; t < kMessageBits; ++t) {
                const float c3 = cost_of(d2 ^ rows[t], weight.data());
                if (c3 < best_cost) best_cost = c3, best = base ^ rows[r] ^ rows[s] ^ rows[t];
            }
        }
    }
    int errors = 0;
    for (int p = 0; p < kCodeBits; ++p) {
        const std::uint8_t bit = best.test(p) ? 1 : 0;
        codeword[order[p]] = bit;
        const float x = llr[order[p]];
        // A soft bit of exactly 0 contradicts neither value.
        if ((bit && x < 0.0f) || (!bit && x > 0.0f)) ++errors;
    }
    for (int i = 0; i < kMessageBits; ++i) message[i] = codeword[kMessageBits + i];
    return errors;
}

}  // namespace GFSK8
