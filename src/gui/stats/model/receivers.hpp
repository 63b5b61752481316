#pragma once
// The Stats tab's session view of the engines' own lines: PSK Reporter and WSPRnet
// counters, and per receiver how long it has run, the intervals it decoded in the last
// hour, intervals lost to gaps, sample gaps, restarts and overload time. Also the
// receiver-overlap table and the sender of a decoded message. No toolkit.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/decode/spot_gate.hpp"
#include "engine/history/psk_report_writer.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace stats {

// 1234567 -> "1,234,567".
std::string number(std::uint64_t value);
// Minutes under an hour, hours and minutes under 48 hours, else days and hours.
std::string span(double seconds);
// The sending station of a decoded message; empty when it names none.
std::string sender_callsign(const std::string& message);

using Rows = std::vector<std::vector<std::string>>;

class ReceiverHealth {
  public:
    struct Receiver {
        double first_line = 0, last_line = 0;
        double overload_since = 0, overload_seconds = 0;
        std::map<std::int64_t, std::uint32_t> intervals_by_minute;
        std::uint64_t gap_intervals_session = 0, restarts = 0, sample_gaps = 0,
                      overload_episodes = 0;
        bool hourly_seen = false;
        std::uint64_t gap_intervals_hour = 0;
        double deepest_backlog = 0;
    };
    std::map<std::string, Receiver> receivers;
    std::uint64_t psk_spots_sent = 0, psk_uploads = 0, psk_upload_failures = 0,
                  wspr_upload_failures = 0;

    // One line an engine (or, with an empty name, the launcher) printed.
    void note_log(const std::string& line, const std::string& receiver, double now);
    void session_started();
    Rows receiver_rows(double now) const;
    Rows reporting_rows() const;
};

// The overlap card: a header and rows, or the one explaining row when fewer than two
// receivers share a band. `calls` counts distinct senders instead of spots; column
// titles come from the receiver names ("model · serial").
struct OverlapTable {
    std::vector<std::string> header;
    Rows rows;
};
OverlapTable overlap_table(const SpotGate::ReceiverOverlap& overlap,
                           const std::vector<std::string>& receiver_names, bool calls);

// The status line and the summary cards of one snapshot, each table as header and rows.
struct SummaryTables {
    std::string status;
    OverlapTable now, bands, modes, stations, heard, reach, countries, farthest, openings, reports;
};
// `grid_place` is where the window takes the station's grid ("Settings → STATION & SPOTTING").
SummaryTables summary_tables(const Summary& summary, const std::string& all_txt,
                             const std::string& grid, const std::string& grid_place);

// The PEAK STATIONS / INTERVAL rows: per band and mode the last day's busiest interval,
// the 30-day and the all-time record with its date; records first, then the day's peak.
Rows peak_rows(const std::map<std::pair<std::string, std::string>, std::uint32_t>& peaks_24h,
               const std::map<std::pair<std::string, std::string>, IntervalRecord>& records,
               const Summary& summary);

}  // namespace stats
