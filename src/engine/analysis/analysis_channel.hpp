#pragma once
// An analysis channel: a USB or LSB audio window at a dial frequency in which signals
// are found and decoded, and its one-line specification text.
#include <map>
#include <string>
#include <utility>

#include "engine/analysis/mode_selection.hpp"

namespace sig {
// Whether the Olivia demodulator decodes `tones` tones in `bandwidth` Hz: the one rule for
// channel specifications, fixed Olivia decoders and the demodulator itself.
bool olivia_variant_supported(int tones, int bandwidth);
}  // namespace sig

struct AnalysisChannel {
    std::string id;
    double frequency = 0;      // dial, Hz
    double bandwidth = 3000;   // audio width, Hz
    bool usb = true;           // false: lower sideband
    sig::ModeSelection selection;
    bool enabled = true;

    bool operator==(const AnalysisChannel&) const = default;
};

// Parses and validates one specification; throws the user's message.
AnalysisChannel parse_analysis_channel(const std::string& text);
// Throws the first rule the channel breaks.
void validate_analysis_channel(const AnalysisChannel& channel);
// Validates, then for an enabled channel requires the passband inside centre +- 0.45 x rate
// (CaptureFitError otherwise).
void validate_analysis_capture(const AnalysisChannel& channel, double center, double sample_rate);
// (low, high) RF edges in Hz.
std::pair<double, double> analysis_passband(const AnalysisChannel& channel);
// Validates, then prints the canonical specification.
std::string analysis_channel_specification(const AnalysisChannel& channel);
// The settings without the entries whose key begins with "analysis.".
std::map<std::string, std::string> without_analysis(std::map<std::string, std::string> settings);
