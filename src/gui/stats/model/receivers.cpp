/*
 * Turns the engines' printed lines and the log's tallies into rows of text cells ready to show.
 * ReceiverHealth is fed one line at a time by note_log, which only moves counters; its two row
 * methods read those counters later and change nothing, and session_started has to run before a
 * new session's lines or the totals run on from the last one. The table functions keep no state:
 * each takes a snapshot and returns cells, where a band cell opens with its colour as "#rrggbb "
 * ahead of the text. Counts are grouped by number and durations worded by span, so the cards look
 * alike.
 */
#include "gui/stats/model/receivers.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "engine/history/activity_history.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/wspr_reporter.hpp"
#include "gui/stats/model/geography.hpp"
#include "gui/stats/model/heat.hpp"

namespace stats {
namespace {

// A reverse search limited to position 0 can match only at the start, so the rest of the line is
// not scanned.
bool begins(const std::string& line, const char* text) {
    return line.rfind(text, 0) == 0;
}
bool has(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

// Built on the first call and kept, since compiling a std::regex costs far more than a search. The
// three groups are the intervals dropped, the restarts and the backlog in seconds.
const std::regex& hourly() {
    static const std::regex pattern(
        "^Last hour: ([0-9]+) interval\\(s\\) dropped for gaps, ([0-9]+) restart\\(s\\) of all "
        "intervals, deepest "
        "backlog ([0-9.]+) s");
    return pattern;
}

// Counts too large for 64 bits are held at the largest value.
std::uint64_t count_of(const std::string& digits) {
    // strtoull sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would turn a good count into the largest value.
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    return errno == ERANGE ? UINT64_MAX : v;
}

std::string n(std::uint64_t v) {
    return number(v);
}

}  // namespace

std::string number(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three. For 1234567
        // that is at i = 1 (six left) and i = 4 (three left); the test on i keeps a number such as
        // 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string span(double seconds) {
    // Negative time counts as zero and part minutes are cut, not rounded: 119 s is "1 min".
    const auto minutes = static_cast<std::int64_t>(std::max(0.0, seconds) / 60);
    if (minutes < 60) return std::to_string(minutes) + " min";
    if (minutes < 48 * 60)
        return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    // Minutes are dropped from 48 hours on: 3000 minutes is 50 hours, shown as "2 d 2 h".
    return std::to_string(minutes / 1440) + " d " + std::to_string(minutes / 60 % 24) + " h";
}

// Reads a message as "receiver sender ...", so the sender is the second word. After CQ it is the
// first word shaped like a call, which passes over the DX in "CQ DX K1ABC FN42".
std::string sender_callsign(const std::string& message) {
    std::istringstream in(message);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    auto call = [](std::string w) -> std::string {
        // Angle brackets stand around a call sent as a hash. "<K1ABC>" is judged as K1ABC, while
        // "<...>" leaves dots, which fail the character test below.
        if (w.size() >= 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
        if (w.size() < 3 || w.size() > 12) return "";
        bool digit = false, other = false;
        for (char c : w) {
            if (std::isdigit(static_cast<unsigned char>(c)))
                digit = true;
            else if (std::isalpha(static_cast<unsigned char>(c)) || c == '/')
                other = true;
            else
                return "";
        }
        // The test is on shape alone: TEST lacks a digit and 599 lacks a letter, but FN42 would
        // pass. In a CQ the call wins because it stands ahead of its grid.
        return digit && other ? w : "";
    };
    if (words.empty()) return "";
    if (words[0] == "CQ") {
        for (std::size_t i = 1; i < words.size(); ++i)
            if (auto c = call(words[i]); !c.empty()) return c;
        return "";
    }
    return words.size() > 1 ? call(words[1]) : "";
}

// Sorts a line by its wording. Upload lines are counted for the whole session before the name is
// looked at, so they count whoever printed them; the rest of the method needs a receiver to book
// the line to.
void ReceiverHealth::note_log(const std::string& line, const std::string& name, double now) {
    if (begins(line, "PSK Reporter: sent ")) {
        // 19 is the length of "PSK Reporter: sent ", so i starts just past it.
        std::size_t i = 19;
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
        // A line with no number after the prefix still counts as an upload, of zero spots.
        psk_spots_sent += j > i ? count_of(line.substr(i, j - i)) : 0;
        ++psk_uploads;
        return;
    }
    // Whatever the cause (the name lookup, the socket, the packet), the sender's line of a
    // failed upload ends the same way.
    if (line.ends_with(psk_failure_ending)) {
        ++psk_upload_failures;
        return;
    }
    if (begins(line, wsprnet_failure_line)) {
        ++wspr_upload_failures;
        return;
    }
    // Without this the launcher's own lines would create a receiver with a blank name.
    if (name.empty()) return;
    // The entry is made on the receiver's first line; a first_line of 0 means none has been seen
    // yet.
    Receiver& r = receivers[name];
    if (r.first_line == 0) r.first_line = now;
    r.last_line = now;
    // One line with both fragments stands for one decoded interval, counted under the minute it
    // arrived in.
    if (has(line, " MHz: ") && has(line, " spots")) {
        const auto minute = static_cast<std::int64_t>(std::floor(now / 60));
        ++r.intervals_by_minute[minute];
        // Keys are in order, so the loop stops at the first one still in range. At minute 1000
        // those below 940 go, which keeps the map to at most 61 entries while time runs forward.
        while (!r.intervals_by_minute.empty() && r.intervals_by_minute.begin()->first < minute - 60)
            r.intervals_by_minute.erase(r.intervals_by_minute.begin());
    } else if (!begins(line, "Last hour: ")) {
        // Searching for "verload" finds the word with a capital or a small first letter. The word
        // "cleared" on the same line tells the end of an overload from its start.
        if (begins(line, "IQ discontinuity")) {
            ++r.sample_gaps;
        } else if (has(line, "verload") && !has(line, "cleared")) {
            // overload_since is also the flag for an open episode, so repeated warnings during one
            // neither count again nor move its start.
            if (r.overload_since == 0) {
                ++r.overload_episodes;
                r.overload_since = now;
            }
        } else if (has(line, "verload") && r.overload_since != 0) {
            // The time is added only when the episode closes; a "cleared" line with no episode
            // open changes nothing.
            r.overload_seconds += now - r.overload_since;
            r.overload_since = 0;
        }
    } else {
        std::smatch m;
        // A summary line that does not fit the pattern leaves the former figures standing.
        if (std::regex_search(line, m, hourly())) {
            r.hourly_seen = true;
            // The hour's figure replaces the last one, while the session total and the restarts
            // add up. Noting the same line twice would therefore count it twice.
            r.gap_intervals_hour = count_of(m[1].str());
            r.gap_intervals_session += r.gap_intervals_hour;
            r.restarts += count_of(m[2].str());
            r.deepest_backlog = std::strtod(m[3].str().c_str(), nullptr);
        }
    }
}

// Dropping the receivers also drops first_line and any open overload, so running time starts again
// with each receiver's next line.
void ReceiverHealth::session_started() {
    receivers.clear();
    psk_spots_sent = psk_uploads = psk_upload_failures = wspr_upload_failures = 0;
}

// Gives each receiver a block of rows in name order, opened by its name with an empty second cell.
// `now` has to come from the same clock as the times given to note_log.
Rows ReceiverHealth::receiver_rows(double now) const {
    Rows rows;
    const auto minute = static_cast<std::int64_t>(std::floor(now / 60));
    for (const auto& [name, r] : receivers) {
        rows.push_back({name, ""});
        // After more than three minutes of silence the row gives the length of the silence instead
        // of the running time: at 200 s it reads "no lines for 3 min".
        rows.push_back({"   Running", now - r.last_line > 180
                                          ? "no lines for " + span(now - r.last_line)
                                          : span(now - r.first_line)});
        std::uint64_t intervals = 0;
        // note_log drops old minutes only when another interval arrives, so a receiver gone quiet
        // still holds them. Starting at the lower bound leaves them out of the sum.
        for (auto it = r.intervals_by_minute.lower_bound(minute - 60);
             it != r.intervals_by_minute.end(); ++it)
            intervals += it->second;
        rows.push_back({"   Intervals decoded, last 60 min", n(intervals)});
        rows.push_back({"   Intervals lost to gaps",
                        r.hourly_seen ? n(r.gap_intervals_hour) + " last hour · " +
                                            n(r.gap_intervals_session) + " this session"
                                      : "first hourly count not in yet"});
        rows.push_back(
            {"   Sample gaps · full restarts", n(r.sample_gaps) + " · " + n(r.restarts)});
        if (r.hourly_seen) {
            char text[64];
            // Cuts the text to four characters instead of rounding: 12.38 becomes "12.3 s" and 3.5
            // becomes "3.50 s".
            std::snprintf(text, sizeof text, "%f", r.deepest_backlog);
            rows.push_back(
                {"   Deepest backlog, last hour", std::string(text).substr(0, 4) + " s"});
        }
        // An episode still open counts up to now, but is not closed or added to the stored total,
        // so the next call does not count it twice.
        const double open = r.overload_since != 0 ? now - r.overload_since : 0;
        rows.push_back({"   In overload", r.overload_episodes > 0
                                              ? span(r.overload_seconds + open) + " in " +
                                                    n(r.overload_episodes) + " episode(s)"
                                              : "none"});
    }
    return rows;
}

// The uploads figure grows only on a "sent" line, so failed uploads are not part of it.
Rows ReceiverHealth::reporting_rows() const {
    return {{"PSK Reporter spots sent", n(psk_spots_sent) + " in " + n(psk_uploads) + " uploads"},
            {"PSK Reporter uploads failed", n(psk_upload_failures)},
            {"WSPRnet uploads failed", n(wspr_upload_failures)},
            {"Counted since", "the receivers last started"}};
}

// `calls` picks one pair of tallies for the whole table: the second column takes the shared count
// and each receiver's column what it alone had.
OverlapTable overlap_table(const SpotGate::ReceiverOverlap& overlap,
                           const std::vector<std::string>& names, bool calls) {
    OverlapTable table;
    // The header stays empty here, and the single row has a single cell.
    if (overlap.receivers.size() < 2 || overlap.bands.empty()) {
        table.rows = {
            {"Overlap compares two or more receivers on one band: add a second receiver on a band "
             "the first "
             "covers."}};
        return table;
    }
    table.header = {"Band", "All"};
    for (const auto& serial : overlap.receivers) {
        std::string title;
        for (const auto& name : names) {
            auto dot = name.rfind(" · ");
            // The separator is four bytes long, as the middle dot takes two in UTF-8; hence dot +
            // 4. Searching from the right keeps a model name that itself contains the separator in
            // one piece.
            if (dot != std::string::npos && name.substr(dot + 4) == serial) {
                title = name.substr(0, dot);
                break;
            }
        }
        // With no matching name the title is the end of the serial: "12345678" gives "45678", and
        // five characters or fewer are shown whole.
        if (title.empty()) title = serial.size() < 6 ? serial : serial.substr(serial.size() - 5);
        table.header.push_back(title);
    }
    for (const auto& band : overlap.bands) {
        const auto activity = launcher::activity_band(band.frequency);
        std::vector<std::string> row{
            activity.color + " " + activity.name,
            n(static_cast<std::uint64_t>(calls ? band.calls_shared : band.spots_shared))};
        const auto& alone = calls ? band.calls_alone : band.spots_alone;
        for (const auto& serial : overlap.receivers) {
            // A receiver missing from the band's map shows 0, so each row has as many cells as the
            // header.
            auto found = alone.find(serial);
            row.push_back(n(found == alone.end() ? 0 : static_cast<std::uint64_t>(found->second)));
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

Rows peak_rows(const std::map<std::pair<std::string, std::string>, std::uint32_t>& peaks_24h,
               const std::map<std::pair<std::string, std::string>, IntervalRecord>& records,
               const Summary& summary) {
    std::map<std::string, std::string> colours;
    for (const auto& b : summary.bands) colours[b.name] = b.colour;
    std::set<std::pair<std::string, std::string>> keys;
    // The set joins the keys of both maps: a band and mode found in either gets a row, and one
    // found in both gets just one.
    for (const auto& [k, v] : peaks_24h) keys.insert(k);
    for (const auto& [k, v] : records) keys.insert(k);
    struct Row {
        std::string band, mode;
        std::uint32_t day = 0, month = 0, ever = 0;
        double ever_at = 0;
    };
    std::vector<Row> rows;
    for (const auto& key : keys) {
        Row r{key.first, key.second};
        if (auto p = peaks_24h.find(key); p != peaks_24h.end()) r.day = p->second;
        if (auto c = records.find(key); c != records.end()) {
            r.month = c->second.month_count;
            r.ever = c->second.all_time_count;
            r.ever_at = c->second.all_time_set_at;
        }
        // A 30-day count alone does not earn a row; there must be a day's peak or an all-time
        // count.
        if (r.day == 0 && r.ever == 0) continue;
        rows.push_back(r);
    }
    // Band and mode settle ties. Keys are unique, so no two rows compare equal and the order is
    // the same at each call.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.ever != b.ever) return a.ever > b.ever;
        if (a.day != b.day) return a.day > b.day;
        if (a.band != b.band) return a.band < b.band;
        return a.mode < b.mode;
    });
    auto utc = [](double t, const char* format) {
        const std::time_t s = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&s, &tm);
        char text[32];
        return std::string(text, std::strftime(text, sizeof text, format, &tm));
    };
    // Without a snapshot time there is no year to compare with, and record dates are then shown
    // without theirs.
    const std::string year = summary.now != 0 ? utc(summary.now, "%Y") : "";
    Rows out;
    for (const auto& r : rows) {
        auto colour = colours.find(r.band);
        // Only a seven-character colour is used, as the cell's reader needs the fixed "#rrggbb"
        // form; others fall back to the default.
        std::string dot =
            colour != colours.end() && colour->second.size() == 7 ? colour->second : "#63b6ee";
        std::string ever = "—";
        if (r.ever) {
            ever = number(r.ever);
            // The year is added only when it differs from the snapshot's, so a December record
            // seen in January is not taken for a coming one.
            if (r.ever_at > 0)
                ever += " · " + utc(r.ever_at, year.empty() || utc(r.ever_at, "%Y") == year
                                                   ? "%b %d"
                                                   : "%b %d, %Y");
        }
        out.push_back({dot + " " + r.band + " · " + r.mode, r.day ? number(r.day) : "—",
                       r.month ? number(r.month) : "—", ever});
    }
    return out;
}

namespace {

// strftime returns the length written, or 0 when the text does not fit, so a format too long for
// the buffer gives an empty string.
std::string utc_text(double t, const char* format) {
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char text[48];
    return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string band_cell(const BandRow& b) {
    return (b.colour.size() == 7 ? b.colour : std::string("#63b6ee")) + " " + b.name;
}

}  // namespace

// Builds the tables in any case: with s.now at 0 the status says so, and the rows show whatever
// the empty summary holds.
SummaryTables summary_tables(const Summary& s, const std::string& all_txt, const std::string& grid,
                             const std::string& grid_place) {
    SummaryTables t;
    if (s.now == 0) {
        t.status = "Not read yet.";
    } else {
        t.status = s.earliest == 0
                       ? "No decodes found in " + all_txt
                       : "From " + all_txt + " · decodes since " +
                             utc_text(s.earliest, "%Y-%m-%d %H:%M UTC") + " · updated " +
                             utc_text(s.now, "%H:%M:%S UTC") + " · \"today\" is the UTC day";
        if (grid.empty())
            t.status += " · set your grid on " + grid_place + " for distances and bearings";
        if (!s.has_countries)
            t.status += " · country file (cty.dat) not found, so no country counts";
    }
    auto spots = [](std::uint64_t n) { return number(n) + " spots"; };
    t.now.rows = {{"Last 60 minutes", spots(s.decodes_hour)},
                  {"Today", spots(s.decodes_today)},
                  {"Busiest hour today", s.busiest_hour ? utc_text(*s.busiest_hour, "%H:00") +
                                                              " · " + number(s.busiest_count)
                                                        : "—"},
                  {"Last 24 hours", spots(s.decodes_day)},
                  {"Last 7 days", spots(s.decodes_week)}};
    t.bands.header = {"Band", "60 min", "24 h", "7 days"};
    for (const auto& b : s.bands)
        t.bands.rows.push_back({band_cell(b), number(b.hour), number(b.day), number(b.week)});
    t.modes.header = {"Mode", "60 min", "24 h", "7 days"};
    for (const auto& m : s.modes)
        t.modes.rows.push_back({m.mode, number(m.hour), number(m.day), number(m.week)});
    t.stations.rows = {{"Callsigns, last 60 minutes", number(s.stations_hour)},
                       {"Callsigns today", number(s.stations_today)},
                       {"New today (not in the 7 days before)", number(s.new_today)}};
    t.heard.header = {"Callsign", "Decodes"};
    for (const auto& c : s.heard_most) t.heard.rows.push_back({c.name, number(c.count)});
    // A dash stands for "not known" without a country file, where a 0 would read as none heard.
    std::string continents = "—";
    if (s.has_countries) {
        // The count comes first, then the names: "3 · AF EU NA".
        continents = std::to_string(s.continents.size());
        for (std::size_t i = 0; i < s.continents.size(); ++i)
            continents += (i ? " " : " · ") + s.continents[i];
    }
    t.reach.rows = {{"Grid squares", number(s.squares_today)},
                    {"Countries", s.has_countries ? number(s.country_count) : "—"},
                    {"Continents", continents}};
    t.countries.header = {"Country", "Stations"};
    for (const auto& c : s.countries) t.countries.rows.push_back({c.name, number(c.count)});
    t.farthest.header = {"Band", "Station", "Grid", "Distance", "Bearing"};
    t.openings.header = {"Band", "First", "Last", "Last 5 min"};
    t.reports.header = {"Band", "Median", "Best"};
    // One pass over the bands fills three tables; a band enters each only if it has the figures
    // for it, so their row counts can differ.
    for (const auto& b : s.bands) {
        if (!b.far_call.empty())
            t.farthest.rows.push_back(
                {band_cell(b), b.far_call, b.far_grid,
                 number(static_cast<std::uint64_t>(std::llround(b.far_km))) + " km",
                 std::to_string(std::lround(b.far_bearing)) + "° " + compass(b.far_bearing)});
        if (b.first) {
            // The rate that fills the bar comes from heat_full when the band is among the series,
            // else it is 60 an hour.
            double full = 60;
            for (std::size_t k = 0; k < s.series_bands.size(); ++k)
                if (s.series_bands[k] == b.name) full = heat_full(s, k);
            // The five-minute count times 12 is an hourly rate. With full at 60, one decode gives
            // 12 / 60 = 0.2 and five reach 1.
            const double x = double(b.recent) * 12 / full;
            // The square root lifts quiet bands into view, 0.2 becoming about 0.447, and busier
            // ones stop at 1.
            const double level = b.recent == 0 ? 0 : x < 1 ? std::sqrt(x) : 1;
            char bar[32];
            // The cell carries a colour and a level instead of words, such as "=#63b6ee 0.447";
            // the leading "=" sets it apart from plain text.
            std::snprintf(bar, sizeof bar, "=%s %.3f",
                          b.colour.size() == 7 ? b.colour.c_str() : "#63b6ee", level);
            t.openings.rows.push_back({band_cell(b), utc_text(*b.first, "%H:%M"),
                                       b.last ? utc_text(*b.last, "%H:%M") : "—", bar});
        }
        if (b.median_snr)
            t.reports.rows.push_back({band_cell(b), std::to_string(*b.median_snr) + " dB",
                                      b.best_snr ? std::to_string(*b.best_snr) + " dB" : "—"});
    }
    return t;
}

}  // namespace stats
