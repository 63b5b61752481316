/*
 * Stores soft bits in hash buckets keyed by mode, frequency and time, and adds a later candidate
 * to a stored one whose 32-bit sign signature nearly agrees. combine() drops expired entries
 * first, then either sums into the first match around the place or files its input as a new entry.
 * forget() searches the same places but removes only entries with exactly the given signature.
 * When the combiner is disabled, combine() hands its input straight back and the buckets stay
 * empty. There is no locking, so calls on one object must not overlap.
 */
#include "js8/soft_combiner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>

namespace GFSK8 {

std::uint32_t soft_signature(const SoftBits& first, const SoftBits& second) {
    std::uint32_t s = 0;
    for (int k = 0; k < 32; ++k) {
        // 37 and 174 share no factor, so the 32 sampled positions are all different: k = 0 reads
        // 37, k = 4 reads 185 - 174 = 11.
        const int p = (37 * (k + 1)) % 174;
        if (0.5f * (first[p] + second[p]) >= 0.0f) s |= 1u << k;
    }
    return s;
}

std::size_t SoftCombiner::BucketHash::operator()(const BucketKey& k) const {
    const auto a = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.mode));
    const auto b = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.frequency));
    const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(k.time));
    // Going through a signed 64-bit value first gives negative fields a defined pattern to shift.
    // A collision costs only time, since the key's equality decides.
    return static_cast<std::size_t>(a ^ (b << 1) ^ (c << 2));
}

SoftCombiner::SoftCombiner(bool enabled, Clock clock) : enabled_(enabled), clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] {
            return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
        };
}

std::size_t SoftCombiner::entries() const {
    std::size_t n = 0;
    for (const auto& [k, v] : buckets_) n += v.size();
    return n;
}

void SoftCombiner::expire(int max_age_seconds) {
    if (!enabled_) return;
    const std::int64_t now = clock_();
    // Widened before multiplying: 30 s is 30000000000 ns, too large for 32 bits.
    const std::int64_t limit = static_cast<std::int64_t>(max_age_seconds) * 1000000000;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        auto& v = it->second;
        std::erase_if(v, [&](const Entry& e) { return now - e.stamp > limit; });
        // Emptied buckets go too, and erase() returns the next valid iterator.
        it = v.empty() ? buckets_.erase(it) : std::next(it);
    }
}

namespace {

// A frame's place is its refined frequency in whole hertz and its time in tenths of a
// second. Refined frequencies come in half-hertz steps and times in steps of a few
// milliseconds, so a repeat of one frame rounds to the same or a neighbouring whole hertz
// and tenth: its own bucket is searched first, then those one hertz and one tenth away.
constexpr std::array<std::array<int, 2>, 9> kNearby = {
    {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};

}  // namespace

CombineResult SoftCombiner::combine(const CombineKey& key, const SoftBits& first, const SoftBits& second,
                                    int max_age_seconds) {
    expire(max_age_seconds);
    if (!enabled_) return {key, first, second};
    const std::int64_t now = clock_();
    for (const auto& [df, dt] : kNearby) {
        const auto it = buckets_.find(BucketKey{key.mode, key.frequency + df, key.time + dt});
        if (it == buckets_.end()) continue;
        for (auto& e : it->second) {
            // Up to 4 of the 32 signs may differ; with 5 the candidate counts as another frame.
            if (std::popcount(e.signature ^ key.signature) <= 4) {
                for (int i = 0; i < 174; ++i) {
                    e.first[i] += first[i];
                    e.second[i] += second[i];
                }
                // The fresh stamp keeps a frame alive for as long as repeats keep arriving.
                e.stamp = now;
                return {key, e.first, e.second};
            }
        }
    }
    buckets_[BucketKey{key.mode, key.frequency, key.time}].push_back(Entry{key.signature, first, second, now});
    return {key, first, second};
}

void SoftCombiner::forget(const CombineKey& key) {
    if (!enabled_) return;
    for (const auto& [df, dt] : kNearby) {
        const auto it = buckets_.find(BucketKey{key.mode, key.frequency + df, key.time + dt});
        if (it == buckets_.end()) continue;
        std::erase_if(it->second, [&](const Entry& e) { return e.signature == key.signature; });
        // Each round looks its bucket up afresh, so erasing here invalidates nothing used later.
        if (it->second.empty()) buckets_.erase(it);
    }
}

void soft_combining_self_test() {
    SoftCombiner c(true);
    SoftBits base, r1, r2;
    for (int i = 0; i < 174; ++i) {
        base[i] = i % 2 == 0 ? 2.0f : -2.0f;
        r1[i] = base[i] * (i % 7 == 0 ? -0.4f : 0.8f);
        r2[i] = base[i] * (i % 11 == 0 ? -0.4f : 0.8f);
    }
    // One key serves both calls, so the second can find the first's entry and take the adding
    // path.
    CombineKey key{0, 1500, 10, soft_signature(r1, r2)};
    c.combine(key, r1, r1, 30);
    c.combine(key, r2, r2, 30);
}

}  // namespace GFSK8
