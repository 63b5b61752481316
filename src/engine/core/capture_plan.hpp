#pragma once
// Capture planning: the capture centre, the output rate a backend plans and the usable
// capture width.
#include <utility>
#include <vector>

#include "engine/core/backend_rules.hpp"
#include "engine/core/options.hpp"

// An RF range that must lie inside the capture without carrying a decoder channel.
struct Span {
    double low = 0;
    double high = 0;
    static Span of(std::pair<double, double> range) { return {range.first, range.second}; }
};

// The RF width a decoder channel needs above its dial: FT8 at least 4000 Hz, every other
// mode the decoder bandwidth.
double channel_width(const Options& options, const DecoderChannel& channel);

// Derives `frequency` (unless centre_given), the `sample_rate` of a backend whose planning
// picks it, and `capture_width`, and checks that every decoder channel and span fits; fit
// failures are CaptureFitError.
void plan_capture(Options& options, const BackendRules& backend, const std::vector<Span>& spans, bool centre_given,
                  bool iq_rate_given);
