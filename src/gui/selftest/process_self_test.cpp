// --self-test-process: one simulated receiver started through Start, stopped 350 ms later,
// the window loop watched meanwhile, then the reception log and the diagnostics report read.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "gui/selftest/harness.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/support/process.hpp"

namespace harness {
namespace {

// Shared by the test and its two timers. It lives on the stack of process_self_test(), so neither
// timer may outlast that call. A stop_time of 0 means Stop has not been asked for yet.
struct Watch {
    App* app = nullptr;
    // All three are microseconds of the monotonic clock.
    std::int64_t stop_time = 0, last_turn = 0, longest_gap = 0;
    bool failed = false, done = false;
};

// A file that cannot be opened reads as empty text, so it shows up as a missing marker in the
// checks below.
std::string whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void process_self_test(App& app, bool config_given) {
    require(config_given, "Process test needs a simulated receiver profile");
    app.supervisor().start();
    // An idle operation only says the launch has ended, not that it worked; the next check settles
    // that.
    wait_until([&] { return !app.operation().busy(); }, "Receiver launch failed");
    require(app.supervisor().receiving(), "Receiver launch failed");

    Watch watch{&app};
    guint stop_timer = g_timeout_add(
        350,
        +[](gpointer d) -> gboolean {
            auto* w = static_cast<Watch*>(d);
            w->app->supervisor().stop();
            // Both clocks are set once stop() has returned, so the time spent inside that call is
            // in neither printed figure.
            w->stop_time = w->last_turn = g_get_monotonic_time();
            return G_SOURCE_REMOVE;
        },
        &watch);
    guint watch_timer = g_timeout_add(
        20,
        +[](gpointer d) -> gboolean {
            auto* w = static_cast<Watch*>(d);
            if (w->stop_time == 0) return G_SOURCE_CONTINUE;
            std::int64_t now = g_get_monotonic_time();
            // The timer is due every 20 ms, so an undisturbed loop gives a gap of about 20000; a
            // larger one means something held the loop.
            w->longest_gap = std::max(w->longest_gap, now - w->last_turn);
            w->last_turn = now;
            if (!w->app->supervisor().receiving()) {
                w->done = true;
                return G_SOURCE_REMOVE;
            }
            // Nine seconds in microseconds, longer than the 5 s of grace an engine gets, so the
            // window's own forced end comes first.
            if (now - w->stop_time > 9000000) {
                for (auto& c : w->app->supervisor().children())
                    if (!c->follower && c->process) force_exit(*c->process);
                // The "Error:" in this line also makes the log check further down fail.
                w->app->logs().append("Error: test receiver failed to stop", true, "");
                w->failed = w->done = true;
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &watch);
    try {
        wait_until([&] { return watch.done; }, "Launcher subprocess lifecycle test failed", 60);
    } catch (...) {
        // A timer that has returned G_SOURCE_REMOVE is already gone and must not be removed twice;
        // one still pending would write to a Watch that no longer exists.
        if (!watch.stop_time) g_source_remove(stop_timer);
        if (!watch.done) g_source_remove(watch_timer);
        throw;
    }
    std::printf("Stop to stopped: %lld ms; longest wait between window loop turns: %lld ms\n",
                static_cast<long long>((g_get_monotonic_time() - watch.stop_time) / 1000),
                static_cast<long long>(watch.longest_gap / 1000));
    std::fflush(stdout);

    // Let the stopped engine's last lines reach the log.
    pump(300);
    // The whole log is searched, so an error line from the launch fails the test as much as one
    // from the stop.
    std::string log = whole_file(launcher::state_path("gui.log"));
    // An engine the window had to end after its 5 s of grace did not stop when asked.
    require(!app.supervisor().receiving() && log.find("Receiver stopped.") != std::string::npos &&
                log.find("Error:") == std::string::npos &&
                log.find("It had not stopped") == std::string::npos,
            "Launcher subprocess lifecycle test failed");

    std::filesystem::path report = diagnostics::write(app.diagnostics_input(true));
    std::string text = whole_file(report.string());
    const auto& titles = diagnostics::section_titles();
    std::size_t g = text.find("==== " + titles[diagnostics::gpu] + " ===="),
                u = text.find("==== " + titles[diagnostics::usb_drivers]),
                l = text.find("==== " + titles[diagnostics::launcher_messages]);
    // USB drivers must come before the launcher messages. If there is GPU history, its first line
    // must also appear after the GPU title and before the USB one; an empty history skips that
    // part.
    bool ok = g != std::string::npos && u != std::string::npos && l != std::string::npos && u < l;
    if (ok && !app.logs().gpu_history().empty()) {
        const auto& first = app.logs().gpu_history().begin()->second;
        if (!first.empty()) {
            std::size_t at = text.find(first.front(), g);
            ok = at != std::string::npos && at < u;
        }
    }
    require(ok, "The diagnostics report lacks its GPU or USB driver section");
    std::printf("Diagnostics report: %s\nActivity totals: spots=%llu decodes=%llu\n",
                report.c_str(), static_cast<unsigned long long>(app.live().spot_total),
                static_cast<unsigned long long>(app.live().periods));
    std::printf("Launcher start, merged output and owned-child shutdown passed\n");
    std::fflush(stdout);
}

}  // namespace harness
