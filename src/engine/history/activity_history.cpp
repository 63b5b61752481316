/*
 * Keeps counts of received periods per band and turns them into hourly rates. record() files each
 * period under the minute it started in, after prune() has dropped what is too old; rate() adds up
 * the periods that ended inside a window, and series() samples rate() once a minute for a graph.
 * The band name made by activity_band() is the key that ties these together.
 */
#include "engine/history/activity_history.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "engine/decode_log/decode_log.hpp"

namespace launcher {

std::optional<std::int64_t> decode_timestamp(std::string_view text) { return decode_log::stamp_seconds(text); }

namespace {

// How far back the history reaches: 24 h 45 min.
constexpr double keep_seconds = 89100;

}  // namespace

const std::vector<ActivityBand>& activity_bands() {
    static const std::vector<ActivityBand> bands = {
        {"160m", "#7cfc00", 1800000, 2000000},       {"80m", "#e550e5", 3500000, 4000000},
        {"60m", "#00008b", 5000000, 5500000},        {"40m", "#5959ff", 7000000, 7300000},
        {"30m", "#62d962", 10100000, 10150000},      {"20m", "#f2c40c", 14000000, 14350000},
        {"17m", "#f2f261", 18068000, 18168000},      {"15m", "#cca166", 21000000, 21450000},
        {"12m", "#b22222", 24890000, 24990000},      {"10m", "#ff69b4", 28000000, 29700000},
        {"6m", "#ff0000", 50000000, 54000000},       {"2m", "#ff1493", 144000000, 148000000},
        {"70cm", "#999900", 420000000, 450000000},
    };
    return bands;
}

// Both band edges are inclusive. A frequency outside the table becomes a band of its own: 27555000
// Hz is named "27.555000 MHz", a form recorded_bands() relies on.
ActivityBand activity_band(double hz) {
    for (const auto& band : activity_bands())
        if (band.low_hz <= hz && hz <= band.high_hz) return band;
    char name[64];
    std::snprintf(name, sizeof name, "%.6f MHz", hz / 1e6);
    return {name, "#63b6ee", hz, hz};
}

// Returns true only for a newly stored period; refused values and repeats both give false.
bool ActivityHistory::record(double now, double start, double length, const std::string& mode, double hz,
                             std::uint64_t count) {
    if (!std::isfinite(now) || !std::isfinite(start) || !std::isfinite(length) || !std::isfinite(hz)) return false;
    // The end may lie up to one second ahead of now: with now 1000, a 15-second period from 986 is
    // accepted, one from 987 is not.
    if (length <= 0 || start + length > now + 1 || start < now - keep_seconds) return false;
    prune(now);
    auto [it, created] = bands_.try_emplace(activity_band(hz).name);
    BandHistory& band = it->second;
    // A new band must begin with a real start, or the minimum below would be taken against the
    // field's initial value.
    if (created) band.earliest_start = start;
    band.longest_period = std::max(band.longest_period, length);
    band.earliest_start = std::min(band.earliest_start, start);
    const auto minute = static_cast<std::int64_t>(std::floor(start / 60));
    // The key is the mode and the whole second within the minute: mode "FT8" at 125.5 goes to
    // minute 2 as "FT8@5". A second record with the same key leaves the first count in place.
    const std::string key = mode + "@" + std::to_string(static_cast<std::int64_t>(start - static_cast<double>(minute) * 60));
    return band.by_minute[minute].try_emplace(key, Observation{start, start + length, count}).second;
}

std::optional<double> ActivityHistory::rate(const std::string& name, double now, std::uint32_t smoothing) const {
    if (smoothing < 1 || smoothing > 40) throw std::invalid_argument("Smoothing must be 1..40 minutes");
    auto it = bands_.find(name);
    if (it == bands_.end() || !std::isfinite(now)) return std::nullopt;
    const BandHistory& band = it->second;
    // The window is never shorter than the longest period seen, so a 120-second period still fits
    // with one-minute smoothing.
    const double window = std::max(band.longest_period, smoothing * 60.0);
    // Periods are filed by start but chosen by end, so the search begins earlier than the window.
    // With now 600, window 120 and periods of 120 s, one ending at 481 began at 361, in minute 6,
    // which is the first minute searched.
    const auto first = static_cast<std::int64_t>(std::floor((now - window - std::max(band.longest_period, 15.0)) / 60));
    const auto last = static_cast<std::int64_t>(std::floor(now / 60));
    double sum = 0;
    std::optional<double> latest;
    // A period ending exactly at now counts, one ending exactly at the window's start does not, so
    // adjoining windows never share a period.
    for (auto m = band.by_minute.lower_bound(first); m != band.by_minute.end() && m->first <= last; ++m)
        for (const auto& [key, o] : m->second)
            if (now - window < o.end && o.end <= now) {
                sum += static_cast<double>(o.count);
                latest = std::max(latest.value_or(o.end), o.end);
            }
    // A band gone quiet has no rate rather than zero. The limit is 75 s for 15-second periods and
    // 135 s for 120-second ones.
    if (!latest || *latest < now - std::max(band.longest_period + 15, 75.0)) return std::nullopt;
    // A band heard for less than the window is divided by its real age: a count of 10 in the first
    // 30 s gives 1200 an hour, where a 60 s window would give 600.
    const double span = std::min(now - band.earliest_start, window);
    if (span <= 0) return std::nullopt;
    return sum * 3600 / span;
}

std::vector<RatePoint> ActivityHistory::series(const std::string& band, double now, std::uint32_t hours,
                                               std::uint32_t smoothing) const {
    if (hours != 1 && hours != 6 && hours != 24) throw std::invalid_argument("History view must be 1, 6 or 24 hours");
    std::vector<RatePoint> points;
    // The oldest point of a 24-hour view with 40-minute smoothing looks back 88800 s, still within
    // keep_seconds. The present is added separately, so one hour ending at 10000 gives 6400 to
    // 9940 and then 10000, 61 points.
    for (double t = now - hours * 3600.0; t < now; t += 60) points.push_back({t, rate(band, t, smoothing)});
    points.push_back({now, rate(band, now, smoothing)});
    return points;
}

std::vector<ActivityBand> ActivityHistory::recorded_bands() const {
    std::vector<ActivityBand> out;
    for (const auto& entry : bands_) {
        const std::string& name = entry.first;
        const auto& list = activity_bands();
        auto row = std::find_if(list.begin(), list.end(), [&](const ActivityBand& b) { return b.name == name; });
        // std::stod stops at the space before "MHz", so the name of a band outside the table turns
        // back into its frequency.
        out.push_back(row != list.end() ? *row : activity_band(std::stod(name) * 1e6));
    }
    return out;
}

// Looks at every observation, because a long period may end after one that started later. Gives 0
// for a band without any.
double ActivityHistory::last_observation(const std::string& name) const {
    double last = 0;
    if (auto it = bands_.find(name); it != bands_.end())
        for (const auto& [minute, observations] : it->second.by_minute)
            for (const auto& [key, o] : observations) last = std::max(last, o.end);
    return last;
}

// Drops whole minutes: at 89220 the cutoff is minute 2, so minutes 0 and 1 go. A band left empty
// is erased with its longest period and earliest start, and the next record() begins it afresh.
void ActivityHistory::prune(double now) {
    if (!std::isfinite(now)) return;
    const auto cutoff = static_cast<std::int64_t>(std::floor((now - keep_seconds) / 60));
    for (auto it = bands_.begin(); it != bands_.end();) {
        auto& minutes = it->second.by_minute;
        minutes.erase(minutes.begin(), minutes.lower_bound(cutoff));
        it = minutes.empty() ? bands_.erase(it) : std::next(it);
    }
}

// Counts stored periods, not the decodes counted in them.
std::size_t ActivityHistory::size() const {
    std::size_t n = 0;
    for (const auto& [name, band] : bands_)
        for (const auto& [minute, observations] : band.by_minute) n += observations.size();
    return n;
}

}  // namespace launcher
