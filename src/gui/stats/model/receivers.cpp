#include "gui/stats/model/receivers.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "engine/history/activity_history.hpp"

namespace stats {
namespace {

bool begins(const std::string& line, const char* text) { return line.rfind(text, 0) == 0; }
bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

const std::regex& hourly() {
    static const std::regex pattern(
        "^Last hour: ([0-9]+) interval\\(s\\) dropped for gaps, ([0-9]+) restart\\(s\\) of all intervals, deepest "
        "backlog ([0-9.]+) s");
    return pattern;
}

// Counts too large for 64 bits are held at the largest value.
std::uint64_t count_of(const std::string& digits) {
    errno = 0;
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    return errno == ERANGE ? UINT64_MAX : v;
}

std::string n(std::uint64_t v) { return number(v); }

}  // namespace

std::string number(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string span(double seconds) {
    const auto minutes = static_cast<std::int64_t>(std::max(0.0, seconds) / 60);
    if (minutes < 60) return std::to_string(minutes) + " min";
    if (minutes < 48 * 60) return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    return std::to_string(minutes / 1440) + " d " + std::to_string(minutes / 60 % 24) + " h";
}

std::string sender_callsign(const std::string& message) {
    std::istringstream in(message);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    auto call = [](std::string w) -> std::string {
        if (w.size() >= 2 && w.front() == '<' && w.back() == '>') w = w.substr(1, w.size() - 2);
        if (w.size() < 3 || w.size() > 12) return "";
        bool digit = false, other = false;
        for (char c : w) {
            if (std::isdigit(static_cast<unsigned char>(c))) digit = true;
            else if (std::isalpha(static_cast<unsigned char>(c)) || c == '/') other = true;
            else return "";
        }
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

void ReceiverHealth::note_log(const std::string& line, const std::string& name, double now) {
    if (begins(line, "PSK Reporter: sent ")) {
        std::size_t i = 19;
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
        psk_spots_sent += j > i ? count_of(line.substr(i, j - i)) : 0;
        ++psk_uploads;
        return;
    }
    if (begins(line, "PSK Reporter packet exceeds") || begins(line, "PSK Reporter stopped")) {
        ++psk_upload_failures;
        return;
    }
    if (begins(line, "WSPRnet upload failed")) {
        ++wspr_upload_failures;
        return;
    }
    if (name.empty()) return;
    Receiver& r = receivers[name];
    if (r.first_line == 0) r.first_line = now;
    r.last_line = now;
    if (has(line, " MHz: ") && has(line, " spots")) {
        const auto minute = static_cast<std::int64_t>(std::floor(now / 60));
        ++r.intervals_by_minute[minute];
        while (!r.intervals_by_minute.empty() && r.intervals_by_minute.begin()->first < minute - 60)
            r.intervals_by_minute.erase(r.intervals_by_minute.begin());
    } else if (!begins(line, "Last hour: ")) {
        if (begins(line, "IQ discontinuity")) {
            ++r.sample_gaps;
        } else if (has(line, "verload") && !has(line, "cleared")) {
            if (r.overload_since == 0) {
                ++r.overload_episodes;
                r.overload_since = now;
            }
        } else if (has(line, "verload") && r.overload_since != 0) {
            r.overload_seconds += now - r.overload_since;
            r.overload_since = 0;
        }
    } else {
        std::smatch m;
        if (std::regex_search(line, m, hourly())) {
            r.hourly_seen = true;
            r.gap_intervals_hour = count_of(m[1].str());
            r.gap_intervals_session += r.gap_intervals_hour;
            r.restarts += count_of(m[2].str());
            r.deepest_backlog = std::strtod(m[3].str().c_str(), nullptr);
        }
    }
}

void ReceiverHealth::session_started() {
    receivers.clear();
    psk_spots_sent = psk_uploads = psk_upload_failures = wspr_upload_failures = 0;
}

Rows ReceiverHealth::receiver_rows(double now) const {
    Rows rows;
    const auto minute = static_cast<std::int64_t>(std::floor(now / 60));
    for (const auto& [name, r] : receivers) {
        rows.push_back({name, ""});
        rows.push_back({"   Running", now - r.last_line > 180 ? "no lines for " + span(now - r.last_line)
                                                                 : span(now - r.first_line)});
        std::uint64_t intervals = 0;
        for (auto it = r.intervals_by_minute.lower_bound(minute - 60); it != r.intervals_by_minute.end(); ++it)
            intervals += it->second;
        rows.push_back({"   Intervals decoded, last 60 min", n(intervals)});
        rows.push_back({"   Intervals lost to gaps",
                        r.hourly_seen ? n(r.gap_intervals_hour) + " last hour · " + n(r.gap_intervals_session) + " this session"
                                      : "first hourly count not in yet"});
        rows.push_back({"   Sample gaps · full restarts", n(r.sample_gaps) + " · " + n(r.restarts)});
        if (r.hourly_seen) {
            char text[64];
            std::snprintf(text, sizeof text, "%f", r.deepest_backlog);
            rows.push_back({"   Deepest backlog, last hour", std::string(text).substr(0, 4) + " s"});
        }
        const double open = r.overload_since != 0 ? now - r.overload_since : 0;
        rows.push_back({"   In overload", r.overload_episodes > 0 ? span(r.overload_seconds + open) + " in " +
                                                                        n(r.overload_episodes) + " episode(s)"
                                                                  : "none"});
    }
    return rows;
}

Rows ReceiverHealth::reporting_rows() const {
    return {{"PSK Reporter spots sent", n(psk_spots_sent) + " in " + n(psk_uploads) + " uploads"},
            {"PSK Reporter uploads failed", n(psk_upload_failures)},
            {"WSPRnet uploads failed", n(wspr_upload_failures)},
            {"Counted since", "the receivers last started"}};
}

OverlapTable overlap_table(const SpotGate::ReceiverOverlap& overlap, const std::vector<std::string>& names, bool calls) {
    OverlapTable table;
    if (overlap.receivers.size() < 2 || overlap.bands.empty()) {
        table.rows = {{"Overlap compares two or more receivers on one band: add a second receiver on a band the first "
                       "covers."}};
        return table;
    }
    table.header = {"Band", "All"};
    for (const auto& serial : overlap.receivers) {
        std::string title;
        for (const auto& name : names) {
            auto dot = name.rfind(" · ");
            if (dot != std::string::npos && name.substr(dot + 4) == serial) {
                title = name.substr(0, dot);
                break;
            }
        }
        if (title.empty()) title = serial.size() < 6 ? serial : serial.substr(serial.size() - 5);
        table.header.push_back(title);
    }
    for (const auto& band : overlap.bands) {
        const auto activity = launcher::activity_band(band.frequency);
        std::vector<std::string> row{activity.color + " " + activity.name,
                                     n(static_cast<std::uint64_t>(calls ? band.calls_shared : band.spots_shared))};
        const auto& alone = calls ? band.calls_alone : band.spots_alone;
        for (const auto& serial : overlap.receivers) {
            auto found = alone.find(serial);
            row.push_back(n(found == alone.end() ? 0 : static_cast<std::uint64_t>(found->second)));
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

}  // namespace stats
