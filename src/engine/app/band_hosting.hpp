#pragma once
// The RTTY band scanners the live-audio hub hosts: for every amateur band whose RTTY the
// known-window selection asks for and the capture covers, one engine row cut from the
// shared receive engine feeds one band scanner.
#include <memory>

#include "engine/core/analysis_settings.hpp"
#include "engine/live/hub.hpp"
#include "engine/live/scanner_commands.hpp"

class SpectrumRows;

// The hub's band maker for a capture of `rate` and usable `width`, with the hub's settings.
LiveAudio::BandMaker make_band_maker(double rate, double width, const AnalysisSettings& settings,
                                     std::shared_ptr<SpectrumRows> engine);

// What the control commands see of the hub's band scanners.
BandScanners band_scanners_of(const std::shared_ptr<LiveAudio>& hub);
