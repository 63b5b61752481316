#pragma once
#include <stdexcept>
#include <utility>

// A channel or band that does not fit the capture. Callers that can change the capture
// (the desktop planner, retune checks) catch it by type; the engine reports it like any error.
class CaptureFitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The usable part of a capture is its centre plus or minus this share of its width; the
// edges belong to the anti-alias filter.
inline constexpr double usable_half_width = 0.45;
// The usable width of a capture `width` Hz wide.
inline constexpr double usable_width(double width) { return 2 * usable_half_width * width; }

// Whether the passband lies in the usable part of a capture of `width` around `center`.
inline bool fits_in_capture(std::pair<double, double> passband, double center, double width) {
    auto [low, high] = passband;
    double half = usable_half_width * width;
    return low >= center - half && high <= center + half;
}

// Throws CaptureFitError(`message`) unless the passband fits the capture.
inline void require_in_capture(std::pair<double, double> passband, double center, double width,
                               const char* message) {
    if (!fits_in_capture(passband, center, width)) throw CaptureFitError(message);
}
