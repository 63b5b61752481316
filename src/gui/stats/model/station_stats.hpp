#pragma once
// Rolling statistics of everything the station decoded, read incrementally from the
// decode log ALL.TXT: per-minute counts by band and mode, station records, today's band
// records, interval peaks and the located spots of the last day for the live map.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/history/activity_history.hpp"
#include "gui/stats/model/countries.hpp"

namespace stats {

struct MapSpot {
    double time = 0;
    float lat = 0;
    float lon = 0;
    std::uint32_t call = 0;
    std::int16_t snr = 0;
    std::uint8_t band = 0;
};

struct MapSpots {
    bool loading = false;
    double progress = 0;
    double now = 0;
    std::vector<MapSpot> spots;
    std::vector<std::string> calls;
    std::vector<launcher::ActivityBand> bands;
    std::optional<std::pair<double, double>> home;
};

struct Count {
    std::string name;
    std::uint64_t count = 0;
};

struct ModeRow {
    std::string mode;
    std::uint64_t hour = 0, day = 0, week = 0;
};

struct BandRow {
    std::string name;
    std::string colour;
    std::uint64_t hour = 0, day = 0, week = 0, recent = 0;
    bool active = false;
    std::optional<double> first, last;
    std::optional<std::int32_t> median_snr, best_snr;
    std::string far_call, far_grid;
    double far_km = 0;
    double far_bearing = 0;
};

struct Summary {
    bool loading = false;
    double progress = 0;
    double now = 0;
    double earliest = 0;
    std::uint64_t decodes_hour = 0, decodes_today = 0, decodes_day = 0, decodes_week = 0;
    std::optional<double> busiest_hour;
    std::uint64_t busiest_count = 0;
    std::vector<BandRow> bands;
    std::vector<ModeRow> modes;
    std::uint64_t stations_hour = 0, stations_today = 0, new_today = 0;
    std::vector<Count> heard_most;
    std::vector<Count> countries;
    std::uint64_t squares_today = 0;
    std::uint64_t country_count = 0;
    bool has_countries = false;
    std::vector<std::string> continents;
    std::array<std::uint64_t, 16> directions{};
    std::vector<std::string> series_bands;
    std::vector<std::string> series_colours;
    std::vector<std::vector<std::uint32_t>> series;
    double series_start = 0;
    std::optional<std::pair<double, double>> home;
};

struct IntervalPeakDay {
    std::string band;
    std::string mode;
    std::int64_t day = 0;
    std::uint32_t count = 0;
    double at = 0;
};

struct IntervalPeaks {
    std::vector<IntervalPeakDay> days;
    std::map<std::pair<std::string, std::string>, std::uint32_t> last_day;
};

struct SeriesPoint {
    double time = 0;
    double rate = 0;   // decodes per hour
    bool valid = false;
};

// Transmit interval of a decoder mode text, seconds; 0 for a text that is no mode.
double mode_period(const std::string& mode);

class StationStats {
public:
    StationStats(std::string path, std::string grid, Countries countries);

    // Reads what the log gained since the last call; returns at once when another refresh
    // is running.
    void refresh(double now);
    std::uint64_t lines() const;
    std::pair<bool, double> progress() const { return {busy.load(), fraction.load()}; }
    void home_grid(const std::string& grid);
    void request_reload();

    Summary summary(double now) const;
    IntervalPeaks interval_peaks(double now) const;
    std::vector<SeriesPoint> series(double now, std::uint32_t hours, std::uint32_t smoothing,
                                    const std::string& band) const;
    MapSpots map_spots(double now) const;

private:
    struct Minute {
        std::uint32_t total = 0;
        std::vector<std::uint32_t> by_band;
    };
    struct PeakStream {
        std::int64_t hour = -1;
        std::map<std::int64_t, std::set<std::string>> slots;
        std::array<std::pair<std::int64_t, std::uint32_t>, 25> ring{};
    };
    struct DayPeak {
        std::uint32_t count = 0;
        double at = 0;
    };
    struct Call {
        double first = 0, last = 0;
        std::int64_t day = 0;
        std::uint32_t day_count = 0;
        std::string locator;
    };
    struct Sender {
        std::string call, locator;
    };
    struct Today {
        std::optional<double> first, last;
        std::array<std::int32_t, 81> snr_bins{};
        std::uint32_t snr_count = 0;
        std::int32_t best_snr = -100;
        std::string far_call, far_grid;
        double far_km = -1;
        double far_bearing = 0;
    };
    using Key = std::pair<std::uint64_t, std::string>;

    void ingest_line(const char* begin, const char* end);
    void prune(double now);
    void record_peak(std::uint64_t band, const std::string& mode, double period, double t, const std::string& sender);
    void collapse_hour(const Key& key, PeakStream& stream, double period);
    void start_day(std::int64_t day);
    void reset();
    bool loading() const { return reading || position < 0; }
    double read_fraction() const;

    mutable std::mutex mutex;
    // Queries waiting for `mutex`: a long read steps aside for them between chunks, so the
    // GUI thread waits for one chunk at most.
    mutable std::atomic<int> waiting{0};
    std::unique_lock<std::mutex> query_lock() const;
    std::mutex refreshing;   // one refresh at a time: the preload and a timer never read the same bytes twice
    std::string path;
    std::string grid;
    Countries countries;
    std::int64_t position = -1;
    std::uint64_t file_id = 0;
    std::int64_t read_start = 0;
    std::int64_t read_end = 0;
    bool reading = false;
    bool reload = false;
    std::atomic<bool> busy{false};
    std::atomic<double> fraction{0};
    std::uint64_t line_count = 0;
    double earliest = 0;
    double last_prune = 0;
    std::vector<launcher::ActivityBand> bands;
    std::map<std::int64_t, Minute> minutes;
    std::map<std::int64_t, std::map<std::string, std::uint32_t>> minute_modes;
    std::map<Key, PeakStream> streams;
    std::map<Key, std::map<std::int64_t, DayPeak>> day_peaks;
    std::unordered_map<std::string, Call> heard;
    std::unordered_map<std::string, double> squares;
    // Looked up by the line's own text, without a copy for messages already seen.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Sender, TextHash, std::equal_to<>> senders;
    // Lines of one day share their date: its midnight, once the date was read in full.
    char cached_date[6] = {};
    double cached_midnight = -1;
    std::optional<double> time_of(std::string_view line);
    // WSPR senders by message (the drift note removed).
    std::unordered_map<std::string, Sender, TextHash, std::equal_to<>> wspr_senders;
    // Lines come in time order: the minute of the last line, until prune or reset.
    std::int64_t cached_minute = -1;
    Minute* cached_entry = nullptr;
    std::map<std::string, std::uint32_t>* cached_modes = nullptr;
    // Distance and bearing from the station's grid, by locator.
    std::unordered_map<std::string, std::optional<std::pair<double, double>>, TextHash, std::equal_to<>> paths;
    std::int64_t day = 0;
    std::vector<Today> today;
    double refresh_time = 0;
    std::vector<MapSpot> spots;
    std::vector<std::string> spot_calls;
    std::unordered_map<std::string, std::uint32_t> spot_index;
};

}  // namespace stats
