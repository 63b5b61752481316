// Snapshots of the statistics for the Stats tab and the live map.
#include <algorithm>
#include <bitset>
#include <cmath>
#include <iterator>

#include "engine/core/modes.hpp"
#include "gui/stats/model/geography.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace stats {
namespace {

// Rounds down for negative values too, where a plain cast would round toward zero: -1 second in
// units of 60 gives minute -1.
std::int64_t floor_div(double t, double unit) {
    return static_cast<std::int64_t>(std::floor(t / unit));
}

// Largest count first, equal counts by name.
void rank(std::vector<Count>& list) {
    // Breaking ties by name gives a fixed order, so cutting a list to ten keeps the same entries
    // each time.
    std::sort(list.begin(), list.end(), [](const Count& a, const Count& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
}

}  // namespace

// Looks up a station's country once and remembers it by station number: -2 means not looked up
// yet, -1 no country found, and anything else is an index into entities. It fills these caches
// although it is const, so it has to run under the lock that summary() takes.
const Countries::Entity* StationStats::country_of(std::size_t number,
                                                  const std::string& call) const {
    if (call_country.size() < heard.size()) call_country.resize(heard.size(), -2);
    std::int32_t& known = call_country[number];
    if (known == -2) {
        known = -1;
        if (auto entity = countries.find(call)) {
            // The key joins name and continent, so the same name on two continents gets two
            // entries. try_emplace proposes the next free index and keeps the old one if the key
            // is known.
            auto [at, fresh] =
                entity_numbers.try_emplace(entity->name + '\n' + entity->continent,
                                           static_cast<std::int32_t>(entities.size()));
            if (fresh) entities.push_back(std::move(*entity));
            known = at->second;
        }
    }
    return known >= 0 ? &entities[static_cast<std::size_t>(known)] : nullptr;
}

// Walks the minute table twice and the stations once, all under one lock, so that the figures
// belong to the same moment.
Summary StationStats::summary(double now) const {
    auto lock = query_lock();
    Summary s;
    s.loading = loading();
    s.progress = read_fraction();
    s.home = grid_centre(grid);
    s.now = now;
    s.earliest = earliest;
    const std::int64_t now_minute = floor_div(now, 60), now_hour = floor_div(now, 3600);
    const std::int64_t today_number = floor_div(now, 86400);
    const double day_start = static_cast<double>(today_number) * 86400;
    std::vector<BandRow> rows(bands.size());
    std::vector<std::vector<std::uint32_t>> hourly(bands.size());
    std::vector<bool> active(bands.size(), false);
    std::map<std::int64_t, std::uint64_t> today_hours;
    // 10079 minutes back plus the current one make 10080, a full week. Keys ascend, so the first
    // minute in the future ends the walk.
    for (auto it = minutes.lower_bound(now_minute - 10079); it != minutes.end(); ++it) {
        const std::int64_t age = now_minute - it->first;
        if (age < 0) break;
        const std::uint64_t c = it->second.total;
        s.decodes_week += c;
        if (age < 1440) s.decodes_day += c;
        if (age < 60) s.decodes_hour += c;
        const std::int64_t hour = it->first / 60;
        // Today means the UTC day, not the last 24 hours.
        if (static_cast<double>(it->first) * 60 >= day_start) {
            s.decodes_today += c;
            today_hours[hour] += c;
        }
        const auto& by_band = it->second.by_band;
        // by_band may be shorter than the list of bands; the bands it lacks count as zero for that
        // minute.
        for (std::size_t b = 0; b < by_band.size() && b < rows.size(); ++b) {
            const std::uint32_t n = by_band[b];
            if (!n) continue;
            BandRow& row = rows[b];
            row.week += n;
            if (age < 1440) row.day += n;
            if (age < 60) row.hour += n;
            if (age < 5) row.recent += n;
            if (age < 15) active[b] = true;
            // Slot 167 is the current hour and slot 0 the one 167 hours ago. At 12:30 the oldest
            // minute of the week is 12:31 seven days earlier, 168 hours back by the clock, so it
            // gets index -1 and stays out of the chart while still counting for the week.
            const std::int64_t index = 167 - (now_hour - hour);
            if (index >= 0 && index <= 167) {
                if (hourly[b].empty()) hourly[b].assign(168, 0);
                hourly[b][static_cast<std::size_t>(index)] += n;
            }
        }
    }
    // Hours ascend and only a larger count replaces the best, so the earliest of equally busy
    // hours wins.
    for (auto& [hour, count] : today_hours)
        if (count > s.busiest_count) {
            s.busiest_count = count;
            s.busiest_hour = static_cast<double>(hour) * 3600;
        }
    for (std::size_t b = 0; b < bands.size(); ++b) {
        BandRow& row = rows[b];
        row.name = bands[b].name;
        row.colour = bands[b].color;
        row.active = active[b];
        // The `today` records belong to the day number in `day`. If that isn't the current day,
        // the row keeps its default values instead of showing another day's.
        if (day == today_number) {
            const auto& td = today[b];
            row.first = td.first;
            row.last = td.last;
            if (td.snr_count > 0) {
                row.best_snr = td.best_snr;
                std::uint64_t sum = 0;
                // Median by running sum: bin i stands for an SNR of i - 40, covering -40 to 40.
                // With one decode each in bins 30 and 35, the sum reaches half at bin 30 and the
                // median is -10, the lower of the two.
                for (int i = 0; i <= 80; ++i) {
                    sum += static_cast<std::uint64_t>(td.snr_bins[static_cast<std::size_t>(i)]);
                    if (2 * sum >= td.snr_count) {
                        row.median_snr = i - 40;
                        break;
                    }
                }
            }
            // A negative distance means that no farthest station is recorded.
            if (td.far_km >= 0) {
                row.far_call = td.far_call;
                row.far_grid = td.far_grid;
                row.far_km = td.far_km;
                row.far_bearing = td.far_bearing;
            }
        }
        // Skipping a silent band here keeps it out of all four lists, so one index means the same
        // band in each.
        if (row.week == 0) continue;
        s.series_bands.push_back(row.name);
        s.series_colours.push_back(row.colour);
        // A band can have decodes this week and still no hourly slots, when they all fell in the
        // partial hour left out above.
        s.series.push_back(hourly[b].empty() ? std::vector<std::uint32_t>(168, 0) : hourly[b]);
        // Moves the row away, so its name and colour have to be copied before this.
        s.bands.push_back(std::move(row));
    }
    s.series_start = static_cast<double>(now_hour - 167) * 3600;

    std::array<ModeRow, 7> by_mode{};
    for (auto it = minutes.lower_bound(now_minute - 10079); it != minutes.end(); ++it) {
        const std::int64_t age = now_minute - it->first;
        if (age < 0) break;
        for (std::size_t mode = 0; mode < by_mode.size(); ++mode) {
            const std::uint32_t n = it->second.by_mode[mode];
            ModeRow& row = by_mode[mode];
            row.week += n;
            if (age < 1440) row.day += n;
            if (age < 60) row.hour += n;
        }
    }
    // The map puts the modes in order of name, and the stable sort below keeps that order between
    // modes with equal weekly counts.
    std::map<std::string, ModeRow> modes;
    for (std::size_t mode = 0; mode < by_mode.size(); ++mode) {
        if (by_mode[mode].week == 0) continue;
        ModeRow& row = modes[digital_mode_name(static_cast<DigitalMode>(mode))];
        row = by_mode[mode];
        row.mode = digital_mode_name(static_cast<DigitalMode>(mode));
    }
    for (auto& [name, row] : modes) s.modes.push_back(row);
    std::stable_sort(s.modes.begin(), s.modes.end(),
                     [](const ModeRow& a, const ModeRow& b) { return a.week > b.week; });

    std::vector<Count> most;
    std::map<std::string, std::uint64_t> per_country;
    std::set<std::string> continents;
    for (std::size_t number = 0; number < heard.size(); ++number) {
        const Call& c = heard[number];
        // A last time of zero marks a number without a dated decode, which would otherwise be
        // compared as a time in 1970.
        if (c.last == 0) continue;
        const std::string call(call_names[number]);
        if (c.last >= now - 3600) ++s.stations_hour;
        if (c.last >= day_start) {
            ++s.stations_today;
            // Without data from before today every station would look new, so none is counted
            // then.
            if (c.first >= day_start && earliest < day_start) ++s.new_today;
        }
        // day_count refers to c.day, so a count left from another day must not reach the lists
        // below.
        if (c.day != today_number) continue;
        if (c.day_count > 0) most.push_back({call, c.day_count});
        // A call decoded once today can still rank among the most heard, but it adds no country,
        // continent or direction.
        if (c.day_count < 2) continue;
        if (const Countries::Entity* entity = country_of(number, call)) {
            ++per_country[entity->name];
            continents.insert(entity->continent);
        }
        // Same sectors as compass(): with half a sector added, a bearing of 355 becomes 6.25 and
        // falls in sector 0, north. A grid that can't be read yields no path and counts nowhere.
        if (c.locator.size && !grid.empty())
            if (auto p = path_between(grid, std::string(c.locator.view())))
                ++s.directions[static_cast<std::size_t>(
                    static_cast<long>(std::floor(std::fmod(p->second + 11.25, 360) / 22.5)) % 16)];
    }
    rank(most);
    if (most.size() > 10) most.resize(10);
    s.heard_most = std::move(most);
    for (auto& [name, n] : per_country) s.countries.push_back({name, n});
    // Taken before the list is cut to ten, so it gives the full number of countries.
    s.country_count = s.countries.size();
    rank(s.countries);
    if (s.countries.size() > 10) s.countries.resize(10);
    s.continents.assign(continents.begin(), continents.end());
    for (double time : squares)
        if (time > 0 && time >= day_start) ++s.squares_today;
    s.has_countries = !countries.empty();
    return s;
}

// Joins the stored peaks with those of the hour each stream is still counting. The merge is done
// in a copy of day_peaks, so a query leaves the stored peaks unchanged.
IntervalPeaks StationStats::interval_peaks(double now) const {
    auto lock = query_lock();
    IntervalPeaks out;
    const std::int64_t h = floor_div(now, 3600);
    auto band_name = [&](std::uint64_t b) {
        return b < bands.size() ? bands[b].name : std::string("Other");
    };
    auto best_slot = [](const PeakStream& stream) {
        std::pair<std::int64_t, std::uint32_t> best{0, 0};
        auto heard = stream.slots;
        for (const auto& [number, count] : slot_counts(heard))
            if (count > best.second) best = {number, count};
        return best;
    };
    auto copy = day_peaks;
    for (auto& [key, stream] : streams) {
        // Covers the current clock hour and the 23 before it. Finished hours come from the ring,
        // where hour 0 or below is ignored; the stream's own hour is worked out from its slots.
        std::uint32_t peak = 0;
        for (auto& [hour, value] : stream.ring)
            if (hour > 0 && hour >= h - 23 && hour <= h) peak = std::max(peak, value);
        if (stream.hour >= h - 23 && stream.hour <= h)
            peak = std::max(peak, best_slot(stream).second);
        if (peak > 0) out.last_day[{band_name(key.first), key.second}] = peak;
        if (stream.hour < 0 || stream.slots.empty()) continue;
        auto [slot, count] = best_slot(stream);
        // Slot numbers count whole periods since 1970, and JS8 or a mode without a period is
        // counted in slots of 15 seconds. The start time is then slot times period: slot 100 at 15
        // seconds starts at 1500.
        double period = mode_period(key.second);
        if (period <= 0 || key.second == "JS8") period = 15;
        // The hour number divided by 24 is the day number. Indexing creates the day if it is new;
        // one left at count zero is filtered out below.
        DayPeak& entry = copy[key][stream.hour / 24];
        // The open hour replaces the day's stored peak only when it is higher, so on a tie the
        // stored time stays.
        if (entry.count < count) {
            entry.count = count;
            entry.at = static_cast<double>(slot) * period;
        }
    }
    for (auto& [key, days] : copy)
        for (auto& [d, peak] : days)
            if (peak.count > 0)
                out.days.push_back({band_name(key.first), key.second, d, peak.count, peak.at});
    return out;
}

// Gives one point per minute for the past `hours`, each the hourly rate averaged over the last
// `smoothing` minutes. An unknown band or a zero argument returns no points, while an empty band
// name means all bands together.
std::vector<SeriesPoint> StationStats::series(double now, std::uint32_t hours,
                                              std::uint32_t smoothing,
                                              const std::string& band) const {
    auto lock = query_lock();
    std::vector<SeriesPoint> out;
    if (hours == 0 || smoothing == 0) return out;
    std::optional<std::size_t> index;
    if (!band.empty()) {
        for (std::size_t b = 0; b < bands.size(); ++b)
            if (bands[b].name == band) index = b;
        if (!index) return out;
    }
    // Minute M is still running and would show too low a count, so the last one used is M - 1.
    const std::int64_t M = floor_div(now, 60), last = M - 1, start = M - 60 * std::int64_t(hours);
    const std::int64_t s = smoothing;
    // First minute with data. Without any it becomes M, which is later than the start of every
    // window, so no point is marked valid.
    const std::int64_t f = earliest != 0 ? floor_div(earliest, 60) : M;
    // Minutes to read: 60 per hour asked for, plus smoothing - 1 before them so that the first
    // point has a full window. One hour at smoothing 10 reads 69 minutes and returns 60 points.
    const std::int64_t n = (last - start) + s;
    const std::int64_t first_minute = start - s + 1;
    // Starts at zero because minutes without decodes may have no entry in the table and must still
    // count in the average.
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(n), 0);
    for (auto it = minutes.lower_bound(first_minute);
         it != minutes.end() && it->first < first_minute + n; ++it) {
        std::uint32_t c = it->second.total;
        if (index) c = *index < it->second.by_band.size() ? it->second.by_band[*index] : 0;
        counts[static_cast<std::size_t>(it->first - first_minute)] = c;
    }
    std::uint64_t sum = 0;
    out.reserve(static_cast<std::size_t>(n - s + 1));
    for (std::int64_t i = 0; i < n; ++i) {
        // Sliding window: add the newest minute and take off the one that just left, so the cost
        // per point doesn't grow with the smoothing. Points start once s minutes are in the sum.
        sum += counts[static_cast<std::size_t>(i)];
        if (i >= s) sum -= counts[static_cast<std::size_t>(i - s)];
        if (i < s - 1) continue;
        SeriesPoint p;
        // The end of the window's last minute, which is why it is one minute past the minute just
        // added.
        p.time = static_cast<double>(start - s + 2 + i) * 60;
        // The left side is the first minute of the window. A window reaching back before the
        // earliest data would give too low a rate, so its point is kept but not marked valid.
        if (start - 2 * s + 2 + i >= f) {
            // Scales to an hour: 5 decodes in a window of 10 minutes give 30.
            p.rate = static_cast<double>(sum) * 60 / static_cast<double>(s);
            p.valid = true;
        }
        out.push_back(p);
    }
    return out;
}

MapSpots StationStats::map_spots(double now) const {
    auto lock = query_lock();
    MapSpots out;
    out.loading = loading();
    out.progress = read_fraction();
    out.home = grid_centre(grid);
    out.now = now;
    out.bands = bands;
    out.calls = spot_calls;
    // Counted first: a set grown by doubling holds up to twice its spots, and leaves the
    // smaller blocks it outgrew in the reading thread's heap, for every set the map takes.
    const auto in_day = [now](const MapSpot& spot) {
        // Keeps the last 24 hours and allows times up to a minute ahead of `now`.
        return spot.time >= now - 86400 && spot.time <= now + 60;
    };
    // Counting and copying use the same test under the same lock, so the reserved space fits
    // exactly.
    out.spots.reserve(static_cast<std::size_t>(std::count_if(spots.begin(), spots.end(), in_day)));
    std::copy_if(spots.begin(), spots.end(), std::back_inserter(out.spots), in_day);
    return out;
}

}  // namespace stats
