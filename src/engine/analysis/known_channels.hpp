#pragma once
// The built-in known frequency windows, the RTTY band-scanner bands, and the selection
// of which windows run.
#include <map>
#include <string>
#include <vector>

#include "engine/analysis/analysis_channel.hpp"
#include "engine/core/signal.hpp"

namespace sig {

// The parsed choice of built-in windows; a default selection runs every window with every mode.
struct KnownSelection {
    std::vector<SignalMode> modes_off;                         // --known-modes
    bool band_modes_set = false;                               // --known-band-modes given
    std::map<std::string, std::vector<SignalMode>> band_modes; // band name -> modes off there
    bool fax_set = false;                                      // --fax-channels given
    std::vector<std::string> fax_windows;                      // weather-fax window ids to receive

    bool operator==(const KnownSelection&) const = default;
};

}  // namespace sig
