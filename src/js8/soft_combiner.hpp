#pragma once
// Soft bits of frames that did not decode, kept per place in frequency and time and
// added to a later candidate at that place (the same or a neighbouring whole hertz and
// tenth of a second) whose signs look like the same frame.
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace GFSK8 {

using SoftBits = std::array<float, 174>;

struct CombineKey {
    int mode = 0;
    int frequency = 0;  // Hz, rounded
    int time = 0;       // tenths of a second, rounded
    std::uint32_t signature = 0;
};

struct CombineResult {
    CombineKey key;
    SoftBits first;
    SoftBits second;
};

std::uint32_t soft_signature(const SoftBits& first, const SoftBits& second);

class SoftCombiner {
public:
    using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds

    explicit SoftCombiner(bool enabled, Clock clock = {});

    void expire(int max_age_seconds);
    CombineResult combine(const CombineKey& key, const SoftBits& first, const SoftBits& second, int max_age_seconds);
    void forget(const CombineKey& key);

    bool enabled() const { return enabled_; }
    std::size_t entries() const;

private:
    struct Entry {
        std::uint32_t signature;
        SoftBits first;
        SoftBits second;
        std::int64_t stamp;
    };
    struct BucketKey {
        int mode, frequency, time;
        bool operator==(const BucketKey&) const = default;
    };
    struct BucketHash {
        std::size_t operator()(const BucketKey& k) const;
    };

    bool enabled_;
    Clock clock_;
    std::unordered_map<BucketKey, std::vector<Entry>, BucketHash> buckets_;
};

// Runs the combiner once on two damaged repeats of a known vector (a start-up check
// enabled by GFSK8_SOFT_COMBINING_TEST); its results are discarded.
void soft_combining_self_test();

}  // namespace GFSK8
