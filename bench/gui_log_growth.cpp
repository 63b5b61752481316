// What gui.log keeps over a week with the statistics on, measured in the real desktop
// program as a station runs it: morlith-gui in a home of its own (a session with three
// receivers on SDRplay stand-ins behind the real engine, the engines' statistics on, the
// history database where the program keeps it, "start receivers when Morlith opens"), left
// to run. Every minute the size of gui.log (and gui.log.old once the cap turned it over) is
// taken; from five minutes after the start to the end it gives the log's growth a day, set
// against the cap (Logs::gui_log_limit): the days the log alone holds, and with its one
// predecessor. At the end the log's lines are sorted by kind (the engines' periodic
// statistics, decode summaries, errors, everything else) and the Logs tab is pictured.
// Target: a week of the whole log, every kind of line, fits gui.log with gui.log.old.
//
// xvfb-run -a -s "-screen 0 1000x700x24" gui_log_growth [--minutes N] [--smoke] [--shot FILE.png]
//   [--gui PATH]
//   --smoke: three minutes, judged the same; --gui: a morlith-gui of its own (a copy of the
//   build's programs, say, so that a long run is not touched by the next build).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.hpp"
#include "bench/real_window.hpp"
#include "bench/station_home.hpp"
#include "gui/planner/plan.hpp"
#include "gui/planner/profile.hpp"
#include "gui/shell/logs.hpp"
#include "gui/support/tabs.hpp"
#include "platform/product_folders.hpp"
#include "support/standin_receivers.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReceivers = 3;
constexpr double kWeek = 7 * 86400.0;

// The station: three RSPdx stand-ins on 20, 40 and 30 m with the statistics on; set up long
// ago, its receivers start as the window opens.
void station(const fs::path& home) {
    bench::station_folders(home);
    fs::create_directories(home / "work");
    ::setenv("MORLITH_CALLSIGN_OFFLINE", "1", 1);
    ::setenv("FAKE_SDRPLAY_SCRIPT", (home / "script").c_str(), 1);
    std::ofstream(home / "script") << testing_support::standin_script(kReceivers);
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    const launcher::Values mine = {{"callsign", "DL1BEN"},       {"grid", "JO62"},
                                   {"modes", "FT8"},             {"stats", "true"},
                                   {"workers", "1"},             {"pskreporter", "false"},
                                   {"wsprnet", "false"},         {"work-dir", (home / "work").string()},
                                   {"api-library", MORLITH_FAKE_SDRPLAY}};
    for (const auto& [key, value] : mine) s.values[key] = value;
    testing_support::standin_receivers(s, {"20", "40", "30"}, MORLITH_FAKE_SDRPLAY);
    bench::station_files(s, "[Setup]\ndone=true\n\n[Startup]\nstart-receivers=true\n");
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// The bytes gui.log has taken in all: the log and, once it turned over, its predecessor.
std::uintmax_t logged(const std::string& log) { return size_of(log) + size_of(log + ".old"); }

// The kind of one gui.log line, by its text after the time and the label: the lines of the
// decode views (summaries and signal events, kept in ALL.TXT and the signal journal as
// well) and the Program / errors view's, split into the engines' periodic figures, errors
// and the rest (state changes, start and stop, notes).
const char* kind_of(const std::string& line) {
    std::string text = line.size() > 21 ? line.substr(21) : line;
    if (text.starts_with("[")) {
        const auto close = text.find("] ");
        if (close != std::string::npos) text = text.substr(close + 2);
    }
    const bool statistics = text.starts_with("Decoder jobs: ") || text.starts_with("Audio-only wideband capture");
    if ((statistics && text.find("; input=") != std::string::npos) || text.starts_with("Performance: report=periodic"))
        return "periodic figures";
    if (text.starts_with("SIG ")) return "decode views: signal events";
    if (text.find(" MHz:") != std::string::npos && text.find("failed") == std::string::npos &&
        (text.starts_with("FT8 ") || text.starts_with("FT4 ") || text.starts_with("JS8") || text.starts_with("WSPR ")))
        return "decode views: summaries";
    if (text.find("Error") != std::string::npos || text.find("failed") != std::string::npos ||
        text.find("unavailable") != std::string::npos)
        return "program: errors";
    return "program: other lines";
}

// The bytes of the Program / errors view's lines in gui.log and its predecessor.
std::uintmax_t program_bytes(const std::string& log) {
    std::uintmax_t n = 0;
    for (const std::string& path : {log + ".old", log}) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (!std::string(kind_of(line)).starts_with("decode views")) n += line.size() + 1;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    double minutes = 60;
    std::string shot = "/tmp/gui_log_growth.png";
    std::string program = testing_support::bin("morlith-gui");
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--minutes" && i + 1 < argc) minutes = std::max(1.0, std::atof(argv[++i]));
        else if (a == "--shot" && i + 1 < argc) shot = argv[++i];
        else if (a == "--gui" && i + 1 < argc) program = argv[++i];
        else {
            std::fprintf(stderr, "usage: gui_log_growth [--minutes N] [--smoke] [--shot FILE.png] [--gui PATH]\n");
            return 1;
        }
    }
    if (smoke) minutes = 3;
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("machine: %ld processors; load average %s at the start; %d receivers, %.0f minutes; %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), bench::load_average().c_str(), kReceivers, minutes, program.c_str());
    testing_support::TempDir dir;
    station(dir.path());
    const std::string log = launcher::state_path("gui.log");
    bench::RealWindow w({program}, {}, (dir.path() / "tmp" / "output.log").string());
    if (!w.wait_for_window(60)) {
        std::printf("FAILED: no window from %s\n", program.c_str());
        return 1;
    }
    const auto started = Clock::now();
    // After the engines' start and their first periodic figures (a minute in, then one a
    // quarter hour), which a short run would take for a day's growth.
    const double warm_up = smoke ? 90 : 300;
    double from_s = -1, to_s = 0;
    std::uintmax_t from_bytes = 0, to_bytes = 0, from_program = 0, to_program = 0;
    for (int minute = 1;; ++minute) {
        const auto due = started + std::chrono::seconds(60 * minute);
        while (Clock::now() < due && w.running()) w.pump(0.5);
        if (!w.running()) {
            std::printf("FAILED: the window ended after %d minutes\n", minute);
            return 1;
        }
        const double at = std::chrono::duration<double>(Clock::now() - started).count();
        const std::uintmax_t bytes = logged(log), program = program_bytes(log);
        std::printf("  %5.1f min: gui.log %ju B, gui.log.old %ju B, Program / errors lines %ju B, load %s\n", at / 60,
                    size_of(log), size_of(log + ".old"), program, bench::load_average().c_str());
        std::fflush(stdout);
        if (from_s < 0 && at >= warm_up) from_s = at, from_bytes = bytes, from_program = program;
        to_s = at, to_bytes = bytes, to_program = program;
        if (at >= minutes * 60) break;
    }
    // The Logs tab as the owner sees it with the receivers running.
    bench::Tabs tabs;
    if (tabs.read(w.picture(), support_gui::page_of(support_gui::Tab::logs) + 1)) {
        // Started with the receivers, the window shows their Live FT8 page.
        tabs.turned_to(support_gui::page_of(support_gui::Tab::live_ft8));
        tabs.click(w, support_gui::page_of(support_gui::Tab::logs));
        w.settle(1.0, 10, 0, 10000, Clock::now());
    }
    w.save_png(w.picture(), shot);
    std::printf("picture of the window: %s\n", shot.c_str());
    if (smoke || size_of(log) == 0) {
        std::ifstream in(size_of(log) ? log : platform::launcher_log_file().string());
        std::printf("%s:\n%s", size_of(log) ? "gui.log" : "launcher.log",
                    std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    std::map<std::string, std::pair<std::uintmax_t, std::uintmax_t>> kinds;  // lines, bytes
    std::uintmax_t history_refusals = 0;
    for (const std::string& path : {log + ".old", log}) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            auto& k = kinds[kind_of(line)];
            ++k.first;
            k.second += line.size() + 1;
            history_refusals += line.find("History storage unavailable") != std::string::npos;
        }
    }
    std::uintmax_t total = 0;
    for (const auto& [kind, k] : kinds) total += k.second;
    for (const auto& [kind, k] : kinds)
        std::printf("  %s: %ju lines, %ju B (%.1f %%)\n", kind.c_str(), k.first, k.second,
                    total ? 100.0 * double(k.second) / double(total) : 0.0);
    std::printf("  \"History storage unavailable\" lines: %ju\n", history_refusals);
    const double span = to_s - from_s;
    if (from_s < 0 || span <= 0) {
        std::printf("FAILED: the run was too short to measure\n");
        return 1;
    }
    const double per_day = double(to_bytes - from_bytes) / span * 86400;
    const double cap = double(Logs::gui_log_limit);
    const double program_per_day = double(to_program - from_program) / span * 86400;
    std::printf("gui.log growth from %.1f to %.1f min: %ju B, %.2f B/s, %.0f B a day\n", from_s / 60, to_s / 60,
                to_bytes - from_bytes, per_day / 86400, per_day);
    std::printf("cap %.0f B: the log alone holds %.1f days, with gui.log.old %.1f days (a week takes %.0f B, %.1f %% of "
                "the cap)\n",
                cap, per_day > 0 ? cap / per_day : 1e9, per_day > 0 ? 2 * cap / per_day : 1e9, per_day * 7,
                100 * per_day * 7 / cap);
    std::printf("without the decode views' lines (errors, state changes, the periodic figures): %.0f B a day, a "
                "week %.0f B, %.1f %% of the cap; the log alone holds %.1f days of them\n",
                program_per_day, program_per_day * 7, 100 * program_per_day * 7 / cap,
                program_per_day > 0 ? cap / program_per_day : 1e9);
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    // A week of the whole log in gui.log and its one predecessor: the start, once, and a
    // week of its growth.
    const double week_bytes = double(from_bytes) + per_day * kWeek / 86400;
    const bool week = week_bytes <= 2 * cap;
    std::printf("a week of gui.log, every line (the start's %ju B and seven days' growth, %.0f B), in gui.log and "
                "gui.log.old (%.0f B): %s\n",
                from_bytes, week_bytes, 2 * cap, week ? "met" : "MISSED");
    return week ? 0 : 1;
}
