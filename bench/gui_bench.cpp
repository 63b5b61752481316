// The desktop program's responsiveness: how soon the window is on screen, and the longest
// time its main loop is held up while four real engines (SDRplay stand-in receivers) start,
// print and stop. Run under Xvfb: xvfb-run -a gui_bench [--smoke]
// Targets: window shown within 1 s; no main-loop stall over 50 ms while they run or stop.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/shell/harness.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct StallWatch {
    Clock::time_point last = Clock::now();
    double worst = 0;
    double worst_at = 0;  // ms after the watch began
    Clock::time_point began = Clock::now();
    guint id = 0;
    void start() {
        last = began = Clock::now();
        id = g_timeout_add(5, +[](gpointer d) -> gboolean {
            auto* w = static_cast<StallWatch*>(d);
            double gap = ms_since(w->last) - 5;
            if (gap > w->worst) w->worst = gap, w->worst_at = ms_since(w->began);
            w->last = Clock::now();
            return G_SOURCE_CONTINUE;
        }, this);
    }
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
        app.shell.test_mode = true;
        app.supervision.engine_program = std::string(MORLITH_BIN_DIR) + "/morlith";
        start_window(app, {session, true});
        bool drawn = false;
        g_signal_connect(app.shell.window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                             *static_cast<bool*>(d) = true;
                             return FALSE;
                         }),
                         &drawn);
        harness::wait_until([&] { return drawn; }, "the window was never drawn", 10);
        double shown = ms_since(began);

        StallWatch watch;
        watch.start();
        // A quiet spell first: what the machine alone costs the loop.
        harness::pump(3000);
        double quiet = watch.worst;
        watch.worst = 0;
        auto t = Clock::now();
        std::printf("Start at %.0f ms of the watch\n", ms_since(watch.began));
        app.start();
        double start_call = ms_since(t);
        harness::wait_until([&] { return app.supervision.children.size() == 4; }, "four engines did not start", 20);
        auto run_until = Clock::now() + std::chrono::seconds(smoke ? 8 : 40);
        while (Clock::now() < run_until) g_main_context_iteration(nullptr, TRUE);
        double running_worst = watch.worst, running_at = watch.worst_at;
        // Stopping on its own: the four engines end while the loop must keep turning.
        watch.worst = 0;
        t = Clock::now();
        app.stop();
        double stop_call = ms_since(t);
        harness::wait_until([&] { return app.supervision.children.empty(); }, "the engines did not stop", 15);
        double stopped = ms_since(t);
        double stop_worst = watch.worst;
        watch.stop();
        int program_lines = gtk_text_buffer_get_line_count(app.logs.buffers[3]);
        std::printf("window shown after %.0f ms (target 1000)\n", shown);
        std::printf("Start of four engines held the main loop %.1f ms; Stop %.1f ms; all ended %.0f ms after Stop\n",
                    start_call, stop_call, stopped);
        std::printf("longest main-loop stall while they ran: %.1f ms, %.0f ms after the watch began (target 50); "
                    "%d program lines shown\n",
                    running_worst, running_at, program_lines);
        std::printf("longest main-loop stall while the four engines stopped: %.1f ms (target 50)\n", stop_worst);
        std::printf("longest stall before Start, with nothing running: %.1f ms\n", quiet);
        bool met = shown <= 1000 && running_worst <= 50 && stop_worst <= 50;
        std::printf("%s\n", met ? "targets met" : "targets MISSED");
        return smoke || met ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gui_bench: %s\n", e.what());
        return 1;
    }
}
