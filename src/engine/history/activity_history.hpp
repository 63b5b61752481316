#pragma once
// Per-band decode rates for the activity graphs: the fixed band list, the band of a
// frequency, the decode time stamp reader, and the history of decoded intervals.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct ActivityBand {
    std::string name;
    std::string color;   // "#rrggbb"
    double low_hz = 0;   // both limits belong to the band
    double high_hz = 0;
};

// The 13 amateur bands of the activity graphs, 160m to 70cm.
const std::vector<ActivityBand>& activity_bands();
// The first band that holds `hz`, else an ad-hoc band named "<MHz> MHz".
ActivityBand activity_band(double hz);

// Reads a decode time stamp "yymmdd_hhmmss" (UTC, years 2000..2099) as seconds since
// 1970; no value unless the text is exactly that shape and names a real date and time.
std::optional<std::int64_t> decode_timestamp(std::string_view text);

struct RatePoint {
    double time = 0;
    std::optional<double> rate;   // decodes per hour
};

// Decoded intervals of the last 24 h 45 min per band. Not locked: one thread at a time.
class ActivityHistory {
public:
    struct Observation {
        double start = 0;
        double end = 0;
        std::uint64_t count = 0;
    };
    struct BandHistory {
        double earliest_start = 0;
        double longest_period = 0;
        // minute number -> "MODE@second" -> observation
        std::map<std::int64_t, std::map<std::string, Observation>> by_minute;
    };

    // Stores one decoded interval; false when refused or already held for its band,
    // minute, mode and start second.
    bool record(double now, double start, double length, const std::string& mode, double hz, std::uint64_t count);
    // Decodes per hour at `now`, smoothed over 1..40 minutes (else std::invalid_argument).
    std::optional<double> rate(const std::string& band, double now, std::uint32_t smoothing) const;
    // One point a minute over the last 1, 6 or 24 hours, and one at `now`.
    std::vector<RatePoint> series(const std::string& band, double now, std::uint32_t hours,
                                  std::uint32_t smoothing) const;
    std::vector<ActivityBand> recorded_bands() const;
    double last_observation(const std::string& band) const;
    void prune(double now);
    std::size_t size() const;

private:
    std::map<std::string, BandHistory> bands_;
};

}  // namespace launcher
