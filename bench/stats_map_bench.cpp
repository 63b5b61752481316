// The Stats tab's and the Live Map's costs: the first 7-day read of a 1,000,000-line
// decode log, the longest wait a GUI-thread query sees meanwhile, a refresh of 5,000 new
// lines, and one full map redraw at 1120 x 820 of 24 h at 5,000 spots an hour on 8 bands,
// with the process's resident size. Prints the figures against the targets; --smoke runs
// small sizes and checks only that everything works.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "gui/map/map_area.hpp"
#include "gui/stats/model/station_stats.hpp"
#include "support/decode_log.hpp"
#include "support/test_support.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const std::uint64_t lines = smoke ? 20000 : 1000000;
    const double now = static_cast<double>(std::time(nullptr));
    testing_support::TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    {
        std::ofstream out(log, std::ios::binary);
        out << testing_support::generated_log(now - 7 * 86400 + 60, now, lines);
    }
    stats::StationStats stats(log, "FN42", stats::Countries{});
    // A GUI thread that asks for a snapshot every 10 ms while the read runs.
    std::atomic<bool> reading{true};
    double worst_wait = 0;
    std::thread gui([&] {
        while (reading) {
            auto start = Clock::now();
            (void)stats.lines();
            worst_wait = std::max(worst_wait, ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto start = Clock::now();
    stats.refresh(now);
    const double first_read = ms_since(start);
    reading = false;
    gui.join();
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << testing_support::generated_log(now, now + 60, 5000);
    }
    start = Clock::now();
    stats.refresh(now + 60);
    const double appended = ms_since(start);

    // 24 h at 5,000 spots an hour over 8 bands from 400 places.
    stats::MapSpots set;
    set.now = now;
    set.bands = launcher::activity_bands();
    set.bands.push_back({"Other", "#63b6ee", 0, 0});
    const std::uint64_t spots = smoke ? 5000 : 120000;
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) set.calls.push_back("K" + std::to_string(i));
    static const std::uint8_t bands[8] = {1, 3, 4, 5, 6, 7, 8, 9};
    for (std::uint64_t i = 0; i < spots; ++i) {
        stats::MapSpot s;
        s.time = now - 86400 + 86400.0 * double(i) / double(spots);
        int place = int(random() % 400);
        s.lat = float(-60 + place % 20 * 6.5);
        s.lon = float(-175 + place / 20 * 17.5);
        s.call = std::uint32_t(random() % 2000);
        s.snr = -10;
        s.band = bands[random() % 8];
        set.spots.push_back(s);
    }
    live_map_gui::MapArea area;
    area.persist = false;
    area.view.window_length = 86400;
    area.view.show(set);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1120, 820);
    cairo_t* cr = cairo_create(surface);
    area.view.prepare_view(1120, 820);
    area.draw_map(cr);  // the first draw lays out the pills and builds the outline
    double redraw = 1e9;
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        area.view.prepare_view(1120, 820);
        area.draw_map(cr);
        redraw = std::min(redraw, ms_since(start));
    }
    // A pan moves the view at every step: the land, night and openings are drawn anew.
    double panned = 1e9;
    for (int i = 0; i < 5; ++i) {
        area.view.centre_x += 0.01;
        start = Clock::now();
        area.view.prepare_view(1120, 820);
        area.draw_map(cr);
        panned = std::min(panned, ms_since(start));
    }
    // The hidden animation at full show: a missile in flight and one exploding.
    area.view.spot_set.home = std::pair{42.5, -71.0};
    area.missiles.launch(area.view.spot_set.home, "JO62, PM95", now);
    area.missiles.nukes[1].launched -= area.missiles.nukes[1].flight + 1;
    area.missiles.animate(now + 1);
    double missiles = 1e9;
    for (int i = 0; i < 5; ++i) {
        start = Clock::now();
        area.view.prepare_view(1120, 820);
        area.draw_map(cr);
        missiles = std::min(missiles, ms_since(start));
    }
    area.missiles.nukes.clear();
    if (std::getenv("BENCH_PARTS")) {
        auto time_draw = [&] {
            double best = 1e9;
            for (int i = 0; i < 3; ++i) {
                auto t0 = Clock::now();
                area.draw_map(cr);
                best = std::min(best, ms_since(t0));
            }
            return best;
        };
        auto openings = area.view.openings;
        area.view.openings.clear();
        ++area.view.generation;
        std::printf("without openings: %.1f ms\n", time_draw());
        auto dots = area.view.dots;
        area.view.dots.clear();
        std::printf("without openings and dots: %.1f ms\n", time_draw());
        area.view.dots = dots;
        area.view.openings = openings;
        ++area.view.generation;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    const long rss = rss_kib();

    std::printf("first 7-day read of %llu lines: %.0f ms (target <= 2000)\n", (unsigned long long)lines, first_read);
    std::printf("longest GUI-thread wait during it: %.1f ms (target <= 50)\n", worst_wait);
    std::printf("refresh of 5,000 new lines: %.1f ms (target <= 50)\n", appended);
    std::printf("map redraw, %llu spots, %zu dots, %zu openings: %.1f ms (target <= 30)\n", (unsigned long long)spots,
                area.view.dots.size(), area.view.openings.size(), redraw);
    std::printf("map redraw while panning (ground drawn anew): %.1f ms\n", panned);
    std::printf("map redraw with two missiles, one exploding: %.1f ms\n", missiles);
    std::printf("resident size: %ld MiB (target < 150)\n", rss / 1024);
    if (stats.lines() < lines || area.view.dots.empty()) {
        std::printf("FAILED: the log or the spots were not taken in\n");
        return 1;
    }
    if (smoke) return 0;
    return first_read <= 2000 && worst_wait <= 50 && appended <= 50 && redraw <= 30 && rss < 150 * 1024 ? 0 : 2;
}
