// The desktop program's responsiveness: how soon the window is on screen with a busy
// station's 7-day decode log present (1,000,000 lines, made by stats_map_bench), the longest
// time its main loop is held up while the Stats tab reads that log as the program does three
// seconds after start, and while four real engines (SDRplay stand-in receivers) start, print
// and stop. Each run is a process of its own; five runs (one with --smoke), each figure with
// its least, median and greatest value. Run under Xvfb: xvfb-run -a gui_bench [--smoke] [--runs N]
// Targets: window shown within 1 s; no main-loop stall over 50 ms from the first frame on,
// while the log is read and while the engines run or stop (met when the median meets them).
// GUI_BENCH_TRACE=1 samples the main thread's stack whenever the loop is held up over 20 ms
// and prints where it was, with the thread's CPU time over each stall. GUI_BENCH_SHOT=F.png
// saves the window as it looks with the four engines running.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_figures.hpp"
#include "gui/config/config_area.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::atomic<std::int64_t> beat_ns{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Stack samples of the main thread taken while its loop is held up.
struct StallTracer {
    static constexpr int kSlots = 65536, kDepth = 48;
    struct Sample {
        int stall;
        int depth;
        void* frames[kDepth];
    };
    static inline Sample samples[kSlots];
    static inline std::atomic<int> used{0};
    static inline std::atomic<int> current_stall{0};
    struct Stall {
        double length_ms = 0, cpu_ms = 0, waiting_ms = 0;
    };
    pid_t main_tid = gettid();
    // Time the main thread spent runnable but waiting for a CPU.
    double queued_ms() const {
        std::ifstream in("/proc/self/task/" + std::to_string(main_tid) + "/schedstat");
        double on = 0, waited = 0;
        in >> on >> waited;
        return waited / 1e6;
    }
    std::vector<Stall> stalls;
    pthread_t main_thread = pthread_self();
    std::atomic<bool> running{true};
    std::thread thread;

    static void on_signal(int) {
        int i = used.fetch_add(1);
        if (i >= kSlots) return;
        samples[i].stall = current_stall.load();
        samples[i].depth = backtrace(samples[i].frames, kDepth);
    }
    static double thread_cpu_ms(pthread_t t) {
        clockid_t c;
        timespec ts{};
        if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
        return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    }
    void start() {
        void* warm[4];
        backtrace(warm, 4);  // loads the unwinder before any signal needs it
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGPROF, &sa, nullptr);
        thread = std::thread([this] {
            bool in_stall = false;
            std::int64_t began = 0;
            double cpu0 = 0, wait0 = 0;
            while (running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                std::int64_t age = now_ns() - beat_ns.load();
                if (beat_ns.load() == 0) continue;
                if (age > 20'000'000) {
                    if (!in_stall) {
                        in_stall = true;
                        began = beat_ns.load();
                        cpu0 = thread_cpu_ms(main_thread);
                        wait0 = queued_ms();
                        current_stall = static_cast<int>(stalls.size()) + 1;
                    }
                    pthread_kill(main_thread, SIGPROF);
                } else if (in_stall) {
                    in_stall = false;
                    stalls.push_back({(beat_ns.load() - began) / 1e6, thread_cpu_ms(main_thread) - cpu0,
                                      queued_ms() - wait0});
                }
            }
        });
    }
    void finish() {
        running = false;
        thread.join();
        signal(SIGPROF, SIG_IGN);
        int n = std::min(used.load(), kSlots);
        for (std::size_t k = 0; k < stalls.size(); ++k) {
            if (stalls[k].length_ms < 30) continue;
            if (stalls[k].cpu_ms < 5) {  // the machine's wait, not the window's work: nothing to show
                std::printf("== stall %zu: %.1f ms, main thread on CPU %.1f ms, waiting for a CPU %.1f ms\n", k + 1,
                            stalls[k].length_ms, stalls[k].cpu_ms, stalls[k].waiting_ms);
                continue;
            }
            std::printf("\n== stall %zu: %.1f ms, main thread on CPU %.1f ms, waiting for a CPU %.1f ms\n", k + 1,
                        stalls[k].length_ms, stalls[k].cpu_ms, stalls[k].waiting_ms);
            for (int i = 0; i < n; ++i) {
                if (samples[i].stall != static_cast<int>(k + 1)) continue;
                std::printf("-- sample\n");
                for (int f = 2; f < samples[i].depth; ++f) std::printf("  %s\n", where(samples[i].frames[f]).c_str());
            }
        }
    }
    static std::string where(void* address) {
        static std::map<void*, std::string> known;
        if (auto it = known.find(address); it != known.end()) return it->second;
        Dl_info info{};
        std::string text = "?";
        if (dladdr(address, &info) && info.dli_fname) {
            char command[1024];
            std::snprintf(command, sizeof command, "addr2line -f -C -i -e '%s' 0x%lx | head -1", info.dli_fname,
                          static_cast<unsigned long>(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase) - 1));
            text = std::filesystem::path(info.dli_fname).filename().string() + ": ";
            if (FILE* p = popen(command, "r")) {
                char line[512] = {};
                if (std::fgets(line, sizeof line, p)) text += std::string(line, std::strcspn(line, "\n"));
                pclose(p);
            }
            if (text.ends_with("??") && info.dli_sname) text += std::string(" ") + info.dli_sname;
        }
        return known[address] = text;
    }
};

// The loop's longest gap between 5 ms ticks, and the most CPU time the main thread spent
// between two ticks: the first counts waits for a busy machine too, the second only the
// window's own work.
struct StallWatch {
    Clock::time_point last = Clock::now();
    double worst = 0;
    double worst_at = 0;  // ms after the watch began
    double worst_work = 0;
    double cpu_last = 0;
    Clock::time_point began = Clock::now();
    guint id = 0;
    void start() {
        last = began = Clock::now();
        cpu_last = StallTracer::thread_cpu_ms(pthread_self());
        id = g_timeout_add(5, +[](gpointer d) -> gboolean {
            auto* w = static_cast<StallWatch*>(d);
            double gap = ms_since(w->last) - 5;
            if (gap > w->worst) w->worst = gap, w->worst_at = ms_since(w->began);
            double cpu = StallTracer::thread_cpu_ms(pthread_self());
            w->worst_work = std::max(w->worst_work, cpu - w->cpu_last);
            w->cpu_last = cpu;
            w->last = Clock::now();
            beat_ns = now_ns();
            return G_SOURCE_CONTINUE;
        }, this);
    }
    void reset() { worst = worst_work = 0; }
    void stop() { g_source_remove(id); }
};

struct Figures {
    double shown = 0, cards_made = 0, quiet = 0, quiet_work = 0, read_ms = 0, read_worst = 0, read_work = 0;
    double start_call = 0, running_worst = 0, running_at = 0, running_work = 0;
    double stop_call = 0, stopped = 0, stop_worst = 0, stop_work = 0;
    int program_lines = 0;
};

int run_once(bool smoke, const std::string& log_copy, Clock::time_point began, Figures& f) {
    try {
        harness::TemporaryHome home("morlith-gui-bench");
        std::filesystem::path dir = home.path();
        std::string script = (dir / "script").string();
        std::ofstream(script) << "device hw=4 serial=DX1\ndevice hw=4 serial=DX2\ndevice hw=4 serial=DX3\n"
                                 "device hw=4 serial=DX4\nstream block=20000\n";
        setenv("FAKE_SDRPLAY_SCRIPT", script.c_str(), 1);
        setenv("MORLITH_USB_ROOT", (dir / "usb").c_str(), 1);
        setenv("MORLITH_CALLSIGN_OFFLINE", "1", 1);
        std::filesystem::create_directories(dir / "usb");
        std::filesystem::create_directories(dir / "work");
        launcher::SessionProfile s;
        s.values = {{"mode", "decoder"},
                    {"bands", "20,40,30,17"},
                    {"modes", "FT8"},
                    {"all-txt", log_copy},
                    {"grid", "JO62"},
                    {"work-dir", (dir / "work").string()},
                    {"workers", "1"},
                    {"pskreporter", "false"},
                    {"wsprnet", "false"},
                    {"api-library", MORLITH_FAKE_SDRPLAY}};
        const char* bands[] = {"20", "40", "30", "17"};
        for (int i = 0; i < 4; ++i) {
            launcher::ReceiverProfile r;
            r.serial = "DX" + std::to_string(i + 1);
            r.model = "RSPdx";
            r.enabled = true;
            r.values = {{"backend", "sdrplay"}, {"api-library", MORLITH_FAKE_SDRPLAY}, {"sample-rate", "2000000"}};
            s.receivers.push_back(r);
            s.assignments[bands[i]] = r.serial;
        }
        std::string session = (dir / "bench.conf").string();
        launcher::save_session(session, s);

        App app;
        selftest::seal(app);
        app.supervisor().set_engine_program(std::string(MORLITH_BIN_DIR) + "/morlith");
        // As the program starts: the window with its session, its first frame, then the SDR
        // Config cards.
        show_window(app);
        restore_session_quickly(app, {session});
        bool drawn = false;
        g_signal_connect(app.window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                             *static_cast<bool*>(d) = true;
                             return FALSE;
                         }),
                         &drawn);
        harness::wait_until([&] { return drawn; }, "the window was never drawn", 10);
        f.shown = ms_since(began);
        // From the first frame on, every late tick counts.
        StallWatch watch;
        watch.start();
        StallTracer tracer;
        bool tracing = std::getenv("GUI_BENCH_TRACE") != nullptr;
        if (tracing) tracer.start();
        harness::wait_until([&] { return !app.pages().area().cards_pending(); }, "the cards were never made", 10);
        f.cards_made = ms_since(began);
        // Then a quiet spell: what the machine alone costs the loop.
        harness::pump(3000);
        f.quiet = watch.worst;
        f.quiet_work = watch.worst_work;
        // What the program does three seconds after start (its self-test mode leaves it out):
        // the Stats tab reads the last seven days at the lowest priority and hands the map
        // its spots.
        watch.reset();
        auto t = Clock::now();
        app.stats().preload();
        bool mapped = false;
        harness::wait_until([&] {
            mapped = mapped || !app.map().view.spot_set.spots.empty();
            return mapped && !app.stats().busy && !app.map().layers_pending();
        }, "the decode log was not read", 120);
        harness::pump(100);
        f.read_ms = ms_since(t);
        f.read_worst = watch.worst;
        f.read_work = watch.worst_work;
        watch.reset();
        t = Clock::now();
        std::printf("Start at %.0f ms of the watch\n", ms_since(watch.began));
        app.supervisor().start();
        f.start_call = ms_since(t);
        harness::wait_until([&] { return app.supervisor().children().size() == 4; }, "four engines did not start", 20);
        auto run_until = Clock::now() + std::chrono::seconds(smoke ? 8 : 40);
        while (Clock::now() < run_until) g_main_context_iteration(nullptr, TRUE);
        f.running_worst = watch.worst;
        f.running_at = watch.worst_at;
        f.running_work = watch.worst_work;
        if (const char* shot = std::getenv("GUI_BENCH_SHOT")) harness::window_picture(app, shot);  // to look at
        // Stopping on its own: the four engines end while the loop must keep turning.
        watch.reset();
        t = Clock::now();
        app.supervisor().stop();
        f.stop_call = ms_since(t);
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engines did not stop", 15);
        f.stopped = ms_since(t);
        f.stop_worst = watch.worst;
        f.stop_work = watch.worst_work;
        watch.stop();
        if (tracing) tracer.finish();
        f.program_lines = gtk_text_buffer_get_line_count(app.logs().buffer(3));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gui_bench: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    }
    if (smoke) runs = 1;
    std::printf("machine: %ld processors, load average %s at the start\n", sysconf(_SC_NPROCESSORS_ONLN),
                bench::load_average().c_str());
    // The busy station's log, made once; each run gets its own copy (the engines append).
    char made[] = "/tmp/morlith-gui-bench-log-XXXXXX";
    if (!mkdtemp(made)) return 1;
    const std::filesystem::path logs = made;
    const std::string log = (logs / "ALL.TXT").string();
    const long long now = static_cast<long long>(std::time(nullptr)) / 60 * 60;
    const std::string make = std::string(MORLITH_BIN_DIR) + "/stats_map_bench --write-log " + log + " --lines " +
                             (smoke ? "30000" : "1000000") + " --now " + std::to_string(now) + " > /dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "gui_bench: the decode log could not be made\n");
        return 1;
    }
    std::vector<Figures> all;
    for (int r = 0; r < runs; ++r) {
        const std::string copy = (logs / ("ALL-" + std::to_string(r) + ".TXT")).string();
        std::filesystem::copy_file(log, copy, std::filesystem::copy_options::overwrite_existing);
        const auto began = Clock::now();
        int status = 1;
        const auto run = bench::in_child<Figures>([&](Figures& f) {
            gtk_init(nullptr, nullptr);
            status = run_once(smoke, copy, began, f);
            return status == 0;
        });
        std::filesystem::remove(copy);
        if (!run) {
            std::filesystem::remove_all(logs);
            std::fprintf(stderr, "gui_bench: run %d failed\n", r + 1);
            return 1;
        }
        const Figures& f = *run;
        std::printf("run %d: shown %.0f ms, log read %.0f ms (worst stall %.1f ms), engines running %.1f ms, "
                    "stopping %.1f ms\n",
                    r + 1, f.shown, f.read_ms, f.read_worst, f.running_worst, f.stop_worst);
        std::fflush(stdout);
        all.push_back(f);
    }
    std::filesystem::remove_all(logs);
    auto of = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : all) v.push_back(f.*field);
        return v;
    };
    bench::Report report;
    report.smoke = smoke;
    report.line("window shown after the program starts, the 7-day log present", of(&Figures::shown), "ms", 1000, "%.0f");
    report.line("the SDR Config cards made (after the first frame)", of(&Figures::cards_made), "ms", 0, "%.0f");
    report.line("the Stats tab's preload of the log until the map shows it", of(&Figures::read_ms), "ms", 0, "%.0f");
    report.line("longest main-loop stall while the log is read", of(&Figures::read_worst), "ms", 50);
    report.line("most main-thread CPU between two 5 ms ticks meanwhile", of(&Figures::read_work), "ms", 0);
    report.line("longest main-loop stall from the first frame to the read, nothing running", of(&Figures::quiet), "ms",
                50);
    report.line("Start of four engines (the call)", of(&Figures::start_call), "ms", 0);
    report.line("longest main-loop stall while they start, print and run", of(&Figures::running_worst), "ms", 50);
    report.line("most main-thread CPU between two 5 ms ticks meanwhile", of(&Figures::running_work), "ms", 0);
    report.line("Stop of the four (the call)", of(&Figures::stop_call), "ms", 0);
    report.line("all four ended after Stop", of(&Figures::stopped), "ms", 0, "%.0f");
    report.line("longest main-loop stall while they stop", of(&Figures::stop_worst), "ms", 50);
    report.line("most main-thread CPU between two 5 ms ticks meanwhile", of(&Figures::stop_work), "ms", 0);
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    std::printf("%s\n", report.missed == 0 ? "targets met" : "targets MISSED");
    return report.status() == 0 ? 0 : 1;
}
