// The Stats tab's 7-day read as a busy station's owner meets it, in the real desktop program:
// morlith-gui in a home of its own with its normal run (a station's session, cty.dat in the
// state folder, the decode log where the program keeps it, made by
// tools/busy_station_log.py: 1,000,000 and 3,000,000 lines over 7 days), the window sized to
// show every tab, then a click on the Stats tab. Taken each run:
// - the read: from the click until the Stats page's status line says what was read (the
//   read's end), then to the last rectangle the program paints below the tab row before
//   1 s without any (the tables as the X server shows them, through DAMAGE);
// - the peak resident size of the window's process (VmHWM, from its start through the read);
// - beside it, one plain awk pass over the same file (fields split, lines per mode counted).
// Targets: the median read <= 1 s at 1 M lines and <= 3 s at 3 M, and no read over 2 s at
// 1 M; the peak <= 150 MB at 1 M and <= 250 MB at 3 M in every run (a peak is a worst case).
// The smoke run reads a small log and sets no figure against its target: it checks that each
// was measured and that the judge works (bench_figures.hpp).
//
// With --after S the click comes S seconds after the window appeared (after 3 s, on the
// window's own preload of the log); with --busy N, N busy loops run beside the window on the
// same processors from before its start, as other programs of the owner would.
//
// xvfb-run -a -s "-screen 0 1920x1080x24" stats_read_bench [--smoke] [--runs N] [--lines N]...
//   [--after SECONDS] [--busy N] [--shot FILE.png] (the window after the last read);
//   STATS_READ_BENCH_TRACE=1 prints every rectangle painted after the click.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_figures.hpp"
#include "bench/real_window.hpp"
#include "bench/station_home.hpp"
#include "engine/callsign/cty.hpp"
#include "gui/planner/plan.hpp"
#include "gui/planner/profile.hpp"
#include "gui/support/tabs.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time of a command, ms; negative when it failed.
double timed(const std::vector<std::string>& argv) {
    std::fflush(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = bench::ms_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

const std::vector<std::string> awk_pass(const std::string& log) {
    return {"awk", "$3 == \"Rx\" { n[$4]++ } END { for (m in n) print m, n[m] }", log};
}

// The station's session: its call and grid, one receiver; the first start's questions answered.
void station_home(const fs::path& home) {
    bench::station_folders(home);
    launcher::SessionProfile mine;
    mine.values = launcher::defaults();
    mine.values["callsign"] = "DL1QRB";
    mine.values["grid"] = "JO62";
    launcher::ReceiverProfile receiver;
    receiver.serial = "1F0000A1";
    receiver.model = "RSPdx";
    receiver.enabled = true;
    mine.receivers.push_back(receiver);
    bench::station_files(mine, "[Setup]\ndone=true\n");
}

// The Stats page's status line is the first line of text at the page's left edge below its
// first card: "Reading the last 7 days of decodes… N%" while the read runs, then the line
// that names the log read and when (From … · decodes since … · updated …, or no decodes
// found in …), several times as wide.
bool read_done(const bench::RealWindow::Picture& p) {
    const auto rows = bench::text_rows(p, 0, p.height);
    int left = p.width;
    for (const auto& r : rows) left = std::min(left, r.left);
    for (const auto& r : rows)
        if (r.left <= left + 3) return r.right - r.left > 450;
    return false;
}

// Waits until the status line says the read is done; the moment it was seen.
std::optional<Clock::time_point> wait_for_status(bench::RealWindow& w, int top, int bottom, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        w.pump(0.05);
        if (read_done(w.picture_rows(top, std::min(bottom - top, 420)))) return Clock::now();
    }
    return std::nullopt;
}

struct Run {
    double read_ms = -1, peak_mb = 0, resident_mb = 0, awk_ms = -1;
};

// Busy loops in processes of their own, ended with this object (or with the bench).
struct BusyLoops {
    std::vector<pid_t> pids;
    explicit BusyLoops(int n) {
        std::fflush(nullptr);
        for (int i = 0; i < n; ++i)
            if (const pid_t pid = ::fork(); pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            } else if (pid > 0) {
                pids.push_back(pid);
            }
    }
    ~BusyLoops() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

Run one_run(const std::string& log, const std::string& shot, bool keep_shot, double after, int busy) {
    Run r;
    r.awk_ms = timed(awk_pass(log));
    const BusyLoops loops(busy);
    const std::string program = testing_support::bin("morlith-gui");
    bench::RealWindow w({program}, {}, (fs::path(std::getenv("TMPDIR")) / "gui.log").string());
    if (!w.wait_for_window(60)) {
        std::printf("FAILED: no window from %s\n", program.c_str());
        return r;
    }
    const auto appeared = Clock::now();
    // Sized to the screen, as its owner would, so that every tab shows; the first frames
    // drawn, well before the tab's own read 3 s after start.
    w.resize(1900, 1040);
    w.settle(0.4, 1.5, 0, 10000, Clock::now());
    // A quiet spell is not a drawn window: a busy machine paints the tab row late.
    const auto drawn = static_cast<std::size_t>(support_gui::page_of(support_gui::Tab::logs)) + 1;
    auto before = w.picture();
    auto tabs = bench::tab_row(before, 18);
    for (const auto until = Clock::now() + std::chrono::seconds(60); tabs.size() < drawn && Clock::now() < until;) {
        w.pump(0.1);
        before = w.picture();
        tabs = bench::tab_row(before, 18);
    }
    const int stats = support_gui::page_of(support_gui::Tab::stats);
    if (static_cast<int>(tabs.size()) <= support_gui::page_of(support_gui::Tab::logs)) {
        w.save_png(before, shot);
        std::printf("FAILED: %zu tabs found in the window (picture in %s)\n", tabs.size(), shot.c_str());
        return r;
    }
    const bench::TabBox& tab = tabs[static_cast<std::size_t>(stats)];
    while (Clock::now() < appeared + std::chrono::duration<double>(after)) w.pump(0.05);
    const auto clicked = w.click((tab.left + tab.right) / 2, (tab.top + tab.bottom) / 2);
    // What the Stats page paints: below the tab row, above the notebook's lower edge (the
    // window's own message line below it changes with the receivers, not the read).
    const int top = tab.bottom + 12, bottom = bench::frame_bottom(before);
    // The read is done when the status line says what was read: it ends the read, and the
    // tables are drawn in the turns after it; the read counts until the last of them is drawn.
    const auto done = wait_for_status(w, top, bottom, 180);
    std::optional<Clock::time_point> shown;
    if (done) shown = w.settle(1.0, 30, top, bottom, clicked);
    r.peak_mb = w.peak_mb();
    r.resident_mb = w.resident_mb();
    if (!shown) {
        w.save_png(w.picture(), shot);
        std::printf("FAILED: the read never ended after the click (picture in %s)\n", shot.c_str());
        return r;
    }
    r.read_ms = std::chrono::duration<double, std::milli>(*shown - clicked).count();
    if (std::getenv("STATS_READ_BENCH_TRACE"))
        for (const auto& d : w.damage())
            if (d.when >= clicked)
                std::printf("  painted at %.0f ms: %dx%d at %d,%d\n",
                            std::chrono::duration<double, std::milli>(d.when - clicked).count(), d.width, d.height, d.x,
                            d.y);
    if (keep_shot) w.save_png(w.picture(), shot);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = 5;
    double after = 0;
    int busy = 0;
    std::vector<long> sizes;
    std::string shot = "/tmp/stats_read_bench.png";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--lines" && i + 1 < argc) sizes.push_back(std::atol(argv[++i]));
        else if (a == "--shot" && i + 1 < argc) shot = argv[++i];
        else if (a == "--after" && i + 1 < argc) after = std::max(0.0, std::atof(argv[++i]));
        else if (a == "--busy" && i + 1 < argc) busy = std::max(0, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: stats_read_bench [--smoke] [--runs N] [--lines N]... [--after SECONDS] [--busy N] "
                                 "[--shot FILE.png]\n");
            return 1;
        }
    }
    if (!fs::exists(bench::debian_cty)) {
        std::fprintf(stderr, "stats_read_bench: %s is missing (scripts/install-deps.sh test)\n", bench::debian_cty);
        return 1;
    }
    if (smoke) {
        sizes = {30000};
        runs = 1;
    } else if (sizes.empty()) {
        sizes = {1000000, 3000000};
    }
    ::signal(SIGPIPE, SIG_IGN);
    bench::Report report;
    report.smoke = smoke;
    char cpu[256] = "unknown";
    if (std::FILE* f = ::popen("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", "r")) {
        if (std::fgets(cpu, sizeof cpu, f)) cpu[std::strcspn(cpu, "\n")] = 0;
        ::pclose(f);
    }
    std::printf("machine: %ld processors,%s; load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN), cpu,
                bench::load_average().c_str());
    if (after > 0 || busy > 0) std::printf("click %.1f s after the window appeared, %d busy loops beside it\n", after, busy);
    testing_support::TempDir dir;
    station_home(dir.path());
    const std::string log = platform::decode_log().string();
    for (const long lines : sizes) {
        const auto made = platform::run_captured(
            {"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tools/busy_station_log.py", "--lines",
             std::to_string(lines), "--days", "7", "--seed", "1", "--out", log},
            {}, 600, nullptr, 1 << 16);
        if (made.exit_code != 0) {
            std::printf("FAILED: the log was not made: %s\n", made.output.c_str());
            return 1;
        }
        std::printf("log: %s", made.output.c_str());
        std::printf("log: %.1f MB in %s; cty.dat from %s in %s\n", double(fs::file_size(log)) / 1e6, log.c_str(),
                    bench::debian_cty, cty::downloaded_file().c_str());
        std::vector<double> read, peak, resident, awk;
        for (int r = 0; r < runs; ++r) {
            const Run run = one_run(log, shot, r + 1 == runs && lines == sizes.back(), after, busy);
            if (run.read_ms < 0 || run.awk_ms < 0) return 1;
            read.push_back(run.read_ms);
            peak.push_back(run.peak_mb);
            resident.push_back(run.resident_mb);
            awk.push_back(run.awk_ms);
            std::printf("  run %d: read %.0f ms, awk %.0f ms, peak %.1f MB, load %s\n", r + 1, run.read_ms, run.awk_ms,
                        run.peak_mb, bench::load_average().c_str());
        }
        const bool million = lines <= 1500000;
        const double goal = million ? 1000.0 : 3000.0;
        char what[160];
        std::snprintf(what, sizeof what, "%ld lines: plain awk pass over the same file", lines);
        report.line(what, awk, "ms", 0, "%.0f");
        std::snprintf(what, sizeof what, "%ld lines: Stats read, click to the read done and its tables shown", lines);
        report.line(what, read, "ms", goal, "%.0f");
        if (million) {
            std::snprintf(what, sizeof what, "%ld lines: Stats read, the slowest run", lines);
            report.worst_line(what, read, "ms", 2000, "%.0f");
        }
        std::snprintf(what, sizeof what, "%ld lines: peak resident size of the window's process", lines);
        report.worst_line(what, peak, "MB", million ? 150 : 250, "%.1f");
        std::snprintf(what, sizeof what, "%ld lines: its resident size after the read", lines);
        report.line(what, resident, "MB", 0, "%.1f");
    }
    std::printf("picture of the window after the last read: %s\n", shot.c_str());
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    return report.finish();
}
