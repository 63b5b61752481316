// The desktop program as a busy station's owner runs it, measured from outside: the
// program's own file as built (build/bin/morlith-gui) started as a program of its own with
// its normal run, in a home of its own (a station set up long ago: call sign and grid, the
// first start done, cty.dat in the state folder, a 7-day decode log of a busy station where
// the program keeps it, three receivers: SDRplay stand-ins behind the real engine). Every
// input is a pointer move or click sent through the X server (XTEST) on what a picture of
// the window shows (the tab labels, the buttons below the notebook, the Live Map's parts);
// what the user sees is what the server reports drawn (DAMAGE). Measured each run:
// - window up: from the process's start to the first frame with a picture in it;
// - the longest main-loop stall of each phase, from the first frame on: the program is asked
//   every 5 ms, as a window manager asks a window that may hang (_NET_WM_PING), and the
//   longest wait for its answer is the stall. Phases: the first 8 s (the device listing, the
//   Stats preload), the Stats tab's read, the click on Start receivers and the engines
//   starting (Start shows Live FT8), the first view of Live JS8, WSPR, Text Modes, Images,
//   Map and of Sharing with the receivers running, the receivers running, the click on Stop
//   and the engines ending, the Live Map steps, and the window made smaller over the map and
//   back to the screen's size, three times;
// - each Live Map step (a 30 px drag step, a wheel notch, a 12 px step of the timeline
//   window's left end, a click on a band's pill) with the day's spots: from the input to the
//   last rectangle drawn on the map and timeline when the program says the map shows all the
//   step asked for (the map settled).
// Targets: no stall over 50 ms after the first frame in any phase of any run, and no Live Map
// step settled later than 50 ms; the exit status is non-zero when one is missed.
// - the window's peak memory (its resident high-water mark) over the run.
// The window takes the screen, whatever its size (1920x1080, 1366x768).
//   xvfb-run -a -s "-screen 0 1920x1080x24" gui_bench [--smoke] [--runs N] [--lines N] [--pictures DIR]
//       [--program PATH] [--vellix] [--hour]
// --smoke: one short run on a small log that sets no figure against its target: it checks
// that each was measured and that the judge works (bench_figures.hpp). --pictures: the window at each phase.
// --hour: an hour's spots of a very busy station (500,000 lines, about 300,000 spots with a
// place) and the Live Map's window at 1 h, all of them in it; the window's peak memory is held
// to 250 MB.
// --program: another build's morlith-gui (its engine beside it), to set one against another.
// --vellix: the web SDR's real service and broker running for each run (its directory on
// loopback, where nothing answers), so the Sharing tab shows their pages; the station shared
// long ago, its first notice read.
// GUI_BENCH_LATE=1 prints every answer later than 20 ms with its phase and time, and every
// Live Map step that settled later than 50 ms.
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_figures.hpp"
#include "bench/real_window.hpp"
#include "bench/station_home.hpp"
#include "gui/planner/plan.hpp"
#include "gui/planner/profile.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/sharing_tab.hpp"
#include "gui/support/tabs.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/standin_receivers.hpp"
#include "support/test_support.hpp"
#include "vellix/service/program_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support_gui::Tab;

constexpr int kReceivers = 3;
constexpr const char* kEngine = "morlithw";  // the program the window starts for a receiver
const char* const kFirst = "first frame to 8 s (device listing, Stats preload)";
// Before the first frame the window's build and first layout count in its time to show.
const char* const kBeforeFrame = "window mapped to its first frame";
const char* const kMapSteps = "Live Map steps";
const char* const kResizes = "the window resized over the Live Map";
// The fills of a button (button, button.primary and their hover) in the program's style sheet.
const std::vector<std::uint32_t> kButtonFills = {0x17293B, 0x22384D, 0xFF7A47, 0xFF9268};
const std::vector<std::uint32_t> kStartFills = {0xFF7A47, 0xFF9268};

// The station: three RSPdx stand-ins on 20, 40 and 30 m, the Live Map's window at 24 h (1 h
// for an hour's log).
void station(const fs::path& home, bool hour) {
    bench::station_folders(home);
    const fs::path script = home / "script";
    std::ofstream(script) << testing_support::standin_script(kReceivers);
    ::setenv("FAKE_SDRPLAY_SCRIPT", script.c_str(), 1);
    ::setenv("MORLITH_CALLSIGN_OFFLINE", "1", 1);
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    for (const auto& [key, value] : std::map<std::string, std::string>{{"mode", "decoder"},
                                                                        {"modes", "FT8"},
                                                                        {"grid", "JO62"},
                                                                        {"callsign", "DL1BEN"},
                                                                        {"workers", "1"},
                                                                        {"pskreporter", "false"},
                                                                        {"wsprnet", "false"},
                                                                        {"api-library", MORLITH_FAKE_SDRPLAY}})
        s.values[key] = value;
    testing_support::standin_receivers(s, {"20", "40", "30"}, MORLITH_FAKE_SDRPLAY);
    bench::station_files(s, std::string("[Setup]\ndone=true\n\n[LiveMap]\nwindow=") + (hour ? "3600" : "86400") +
                                "\nbands-off=\n");
}

struct Run {
    double window_up = 0;
    std::vector<std::string> phases;       // in their order
    std::map<std::string, double> stalls;  // the longest of each phase
    std::map<std::string, double> stall_at;
    std::map<std::string, std::vector<double>> map;  // settled, ms
    double peak_mb = 0;                              // the window's resident high-water mark
    std::string failure;
};

// A process's resident high-water mark, from the kernel's account of it; 0 when unknown.
double peak_memory_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

// One run: the program from its start to its end, driven through the X server.
class Driver {
  public:
    Driver(bench::RealWindow& w, Run& run, const std::string& pictures) : w_(w), run_(run), pictures_(pictures) {}

    bool go(bool smoke) {
        if (!w_.wait_for_window(60)) return fail("no window");
        // At once to the screen's size, as its owner would, so that every tab is in sight.
        const auto [screen_width, screen_height] = w_.screen_size();
        w_.resize(std::min(1900, screen_width - 20), std::min(1040, screen_height - 40));
        ask_ = std::make_unique<bench::Responsiveness>(w_.window_id());
        phase(kBeforeFrame);
        while (!painted(w_.picture())) {
            if (!w_.running() || Clock::now() - w_.started() > std::chrono::seconds(60)) return fail("nothing drawn");
            w_.pump(0.005);
        }
        phase(kFirst);
        run_.window_up = std::chrono::duration<double, std::milli>(Clock::now() - w_.started()).count();
        dwell(8);
        look("first");
        if (!tabs_.read(w_.picture(), support_gui::page_of(Tab::logs) + 1))
            return fail("not every tab in sight, and no arrows to reach them");
        phase("Stats read");
        click_tab(Tab::stats);
        w_.settle(1.5, 60, tabs_.first().bottom + 12, frame_, Clock::now());
        look("stats");
        phase("Start receivers (it shows Live FT8), the engines starting");
        const auto start = button(true);
        if (!start) return fail("no Start receivers button");
        w_.click(start->first, start->second);
        if (!wait([&] { return w_.children_named(kEngine) == kReceivers; }, 60)) return fail("the engines never ran");
        tabs_.turned_to(support_gui::page_of(Tab::live_ft8));  // where Start puts the window
        dwell(3);
        look("started");
        for (Tab t : {Tab::live_js8, Tab::live_wspr, Tab::text_modes, Tab::images, Tab::map, Tab::sharing}) {
            phase(std::string("first view of ") + support_gui::tab_title(t) + ", receivers running");
            click_tab(t);
            dwell(2);
            look(support_gui::tab_title(t));
        }
        phase("receivers running, Live FT8");
        click_tab(Tab::live_ft8);
        dwell(smoke ? 3 : 20);
        look("running");
        phase("Stop, the engines ending");
        const auto stop = button(false);
        if (!stop) return fail("no Stop button");
        w_.click(stop->first, stop->second);
        if (!wait([&] { return w_.children_named(kEngine) == 0; }, 60)) return fail("the engines never ended");
        dwell(1);
        phase(kMapSteps);
        click_tab(Tab::map);
        w_.settle(1.0, 30, tabs_.first().bottom + 12, frame_, Clock::now());
        dwell(1);
        look("map");
        if (!map_steps(smoke ? 1 : 3)) return false;
        // The window made smaller and back to the screen's size over the map, as its owner
        // would: each size draws the map anew.
        phase(kResizes);
        for (int k = 0; k < (smoke ? 1 : 3); ++k) {
            w_.resize(std::min(1900, screen_width - 20) * 2 / 3, std::min(1040, screen_height - 40) * 2 / 3);
            dwell(1);
            w_.resize(std::min(1900, screen_width - 20), std::min(1040, screen_height - 40));
            dwell(1);
        }
        run_.peak_mb = peak_memory_mb(w_.pid());
        for (const auto& [phase, worst] : ask_->worst()) {
            run_.stalls[phase] = worst.ms;
            run_.stall_at[phase] = worst.at_s;
        }
        if (std::getenv("GUI_BENCH_LATE"))
            for (const auto& l : ask_->late(20))
                std::printf("  late answer: %.1f ms at %.2f s (%s)\n", l.ms, l.at_s, l.phase.c_str());
        return true;
    }

  private:
    bench::RealWindow& w_;
    Run& run_;
    std::string pictures_;
    std::unique_ptr<bench::Responsiveness> ask_;
    bench::Tabs tabs_;
    std::vector<bench::TabBox> buttons_;
    int frame_ = 10000;
    int shots_ = 0;

    bool fail(const std::string& why) {
        run_.failure = why;
        if (!pictures_.empty()) look("failure");
        return false;
    }
    void phase(const std::string& name) {
        ask_->phase(name);
        run_.phases.push_back(name);
    }
    void dwell(double seconds) { w_.pump(seconds); }
    template <typename F>
    bool wait(F ready, double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (!ready()) {
            if (Clock::now() > until || !w_.running()) return false;
            w_.pump(0.05);
        }
        return true;
    }
    void look(const std::string& what) {
        if (pictures_.empty()) return;
        char name[64];
        std::snprintf(name, sizeof name, "%02d-", ++shots_);
        std::string file = what;
        std::replace(file.begin(), file.end(), ' ', '-');
        w_.save_png(w_.picture(), (fs::path(pictures_) / (name + file + ".png")).string());
    }
    // A picture: more than two colours over a grid of points.
    static bool painted(const bench::RealWindow::Picture& p) {
        if (p.width < 64 || p.height < 64) return false;
        std::vector<std::uint32_t> seen;
        for (int y = 8; y < p.height; y += p.height / 24 + 1)
            for (int x = 8; x < p.width; x += p.width / 24 + 1)
                if (std::find(seen.begin(), seen.end(), p.at(x, y)) == seen.end()) seen.push_back(p.at(x, y));
        return seen.size() > 2;
    }
    void click_tab(Tab t) { tabs_.click(w_, support_gui::page_of(t)); }
    // Start receivers (the first button, in its own colour while it can be pressed) or Stop
    // (the one after it), as the row was while Start could be pressed.
    std::optional<std::pair<int, int>> button(bool start) {
        if (start) {
            const auto p = w_.picture();
            frame_ = bench::frame_bottom(p);
            buttons_ = bench::buttons_below(p, frame_, kButtonFills, 40);
            const auto primary = bench::buttons_below(p, frame_, kStartFills, 40);
            if (primary.empty() || buttons_.size() < 2 || buttons_[0].right < primary[0].left) buttons_.clear();
        }
        if (buttons_.size() < 2) return std::nullopt;
        const bench::TabBox& b = buttons_[start ? 0 : 1];
        return std::pair{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
    }
    bool map_steps(int repeat);
    template <typename F>
    void step(const std::string& kind, F input);
};

// The Live Map's page from a picture: the timeline's two end handles (the program's handle
// colour), the map below them, and the band pills across the map's top (runs of a band's
// strong colour on the row through them where most of it is).
bool Driver::map_steps(int repeat) {
    const auto p = w_.picture();
    frame_ = bench::frame_bottom(p);
    const int page_top = tabs_.first().bottom + 8;
    auto near = [](std::uint32_t c, int r, int g, int b) {
        return std::abs(int(c >> 16 & 255) - r) < 8 && std::abs(int(c >> 8 & 255) - g) < 8 && std::abs(int(c & 255) - b) < 8;
    };
    // The handles are the tall bars of that colour: the home station's marker, of the same
    // colour, is a small disc. The left end is the leftmost bar, wherever the window is.
    int handle_left = p.width, handle_top = p.height, handle_bottom = 0;
    const int rows_end = std::min(frame_, page_top + 240);
    for (int x = 0; x < p.width && handle_left == p.width; ++x) {
        int top = p.height, bottom = 0, count = 0;
        for (int y = page_top; y < rows_end; ++y)
            if (near(p.at(x, y), 99, 181, 237)) {  // 0.39, 0.71, 0.93
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                ++count;
            }
        if (count < 30) continue;
        handle_left = x;
        handle_top = top;
        handle_bottom = bottom;
    }
    if (handle_bottom <= handle_top) return fail("no timeline handle on the Live Map");
    const int map_top = handle_bottom + 20;
    auto strong = [&](int x, int y) {
        const std::uint32_t c = p.at(x, y);
        const int r = c >> 16 & 255, g = c >> 8 & 255, b = c & 255;
        return std::max({r, g, b}) - std::min({r, g, b}) > 70;
    };
    std::vector<int> counts;
    for (int y = map_top; y < map_top + 90; ++y) {
        int n = 0;
        for (int x = 0; x < p.width; ++x) n += strong(x, y);
        counts.push_back(n);
    }
    const int most = *std::max_element(counts.begin(), counts.end());
    int pill_row = -1;
    for (std::size_t i = 0; i < counts.size() && pill_row < 0; ++i)
        if (counts[i] * 2 > most) pill_row = map_top + static_cast<int>(i) + 3;  // above the letters
    std::vector<std::pair<int, int>> pills;
    for (int x = 0; pill_row > 0 && x < p.width;) {
        if (!strong(x, pill_row)) {
            ++x;
            continue;
        }
        int end = x;
        while (end + 1 < p.width && strong(end + 1, pill_row)) ++end;
        if (end - x >= 30) pills.push_back({(x + end) / 2, pill_row + 8});
        x = end + 1;
    }
    if (pills.size() < 3) return fail("no band pills on the Live Map");
    const int cx = p.width * 45 / 100, cy = (map_top + frame_) / 2;
    const int tx = handle_left + 3, ty = (handle_top + handle_bottom) / 2;
    for (int r = 0; r < repeat; ++r) {
        // A drag to the right and back, 30 px a step.
        w_.move(cx, cy);
        w_.pump(0.15);
        w_.button(1, true);
        for (int k = 0; k < 10; ++k) step("pan", [&] { w_.move(cx + (k < 5 ? (k + 1) * 30 : (9 - k) * 30), cy); });
        w_.button(1, false);
        // Four notches in, four out.
        for (int k = 0; k < 8; ++k) {
            w_.move(cx + 1 - (k % 2) * 2, cy);
            w_.pump(0.15);
            step("wheel", [&] {
                w_.button(k < 4 ? 4 : 5, true);
                w_.button(k < 4 ? 4 : 5, false);
            });
        }
        // The window's left end dragged in by 12 px a step, then back.
        w_.move(tx, ty);
        w_.pump(0.15);
        w_.button(1, true);
        for (int k = 0; k < 8; ++k)
            step("timeline", [&] { w_.move(tx + (k < 4 ? (k + 1) * 12 : (7 - k) * 12), ty); });
        w_.button(1, false);
        // Three bands switched off and on again by their pills.
        for (std::size_t b = 0; b < 3; ++b)
            for (int k = 0; k < 2; ++k) {
                w_.move(pills[b].first, pills[b].second);
                w_.pump(0.15);
                step("band", [&] {
                    w_.button(1, true);
                    w_.button(1, false);
                });
            }
    }
    return true;
}

// A step's input, then the time until the map and timeline settle: the program says when a
// draw of the map has shown all the step asked for (_MORLITH_MAP_SETTLED, the X time of the
// last pointer event it took), and the step ends at the last rectangle drawn there by then;
// 3 s when it never settles.
template <typename F>
void Driver::step(const std::string& kind, F input) {
    w_.pump(0.15);  // what came before has been drawn
    const unsigned long asked = w_.server_time();
    const auto sent = Clock::now();
    input();
    const int top = tabs_.first().bottom + 8;
    const auto until = sent + std::chrono::seconds(3);
    double ms = 3000;
    while (Clock::now() < until) {
        w_.pump(0.005);
        const auto settled = w_.cardinal("_MORLITH_MAP_SETTLED");
        // Server times are 32-bit milliseconds that wrap.
        if (!settled || static_cast<std::int32_t>(static_cast<std::uint32_t>(*settled - asked)) < 0) continue;
        w_.pump(0);  // the frame's rectangles, sent before the word
        const auto last = w_.last_damage(sent, 0, top, 100000, frame_);
        ms = std::chrono::duration<double, std::milli>((last ? *last : Clock::now()) - sent).count();
        break;
    }
    if (ms > 50 && std::getenv("GUI_BENCH_LATE"))
        std::printf("  slow step: %s #%zu settled in %.1f ms\n", kind.c_str(), run_.map[kind].size() + 1, ms);
    run_.map[kind].push_back(ms);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = 5;
    unsigned long long lines = 1650000;
    std::string pictures;
    std::string program = testing_support::bin("morlith-gui");
    bool vellix = false, hour = false, lines_given = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--hour") == 0) hour = true;
        else if (std::strcmp(argv[i], "--vellix") == 0) vellix = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc)
            lines = std::strtoull(argv[++i], nullptr, 10), lines_given = true;
        else if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) pictures = argv[++i];
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) program = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: gui_bench [--smoke] [--runs N] [--lines N] [--pictures DIR] [--program PATH] "
                         "[--vellix] [--hour]\n");
            return 1;
        }
    }
    if (hour && !lines_given) lines = 500000;
    if (smoke) runs = 1, lines = hour ? 10000 : 30000;
    if (!fs::exists(bench::debian_cty)) {
        std::fprintf(stderr, "gui_bench: %s is missing (scripts/install-deps.sh test)\n", bench::debian_cty);
        return 1;
    }
    std::printf("machine: %ld processors, load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
                bench::load_average().c_str());
    std::printf("program: %s, started as a program of its own with its normal run\n", program.c_str());
    testing_support::TempDir made;
    const std::string log = (made.path() / "ALL.TXT").string();
    // A busy station's log from the seeded generator, ending this minute.
    const long long now = static_cast<long long>(std::time(nullptr)) / 60 * 60;
    const auto generated = platform::run_captured(
        {"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tools/busy_station_log.py", "--lines",
         std::to_string(lines), "--days", hour ? "0.0416667" : "7", "--seed", "74", "--end", std::to_string(now), "--out", log},
        {}, 600, nullptr, 1 << 16);
    if (generated.exit_code != 0) {
        std::fprintf(stderr, "gui_bench: the decode log could not be made: %s\n", generated.output.c_str());
        return 1;
    }
    std::printf("decode log: %s", generated.output.c_str());
    std::vector<Run> all;
    // Each run's home in this temporary folder: the run before set TMPDIR inside its own.
    const std::string temporary = fs::temp_directory_path().string();
    for (int r = 0; r < runs; ++r) {
        ::setenv("TMPDIR", temporary.c_str(), 1);
        testing_support::TempDir home;
        station(home.path(), hour);
        fs::copy_file(log, platform::decode_log(), fs::copy_options::overwrite_existing);
        Run run;
        // The web SDR's real service and broker, which the Sharing tab finds and shows.
        std::optional<vellix_test::Vellix> service;
        if (vellix) {
            service.emplace();
            // Its directory on loopback, where nothing answers: the benchmark reaches nowhere else.
            service->start(R"("directory":{"url":"https://127.0.0.1:9"},)"
                           R"("station":{"name":"Bench station","callsign":"N0CALL","grid":"FN31pr"})");
            service->start_broker();
            ::setenv("VELLIX_SETTINGS_SOCKET", service->settings_socket.c_str(), 1);
            // Shared long ago: its first notice read then.
            sharing_gui::SharingTab::remember_notice(support_gui::activity_path());
        }
        {
            bench::RealWindow w({program}, {}, (home.path() / "tmp" / "gui-output.log").string());
            Driver d(w, run, pictures);
            if (!d.go(smoke)) {
                std::fprintf(stderr, "gui_bench: run %d failed: %s\n", r + 1, run.failure.c_str());
                return 1;
            }
        }
        double worst = 0;
        std::string where;
        for (const auto& [phase, ms] : run.stalls)
            if (ms > worst && phase != kBeforeFrame) worst = ms, where = phase;
        std::printf("run %d: window up %.0f ms, worst stall %.1f ms (%s, %.1f s in), peak memory %.0f MB, load %s\n",
                    r + 1, run.window_up, worst, where.c_str(), run.stall_at[where], run.peak_mb,
                    bench::load_average().c_str());
        all.push_back(run);
    }
    bench::Report report;
    report.smoke = smoke;
    std::printf("stalls: the longest wait for the program's answer to the desktop's ping; map steps: from the "
                "input to the last rectangle drawn when the program says the map settled\n");
    std::vector<double> up, worst;
    for (const auto& r : all) {
        up.push_back(r.window_up);
        double w = 0;
        for (const auto& [phase, ms] : r.stalls)
            if (phase != kBeforeFrame) w = std::max(w, ms);
        worst.push_back(w);
    }
    report.line("window up: process start to the first frame shown", up, "ms", 1000, "%.0f");
    for (const auto& phase : all.front().phases) {
        std::vector<double> v;
        for (const auto& r : all)
            if (r.stalls.count(phase)) v.push_back(r.stalls.at(phase));
        if (phase == kBeforeFrame)
            report.line("longest main-loop stall, " + phase + " (in the time to show)", v, "ms", 0);
        else
            report.worst_line("longest main-loop stall, " + phase, v, "ms", 50);
    }
    report.worst_line("longest main-loop stall of the whole run", worst, "ms", 50);
    std::vector<double> memory;
    for (const auto& r : all) memory.push_back(r.peak_mb);
    // An hour's spots are held to 250 MB; the day's figure is reported.
    if (hour)
        report.worst_line("the window's peak memory", memory, "MB", 250, "%.0f");
    else
        report.line("the window's peak memory", memory, "MB", 0, "%.0f");
    for (const auto& [kind, _] : all.front().map) {
        std::vector<double> v;
        for (const auto& r : all) v.insert(v.end(), r.map.at(kind).begin(), r.map.at(kind).end());
        report.line("Live Map " + kind + " step settled", v, "ms", 0);
        report.worst_line("Live Map " + kind + " step settled, the slowest", v, "ms", 50);
    }
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    return report.finish() == 0 ? 0 : 1;
}
