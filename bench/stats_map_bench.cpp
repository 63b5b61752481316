// The Stats tab's and the Live Map's costs on a busy station's decode log: 1,000,000 lines
// over seven days in the engine's ALL.TXT format (made here with a fixed seed: tens of
// thousands of stations from many countries with their grids, QSOs and CQs on eleven bands
// whose activity follows the day, FT8 with FT4, WSPR and JS8 beside it).
//
// Measured, each at least five times, with the least, median and greatest figure beside
// its target (met only when the median meets it):
// - with a display (xvfb-run -a stats_map_bench): a window with the Stats and Live Map tabs
//   shown reads the log as the program does; a 5 ms timer on the main loop records how late
//   it fires (the main loop's longest stall) until the map shows that read; then 5,000 lines
//   are appended and the time until the tab shows them is taken. The read's own time and
//   memory are stats_read_bench's, in the real window;
// - each Live Map interaction step (pan, wheel zoom, timeline drag, band toggle) redrawn at
//   1120 x 820 with 20,000 spots in the window and the openings on.
//
// stats_map_bench [--smoke] [--runs N]
// stats_map_bench --write-log PATH [--lines N] [--now T]: writes the log alone and prints
//   its line count (the tests recount such a log on their own); --read-log PATH [--now T]
//   reads one in this process (for a profiler).
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/bench_figures.hpp"
#include "engine/decode/all_txt.hpp"
#include "gui/map/map_area.hpp"
#include "gui/stats/model/station_stats.hpp"
#include "gui/stats/stats_area.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;
using bench::ms_since;

namespace {

// ---------------------------------------------------------------------------------------
// The log.

// A fixed random sequence (splitmix64): the same log on every machine and library.
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) / 9007199254740992.0; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(unit() * double(n)); }
    bool chance(double p) { return unit() < p; }
};

struct Region {
    const char* prefixes;  // space separated
    double lat0, lat1, lon0, lon1;
    double weight;
};

// Where a busy European or North American station hears FT8 from, roughly by activity.
const Region regions[] = {
    {"K W N KD KB KC KE KF WA WB AA AB", 29, 48, -123, -70, 22},
    {"VE VA", 43, 53, -123, -63, 3},
    {"JA JH JR JE JF JG JI", 31, 43, 130, 141, 8},
    {"DL DK DJ DO DG DM", 47.5, 54.5, 6, 14.5, 9},
    {"G M 2E", 50, 58, -5, 1.5, 5},
    {"F", 43, 50, -1, 7, 3},
    {"I IZ IK IW", 38, 46, 8, 17, 4},
    {"EA EB EC", 36, 43, -8, 3, 3},
    {"SP SQ", 50, 54, 15, 23, 3},
    {"UA RA RW RN", 50, 60, 30, 50, 5},
    {"RA RU", 52, 60, 60, 90, 1.5},
    {"UR UT US", 46, 51, 24, 38, 2},
    {"PA PD", 51, 53, 4, 7, 2},
    {"SM SA", 56, 65, 12, 20, 1.5},
    {"OH OG", 60, 66, 22, 30, 1},
    {"OK OL", 49, 51, 12, 18.5, 1.5},
    {"HA HG", 46, 48.5, 16, 22.5, 1},
    {"YO", 44, 48, 21, 29, 1},
    {"LZ", 41.5, 44, 22.5, 28.5, 0.7},
    {"9A", 43, 46, 14, 19, 0.7},
    {"S5", 45.5, 46.8, 13.5, 16.5, 0.4},
    {"PY PU PP", -30, -5, -55, -35, 2.5},
    {"LU LW", -40, -25, -68, -57, 1},
    {"CE CA", -40, -20, -72, -70, 0.4},
    {"VK", -38, -20, 115, 153, 2},
    {"ZL", -46, -36, 168, 178, 0.5},
    {"ZS", -34, -25, 18, 31, 0.5},
    {"VU", 10, 28, 72, 88, 0.5},
    {"BY BG BD", 22, 40, 105, 122, 1},
    {"YB YC", -8, -2, 105, 115, 1},
    {"XE", 17, 28, -105, -97, 0.5},
    {"KP", 18, 18.5, -67, -65.5, 0.3},
    {"KH", 19, 22, -160, -155, 0.2},
    {"KL", 58, 65, -165, -140, 0.2},
    {"3D", -19, -16, 177, 183, 0.1},  // Fiji, across the date line
    {"4X 4Z", 30, 33, 34, 35.5, 0.5},
    {"HS", 13, 18, 99, 104, 0.3},
    {"5Z", -3, 1, 35, 39, 0.1},
    {"EA", 27, 29, -18, -13, 0.2},
    {"TF", 63.5, 66, -22, -14, 0.1},
    {"OX", 60, 70, -52, -45, 0.05},
    {"HL DS", 34, 38, 126, 129, 1},
    {"BV", 22, 25, 120, 122, 0.4},
    {"CT", 37, 42, -9, -7, 0.7},
    {"ON", 49.5, 51.5, 2.5, 6, 0.8},
    {"OE", 46.5, 49, 9.5, 17, 0.8},
    {"HB", 46, 47.8, 6, 10.5, 0.7},
    {"OZ", 54.5, 57.7, 8, 13, 0.6},
    {"LA", 58, 70, 5, 30, 0.6},
    {"ES YL LY", 54, 59.5, 21, 28, 0.7},
};

struct BandPlan {
    const char* name;
    double ft8, ft4, wspr, js8;  // dial MHz; 0 when none
    double day, night;           // relative activity at local noon and at night
    double share;                // of the station pool that works the band
};

const BandPlan bands[] = {
    {"160m", 1.840, 0, 1.8366, 0, 0.05, 1.2, 0.08},   {"80m", 3.573, 3.575, 3.5686, 3.578, 0.4, 2.5, 0.2},
    {"60m", 5.357, 0, 5.2872, 0, 0.2, 0.5, 0.05},      {"40m", 7.074, 7.0475, 7.0386, 7.078, 2.5, 4.5, 0.45},
    {"30m", 10.136, 10.140, 10.1387, 10.130, 2.0, 1.8, 0.3}, {"20m", 14.074, 14.080, 14.0956, 14.078, 7.0, 2.0, 0.6},
    {"17m", 18.100, 18.104, 18.1046, 0, 2.5, 0.4, 0.25}, {"15m", 21.074, 21.140, 21.0946, 0, 3.0, 0.2, 0.3},
    {"12m", 24.915, 24.919, 24.9246, 0, 1.2, 0.05, 0.15}, {"10m", 28.074, 28.180, 28.1246, 28.078, 2.5, 0.05, 0.3},
    {"6m", 50.313, 50.318, 50.293, 0, 0.4, 0.02, 0.08},
};
constexpr std::size_t band_count = sizeof bands / sizeof bands[0];

struct Station {
    std::string call;
    std::string grid;
    double activity;
    std::string last_text;  // a station often sends its last message again
};

std::string maidenhead(double lat, double lon) {
    lon = std::fmod(lon + 180 + 720, 360);
    lat = std::clamp(lat + 90, 0.0, 179.999);
    std::string g(4, 'A');
    g[0] = static_cast<char>('A' + int(lon / 20));
    g[1] = static_cast<char>('A' + int(lat / 10));
    g[2] = static_cast<char>('0' + int(std::fmod(lon, 20) / 2));
    g[3] = static_cast<char>('0' + int(std::fmod(lat, 10)));
    return g;
}

class LogMaker {
public:
    explicit LogMaker(std::uint64_t seed, std::size_t stations) : random(seed) {
        double total = 0;
        for (const auto& r : regions) total += r.weight;
        std::unordered_set<std::string> taken;
        pool.reserve(stations);
        while (pool.size() < stations) {
            double pick = random.unit() * total;
            const Region* region = &regions[0];
            for (const auto& r : regions)
                if ((pick -= r.weight) < 0) {
                    region = &r;
                    break;
                }
            std::vector<std::string> prefixes;
            for (const char* p = region->prefixes; *p;) {
                const char* end = std::strchr(p, ' ');
                if (!end) end = p + std::strlen(p);
                prefixes.emplace_back(p, end);
                p = *end ? end + 1 : end;
            }
            std::string call = prefixes[random.below(prefixes.size())];
            call += static_cast<char>('0' + random.below(10));
            const std::size_t letters = 1 + random.below(10) / 4;  // mostly two or three
            for (std::size_t i = 0; i < std::min<std::size_t>(letters + 1, 3); ++i)
                call += static_cast<char>('A' + random.below(26));
            if (!taken.insert(call).second) continue;
            const double lat = region->lat0 + random.unit() * (region->lat1 - region->lat0);
            const double lon = region->lon0 + random.unit() * (region->lon1 - region->lon0);
            // A few very active stations, many heard now and then.
            const double activity = std::exp(2.2 * (random.unit() + random.unit() + random.unit() - 1.5));
            pool.push_back({call, maidenhead(lat, lon), activity, {}});
            home_lon.push_back(lon);
        }
        for (std::size_t b = 0; b < band_count; ++b) {
            double sum = 0;
            for (std::size_t s = 0; s < pool.size(); ++s)
                if (random.chance(bands[b].share)) {
                    sum += pool[s].activity;
                    on_band[b].push_back(s);
                    cumulative[b].push_back(sum);
                }
        }
    }

    // Writes `lines` lines over [from, to) (CR LF line ends, as the engines append them)
    // through `sink` in pieces; returns the number of distinct FT8 message texts.
    std::size_t write(double from, double to, std::uint64_t lines, const std::function<void(const std::string&)>& sink) {
        const std::int64_t first = static_cast<std::int64_t>(std::ceil(from / 15));
        const std::int64_t last = static_cast<std::int64_t>(std::floor((to - 1) / 15));
        std::vector<double> weight;
        double total = 0;
        for (std::int64_t p = first; p <= last; ++p) {
            weight.push_back(rate(double(p) * 15));
            total += weight.back();
        }
        std::unordered_set<std::string> texts;
        std::string out;
        double cumulative_lines = 0;
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < weight.size(); ++i) {
            cumulative_lines += weight[i] / total * double(lines);
            const auto upto = i + 1 == weight.size() ? lines : static_cast<std::uint64_t>(std::llround(cumulative_lines));
            const double t = double(first + std::int64_t(i)) * 15;
            for (; written < upto; ++written) {
                line(t, out, texts);
                if (out.size() > (1 << 20)) {
                    sink(out);
                    out.clear();
                }
            }
        }
        sink(out);
        return texts.size();
    }

private:
    Random random;
    std::vector<Station> pool;
    std::vector<double> home_lon;
    std::vector<std::size_t> on_band[band_count];
    std::vector<double> cumulative[band_count];

    // Band activity at time t, from the day at the longitudes most stations live at.
    static double band_rate(const BandPlan& b, double t) {
        const double hour = std::fmod(t / 3600, 24);
        // Daylight over Europe and North America: highest about 15 UTC, lowest about 03 UTC.
        const double light = 0.5 + 0.5 * std::cos((hour - 15) / 24 * 2 * M_PI);
        return b.night + (b.day - b.night) * light;
    }
    static double rate(double t) {
        double sum = 0;
        for (const auto& b : bands) sum += band_rate(b, t);
        return sum;
    }

    std::size_t station_on(std::size_t band) {
        const auto& c = cumulative[band];
        const double pick = random.unit() * c.back();
        return on_band[band][static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), pick) - c.begin()) %
                             on_band[band].size()];
    }

    static std::string report(int snr) {
        char text[8];
        std::snprintf(text, sizeof text, "%+03d", std::clamp(snr, -30, 30));
        return text;
    }

    void line(double t, std::string& out, std::unordered_set<std::string>& texts) {
        double pick = random.unit() * rate(t);
        std::size_t b = 0;
        for (; b + 1 < band_count; ++b)
            if ((pick -= band_rate(bands[b], t)) < 0) break;
        const BandPlan& plan = bands[b];
        Station& s = pool[station_on(b)];
        Decode d;
        d.snr = -24 + static_cast<int>(34 * std::pow(random.unit(), 1.6));
        d.dt = std::round((random.unit() * 2 - 0.4) * 10) / 10;
        d.audio_hz = 200 + static_cast<int>(random.below(2800));
        DigitalMode mode = DigitalMode::FT8;
        double dial = plan.ft8;
        const double kind = random.unit();
        if (kind < 0.035 && plan.wspr > 0) {
            mode = DigitalMode::WSPR;
            dial = plan.wspr;
            d.message = s.call + " " + s.grid + " " + std::to_string(23 + 10 * random.below(3) + 3 * random.below(2));
            d.drift = static_cast<int>(random.below(3)) - 1;
            t = std::floor(t / 120) * 120;
        } else if (kind < 0.06 && plan.js8 > 0) {
            static const DigitalMode speeds[] = {DigitalMode::JS8, DigitalMode::JS8, DigitalMode::JS8_FAST,
                                                 DigitalMode::JS8_SLOW, DigitalMode::JS8_TURBO};
            mode = speeds[random.below(5)];
            dial = plan.js8;
            const bool beacon = random.chance(0.5);
            d.message = beacon ? s.call + ": @HB HEARTBEAT " + s.grid : s.call + ": @ALLCALL SNR " + report(d.snr);
            d.frame = "AbCdEfGhIjKl";
            d.flags = 1;
            d.sender = s.call;
            d.grid = beacon || random.chance(0.3) ? s.grid : "";
        } else {
            if (kind < 0.13 && plan.ft4 > 0) {
                mode = DigitalMode::FT4;
                dial = plan.ft4;
            }
            d.message = ftx_text(s, b);
            if (mode == DigitalMode::FT8) texts.insert(d.message);
        }
        std::string record = all_txt_record(t, dial * 1e6, d, mode);
        record.insert(record.size() - 1, 1, '\r');
        out += record;
    }

    std::string ftx_text(Station& s, std::size_t band) {
        if (!s.last_text.empty() && random.chance(0.47)) return s.last_text;
        const double kind = random.unit();
        std::string text;
        if (kind < 0.42) {
            static const char* const flavours[] = {"DX", "POTA", "NA", "EU", "JA", "SOTA"};
            text = "CQ ";
            if (random.chance(0.12)) text += std::string(flavours[random.below(6)]) + " ";
            text += s.call;
            if (!random.chance(0.04)) text += " " + s.grid;
        } else if (kind < 0.985) {
            const Station& to = pool[station_on(band)];
            if (&to == &s) return "CQ " + s.call + " " + s.grid;
            text = to.call + " " + s.call + " ";
            const double step = random.unit();
            if (step < 0.2) text += s.grid;
            else if (step < 0.45) text += report(-24 + int(random.below(34)));
            else if (step < 0.65) text += "R" + report(-24 + int(random.below(34)));
            else if (step < 0.83) text += "RR73";
            else if (step < 0.95) text += "73";
            else text += "RRR";
        } else {
            // What a decoder also prints: hashed calls, portable calls, contest exchanges, free text.
            static const char* const odd[] = {"TNX 73 GL", "<...> ", "TU; ", "CQ ", "QRZ "};
            const std::size_t k = random.below(5);
            text = odd[k];
            if (k == 1) text += s.call + " " + report(d_snr());
            else if (k == 2) text += s.call + " " + pool[random.below(pool.size())].call + " R 579 0" + std::to_string(random.below(10));
            else if (k == 3) text += s.call + "/P " + s.grid;
            else if (k == 4) text += s.call + " " + s.grid;
        }
        s.last_text = text;
        return text;
    }
    int d_snr() { return -24 + static_cast<int>(random.below(30)); }
};

std::size_t make_log(const std::string& path, double now, std::uint64_t lines, std::uint64_t* bytes) {
    LogMaker maker(64, 24000);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::uint64_t size = 0;
    const std::size_t texts = maker.write(now - 7 * 86400 + 60, now, lines, [&](const std::string& piece) {
        std::fwrite(piece.data(), 1, piece.size(), f);
        size += piece.size();
    });
    std::fclose(f);
    if (bytes) *bytes = size;
    return texts;
}

// The log made in a child process, so that the reading processes forked later start small.
std::size_t write_log(const std::string& path, double now, std::uint64_t lines, std::uint64_t* bytes) {
    struct Made {
        std::uint64_t texts = 0, bytes = 0;
    };
    const auto made = bench::in_child<Made>([&](Made& m) {
        m.texts = make_log(path, now, lines, &m.bytes);
        return true;
    });
    if (!made) {
        std::fprintf(stderr, "stats_map_bench: the log could not be made\n");
        std::exit(1);
    }
    if (bytes) *bytes = made->bytes;
    return static_cast<std::size_t>(made->texts);
}
// Lines appended later: the next minute of the same station.
std::string appended_lines(double from, std::uint64_t lines) {
    LogMaker maker(65, 24000);
    std::string out;
    maker.write(from, from + 60, lines, [&](const std::string& piece) { out += piece; });
    return out;
}

// ---------------------------------------------------------------------------------------
// The Live Map at 1120 x 820 with a window holding `wanted` spots, openings on.

struct MapSteps {
    std::vector<double> pan, zoom, drag, toggle;
    std::vector<double> zoom_sharp, drag_sharp;  // until the layers drawn on the worker are shown
    std::size_t spots = 0, dots = 0, openings = 0;
    double window_hours = 0;
};

MapSteps map_steps(stats::MapSpots set, std::size_t wanted, int steps) {
    MapSteps out;
    const double now = set.now;
    std::vector<double> times;
    for (const auto& s : set.spots)
        if (s.time <= now) times.push_back(s.time);
    std::sort(times.begin(), times.end());
    double from = now - 86400;
    if (times.size() > wanted) from = times[times.size() - wanted];
    const double length = std::clamp(std::ceil((now - from) / 60) * 60, 600.0, 86400.0);
    live_map_gui::MapArea area;
    area.persist = false;
    area.view.window_length = length;
    area.view.show(std::move(set));
    out.window_hours = length / 3600;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1120, 820);
    cairo_t* cr = cairo_create(surface);
    cairo_surface_t* strip = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1120, 96);
    cairo_t* tl = cairo_create(strip);
    auto draw = [&](bool timeline) {
        area.view.prepare_view(1120, 820);
        area.draw_map(cr);
        if (timeline) area.draw_timeline_sized(tl, 1120, 96);
        cairo_surface_flush(surface);
    };
    // Until the layers drawn on the workers fit the view: a draw asks anew when the view
    // moved on while they were drawn, as the map's own draw does.
    auto sharp = [&] {
        for (int i = 0; i < 3000 && area.layers_pending(); ++i) {
            area.wait_for_layers(0.01);
            draw(false);
        }
    };
    draw(true);  // the first draw fits the view and asks for the layers later draws reuse
    sharp();
    draw(true);
    // Between two steps the main loop takes what the workers handed back, as between two
    // pointer events.
    auto between = [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    };
    for (const auto& d : area.view.dots) out.spots += d.spots;
    out.dots = area.view.dots.size();
    out.openings = area.view.openings.size();
    // Pan: a press in the middle, then the pointer 24 pixels further at each step (past
    // the kept margin now and then).
    area.view.map_press(560, 410, false);
    for (int i = 1; i <= steps; ++i) {
        auto t = Clock::now();
        area.view.map_motion(560 - 24.0 * i, 410 + 4.0 * i);
        draw(false);
        out.pan.push_back(ms_since(t));
        between();
    }
    area.view.map_release();
    for (int i = 0; i < steps; ++i) {
        auto t = Clock::now();
        area.view.map_scroll(500 + 7.0 * i, 400, i % 4 < 2 ? 1 : -1);
        draw(false);
        out.zoom.push_back(ms_since(t));
        between();
    }
    // How soon a zoom step is sharp again: the worker's layers back and drawn.
    for (int i = 0; i < std::max(5, steps / 4); ++i) {
        sharp();
        auto t = Clock::now();
        area.view.map_scroll(560, 410, i % 2 ? -1 : 1);
        draw(false);
        sharp();
        out.zoom_sharp.push_back(ms_since(t));
    }
    // The timeline: the window's left end dragged 6 pixels at a step.
    const double left = area.view.axis_x(area.view.window_start);
    area.view.timeline_press(left, 40);
    for (int i = 1; i <= steps; ++i) {
        auto t = Clock::now();
        area.view.timeline_motion(left - 6.0 * (i % 10 < 5 ? i % 10 : 10 - i % 10));
        const double moved = ms_since(t);
        draw(true);
        out.drag.push_back(ms_since(t));
        if (std::getenv("BENCH_PARTS")) std::printf("drag step: regather %.1f, draws %.1f\n", moved, out.drag.back() - moved);
        between();
    }
    for (int i = 0; i < std::max(5, steps / 4); ++i) {
        sharp();
        auto t = Clock::now();
        area.view.timeline_motion(left - 6.0 * (i % 2 ? 0 : 3));
        draw(true);
        sharp();
        out.drag_sharp.push_back(ms_since(t));
    }
    area.view.timeline_release();
    if (std::getenv("BENCH_PARTS")) {
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            area.view.regather();
            const double all = ms_since(t);
            t = Clock::now();
            auto dots = live_map::gather(area.view.spot_set.spots, area.view.window_start, area.view.window_end, area.view.band_shown);
            const double gathered = ms_since(t);
            t = Clock::now();
            auto rings = live_map::openings(dots, 0, 3);
            std::printf("regather %.1f ms: gather %.1f, openings %.1f\n", all, gathered, ms_since(t));
        }
    }
    for (int i = 0; i < steps; ++i) {
        auto t = Clock::now();
        area.view.toggle_band(i % 2 ? "40m" : "20m");
        draw(true);
        out.toggle.push_back(ms_since(t));
        between();
    }
    cairo_destroy(tl);
    cairo_surface_destroy(strip);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
}

// ---------------------------------------------------------------------------------------
// The window: the Stats tab and the Live Map reading the log as the program does.

struct WindowRun {
    double read_ms = 0;       // from showing the Stats tab to the map showing the spots
    double worst_stall = 0;   // longest the main loop was late over that time
    double worst_work = 0;    // most CPU time of the main thread itself between two ticks
    double append_shown_s = 0;  // from appending 5,000 lines to the tab showing them
    double append_stall = 0;
    std::uint64_t map_spots = 0;
};

// Runs the main loop until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
    }
    return true;
}

WindowRun window_run(const std::string& log, const std::string& tail, bool append) {
    WindowRun out;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 950);
    GtkWidget* notebook = gtk_notebook_new();
    gtk_container_add(GTK_CONTAINER(window), notebook);
    auto stats_tab = std::make_unique<stats_gui::StatsArea>();
    auto map_tab = std::make_unique<live_map_gui::MapArea>();
    stats_tab->persist = false;
    map_tab->persist = false;
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_label_new("Receivers"), gtk_label_new("Receivers"));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), map_tab->build(), gtk_label_new("Live Map"));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), stats_tab->build(), gtk_label_new("Stats"));
    // Wired as the program wires them: every finished read hands the map its spots.
    stats_tab->settings = [&] { return std::pair<std::string, std::string>{log, "JO62"}; };
    bool shown_on_map = false;
    stats_tab->on_refreshed = [&] {
        if (!stats_tab->stats) return;
        auto t = Clock::now();
        auto set = stats_tab->stats->map_spots(static_cast<double>(g_get_real_time()) / 1e6);
        const double copied = ms_since(t);
        out.map_spots = set.spots.size();
        t = Clock::now();
        map_tab->take(std::move(set));
        if (std::getenv("BENCH_PARTS"))
            std::printf("  read shown: map spots copied in %.1f ms, shown in %.1f ms (%zu dots, %zu openings)\n", copied,
                        ms_since(t), map_tab->view.dots.size(), map_tab->view.openings.size());
        shown_on_map = true;
    };
    map_tab->refresh = [&] { stats_tab->refresh(); };
    gtk_widget_show_all(window);
    pump_until([] { return false; }, 0.5);
    // The main loop's own clock: a 5 ms timer that notes how late it fires.
    // With BENCH_PARTS set it prints each stall over 20 ms with the main thread's own CPU
    // time in it (the rest is waiting for a processor).
    struct Beat {
        Clock::time_point last = Clock::now(), origin = Clock::now();
        double worst = 0, cpu = 0, work = 0;
        bool tell = std::getenv("BENCH_PARTS") != nullptr;
    } beat;
    auto thread_cpu_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    };
    beat.cpu = thread_cpu_ms();
    const guint beat_id = g_timeout_add(5, +[](gpointer d) -> gboolean {
        auto* b = static_cast<Beat*>(d);
        const auto now = Clock::now();
        const double late = std::chrono::duration<double, std::milli>(now - b->last).count() - 5;
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        const double cpu = double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
        if (b->tell && late > 20)
            std::printf("  stall %.1f ms at %.0f ms, main thread CPU %.1f ms\n", late,
                        std::chrono::duration<double, std::milli>(now - b->origin).count(), cpu - b->cpu);
        b->worst = std::max(b->worst, late);
        b->work = std::max(b->work, cpu - b->cpu);
        b->last = now;
        b->cpu = cpu;
        return G_SOURCE_CONTINUE;
    }, &beat);
    pump_until([] { return false; }, 0.2);
    beat.worst = beat.work = 0;
    // The Stats tab shown: its first read starts; halfway the Live Map tab is shown.
    const auto start = Clock::now();
    beat.origin = start;
    auto phase = [&](const char* what) {
        if (beat.tell) std::printf("  %s at %.0f ms\n", what, ms_since(start));
    };
    auto show_page = [&](int page) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), page);
        stats_tab->source(log, "JO62");
        map_tab->visible(page == 1);
        stats_tab->visible(true);
    };
    show_page(2);
    phase("Stats shown");
    pump_until([] { return false; }, 0.15);
    phase("Live Map shown");
    show_page(1);
    const bool read = pump_until([&] { return shown_on_map && !map_tab->layers_pending(); }, 120);
    pump_until([] { return false; }, 0.1);  // the map's draw after the spots came
    out.read_ms = ms_since(start);
    out.worst_stall = beat.worst;
    out.worst_work = beat.work;
    if (beat.tell) {
        auto t = Clock::now();
        stats_tab->show(stats_tab->summary);
        const double tables = ms_since(t);
        t = Clock::now();
        stats_tab->update_series();
        std::printf("  the Stats tab's tables again: %.1f ms, its series %.1f ms\n", tables, ms_since(t));
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1400, 880);
        for (int i = 0; i < 2; ++i) {
            cairo_t* cr = cairo_create(surface);
            t = Clock::now();
            map_tab->draw_map(cr);
            std::printf("  a map draw %s: %.1f ms\n", i ? "with its dot pictures" : "making its dot pictures", ms_since(t));
            cairo_destroy(cr);
        }
        cairo_surface_destroy(surface);
        pump_until([] { return false; }, 0.1);
    }
    if (!read) out.read_ms = -1;
    // 5,000 lines more: the next refresh of the shown tab takes them in.
    beat.worst = 0;

    const std::uint64_t before = stats_tab->stats ? stats_tab->stats->lines() : 0;
    {
        std::ofstream f(log, std::ios::binary | std::ios::app);
        f << tail;
    }
    const auto appended = Clock::now();
    const std::uint64_t week = stats_tab->summary.decodes_week;
    const bool taken = !append || pump_until([&] { return stats_tab->summary.decodes_week > week; }, 45);
    out.append_shown_s = taken ? ms_since(appended) / 1000 : -1;
    out.append_stall = beat.worst;
    g_source_remove(beat_id);
    (void)before;
    map_tab->visible(false);
    stats_tab->visible(false);
    gtk_widget_destroy(window);
    stats_tab.reset();
    map_tab.reset();
    pump_until([] { return false; }, 0.3);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = 5;
    std::string write_only, read_only;
    std::uint64_t lines = 1000000;
    double now = std::floor(static_cast<double>(std::time(nullptr)) / 60) * 60;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--write-log" && i + 1 < argc) write_only = argv[++i];
        else if (a == "--read-log" && i + 1 < argc) read_only = argv[++i];
        else if (a == "--lines" && i + 1 < argc) lines = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--now" && i + 1 < argc) now = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: stats_map_bench [--smoke] [--runs N] | --write-log PATH [--lines N] [--now T]\n");
            return 1;
        }
    }
    if (!write_only.empty()) {
        const std::size_t texts = write_log(write_only, now, lines, nullptr);
        std::printf("%llu lines, %zu distinct FT8 texts\n", (unsigned long long)lines, texts);
        return 0;
    }
    if (!read_only.empty()) {
        // One read in this process, for a profiler.
        stats::StationStats stats(read_only, "JO62", stats::Countries::standard());
        auto t0 = Clock::now();
        stats.refresh(now);
        std::printf("%llu lines in %.0f ms\n", (unsigned long long)stats.lines(), ms_since(t0));
        return 0;
    }
    if (smoke) {
        lines = 30000;
        runs = 1;
    }
    bench::Report report;
    report.smoke = smoke;
    std::printf("machine: %ld processors, load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
                bench::load_average().c_str());
    testing_support::TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    std::uint64_t bytes = 0;
    auto start = Clock::now();
    const std::size_t texts = write_log(log, now, lines, &bytes);
    std::printf("log: %llu lines over 7 days, %zu distinct FT8 texts, %.1f MB (made in %.1f s)\n",
                (unsigned long long)lines, texts, double(bytes) / 1e6, ms_since(start) / 1000);
    const std::string tail = appended_lines(now, 5000);

    // The window, when there is a display.
    if (gtk_init_check(nullptr, nullptr)) {
        const auto size = std::filesystem::file_size(log);
        std::vector<double> read_ms, stall, work, shown, append_stall;
        for (int r = 0; r < runs; ++r) {
            const WindowRun w = window_run(log, tail, !smoke);
            std::filesystem::resize_file(log, size);
            if (w.read_ms < 0 || w.append_shown_s < 0) {
                std::printf("FAILED: the window did not show the read (%.0f ms) or the appended lines (%.1f s)\n",
                            w.read_ms, w.append_shown_s);
                return 1;
            }
            read_ms.push_back(w.read_ms);
            stall.push_back(w.worst_stall);
            work.push_back(w.worst_work);
            shown.push_back(w.append_shown_s);
            append_stall.push_back(w.append_stall);
        }
        report.line("Window: longest main-loop stall over that time (Stats, then Live Map shown)", stall, "ms", 50);
        report.line("Window: most CPU time of the main thread itself between two ticks of it", work, "ms", 0);
        report.line("Window: 5,000 appended lines shown by the tab's refresh", shown, "s", 30);
        report.line("Window: longest main-loop stall while waiting for them", append_stall, "ms", 50);
    } else {
        std::printf("Window: no display (run under xvfb-run -a for the main-loop figures)\n");
    }

    // The Live Map from the log's own spots of the last 24 hours.
    {
        stats::StationStats stats(log, "JO62", stats::Countries::standard());
        stats.refresh(now);
        stats::MapSpots set = stats.map_spots(now);
        const std::size_t day_spots = set.spots.size();
        const MapSteps m = map_steps(std::move(set), smoke ? 2000 : 20000, smoke ? 5 : 20);
        std::printf("Live Map: %zu spots in 24 h; a %.1f h window holds %zu spots in %zu dots, %zu opening outlines\n",
                    day_spots, m.window_hours, m.spots, m.dots, m.openings);
        report.line("Live Map: pan step redrawn", m.pan, "ms", 30);
        report.line("Live Map: wheel zoom step redrawn", m.zoom, "ms", 30);
        report.line("Live Map: timeline drag step redrawn (map and timeline)", m.drag, "ms", 30);
        report.line("Live Map: band toggle redrawn (map and timeline)", m.toggle, "ms", 30);
        report.line("Live Map: a zoom step sharp again (layers drawn on the worker)", m.zoom_sharp, "ms", 0);
        report.line("Live Map: a drag step's openings shown (drawn on the worker)", m.drag_sharp, "ms", 0);
        if (!smoke && m.spots < 20000) {
            std::printf("FAILED: the window holds fewer than 20,000 spots\n");
            return 1;
        }
    }
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    return report.status();
}
