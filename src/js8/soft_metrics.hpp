#pragma once
// Soft bits of the 58 data symbols from their tone amplitudes, optionally whitened by
// the noise around each symbol, erased below a threshold and normalised.
#include <array>

#include "js8/soft_combiner.hpp"

namespace GFSK8 {

using DataAmplitudes = std::array<std::array<float, 58>, 8>;  // [tone][data symbol]

struct SoftMetrics {
    SoftBits first;   // amplitude metric
    SoftBits second;  // log-amplitude metric
    bool erased = false;
};

// Reads GFSK8_DISABLE_WHITENING on every call.
SoftMetrics soft_metrics(const DataAmplitudes& amp, const std::array<int, 58>& hard, float erasure_threshold);

}  // namespace GFSK8
