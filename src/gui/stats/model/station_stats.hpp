#pragma once
// Rolling statistics of everything the station decoded, read incrementally from the
// decode log ALL.TXT: per-minute counts by band and mode, station records, today's band
// records, interval peaks and the located spots of the last day for the live map.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/decode_log/decode_log.hpp"
#include "engine/history/activity_history.hpp"
#include "gui/stats/model/countries.hpp"
#include "gui/stats/model/log_sender.hpp"
#include "gui/stats/model/text_table.hpp"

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
    double rate = 0;  // decodes per hour
    bool valid = false;
};

// Transmit interval of a decoder mode text, seconds; 0 for a text that is no mode.
double mode_period(const std::string& mode);

class StationStats {
  public:
    StationStats(std::string path, std::string grid, Countries countries);
    // The country table made by `load` on a thread of the next read, beside it, so that
    // whoever makes the statistics need not wait for the country file.
    void countries_later(std::function<Countries()> load);

    // Reads what the log gained since the last call; returns at once when another refresh
    // is running.
    void refresh(double now);
    // While on, nobody waits for the reads: their lines are read on threads at the lowest
    // priority. Turned off while a read runs (someone opened its page), the rest of it is
    // read at the priority of the thread that called refresh, without waiting for those.
    void read_in_background(bool on);
    // How a thread of the read lowers itself for the background (to nice 19 unless told).
    void lower_with(std::function<void()> lower);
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
        std::array<std::uint32_t, 7> by_mode{};  // by DigitalMode
    };
    // Calls are kept by number (their place in `call_names`). The slots of the hour are
    // kept as (interval number, sender) pairs as they come; `slot_counts` gives the
    // distinct senders of each interval.
    struct PeakStream {
        std::int64_t hour = -1;
        std::vector<std::pair<std::int64_t, std::uint32_t>> slots;
        std::array<std::pair<std::int64_t, std::uint32_t>, 25> ring{};
    };
    // (interval number, distinct senders), by interval number; `heard` is sorted in place.
    static std::vector<std::pair<std::int64_t, std::uint32_t>> slot_counts(
        std::vector<std::pair<std::int64_t, std::uint32_t>>& heard);
    struct DayPeak {
        std::uint32_t count = 0;
        double at = 0;
    };
    // A locator of up to eight characters, kept in place.
    struct Grid {
        char text[8] = {};
        std::uint8_t size = 0;
        static Grid of(std::string_view s);
        std::string_view view() const { return {text, size}; }
        bool operator==(const Grid& o) const { return view() == o.view(); }
    };
    // last == 0: not heard since the last prune (or never).
    struct Call {
        double first = 0, last = 0;
        std::int64_t day = 0;
        std::uint32_t day_count = 0;
        Grid locator;
    };
    // A log line read apart from the tables (on any thread): what applying it needs.
    struct Parsed {
        double t = 0;
        std::uint8_t band = 0;
        std::uint8_t mode = 0;  // DigitalMode
        std::int16_t snr = 0;
        LogSender from;
        std::uint64_t call_hash = 0;  // text_hash of the sender's call
        // Distance and bearing to the sender's locator, read beside the rest of the line
        // when `path_read`.
        bool path_read = false;
        std::optional<std::pair<double, double>> path;
    };
    static constexpr std::uint32_t no_call = 0xFFFFFFFFu;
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
    // Texts kept for the life of the tables that point into them: no allocation per key.
    class Texts {
      public:
        std::string_view keep(std::string_view text);
        void clear() {
            blocks.clear();
            used = block_size;
        }

      private:
        static constexpr std::size_t block_size = 1 << 20;
        std::vector<std::unique_ptr<char[]>> blocks;
        std::size_t used = block_size;
    };

    struct Dial;
    using Dials = std::array<Dial, 256>;
    // One reading thread's state: the day of its last stamp, the band of each dial text, and
    // the lines it has read.
    struct LineReader;
    using Bands = std::vector<launcher::ActivityBand>;
    // False for a line that does not count.
    static bool parse_line(std::string_view line, const Bands& bands, LineReader& reader,
                           Parsed& out);
    // Reads the lines of a slice into `reader`, asking `stop` between pieces of it; false
    // when it stopped.
    static bool read_slice(std::string_view slice, const Bands& bands, LineReader& reader,
                           const std::function<bool()>& stop);
    void apply(const Parsed& line);
    // Reads the complete lines of `lines` apart from the tables, one slice a reader (on
    // threads of its own for a large block); apply_block puts what they read into the tables.
    void parse_block(std::string_view lines, std::vector<LineReader>& readers) const;
    // A slice read on a lowered thread of its own: all it touches is its own, so that the
    // read can go on without it once someone waits.
    struct Aside;
    // Reads the slices on lowered threads until they are read or someone waits; marks those
    // read in `left`.
    void read_aside(const std::vector<std::string_view>& slices, std::vector<LineReader>& readers,
                    std::vector<char>& left) const;
    void apply_block(const std::vector<LineReader>& readers);
    void prune(double now);
    void record_peak(std::uint64_t band, std::size_t mode_index, double period, double t,
                     std::uint32_t sender);
    static Key key_of(std::uint64_t band, std::size_t mode_index);
    void collapse_hour(const Key& key, PeakStream& stream, double period);
    void start_day(std::int64_t day);
    void reset();
    bool loading() const { return reading || position < 0; }
    double read_fraction() const;
    std::uint32_t call_number(std::string_view call, std::uint64_t hash);
    // Drops the records of calls no longer heard once they are most of the table.
    void compact_calls();
    const std::optional<std::pair<double, double>>& path_to(const Grid& locator);

    mutable std::mutex mutex;
    // Queries waiting for `mutex`: a long read steps aside for them between chunks, so the
    // GUI thread waits for one chunk at most.
    mutable std::atomic<int> waiting{0};
    std::unique_lock<std::mutex> query_lock() const;
    std::mutex refreshing;  // one refresh at a time: the preload and a timer never read the same
                            // bytes twice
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
    std::atomic<bool> background{false};
    std::function<void()> lower;
    // Woken when a lowered slice is read or the read stops being in the background.
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
    };
    std::shared_ptr<Wake> wake = std::make_shared<Wake>();
    std::atomic<double> fraction{0};
    std::uint64_t line_count = 0;
    double earliest = 0;
    double last_prune = 0;
    std::vector<launcher::ActivityBand> bands;
    std::map<std::int64_t, Minute> minutes;
    std::map<Key, PeakStream> streams;
    std::map<Key, std::map<std::int64_t, DayPeak>> day_peaks;
    // The sender calls: names, their records by number, and the number of a name.
    Texts call_texts;
    std::vector<std::string_view> call_names;
    std::vector<Call> heard;
    TextTable<std::uint32_t, 32> call_numbers;
    std::size_t calls_heard = 0;  // records with last != 0
    // Last time a confirmed locator was heard in each 4-character grid square (AA00 ..
    // RR99, by `square_index`); 0 = none.
    std::vector<double> squares;
    // The country of each call, looked up once per call (-2: not yet, -1: none), and the
    // countries found, by number.
    mutable std::vector<std::int32_t> call_country;
    mutable std::vector<Countries::Entity> entities;
    mutable std::map<std::string, std::int32_t> entity_numbers;
    std::function<Countries()> load_countries;
    // The country of a call by its number, looked up the first time it is asked for.
    const Countries::Entity* country_of(std::size_t number, const std::string& call) const;
    // Lines come in time order: the minute of the last line and its counters, the stream of
    // each band and mode.
    std::int64_t cached_minute = -1;
    Minute* cached_entry = nullptr;
    std::vector<std::array<PeakStream*, 7>> cached_streams;
    struct Dial {
        char text[16];
        std::uint8_t size = 0;
        double hz = 0;
        std::uint64_t band = 0;
    };
    struct LineReader {
        decode_log::StampClock clock;
        std::unique_ptr<Dials> dials = std::make_unique<Dials>();  // by a hash of the text
        std::vector<Parsed> lines;
        // Its slice as a lowered thread reads it (kept for the next, as the lines are).
        std::string text;
        // The station's grid and the paths worked out from it.
        std::string home;
        TextTable<std::optional<std::pair<double, double>>> paths;
    };
    // Whether the paths the readers worked out are from the grid in use.
    bool read_paths = false;
    // The dial and band of a dial text; a text too long to keep is read into `unusual`.
    static const Dial* dial_of(std::string_view text, const Bands& bands, Dials& dials,
                               Dial& unusual);
    // Distance and bearing from the station's grid, by locator; emptied with a new grid.
    TextTable<std::optional<std::pair<double, double>>> paths;
    std::int64_t day = 0;
    std::vector<Today> today;
    double refresh_time = 0;
    std::vector<MapSpot> spots;
    std::vector<std::string> spot_calls;
    std::vector<std::uint32_t> spot_index;  // call number -> index in spot_calls, or no_call
};

}  // namespace stats
