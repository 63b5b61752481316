#pragma once
// The inputs the receive bench replays, and the length of the bare transform each is set
// against (one transform of the raw frame before decimation, or of the complex frame).
#include <string>
#include <vector>

#include "engine/receive/receive_engine.hpp"

namespace bench_floor {

struct Input {
    std::string name;
    bool raw;
    double input_rate;    // samples per second into the engine
    unsigned decimation;  // raw input only
};

inline std::vector<Input> receive_inputs() {
    return {{"iq-2", false, 2e6, 1},          {"iq-16", false, 16e6, 1},       {"iq-64", false, 64e6, 1},
            {"raw-64.8", true, 64.8e6, 2},    {"raw-129.6", true, 129.6e6, 4}};
}

inline double capture_rate(const Input& c) { return c.raw ? c.input_rate / c.decimation : c.input_rate; }

inline unsigned long long floor_points(const Input& c) {
    const unsigned long long fft = receive_frame_length(capture_rate(c));
    return c.raw ? fft * c.decimation : fft;
}

}  // namespace bench_floor
