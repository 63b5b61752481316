#include "gui/stats/model/station_stats.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/core/decode_record.hpp"
#include "engine/core/modes.hpp"
#include "engine/report/reception.hpp"
#include "gui/stats/model/geography.hpp"

namespace stats {
namespace {

constexpr double week_seconds = 604800;
constexpr std::int64_t small_log = 65536;
constexpr std::size_t chunk = 131072;

std::optional<DigitalMode> find_mode(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(DigitalMode::WSPR); ++i) {
        auto mode = static_cast<DigitalMode>(i);
        if (text == digital_mode_name(mode)) return mode;
    }
    return std::nullopt;
}

// The decode time of a log line, or none for a line that does not start with one.
std::optional<double> line_time(std::string_view line) {
    if (line.size() < 13 || line[6] != '_') return std::nullopt;
    auto t = launcher::decode_timestamp(line.substr(0, 13));
    if (!t || *t <= 0) return std::nullopt;
    return static_cast<double>(*t);
}

struct File {
    std::FILE* f = nullptr;
    ~File() {
        if (f) std::fclose(f);
    }
};

// Skips to just past the next line feed; false at the end of the file.
bool skip_line(std::FILE* f, std::int64_t* skipped) {
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (skipped) ++*skipped;
        if (c == '\n') return true;
    }
    return false;
}

bool read_line(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

// The first offset within 64 KiB before the first line younger than seven days.
std::int64_t bisect_start(std::FILE* f, std::int64_t size, double now) {
    std::int64_t lo = 0, hi = size, span = size;
    std::string line;
    while (true) {
        span /= 2;
        std::int64_t mid = lo + span;
        std::fseek(f, static_cast<long>(mid), SEEK_SET);
        if (mid > 0) skip_line(f, nullptr);
        std::optional<double> decided;
        for (int i = 0; i < 50 && read_line(f, line); ++i) {
            if (line.size() <= 12) continue;
            if (auto t = line_time(line)) {
                decided = t;
                break;
            }
        }
        if (decided && *decided < now - week_seconds) {
            lo = mid;
            span = hi - mid;
        } else {
            hi = mid;
        }
        if (span <= small_log) break;
    }
    return lo;
}

}  // namespace

double mode_period(const std::string& mode) {
    if (mode == "FT8" || mode == "JS8") return 15;
    if (mode == "FT4") return 7.5;
    if (mode == "JS8-FAST") return 120000 / 12000.0;
    if (mode == "JS8-TURBO") return 72000 / 12000.0;
    if (mode == "JS8-SLOW") return 360000 / 12000.0;
    if (mode == "WSPR") return 1440000 / 12000.0;
    return 0;
}

StationStats::StationStats(std::string p, std::string g, Countries c)
    : path(std::move(p)), grid(std::move(g)), countries(std::move(c)) {
    bands = launcher::activity_bands();
    bands.push_back({"Other", "#63b6ee", 0, 0});
    today.assign(bands.size(), Today{});
}

std::unique_lock<std::mutex> StationStats::query_lock() const {
    ++waiting;
    std::unique_lock lock(mutex);
    --waiting;
    return lock;
}

std::uint64_t StationStats::lines() const {
    auto lock = query_lock();
    return line_count;
}

void StationStats::home_grid(const std::string& g) {
    std::lock_guard lock(mutex);
    grid = g;
}

void StationStats::request_reload() {
    std::lock_guard lock(mutex);
    reload = true;
}

void StationStats::reset() {
    position = -1;
    minutes.clear();
    minute_modes.clear();
    heard.clear();
    squares.clear();
    senders.clear();
    wspr_senders.clear();
    streams.clear();
    day_peaks.clear();
    spots.clear();
    spot_calls.clear();
    spot_index.clear();
    cached_entry = nullptr;
    cached_modes = nullptr;
    paths.clear();
    line_count = 0;
    earliest = 0;
    day = 0;
    today.assign(bands.size(), Today{});
}

void StationStats::refresh(double now) {
    std::unique_lock flight(refreshing, std::try_to_lock);
    if (!flight.owns_lock()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    File file{std::fopen(path.c_str(), "rb")};
    if (!file.f) return;
    const std::int64_t size = st.st_size;
    bool first;
    {
        std::lock_guard lock(mutex);
        if (position >= 0 && (reload || st.st_ino != file_id || position > size)) reset();
        file_id = st.st_ino;
        reload = false;
        refresh_time = now;
        first = position < 0;
    }
    if (first) {
        std::int64_t start = size <= small_log ? 0 : bisect_start(file.f, size, now);
        if (start > 0) {
            std::fseek(file.f, static_cast<long>(start), SEEK_SET);
            std::int64_t skipped = 0;
            skip_line(file.f, &skipped);
            start += skipped;
        }
        std::lock_guard lock(mutex);
        read_start = start;
        read_end = size;
        position = start;
        reading = true;
        fraction = 0;
        busy = true;
    }
    std::int64_t at;
    {
        std::lock_guard lock(mutex);
        at = position;
    }
    std::fseek(file.f, static_cast<long>(at), SEEK_SET);
    std::unique_ptr<char[]> buffer(new char[chunk]);
    std::string pending;
    while (at + static_cast<std::int64_t>(pending.size()) < size) {
        while (waiting.load() > 0) std::this_thread::yield();
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(size - at - static_cast<std::int64_t>(pending.size()), chunk));
        std::size_t got = std::fread(buffer.get(), 1, want, file.f);
        if (got == 0) break;
        pending.append(buffer.get(), got);
        std::size_t last = pending.rfind('\n');
        std::lock_guard lock(mutex);
        if (last != std::string::npos) {
            const char* p = pending.data();
            const char* end = p + last;
            while (p <= end) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p + 1));
                ingest_line(p, nl);
                p = nl + 1;
            }
            pending.erase(0, last + 1);
            position += static_cast<std::int64_t>(last + 1);
            at = position;
        }
        if (read_end > read_start)
            fraction = std::clamp(double(position - read_start) / double(read_end - read_start), 0.0, 1.0);
    }
    std::lock_guard lock(mutex);
    reading = false;
    busy = false;
    prune(now);
}

std::optional<double> StationStats::time_of(std::string_view line) {
    auto digits = [&](std::size_t at, int limit) {
        if (!std::isdigit(static_cast<unsigned char>(line[at])) || !std::isdigit(static_cast<unsigned char>(line[at + 1])))
            return -1;
        const int v = (line[at] - '0') * 10 + (line[at + 1] - '0');
        return v < limit ? v : -1;
    };
    if (line.size() >= 13 && cached_midnight > 0 && line[6] == '_' && std::memcmp(line.data(), cached_date, 6) == 0) {
        const int h = digits(7, 24), m = digits(9, 60), s = digits(11, 60);
        if (h >= 0 && m >= 0 && s >= 0) return cached_midnight + h * 3600 + m * 60 + s;
    }
    auto t = line_time(line);
    if (t) {
        const int h = digits(7, 24), m = digits(9, 60), s = digits(11, 60);
        if (h >= 0 && m >= 0 && s >= 0) {
            std::memcpy(cached_date, line.data(), 6);
            cached_midnight = *t - (h * 3600 + m * 60 + s);
        }
    }
    return t;
}

namespace {

// Up to six space-separated words of a line into `words`, how many; `at` ends after the last.
int split_words(std::string_view rest, std::string_view (&words)[6], std::size_t& at) {
    int n = 0;
    for (; n < 6; ++n) {
        while (at < rest.size() && rest[at] == ' ') ++at;
        if (at >= rest.size()) break;
        std::size_t j = rest.find(' ', at);
        if (j == std::string_view::npos) j = rest.size();
        words[n] = rest.substr(at, j - at);
        at = j;
    }
    return n;
}

}  // namespace

void StationStats::ingest_line(const char* begin, const char* end) {
    std::string_view line(begin, static_cast<std::size_t>(end - begin));
    auto time = time_of(line);
    if (!time) return;
    const double t = *time;
    std::string_view rest = line.substr(13);
    std::string_view tokens[6];
    std::size_t i = 0;
    if (split_words(rest, tokens, i) < 6 || tokens[1] != "Rx") return;
    auto dmode = find_mode(tokens[2]);
    if (!dmode) return;
    double mhz = 0;
    auto [dp, de] = std::from_chars(tokens[0].data(), tokens[0].data() + tokens[0].size(), mhz);
    if (de != std::errc{} || dp != tokens[0].data() + tokens[0].size()) return;
    const double dial = mhz * 1000000;
    if (!(dial > 0)) return;
    int snr = 0;
    auto [sp, se] = std::from_chars(tokens[3].data(), tokens[3].data() + tokens[3].size(), snr);
    if (se != std::errc{} || sp != tokens[3].data() + tokens[3].size()) return;
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::string_view message = rest.substr(std::min(i, rest.size()));
    while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.remove_suffix(1);
    const std::string mode(tokens[2]);

    ++line_count;
    if (earliest == 0 || t < earliest) earliest = t;
    std::uint64_t band = bands.size() - 1;
    for (std::uint64_t b = 0; b + 1 < bands.size(); ++b)
        if (dial >= bands[b].low_hz && dial <= bands[b].high_hz) {
            band = b;
            break;
        }
    const auto m = static_cast<std::int64_t>(std::floor(t / 60));
    if (m != cached_minute || !cached_entry) {
        cached_minute = m;
        cached_entry = &minutes[m];
        cached_modes = &minute_modes[m];
    }
    Minute& minute = *cached_entry;
    ++minute.total;
    if (minute.by_band.empty()) minute.by_band.assign(bands.size(), 0);
    ++minute.by_band[band];
    ++(*cached_modes)[mode];

    const auto d = static_cast<std::int64_t>(std::floor(t / 86400));
    if (d > day) start_day(d);
    if (d == day) {
        Today& td = today[band];
        if (!td.first || t < *td.first) td.first = t;
        if (!td.last || t > *td.last) td.last = t;
        if (snr >= -40 && snr <= 99) {
            ++td.snr_bins[std::min(snr, 40) + 40];
            ++td.snr_count;
            td.best_snr = std::max(td.best_snr, snr);
        }
    }

    std::string sender, locator;
    auto receive = [&](const Decode& decode) {
        if (auto r = digital_reception(decode, dial, t, *dmode)) {
            sender = r->sender;
            locator = r->locator;
        }
    };
    // The sender of a message text, read once per distinct text.
    auto cached = [&](auto& cache, std::string_view text) {
        auto found = cache.find(text);
        if (found == cache.end()) {
            Decode decode;
            decode.snr = snr;
            decode.message = std::string(text);
            receive(decode);
            found = cache.emplace(std::string(text), Sender{sender, locator}).first;
        }
        sender = found->second.call;
        locator = found->second.locator;
    };
    if (*dmode == DigitalMode::FT8 || *dmode == DigitalMode::FT4) {
        cached(senders, message);
    } else if (*dmode == DigitalMode::WSPR) {
        std::string_view text = message;
        auto cut = text.rfind(" [drift=");
        if (cut != std::string_view::npos) text = text.substr(0, cut);
        cached(wspr_senders, text);
    } else {
        auto s = message.rfind(" sender=");
        auto g = message.rfind(" grid=");
        if (s == std::string_view::npos || g == std::string_view::npos || g < s || message.back() != ']') return;
        std::string who(message.substr(s + 8, g - s - 8));
        std::string where(message.substr(g + 6, message.size() - 1 - g - 6));
        if (who == "-") who.clear();
        if (where == "-") where.clear();
        Decode decode;
        decode.snr = snr;
        decode.message = std::string(message);
        decode.sender = who;
        decode.grid = where;
        receive(decode);
    }
    if (sender.empty()) return;

    record_peak(band, mode, mode_period(mode), t, sender);
    Call& c = heard[sender];
    if (c.first == 0 || t < c.first) c.first = t;
    c.last = std::max(c.last, t);
    if (d == day) {
        if (c.day == d) {
            ++c.day_count;
        } else {
            c.day = d;
            c.day_count = 1;
        }
    }
    if (locator.size() < 4 || locator == "RR73") return;
    if (locator != c.locator) {
        c.locator = locator;
        return;
    }
    double& square = squares[locator.substr(0, 4)];
    square = std::max(square, t);
    if (t >= refresh_time - 86400 - 300) {
        if (auto centre = grid_centre(locator)) {
            auto [it, added] = spot_index.try_emplace(sender, static_cast<std::uint32_t>(spot_calls.size()));
            if (added) spot_calls.push_back(sender);
            MapSpot spot;
            spot.time = t;
            spot.lat = static_cast<float>(centre->first);
            spot.lon = static_cast<float>(centre->second);
            spot.call = it->second;
            spot.snr = static_cast<std::int16_t>(std::clamp(snr, -999, 999));
            spot.band = static_cast<std::uint8_t>(band);
            spots.push_back(spot);
        }
    }
    if (d == day && !grid.empty()) {
        auto known = paths.find(locator);
        if (known == paths.end()) known = paths.emplace(locator, path_between(grid, locator)).first;
        if (const auto& path_to = known->second) {
            Today& td = today[band];
            if (path_to->first > td.far_km) {
                td.far_km = path_to->first;
                td.far_bearing = path_to->second;
                td.far_call = sender;
                td.far_grid = locator;
            }
        }
    }
}

void StationStats::record_peak(std::uint64_t band, const std::string& mode, double period, double t,
                               const std::string& sender) {
    if (!(period > 0) || !std::isfinite(t) || sender.empty()) return;
    const auto h = static_cast<std::int64_t>(std::floor(t / 3600));
    Key key{band, mode};
    PeakStream& stream = streams[key];
    if (stream.hour < h) {
        if (stream.hour >= 0) collapse_hour(key, stream, period);
        stream.hour = h;
        stream.slots.clear();
    }
    if (stream.hour == h) stream.slots[static_cast<std::int64_t>(std::floor(t / period))].insert(sender);
}

void StationStats::collapse_hour(const Key& key, PeakStream& stream, double period) {
    if (stream.slots.empty() || stream.hour < 0) return;
    std::uint32_t peak = 0;
    std::int64_t slot = 0;
    for (auto& [number, calls] : stream.slots)
        if (calls.size() > peak) {
            peak = static_cast<std::uint32_t>(calls.size());
            slot = number;
        }
    stream.ring[static_cast<std::size_t>(stream.hour % 25)] = {stream.hour, peak};
    DayPeak& best = day_peaks[key][stream.hour / 24];
    if (best.count < peak) {
        best.count = peak;
        best.at = static_cast<double>(slot) * period;
    }
}

void StationStats::start_day(std::int64_t d) {
    day = d;
    today.assign(bands.size(), Today{});
}

void StationStats::prune(double now) {
    if (now - last_prune < 600) return;
    last_prune = now;
    const double cutoff = now - week_seconds;
    const auto first_minute = static_cast<std::int64_t>(std::floor(cutoff / 60));
    cached_entry = nullptr;
    cached_modes = nullptr;
    minutes.erase(minutes.begin(), minutes.lower_bound(first_minute));
    minute_modes.erase(minute_modes.begin(), minute_modes.lower_bound(first_minute));
    const auto first_day = static_cast<std::int64_t>(std::floor(cutoff / 86400));
    for (auto& [key, days] : day_peaks) days.erase(days.begin(), days.lower_bound(first_day));
    std::erase_if(heard, [&](const auto& entry) { return entry.second.last < cutoff; });
    std::erase_if(squares, [&](const auto& entry) { return entry.second < cutoff; });
    if (senders.size() > 200000) senders.clear();
    if (wspr_senders.size() > 200000) wspr_senders.clear();
    std::erase_if(spots, [&](const MapSpot& s) { return s.time < now - 86400 - 300; });
    std::vector<std::string> calls;
    std::unordered_map<std::string, std::uint32_t> index;
    for (MapSpot& s : spots) {
        const std::string& call = spot_calls[s.call];
        auto [it, added] = index.try_emplace(call, static_cast<std::uint32_t>(calls.size()));
        if (added) calls.push_back(call);
        s.call = it->second;
    }
    spot_calls = std::move(calls);
    spot_index = std::move(index);
}

double StationStats::read_fraction() const {
    if (!reading || read_start >= read_end) return 0;
    return std::clamp(double(position - read_start) / double(read_end - read_start), 0.0, 1.0);
}

}  // namespace stats
