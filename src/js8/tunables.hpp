#pragma once
// Decoder settings read from the environment when a decoder is built.
#include <cstdint>

namespace GFSK8 {

struct Tunables {
    bool soft_combining = true;
    bool frequency_tracking = true;
    bool timing_tracking = true;
    float erasure_threshold = 0.25f;
    bool ldpc_feedback = true;
    std::int32_t ldpc_max_passes = 8;
};

Tunables read_tunables();

// Decimal integer at the start of a value (blanks, one sign, digits); 0 without digits.
long integer_prefix(const char* value);
// The erasure threshold from the two variables' values (null when unset).
float erasure_threshold(const char* thresh, const char* disable);

}  // namespace GFSK8
