// The desktop program as a busy station's owner runs it: the real window with its normal
// run (device listing, log trimming, history, autostart, the Stats preload), cty.dat in the
// state folder, a 7-day decode log of a busy station, three receivers (SDRplay stand-ins
// behind the real engine). Each run is a fresh process: from its start to the first frame
// the X server shows with a picture in it; then, on the window's own main thread, the
// longest main-loop stall of each phase: the first seconds, a Stats read, Start receivers,
// the first view of every Live page, the receivers running, Stop. Then the Live Map with
// the day's spots (the window set to 24 h): pan, wheel, timeline and band steps sent as
// pointer input through the X server (XTEST), each timed until the server reports the map
// drawn anew (DAMAGE).
//   xvfb-run -a -s "-screen 0 1600x1000x24" gui_bench [--smoke] [--runs N] [--lines N]
// --smoke: one short run on a small log, nothing judged. GUI_BENCH_TRACE=1 prints where the
// main thread was during each stall over 45 ms (=full: the toolkit's frames too). GUI_BENCH_SHOT=F.png saves the window with
// the receivers running.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_figures.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "platform/product_folders.hpp"
#include "support/standin_receivers.hpp"
// Last: the X headers define macros (None, Status, Bool) the others would trip on.
#include "bench/gui_probe.hpp"

namespace {

namespace fs = std::filesystem;
using probe::Clock;

constexpr int kReceivers = 3;
// The window's first layout and frame count in the time it takes to show, not as a stall.
const char* const kBeforeFrame = "before the first frame";
const char* const kCty = "/usr/share/hamradio-files/cty.dat";  // Debian's hamradio-files

// The run's folder: the session with three receivers on the log, cty.dat, the map's 24 h.
std::string prepare(const fs::path& dir, const std::string& log) {
    std::ofstream(dir / "script") << testing_support::standin_script(kReceivers);
    setenv("FAKE_SDRPLAY_SCRIPT", (dir / "script").c_str(), 1);
    setenv("MORLITH_USB_ROOT", (dir / "usb").c_str(), 1);
    setenv("MORLITH_CALLSIGN_OFFLINE", "1", 1);
    fs::create_directories(dir / "usb");
    fs::create_directories(dir / "work");
    const fs::path state = platform::spotter_state_folder();
    fs::create_directories(state);
    if (fs::exists(kCty)) fs::copy_file(kCty, state / "cty.dat", fs::copy_options::overwrite_existing);
    const fs::path config = platform::spotter_config_folder();
    fs::create_directories(config);
    // A station set up long ago: its first run done, its call sign given.
    std::ofstream(config / "activity.ini") << "[Setup]\ndone=true\n\n[LiveMap]\nwindow=86400\nbands-off=\n";
    launcher::SessionProfile s;
    s.values = {{"mode", "decoder"},      {"bands", "20,40,30"},
                {"modes", "FT8"},         {"all-txt", log},
                {"grid", "JO62"},          {"callsign", "DL1BEN"},         {"work-dir", (dir / "work").string()},
                {"workers", "1"},         {"pskreporter", "false"},
                {"wsprnet", "false"},     {"api-library", MORLITH_FAKE_SDRPLAY}};
    testing_support::standin_receivers(s, {"20", "40", "30"}, MORLITH_FAKE_SDRPLAY);
    const std::string session = (dir / "bench.conf").string();
    launcher::save_session(session, s);
    return session;
}

// The scenario, one step at a time from a 20 ms timer on the main loop: each step waits for
// its condition (or its time), then acts and names the phase that follows.
struct Scenario {
    struct Step {
        std::string phase;
        std::function<bool()> ready;
        std::function<void()> act;
        double at_most_s = 60;
    };
    std::vector<Step> steps;
    std::size_t next = 0;
    Clock::time_point since = Clock::now();
    probe::Heartbeat* beat = nullptr;
    std::string failure;
    static gboolean turn(gpointer d) {
        auto* s = static_cast<Scenario*>(d);
        if (s->next >= s->steps.size()) return G_SOURCE_REMOVE;
        Step& step = s->steps[s->next];
        const double waited = std::chrono::duration<double>(Clock::now() - s->since).count();
        if (!step.ready()) {
            if (waited < step.at_most_s) return G_SOURCE_CONTINUE;
            s->failure = "timed out before: " + step.phase;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
        s->beat->phase(step.phase);
        if (step.act) step.act();
        ++s->next;
        s->since = Clock::now();
        return G_SOURCE_CONTINUE;
    }
};

std::function<bool()> after(Scenario& s, double seconds) {
    return [&s, seconds] { return Clock::now() - s.since >= std::chrono::duration<double>(seconds); };
}

// Where a widget's point is in the top-level window's coordinates.
void in_window(GtkWidget* w, double x, double y, int& wx, int& wy) {
    int tx = 0, ty = 0;
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), static_cast<int>(std::lround(x)),
                                     static_cast<int>(std::lround(y)), &tx, &ty);
    wx = tx;
    wy = ty;
}

// The map's pan, wheel, timeline and band steps as pointer input.
std::vector<probe::Step> map_steps(App& app, int repeat) {
    auto& m = app.map();
    auto& v = m.view;
    using probe::Input;
    std::vector<probe::Step> steps;
    const double mw = gtk_widget_get_allocated_width(m.map), mh = gtk_widget_get_allocated_height(m.map);
    const double f = v.map_width > 0 ? mw / v.map_width : 1;  // widget pixels per view unit
    int mx = 0, my = 0;
    in_window(m.map, 0, 0, mx, my);
    auto map_step = [&](const std::string& kind) {
        probe::Step s;
        s.kind = kind;
        s.x = mx, s.y = my, s.width = static_cast<int>(mw), s.height = static_cast<int>(mh);
        return s;
    };
    int cx = 0, cy = 0;
    in_window(m.map, mw * 0.45, mh * 0.55, cx, cy);
    for (int r = 0; r < repeat; ++r) {
        // A drag to the right and back, 30 px a step.
        for (int k = 0; k < 10; ++k) {
            auto s = map_step("pan");
            if (k == 0) s.before = {{Input::move, cx, cy}, {Input::press, 0, 0, 1}};
            const int x = cx + (k < 5 ? (k + 1) * 30 : (9 - k) * 30);
            s.timed = {{Input::move, x, cy}};
            steps.push_back(s);
        }
        steps.back().timed.push_back({Input::release, 0, 0, 1});
        // Four notches in, four out.
        for (int k = 0; k < 8; ++k) {
            auto s = map_step("wheel");
            s.before = {{Input::move, cx + 1 - (k % 2) * 2, cy}};
            const unsigned b = k < 4 ? 4 : 5;
            s.timed = {{Input::press, 0, 0, b}, {Input::release, 0, 0, b}};
            steps.push_back(s);
        }
        // The window's left end dragged in by 12 px a step, then back.
        int tx = 0, ty = 0;
        const double tf = v.timeline_width > 0 ? gtk_widget_get_allocated_width(m.timeline) / v.timeline_width : 1;
        in_window(m.timeline, v.axis_x(v.window_start) * tf,
                  (v.axis_top + v.axis_bottom) / 2 * tf, tx, ty);
        for (int k = 0; k < 8; ++k) {
            auto s = map_step("timeline");
            if (k == 0) s.before = {{Input::move, tx, ty}, {Input::press, 0, 0, 1}};
            s.timed = {{Input::move, tx + (k < 4 ? (k + 1) * 12 : (7 - k) * 12), ty}};
            steps.push_back(s);
        }
        steps.back().timed.push_back({Input::release, 0, 0, 1});
        // Bands switched off and on again by their pills.
        int bands = 0;
        for (const auto& pill : v.pills) {
            if (pill.all || pill.fit || bands == 3) continue;
            ++bands;
            int px = 0, py = 0;
            in_window(m.map, (pill.x + pill.width / 2) * f, (pill.y + pill.height / 2) * f, px, py);
            for (int k = 0; k < 2; ++k) {
                auto s = map_step("band");
                s.before = {{Input::move, px, py}};
                s.timed = {{Input::press, 0, 0, 1}, {Input::release, 0, 0, 1}};
                steps.push_back(s);
            }
        }
    }
    return steps;
}

std::uint64_t spots_shown(const App& app) {
    std::uint64_t n = 0;
    for (const auto& d : const_cast<App&>(app).map().view.dots) n += d.spots;
    return n;
}

// One run in this process: writes what it measured to dir/result.
int child(const fs::path& dir, std::int64_t began_ns, bool smoke) {
    const std::string log = (dir / "ALL.TXT").string();
    const std::string session = prepare(dir, log);
    probe::Screen screen;
    if (!screen.start()) {
        std::fprintf(stderr, "gui_bench: the X display has no DAMAGE or XTEST\n");
        return 1;
    }
    const char* trace = std::getenv("GUI_BENCH_TRACE");
    probe::Heartbeat beat(trace != nullptr, trace && std::strcmp(trace, "full") == 0);
    beat.phase(kBeforeFrame);
    beat.start();
    App app;
    app.supervisor().set_engine_program(std::string(MORLITH_BIN_DIR) + "/morlith");
    Scenario s;
    s.beat = &beat;
    using support_gui::Tab;
    auto tab = [&app](Tab t) {
        return [&app, t] { gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), support_gui::page_of(t)); };
    };
    s.steps.push_back({"first frame to 8 s, with the Stats preload", [&] { return screen.first_frame() != 0; }, {}, 20});
    s.steps.push_back({"Stats read", after(s, 8), tab(Tab::stats)});
    s.steps.push_back({"Start receivers", [&] { return !app.stats().busy && Clock::now() - s.since > std::chrono::milliseconds(500); },
                       [&] { gtk_button_clicked(GTK_BUTTON(app.supervisor().start_button())); }, 120});
    s.steps.push_back({"engines starting", [&] { return app.supervisor().children().size() == kReceivers; }, {}, 30});
    const Tab live[] = {Tab::live_ft8, Tab::live_js8, Tab::live_wspr, Tab::text_modes, Tab::images, Tab::map};
    double dwell = 3;
    for (Tab t : live) {
        s.steps.push_back({std::string("first view of ") + support_gui::tab_title(t), after(s, dwell), tab(t)});
        dwell = 2;
    }
    s.steps.push_back({std::string("first view of ") + support_gui::tab_title(Tab::sharing), after(s, 2),
                       tab(Tab::sharing)});
    s.steps.push_back({"receivers running", after(s, 2), tab(Tab::live_ft8)});
    s.steps.push_back({"Stop", after(s, smoke ? 3 : 20), [&] {
                           if (const char* shot = std::getenv("GUI_BENCH_SHOT")) harness::window_picture(app, shot);
                           gtk_button_clicked(GTK_BUTTON(app.supervisor().stop_button()));
                       }});
    std::vector<probe::Step> steps;
    s.steps.push_back({"Live Map steps", [&] { return app.supervisor().children().empty(); },
                       [&] { tab(Tab::map)(); }, 30});
    s.steps.push_back({"Live Map steps", [&] {
                           return after(s, 1)() && !app.map().view.dots.empty() && !app.map().layers_pending();
                       },
                       [&] {
                           steps = map_steps(app, smoke ? 1 : 3);
                           screen.run(steps);
                       }, 30});
    s.steps.push_back({"end", [&] { return screen.done(); }, [] { gtk_main_quit(); }, 300});
    g_timeout_add(20, Scenario::turn, &s);
    normal_run(app, StartOptions{session});
    beat.finish();
    std::ofstream out(dir / "result");
    out << "window_up " << (screen.first_frame() ? (screen.first_frame() - began_ns) / 1e6 : 0) << "\n";
    out << "spots " << spots_shown(app) << "\n";
    for (const auto& [phase, w] : beat.worst())
        out << "stall " << w.length_ms << " " << w.at_ms << " " << w.cpu_ms << " " << phase << "\n";
    for (const auto& [kind, times] : screen.results()) {
        out << "map " << kind;
        for (double t : times) out << " " << t;
        out << "\n";
    }
    if (!s.failure.empty()) out << "failure " << s.failure << "\n";
    return s.failure.empty() ? 0 : 1;
}

struct Run {
    double window_up = 0;
    std::uint64_t spots = 0;
    std::map<std::string, double> stalls;  // worst of each phase
    std::map<std::string, double> stall_at;
    std::map<std::string, std::vector<double>> map;
    std::string failure;
};

Run read_result(const fs::path& file) {
    Run r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        l >> key;
        if (key == "window_up") l >> r.window_up;
        else if (key == "spots") l >> r.spots;
        else if (key == "stall") {
            double ms = 0, at = 0, cpu = 0;
            l >> ms >> at >> cpu;
            std::string phase;
            std::getline(l >> std::ws, phase);
            r.stalls[phase] = ms;
            r.stall_at[phase] = at;
        } else if (key == "map") {
            std::string kind;
            l >> kind;
            for (double t; l >> t;) r.map[kind].push_back(t);
        } else if (key == "failure") {
            std::getline(l >> std::ws, r.failure);
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], std::strtoll(argv[3], nullptr, 10), std::strcmp(argv[4], "smoke") == 0);
    bool smoke = false;
    int runs = 5;
    unsigned long long lines = 1000000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) lines = std::strtoull(argv[++i], nullptr, 10);
    }
    if (smoke) runs = 1, lines = 30000;
    std::printf("machine: %ld processors, load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
                bench::load_average().c_str());
    if (!fs::exists(kCty)) std::printf("note: %s is missing, the run has no cty.dat\n", kCty);
    harness::TemporaryHome logs("morlith-gui-bench-log");
    const std::string log = (fs::path(logs.path()) / "ALL.TXT").string();
    // A busy station's log from the seeded generator (the same file for the same lines and
    // minute).
    const long long now = static_cast<long long>(std::time(nullptr)) / 60 * 60;
    const std::string make = "/usr/bin/python3 " MORLITH_SOURCE_DIR "/tools/busy_station_log.py --lines " +
                             std::to_string(lines) + " --days 7 --seed 74 --end " + std::to_string(now) +
                             " --out " + log + " > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "gui_bench: the decode log could not be made\n");
        return 1;
    }
    std::printf("decode log: %llu lines over 7 days\n", lines);
    std::vector<Run> all;
    for (int r = 0; r < runs; ++r) {
        harness::TemporaryHome home("morlith-gui-bench");
        const fs::path dir = home.path();
        fs::copy_file(log, dir / "ALL.TXT");
        std::fflush(stdout);
        const std::int64_t began = probe::now_ns();
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string at = std::to_string(began);
            execl("/proc/self/exe", argv[0], "--child", dir.c_str(), at.c_str(), smoke ? "smoke" : "full",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Run run = read_result(dir / "result");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.window_up == 0) {
            std::fprintf(stderr, "gui_bench: run %d failed%s%s\n", r + 1, run.failure.empty() ? "" : ": ",
                         run.failure.c_str());
            return 1;
        }
        double worst = 0;
        std::string where;
        for (const auto& [phase, ms] : run.stalls)
            if (ms > worst && phase != kBeforeFrame) worst = ms, where = phase;
        std::printf("run %d: window up %.0f ms, %llu spots on the map, worst stall %.1f ms (%s, %.0f ms in)\n",
                    r + 1, run.window_up, static_cast<unsigned long long>(run.spots), worst, where.c_str(),
                    run.stall_at[where]);
        all.push_back(run);
    }
    bench::Report report;
    report.smoke = smoke;
    std::vector<double> up, worst, spots;
    for (const auto& r : all) {
        up.push_back(r.window_up);
        spots.push_back(static_cast<double>(r.spots));
        double w = 0;
        for (const auto& [phase, ms] : r.stalls)
            if (phase != kBeforeFrame) w = std::max(w, ms);
        worst.push_back(w);
    }
    report.line("spots on the Live Map (24 h window)", spots, "", 0, "%.0f");
    report.line("window up: process start to the first frame shown", up, "ms", 1000, "%.0f");
    for (const auto& [phase, ms] : all.front().stalls) {
        if (phase == "end" || phase == kBeforeFrame) continue;
        std::vector<double> v;
        for (const auto& r : all)
            if (r.stalls.count(phase)) v.push_back(r.stalls.at(phase));
        report.line("longest main-loop stall, " + phase, v, "ms", 50);
    }
    report.line("longest main-loop stall of the whole run", worst, "ms", 50);
    for (const auto& [kind, _] : all.front().map) {
        std::vector<double> v;
        for (const auto& r : all) v.insert(v.end(), r.map.at(kind).begin(), r.map.at(kind).end());
        report.line("Live Map " + kind + " step shown (median)", v, "ms", 30);
        report.worst_line("Live Map " + kind + " step shown (worst)", v, "ms", 50);
    }
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    if (smoke)
        std::printf("smoke run: one short sample, targets not judged\n");
    else
        std::printf("%s\n", report.missed == 0 ? "targets met" : "targets MISSED");
    return report.status() == 0 ? 0 : 1;
}
