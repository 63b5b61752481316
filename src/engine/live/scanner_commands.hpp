#pragma once
// What the control commands see of the capture's RTTY band scanners. The scanners are
// built apart from the live audio; the program layer fills this seam once it runs them.
// Until then it stays empty: the engine has no band scanners, ANALYZE STATUS lists no
// band tracks and no exclusions are handed on.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/modems/modem.hpp"

struct BandTracks {
    std::string id;         // band160 ... band6
    double dial = 0;        // the scanner's channel dial, Hz
    bool usb = true;
    std::vector<sig::SignalTrack> tracks;
};

struct BandScanners {
    // The tracks of every band that has a scanner, in band order.
    std::function<std::vector<BandTracks>()> tracks;
    // Hands every scanner its own copy of the analysis channels' RTTY ranges (Hz).
    std::function<void(const std::vector<std::pair<double, double>>& ranges)> exclude;

    bool present() const { return static_cast<bool>(tracks); }
};
