#pragma once
// What an analysis channel decodes.
#include <string>
#include <utility>
#include <vector>

#include "engine/core/signal.hpp"

namespace sig {

struct ModeSelection {
    bool auto_modes = true;                 // decoders follow the detector's classified tracks
    std::vector<SignalMode> modes;          // fixed modes, in the order given
    std::string rtty = "auto";              // "auto" or baud/shift such as "45.45/170"
    std::string wefax = "auto";             // "auto" or lpm/ioc such as "120/576"
    bool report = true;                     // spot events go to the sinks
    std::vector<std::pair<std::string, double>> olivia;  // fixed Olivia decoders: format, audio Hz
    std::vector<SignalMode> skip;           // modes whose detector-driven decoders are not started
    bool pairs = false;                     // the RTTY tone-pair scan runs

    bool operator==(const ModeSelection&) const = default;
};

}  // namespace sig
