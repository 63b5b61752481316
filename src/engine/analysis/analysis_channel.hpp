#pragma once
// An analysis channel: a USB or LSB audio window at a dial frequency in which signals
// are found and decoded, and its one-line specification text.
#include <map>
#include <string>
#include <utility>

#include "engine/analysis/mode_selection.hpp"

struct AnalysisChannel {
    std::string id;
    double frequency = 0;      // dial, Hz
    double bandwidth = 3000;   // audio width, Hz
    bool usb = true;           // false: lower sideband
    sig::ModeSelection selection;
    bool enabled = true;

    bool operator==(const AnalysisChannel&) const = default;
};
