#pragma once
// The Stats tab's band heat map geometry: one row of hourly blocks per band over the
// last 7 days under a sun and moon strip; the full scale of a row and the caption of
// the block under the pointer. No toolkit.
#include <cstdint>
#include <string>

#include "gui/stats/model/station_stats.hpp"

namespace stats {

// A row's full scale: its busiest hour, but at least a twentieth of the busiest
// band-hour of all rows and at least 60.
double heat_full(const Summary& summary, std::uint64_t band);
// "05-3": the hour (UTC) and the count of the block under the pointer at (x, y) in
// interface units of a map `width` wide; empty off the blocks.
std::string heat_caption(const Summary& summary, double x, double y, double width);

}  // namespace stats
