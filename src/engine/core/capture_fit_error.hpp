#pragma once
#include <stdexcept>

// A channel or band that does not fit the capture. Callers that can change the capture
// (the desktop planner, retune checks) catch it by type; the engine reports it like any error.
class CaptureFitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
