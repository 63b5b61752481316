// What the audio waterfall costs the desktop program: a real engine streams a 20 m recording
// at 2 MS/s, the waterfall polls its spectrum at 20 rows per second in a window (run under
// Xvfb), and the program's own CPU time (main loop and request workers) is read against the
// wall clock, over five spells of 10 s: rows per second and percent of one core, each as
// least, median and greatest (target: under 5 % of one core, met when the median is);
// --smoke runs one spell of 3 s, checks that rows arrive and that the judge works, and sets
// no figure against its target.
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_figures.hpp"
#include "../tests/gui/listening/gtk_wait.hpp"
#include "../tests/gui/listening/live_engine.hpp"
#include "engine/live/control_client.hpp"
#include "gui/listening/waterfall.hpp"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("gui_waterfall_bench: no display (run it under xvfb-run)\n", stderr);
        return 1;
    }
    testing_support::TempDir dir;
    listening_test::LiveEngine engine(dir.path());
    listening_test::wait_until(
        [&] {
            try {
                return audio_request(engine.socket(), "STATUS", 2000).rfind("OK", 0) == 0;
            } catch (...) {
                return false;
            }
        },
        "the engine answers", 90);
    listening_gui::AudioWaterfall waterfall({}, {}, {}, true);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 300);
    gtk_container_add(GTK_CONTAINER(window), waterfall.widget());
    AudioChannel channel;
    channel.id = "bench";
    channel.frequency = 14250000;
    waterfall.configure(channel, engine.socket(), 13275000, 15075000, 100, true);
    waterfall.set_view(14175000, 200000);
    waterfall.set_rate(20);
    gtk_widget_show_all(window);
    auto& state = *waterfall.state();
    listening_test::wait_until([&] { return state.accepted > 0; }, "the first row", 30);
    std::printf("machine: load average %s at the start\n", bench::load_average().c_str());
    const int spells = smoke ? 1 : 5;
    const double seconds = smoke ? 3 : 10;
    std::vector<double> rates, shares;
    std::uint64_t all_rows = 0;
    for (int i = 0; i < spells; ++i) {
        std::uint64_t rows = state.accepted;
        double cpu = cpu_seconds();
        gint64 start = g_get_monotonic_time();
        // The program's own main loop, sleeping between events as the desktop program does.
        g_timeout_add(static_cast<guint>(seconds * 1000), +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        gtk_main();
        double wall = static_cast<double>(g_get_monotonic_time() - start) / 1e6;
        double used = cpu_seconds() - cpu;
        rows = state.accepted - rows;
        all_rows += rows;
        rates.push_back(double(rows) / wall);
        shares.push_back(100 * used / wall);
    }
    bench::Report report;
    report.smoke = smoke;
    report.line("waterfall rows a second at 512 points (asked: 20)", rates, "rows/s", 0);
    report.line("GUI CPU while polling", shares, "% of one core", 5, "%.2f");
    std::printf("load average at the end: %s\n", bench::load_average().c_str());
    gtk_widget_destroy(window);
    const int judged = report.finish();
    return all_rows == 0 ? 1 : judged;
}
