#include "engine/radio/sdrplay/rf_gain.hpp"

#include <cmath>

namespace launcher {
namespace {

using Steps = std::optional<std::vector<std::int32_t>>;

// The model family that shares the RSP1A rows; `low` is where its second band starts (MHz).
Steps rsp1a_family(double f, double low) {
    if (f < low) return std::vector<std::int32_t>{0, 6, 12, 18, 37, 42, 61};
    if (f < 420) return std::vector<std::int32_t>{0, 6, 12, 18, 20, 26, 32, 38, 57, 62};
    if (f < 1000) return std::vector<std::int32_t>{0, 7, 13, 19, 20, 27, 33, 39, 45, 64};
    return std::vector<std::int32_t>{0, 6, 12, 20, 26, 32, 38, 43, 62};
}

// The Hi-Z port of the RSP2 and the RSPduo covers only the HF bands.
Steps hiz(double f) {
    if (f < 60) return std::vector<std::int32_t>{0, 6, 12, 18, 37};
    return std::nullopt;
}

Steps rspdx(double f) {
    if (f < 2) return std::nullopt;
    if (f < 12) return std::vector<std::int32_t>{0, 3, 6, 9, 12, 15, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57, 60};
    if (f < 50)
        return std::vector<std::int32_t>{0, 3, 6, 9, 12, 15, 18, 24, 27, 30, 33, 36, 39, 42, 45, 48, 51, 54, 57, 60};
    if (f < 60)
        return std::vector<std::int32_t>{0,  3,  6,  9,  12, 20, 23, 26, 29, 32, 35, 38, 44,
                                         47, 50, 53, 56, 59, 62, 65, 68, 71, 74, 77, 80};
    if (f < 250)
        return std::vector<std::int32_t>{0,  3,  6,  9,  12, 15, 24, 27, 30, 33, 36, 39, 42, 45,
                                         48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81, 84};
    if (f < 420)
        return std::vector<std::int32_t>{0,  3,  6,  9,  12, 15, 18, 24, 27, 30, 33, 36, 39, 42,
                                         45, 48, 51, 54, 57, 60, 63, 66, 69, 72, 75, 78, 81, 84};
    if (f < 1000)
        return std::vector<std::int32_t>{0,  7,  10, 13, 16, 19, 22, 25, 31, 34, 37,
                                         40, 43, 46, 49, 52, 55, 58, 61, 64, 67};
    return std::vector<std::int32_t>{0, 5, 8, 11, 14, 17, 20, 32, 35, 38, 41, 44, 47, 50, 53, 56, 59, 62, 65};
}

}  // namespace

std::optional<std::vector<std::int32_t>> rf_gain_reductions(const std::string& model, double frequency_hz,
                                                            const std::string& antenna) {
    if (!std::isfinite(frequency_hz) || frequency_hz < 1000 || frequency_hz > 2000000000) return std::nullopt;
    const double f = frequency_hz / 1000000;
    const bool high_z = antenna == "HiZ";
    if (model == "RSP1") {
        if (f < 420) return std::vector<std::int32_t>{0, 24, 19, 43};
        if (f < 1000) return std::vector<std::int32_t>{0, 7, 19, 26};
        return std::vector<std::int32_t>{0, 5, 19, 24};
    }
    if (model == "RSP2") {
        if (high_z) return hiz(f);
        if (f < 420) return std::vector<std::int32_t>{0, 10, 15, 21, 24, 34, 39, 45, 64};
        if (f < 1000) return std::vector<std::int32_t>{0, 7, 10, 17, 22, 41};
        return std::vector<std::int32_t>{0, 5, 21, 15, 15, 34};
    }
    if (model == "RSPduo") return high_z ? hiz(f) : rsp1a_family(f, 60);
    if (model == "RSP1A") return rsp1a_family(f, 60);
    if (model == "RSP1B") return rsp1a_family(f, 50);
    if (model == "RSPdx" || model == "RSPdxR2") return rspdx(f);
    return std::nullopt;
}

}  // namespace launcher
