#pragma once
// The Live Map's model: the projection, the embedded world outline, the night side, the
// dots of a time window, the timeline histogram, and small colour and text helpers the
// Stats tab shares. Pure functions, any thread.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gui/map/model/page_vector.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace live_map {

// x: longitude in radians; y: minus the Mercator ordinate (grows southward), +-85 degrees.
struct Point {
    double x = 0;
    double y = 0;
};

struct Rgb {
    double r = 0, g = 0, b = 0;
};

struct World {
    std::vector<std::vector<Point>> land;
    std::vector<std::vector<Point>> lines;
};

struct Dot {
    float lat = 0;
    float lon = 0;
    std::uint8_t band = 0;
    std::uint32_t spots = 0;
    std::int16_t best_snr = -999;
    // Its place on the world (the same for each band there) in the spot set's Places; none
    // when gathered without them.
    std::uint32_t place = UINT32_MAX;
    // The index of its first spot in the spot set, when gathered with the Places: the dots
    // of one gathering are in this order.
    std::uint32_t first_spot = UINT32_MAX;
    double last_heard = 0;
    double first_heard = 0;
    // At most four calls, the latest first; kept in the dot, so a set of dots is one block.
    struct RecentCalls {
        std::array<std::uint32_t, 4> call{};
        std::uint8_t count = 0;
        std::size_t size() const { return count; }
        std::uint32_t operator[](std::size_t i) const { return call[i]; }
        const std::uint32_t* begin() const { return call.data(); }
        const std::uint32_t* end() const { return call.data() + count; }
        // The call heard now goes first; a call already there moves up.
        void heard(std::uint32_t c);
    } recent_calls;
};

struct Histogram {
    double from = 0;
    double to = 0;
    std::vector<std::vector<std::uint32_t>> per_band;
    std::vector<std::uint32_t> totals;
};

struct Opening {
    std::uint8_t band = 0;
    std::uint8_t level = 0;
    double threshold = 0;
    std::uint32_t spots = 0;
    std::uint32_t places = 0;
    std::vector<Point> outline;
};

Point project(double lat, double lon);
std::pair<double, double> unproject(Point p);
// lon moved by whole turns into [reference - 180, reference + 180).
double unwrap(double lon, double reference);

Rgb colour(const std::string& hex);
// Dark colours lifted toward white so they show on the dark map.
Rgb readable(Rgb c);
bool dark(Rgb c);
std::string utc(double seconds, const char* format);
// 1234567 -> "1,234,567".
std::string number(std::uint64_t n);

// The night side at that time: 183 projected points, one turn of longitude.
std::vector<Point> night(double seconds);

World parse_world(const unsigned char* data, std::uint64_t length);
const World& world();

// One dot per band and place (a thousandth of a degree) of the spots in [from, to].
std::vector<Dot> gather(const std::vector<stats::MapSpot>& spots, double from, double to,
                        const std::vector<bool>& band_on);
// The place key shared by the dots and the drawing's grouping.
std::uint64_t place_key(float lat, float lon);
// Each spot's dot, numbered once per spot set: a band and place of its own. gather_placed
// makes what gather makes with no hashing a spot. Made on a worker for every set the map
// takes: on pages of their own.
struct Places {
    PageVector<std::uint32_t> of_spot;
    std::size_t count = 0;
    PageVector<std::uint32_t> world_of;  // each dot's place on the world, whatever its band
    std::size_t world_count = 0;
    // Spots in time order (as the log writes them): each place's spots, earliest first, one
    // run after another with their times, reports and calls side by side, so a window's dots
    // come from two searches a place and short scans, not from every spot of the day.
    bool in_time_order = false;
    PageVector<std::uint32_t> run_start;  // count + 1
    PageVector<std::uint32_t> run;        // spot indices
    PageVector<double> run_time;
    PageVector<std::int16_t> run_snr;
    PageVector<std::uint32_t> run_call;
    PageVector<std::uint8_t> band_of;  // each place's band
};
Places places_of(const std::vector<stats::MapSpot>& spots);
std::vector<Dot> gather_placed(const std::vector<stats::MapSpot>& spots, const Places& places,
                               double from, double to, const std::vector<bool>& band_on);
Histogram histogram(const std::vector<stats::MapSpot>& spots, double from, double to,
                    std::uint64_t bins, std::uint64_t bands);

// Marching squares over a row-major grid; polylines in grid coordinates.
std::vector<std::vector<Point>> contours(const std::vector<double>& grid, std::uint64_t columns,
                                         std::uint64_t rows, double level);
// The areas where each band's dots cluster, base levels first.
std::vector<Opening> openings(const std::vector<Dot>& dots, double reference, double base);
// The openings of one band's dots (all of one band, in the order gathered), densest level
// first: openings() is these for every band in band order, sorted by level.
std::vector<Opening> band_openings(const std::vector<const Dot*>& dots, double reference,
                                   double base);

}  // namespace live_map
