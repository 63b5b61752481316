/*
 * Holds the calculations behind the map: projection, colours, the night outline, the built-in
 * world outline, and the grouping of spots into dots and histogram bins. Spots share a dot when
 * their band and their rounded position agree. gather() finds that by hashing on each call;
 * places_of() numbers the groups once, so that gather_placed() can repeat the work for one time
 * window after another without hashing. When the spots are in time order it goes further and
 * searches each group's own run of times.
 */
#include "gui/map/model/map_model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "gui/stats/model/geography.hpp"
#include "gui/stats/model/receivers.hpp"

namespace live_map {

extern const unsigned char world_outline[];
extern const std::size_t world_outline_size;

// The two constants are the tangent below worked out at -85 and 85 degrees, so latitudes past
// those limits land on the map's edge instead of running off to infinity at the poles. The equator
// gives t = 1 and y = 0; 85 degrees gives y of about -3.13.
Point project(double lat, double lon) {
    double t;
    if (lat < -85)
        t = 0.04366094290851201;
    else if (lat > 85)
        t = 22.903765548431192;
    else
        t = std::tan(lat * M_PI / 180 * 0.5 + M_PI / 4);
    return {lon * M_PI / 180, -std::log(t)};
}

std::pair<double, double> unproject(Point p) {
    return {(2 * std::atan(std::exp(-p.y)) - M_PI / 2) * 180 / M_PI, p.x * 180 / M_PI};
}

double unwrap(double lon, double reference) {
    // fmod keeps the sign of its first argument, so a negative rest needs a whole turn added. For
    // lon -170 and reference 170 the rest is -160, then 200, and the result is 190: the same
    // meridian, next to the reference.
    double c = std::fmod(lon - reference + 180, 360);
    if (c < 0) c += 360;
    return c + reference - 180;
}

// Text that is too short or lacks the '#' gives a fixed light blue. A character that is no hex
// digit ends its channel with what was read so far, and anything after the seventh character is
// ignored. "#ff8000" gives 1, about 0.502, and 0.
Rgb colour(const std::string& hex) {
    if (hex.size() < 7 || hex[0] != '#') return {0.39, 0.71, 0.93};
    auto channel = [&](std::size_t at) {
        int v = 0;
        for (std::size_t i = at; i < at + 2; ++i) {
            char c = hex[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            v = v * 16 + d;
        }
        return v / 255.0;
    };
    return {channel(1), channel(3), channel(5)};
}

Rgb readable(Rgb c) {
    double l = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    if (l >= 0.3) return c;
    // The lift grows from nothing at a brightness of 0.3 to 0.6 for black, so there is no jump at
    // the threshold; black becomes 0.6 in each channel.
    double t = (0.3 - l) / 0.3 * 0.6;
    auto lift = [t](double v) { return v + (1 - v) * t; };
    return {lift(c.r), lift(c.g), lift(c.b)};
}

bool dark(Rgb c) {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b < 0.5;
}

std::string utc(double seconds, const char* format) {
    std::time_t t = static_cast<std::time_t>(static_cast<std::int64_t>(seconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[48];
    // strftime returns 0 when the text and its terminator do not fit the buffer, and the result is
    // then an empty string.
    std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

std::string number(std::uint64_t n) {
    return stats::number(n);
}

std::vector<Point> night(double seconds) {
    auto [d, s] = stats::subsolar(seconds);
    double T = std::tan(d * M_PI / 180);
    // Near an equinox the sun stands over the equator and the tangent goes to zero; the nudge
    // keeps the division below finite.
    if (std::fabs(T) < 1e-6) T += 1e-6;
    std::vector<Point> out;
    out.reserve(183);
    for (int i = -90; i <= 90; ++i) {
        double lon = 2.0 * i;
        // The latitude where the sun is on the horizon at this longitude. With the sun at 23
        // degrees north, the edge on the sun's own meridian lies near 67 degrees south.
        double lat = std::atan(-std::cos((lon - s) * M_PI / 180) / T) * 180 / M_PI;
        out.push_back(project(lat, lon));
    }
    // The corners close the outline around the pole that is dark: the southern one while the sun
    // is north of the equator. The curve ends at +180 degrees, so the right corner has to come
    // first or the outline would cross itself.
    double y = project(d >= 0 ? -85 : 85, 0).y;
    out.push_back({M_PI, y});
    out.push_back({-M_PI, y});
    return out;
}

// After the four-byte mark come records of a kind byte, a 16-bit point count with the low byte
// first, and four bytes a point: longitude, then latitude, as signed hundredths of a degree. A
// stored 10000 is 100 degrees. A record that runs past the end is dropped and those before it are
// kept; a wrong mark gives an empty world.
World parse_world(const unsigned char* data, std::uint64_t length) {
    World w;
    if (length < 7 || data[0] != 'M' || data[1] != 'W' || data[2] != 'M' || data[3] != '1')
        return w;
    auto i16 = [&](std::uint64_t at) {
        return static_cast<std::int16_t>(
            static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8)));
    };
    std::uint64_t header = 4;
    while (true) {
        unsigned kind = data[header];
        std::uint64_t n = static_cast<std::uint64_t>(data[header + 1] | (data[header + 2] << 8));
        std::uint64_t i = header + 3, j = i + 4 * n;
        if (j > length) break;
        std::vector<Point> line;
        line.reserve(n);
        for (std::uint64_t at = i; at < j; at += 4)
            line.push_back(project(i16(at + 2) / 100.0, i16(at) / 100.0));
        (kind == 0 ? w.land : w.lines).push_back(std::move(line));
        header = j;
        // The next pass reads three header bytes, so they must lie within the data.
        if (j + 3 > length) break;
    }
    return w;
}

const World& world() {
    // Parsed on the first call and kept; C++ lets one thread do this while others wait.
    static const World parsed = parse_world(world_outline, world_outline_size);
    return parsed;
}

// Shifting both angles to start at zero keeps the parts positive for ordinary coordinates. The
// longitude part reaches at most 360000, which fits the low 20 bits, and the whole key stays under
// 2^38, leaving room for the band from bit 40 up. Latitude 51.5 and longitude -0.1 give 141500 and
// 179900.
std::uint64_t place_key(float lat, float lon) {
    auto lat_part = static_cast<std::uint64_t>(std::lround((lat + 90.0f) * 1000.0f));
    auto lon_part = static_cast<std::uint64_t>(std::lround((lon + 180.0f) * 1000.0f));
    return (lat_part << 20) + lon_part;
}

void Dot::RecentCalls::heard(std::uint32_t c) {
    std::size_t at = count;
    for (std::size_t i = 0; i < count; ++i)
        if (call[i] == c) at = i;
    if (at == count && count < call.size()) ++count;
    // Shifts only the entries ahead of the call's old place. From A, B, C, D, hearing C gives C,
    // A, B, D, while a new E gives E, A, B, C and the oldest falls out.
    for (std::size_t i = std::min<std::size_t>(at, call.size() - 1); i > 0; --i)
        call[i] = call[i - 1];
    call[0] = c;
}

namespace {

// Expects first_heard and last_heard to be set from the dot's first spot already: with the default
// of 0, the minimum would stay 0 for ordinary times.
void add_spot(Dot& d, const stats::MapSpot& spot) {
    ++d.spots;
    d.last_heard = std::max(d.last_heard, spot.time);
    d.first_heard = std::min(d.first_heard, spot.time);
    d.best_snr = std::max(d.best_snr, spot.snr);
    d.recent_calls.heard(spot.call);
}

}  // namespace

std::vector<Dot> gather(const std::vector<stats::MapSpot>& spots, double from, double to,
                        const std::vector<bool>& band_on) {
    std::vector<Dot> dots;
    std::unordered_map<std::uint64_t, std::size_t> index;
    for (const auto& spot : spots) {
        if (spot.time < from || spot.time > to || spot.band >= band_on.size() ||
            !band_on[spot.band])
            continue;
        std::uint64_t key = (std::uint64_t(spot.band) << 40) + place_key(spot.lat, spot.lon);
        // The number offered is the index the next dot will get, so a new key points at the dot
        // pushed just below. The dot keeps the exact position of its first spot.
        auto [it, added] = index.try_emplace(key, dots.size());
        if (added) {
            Dot d;
            d.lat = spot.lat;
            d.lon = spot.lon;
            d.band = spot.band;
            d.last_heard = d.first_heard = spot.time;
            dots.push_back(d);
        }
        add_spot(dots[it->second], spot);
    }
    return dots;
}

Places places_of(const std::vector<stats::MapSpot>& spots) {
    Places p;
    p.of_spot.reserve(spots.size());
    std::unordered_map<std::uint64_t, std::uint32_t> index, world;
    for (const auto& spot : spots) {
        const std::uint64_t at = place_key(spot.lat, spot.lon);
        // Two numberings grow side by side, each giving the next free number to a new key. Two
        // spots at one place on different bands become dots 0 and 1, both with world place 0:
        // count is 2 and world_count 1.
        auto [it, added] = index.try_emplace((std::uint64_t(spot.band) << 40) + at,
                                             static_cast<std::uint32_t>(index.size()));
        p.of_spot.push_back(it->second);
        if (added)
            p.world_of.push_back(
                world.try_emplace(at, static_cast<std::uint32_t>(world.size())).first->second);
    }
    p.count = index.size();
    p.world_count = world.size();
    // A time that is no number keeps the spot by spot pass, which takes no order for granted.
    p.in_time_order = true;
    for (std::size_t i = 0; i < spots.size() && p.in_time_order; ++i)
        p.in_time_order =
            spots[i].time == spots[i].time && (i == 0 || spots[i - 1].time <= spots[i].time);
    // Without time order the run arrays stay empty, and gather_placed() goes through the spots one
    // by one.
    if (!p.in_time_order) return p;
    p.run_start.assign(p.count + 1, 0);
    // A counting sort. Counts are stored one slot up, so the running sum turns them into starts:
    // for of_spot 0, 1, 0 the counts 0, 2, 1 become 0, 2, 3, and run ends up as 0, 2, 1.
    for (std::uint32_t at : p.of_spot) ++p.run_start[at + 1u];
    for (std::size_t k = 1; k < p.run_start.size(); ++k) p.run_start[k] += p.run_start[k - 1];
    // A copy that serves as write positions, since run_start must keep the starts. Filling in spot
    // order leaves each run earliest first, which the searches in gather_runs() rely on.
    std::vector<std::uint32_t> next(p.run_start.begin(), p.run_start.end() - 1);
    p.run.resize(spots.size());
    p.run_time.resize(spots.size());
    p.run_snr.resize(spots.size());
    p.run_call.resize(spots.size());
    p.band_of.resize(p.count);
    for (std::size_t i = 0; i < spots.size(); ++i) {
        p.band_of[p.of_spot[i]] = spots[i].band;
        const std::uint32_t k = next[p.of_spot[i]]++;
        p.run[k] = static_cast<std::uint32_t>(i);
        p.run_time[k] = spots[i].time;
        p.run_snr[k] = spots[i].snr;
        p.run_call[k] = spots[i].call;
    }
    return p;
}

namespace {

// gather_placed on spots in time order: each place's spots in the window are one stretch of
// its run. What the spot by spot pass makes: the same fields, the dots in the order of
// their first spots. The places are visited in the order their runs are kept, so each
// run is read in one sweep; only the finished dots are then put in order.
std::vector<Dot> gather_runs(const std::vector<stats::MapSpot>& spots, const Places& places,
                             double from, double to, const std::array<bool, 256>& on) {
    std::vector<Dot> by_place(places.count);
    // A mark at each dot's first spot: read in spot order they give the dots' order.
    std::vector<std::uint64_t> first((spots.size() + 63) / 64, 0);
    const double* times = places.run_time.data();
    std::size_t present = 0;
    for (std::size_t at = 0; at < places.count; ++at) {
        const std::uint32_t a = places.run_start[at], b = places.run_start[at + 1];
        if (a == b || !on[places.band_of[at]]) continue;
        // The first time not before `from`, then the first one after `to`, so both ends count as
        // in gather(). For times 10, 20, 20, 30 and a window of 20 to 20, l is 1 and h is 3.
        const auto l =
            static_cast<std::uint32_t>(std::lower_bound(times + a, times + b, from) - times);
        const auto h =
            static_cast<std::uint32_t>(std::upper_bound(times + l, times + b, to) - times);
        if (l == h) continue;
        const std::uint32_t i = places.run[l];
        // A spot belongs to one place, so no two dots share a bit. Spot 70 sets bit 6 of word 1.
        first[i / 64] |= std::uint64_t{1} << (i % 64);
        ++present;
        Dot& d = by_place[at];
        d.band = places.band_of[at];
        d.place = places.world_of[at];
        d.first_spot = i;
        d.spots = h - l;
        d.first_heard = times[l];
        d.last_heard = times[h - 1];
        d.best_snr = std::max<std::int16_t>(
            d.best_snr, *std::max_element(places.run_snr.begin() + l, places.run_snr.begin() + h));
        // The latest calls, latest first, each once: as hearing them in order leaves them.
        auto& calls = d.recent_calls;
        // Walks back from the newest spot and stops at four different calls, so a long run is
        // seldom read to its start.
        for (std::uint32_t k = h; k > l && calls.count < calls.call.size(); --k) {
            const std::uint32_t c = places.run_call[k - 1];
            if (std::find(calls.begin(), calls.end(), c) == calls.end())
                calls.call[calls.count++] = c;
        }
    }
    std::vector<std::uint32_t> order;
    order.reserve(present);
    for (std::size_t word = 0; word < first.size(); ++word)
        for (std::uint64_t bits = first[word]; bits; bits &= bits - 1)
            order.push_back(
                places.of_spot[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
    std::vector<Dot> dots(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        // The order jumps about in by_place, so the dot needed eight rounds later is fetched
        // early; this affects speed alone.
        if (k + 8 < order.size()) __builtin_prefetch(&by_place[order[k + 8]]);
        Dot& d = dots[k];
        d = by_place[order[k]];
        const auto& spot = spots[d.first_spot];
        d.lat = spot.lat;
        d.lon = spot.lon;
    }
    return dots;
}

}  // namespace

std::vector<Dot> gather_placed(const std::vector<stats::MapSpot>& spots, const Places& places,
                               double from, double to, const std::vector<bool>& band_on) {
    // Only the sizes are compared, so the caller has to pass the Places made from these very
    // spots. Dots from the fallback carry no place or first_spot.
    if (places.of_spot.size() != spots.size()) return gather(spots, from, to, band_on);
    // The switches as plain bytes: a bit vector's test in this loop cost as much as the rest.
    std::array<bool, 256> on{};
    for (std::size_t b = 0; b < band_on.size() && b < on.size(); ++b) on[b] = band_on[b];
    if (places.in_time_order && places.run.size() == spots.size())
        return gather_runs(spots, places, from, to, on);
    std::vector<Dot> dots;
    dots.reserve(std::min(places.count, spots.size()));
    std::vector<std::uint32_t> slot(places.count, UINT32_MAX);
    for (std::size_t i = 0; i < spots.size(); ++i) {
        const auto& spot = spots[i];
        if (spot.time < from || spot.time > to || !on[spot.band]) continue;
        // UINT32_MAX means the place has no dot in this window yet; afterwards the slot holds the
        // dot's index.
        std::uint32_t& at = slot[places.of_spot[i]];
        if (at == UINT32_MAX) {
            at = static_cast<std::uint32_t>(dots.size());
            Dot d;
            d.lat = spot.lat;
            d.lon = spot.lon;
            d.band = spot.band;
            d.place = places.world_of[places.of_spot[i]];
            d.first_spot = static_cast<std::uint32_t>(i);
            d.last_heard = d.first_heard = spot.time;
            dots.push_back(d);
        }
        add_spot(dots[at], spot);
    }
    return dots;
}

Histogram histogram(const std::vector<stats::MapSpot>& spots, double from, double to,
                    std::uint64_t bins, std::uint64_t bands) {
    Histogram h;
    h.from = from;
    h.to = to;
    // No bins or an empty window returns with both count tables empty, which also keeps the
    // division below from a zero width.
    if (bins == 0 || from >= to) return h;
    h.per_band.assign(bands, std::vector<std::uint32_t>(bins, 0));
    h.totals.assign(bins, 0);
    for (const auto& spot : spots) {
        if (spot.time < from || spot.time > to || spot.band >= bands) continue;
        // A spot exactly at `to` would land one past the end and is put in the last bin. With 10
        // bins over 0 to 100, time 35 goes to bin 3, and 100 comes out as 10 and is held to 9.
        auto k = std::min<std::uint64_t>(
            static_cast<std::uint64_t>((spot.time - from) / (to - from) * double(bins)), bins - 1);
        ++h.per_band[spot.band][k];
        ++h.totals[k];
    }
    return h;
}

}  // namespace live_map
