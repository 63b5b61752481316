// The desktop program's responsiveness: how soon the window is on screen, and the longest
// time its main loop is held up while four real engines (SDRplay stand-in receivers) start,
// print and stop. Run under Xvfb: xvfb-run -a gui_bench [--smoke]
// Targets: window shown within 1 s; no main-loop stall over 50 ms while they run or stop.
// GUI_BENCH_TRACE=1 samples the main thread's stack whenever the loop is held up over 20 ms
// and prints where it was, with the thread's CPU time over each stall. GUI_BENCH_SHOT=F.png
// saves the window as it looks with the four engines running.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    auto began = Clock::now();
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
                    {"all-txt", (dir / "ALL.TXT").string()},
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
        start_window(app, {session});
        bool drawn = false;
        g_signal_connect(app.window(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                             *static_cast<bool*>(d) = true;
                             return FALSE;
                         }),
                         &drawn);
        harness::wait_until([&] { return drawn; }, "the window was never drawn", 10);
        double shown = ms_since(began);

        StallWatch watch;
        watch.start();
        StallTracer tracer;
        bool tracing = std::getenv("GUI_BENCH_TRACE") != nullptr;
        if (tracing) tracer.start();
        // A quiet spell first: what the machine alone costs the loop.
        harness::pump(3000);
        double quiet = watch.worst, quiet_work = watch.worst_work;
        watch.reset();
        auto t = Clock::now();
        std::printf("Start at %.0f ms of the watch\n", ms_since(watch.began));
        app.supervisor().start();
        double start_call = ms_since(t);
        harness::wait_until([&] { return app.supervisor().children().size() == 4; }, "four engines did not start", 20);
        auto run_until = Clock::now() + std::chrono::seconds(smoke ? 8 : 40);
        while (Clock::now() < run_until) g_main_context_iteration(nullptr, TRUE);
        double running_worst = watch.worst, running_at = watch.worst_at, running_work = watch.worst_work;
        if (const char* shot = std::getenv("GUI_BENCH_SHOT")) harness::window_picture(app, shot);  // to look at
        // Stopping on its own: the four engines end while the loop must keep turning.
        watch.reset();
        t = Clock::now();
        app.supervisor().stop();
        double stop_call = ms_since(t);
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engines did not stop", 15);
        double stopped = ms_since(t);
        double stop_worst = watch.worst, stop_work = watch.worst_work;
        watch.stop();
        if (tracing) tracer.finish();
        int program_lines = gtk_text_buffer_get_line_count(app.logs().buffer(3));
        std::printf("window shown after %.0f ms (target 1000)\n", shown);
        std::printf("Start of four engines held the main loop %.1f ms; Stop %.1f ms; all ended %.0f ms after Stop\n",
                    start_call, stop_call, stopped);
        std::printf("longest main-loop stall while they ran: %.1f ms, %.0f ms after the watch began (target 50); "
                    "%d program lines shown\n",
                    running_worst, running_at, program_lines);
        std::printf("longest main-loop stall while the four engines stopped: %.1f ms (target 50)\n", stop_worst);
        std::printf("longest stall before Start, with nothing running: %.1f ms\n", quiet);
        std::printf("most main-thread CPU time between two 5 ms ticks: %.1f ms idle, %.1f ms running, %.1f ms "
                    "stopping\n",
                    quiet_work, running_work, stop_work);
        bool met = shown <= 1000 && running_worst <= 50 && stop_worst <= 50;
        std::printf("%s\n", met ? "targets met" : "targets MISSED");
        return smoke || met ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gui_bench: %s\n", e.what());
        return 1;
    }
}
