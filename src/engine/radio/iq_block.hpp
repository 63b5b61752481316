#pragma once
// One block of receiver input as the radios hand it to the engine.
#include <complex>
#include <cstdint>
#include <vector>

// Why a block does not continue the previous one (bits of IQBlock::reasons).
namespace iq_reason {
constexpr std::uint32_t driver_reset = 1;    // the radio's driver restarted its stream
constexpr std::uint32_t counter_gap = 2;     // sample counter jumped (expected/received set)
constexpr std::uint32_t queue_overflow = 4;  // input before this block was lost
constexpr std::uint32_t unstated = 8;        // discontinuity without a stated reason
}  // namespace iq_reason

struct IQBlock {
    std::vector<std::complex<float>> samples;  // I real, Q imaginary, about +-1; empty for raw radios
    bool discontinuity = false;
    double time = 0;  // UTC of the first sample, seconds since 1970
    std::uint32_t reasons = 0;
    std::uint64_t missing = 0;  // samples known lost before this block
    std::uint32_t expected_counter = 0;
    std::uint32_t received_counter = 0;
    std::vector<std::int16_t> raw;  // raw ADC values (RX888); empty for complex radios
    std::uint32_t raw_per_sample = 1;
    // A recording's IQ as read, in place of `samples`: `pcm_pairs` little-endian signed
    // 16-bit I,Q pairs in the recording's buffer, there until its next block. The engine
    // converts them as it takes them, which saves a copy of every sample.
    const std::int16_t* pcm = nullptr;
    std::uint64_t pcm_pairs = 0;

    std::uint64_t sample_count() const {
        if (pcm) return pcm_pairs;
        if (raw.empty()) return samples.size();
        return raw_per_sample ? raw.size() / raw_per_sample : 0;
    }
};
