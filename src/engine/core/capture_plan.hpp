#pragma once
// Capture planning: the capture centre, the RX-888 output rate and the usable capture width.
#include <utility>
#include <vector>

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

// The widest SDRplay IF bandwidth a sample rate allows.
double sdrplay_capture_width(double sample_rate);

// Derives `frequency` (unless centre_given), the RX-888 `sample_rate` and `capture_width`,
// and checks that every decoder channel and span fits; fit failures are CaptureFitError.
void plan_capture(Options& options, const std::vector<Span>& spans, bool centre_given, bool iq_rate_given);
