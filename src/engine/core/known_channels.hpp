#pragma once
// The built-in known frequency windows, the RTTY band-scanner bands, and the selection
// of which windows run.
#include <map>
#include <string>
#include <vector>

#include "engine/core/analysis_channel.hpp"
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

// One built-in known window (constant data).
struct KnownChannel {
    const char* id;
    double dial;         // Hz
    bool usb;
    double bandwidth;    // Hz
    const char* spec;    // the rest of the channel specification
    const char* title;
    const char* description;
};

// One RTTY band-scanner band.
struct AmateurBand {
    const char* id;      // "band" + the band's name
    const char* label;
    double lo, hi;       // the band's edges, Hz
    double scan_lo, scan_hi;  // when scan_lo > 0 the scanner covers these instead
};

// The 92 known windows and the 10 scanner bands, in table order.
const std::vector<KnownChannel>& known_channels();
const std::vector<AmateurBand>& amateur_bands();
// Lookups by exact id; null when none.
const KnownChannel* known_channel(const std::string& id);
const AmateurBand* amateur_band(const std::string& id);
// True for the id of a known window or of a scanner band.
bool builtin_window(const std::string& id);
// The analysis channel a row describes.
AnalysisChannel analysis_channel(const KnownChannel& row);
// "160" ... "6", "60", "2", "70cm", or empty.
std::string known_band_of(double frequency);
// A fixed-mode channel whose every mode is WEFAX.
bool known_fax_window(const AnalysisChannel& channel);
// VORQ/MSK144-only fixed windows always report; others report when `requested`.
bool known_window_reports(const AnalysisChannel& channel, bool requested);

// The mode words of the known-window options: cw, psk31, rtty, olivia, vorq, sstv, wefax, msk144.
const std::vector<std::string>& known_mode_names();
// The modes a --known-modes text switches off.
std::vector<SignalMode> known_modes_off(const std::string& text);
// Stores the per-band modes of a --known-band-modes text.
void known_band_modes(KnownSelection& selection, const std::string& text);
// Stores the weather-fax stations of a --fax-channels text.
void fax_channels(KnownSelection& selection, const std::string& text);
// Whether the RTTY band scanner runs on a band.
bool known_rtty_on(const KnownSelection& selection, const std::string& band);
// The known windows the selection allows inside a capture, in table order, at most `limit`.
std::vector<AnalysisChannel> known_channels_in(double center, double sample_rate, std::size_t limit,
                                               const KnownSelection& selection);
std::vector<AnalysisChannel> known_channels_in(double center, double sample_rate, std::size_t limit,
                                               const std::vector<SignalMode>& modes_off);

}  // namespace sig
