#pragma once
// Amateur band presets and the small vocabulary of bands, dials and option lists.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/modes.hpp"

struct Options;

// One band: its USB dial per mode (0: no preset) and a preferred capture centre (0: none).
struct BandPreset {
    const char* id;
    double ft8;
    double ft4;
    double js8;     // shared by the four JS8 speeds
    double wspr;
    double centre;
};

// The 13 bands from 160 m to 70 cm, in table order.
const std::vector<BandPreset>& band_presets();
// Lower case; a final "m" is removed unless the id is longer than two characters and ends in "cm".
std::string band_id(std::string_view text);
// "40" -> "40m"; "70cm" stays.
std::string band_label(std::string_view id);
// The band's dial for a mode, 0 when it has none; throws for an empty or unknown band.
double band_frequency(std::string_view text, DigitalMode mode);
// The RF range the band's presets need: lowest dial .. highest dial + 3000 Hz.
std::pair<double, double> known_band_span(std::string_view text);
// The frequency the tuner is set to for these options.
double receiver_rf_frequency(const Options& options);
// Splits at every comma and trims blanks, tabs, CR and LF; empty items stay.
std::vector<std::string> items(std::string_view text);
// "FT8/FT4/WSPR": the modes that occur, in mode order.
std::string channel_mode_names(const std::vector<DecoderChannel>& channels);
