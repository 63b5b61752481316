#pragma once
// The map tests' spots: 13 spots from 3 stations between 10:00 and 12:00 UTC.
#include <cstdint>

#include "engine/history/activity_history.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace map_fixture {

constexpr double noon = 1773144000;  // 2026-03-10 12:00 UTC

inline stats::MapSpot spot(double t, float lat, float lon, std::uint32_t call, std::uint8_t band) {
    stats::MapSpot s;
    s.time = t;
    s.lat = lat;
    s.lon = lon;
    s.call = call;
    s.snr = -5;
    s.band = band;
    return s;
}

inline stats::MapSpots three_stations() {
    stats::MapSpots set;
    set.now = noon;
    set.bands = launcher::activity_bands();
    set.bands.push_back({"Other", "#63b6ee", 0, 0});
    set.calls = {"G4ABC", "K1ABC", "JA1XYZ"};
    for (int i = 0; i < 6; ++i) set.spots.push_back(spot(noon - 7000 + i * 600, 51.5f, -1.0f, 0, 5));
    for (int i = 0; i < 4; ++i) set.spots.push_back(spot(noon - 3600 + i * 60, 41.5f, -73.0f, 1, 3));
    for (int i = 0; i < 3; ++i) set.spots.push_back(spot(noon - 600 + i * 60, 35.5f, 139.0f, 2, 5));
    return set;
}

}  // namespace map_fixture
