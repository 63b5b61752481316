/*
 * Trims the program's log files on a detached background thread and, when something was cut,
 * reports it through App::append. File work stays off the main loop, and the result comes back to
 * it in a heap Report that the idle source owns and deletes.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>
#include <vector>

#include "gui/shell/app.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/trim_log.hpp"

namespace fs = std::filesystem;

void App::trim_logs() {
    std::vector<std::string> paths;
    if (config.widgets.count("all-txt")) paths.push_back(config.get("all-txt"));
    for (const char* name : {"gui.log", "signal-events.jsonl", "settings.log"}) paths.push_back(launcher::state_path(name));
    struct Report {
        App* app;
        std::weak_ptr<int> alive;
        std::string text;
    };
    std::thread([paths, app = this, token = std::weak_ptr<int>(alive)] {
        // Wall-clock seconds, less 7 days of 86400 seconds each.
        double limit = g_get_real_time() / 1e6 - 604800;
        std::int64_t removed = 0;
        for (auto& path : paths)
            if (!path.empty()) removed += launcher::trim_log(path, limit);
        if (removed == 0) return;
        auto* report = new Report{app, token,
                                  "Removed log entries older than 7 days (" + std::to_string(removed / 1000000) +
                                      " MB) from ALL.TXT, gui.log and signal-events.jsonl."};
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<Report*>(data);
                // The thread only carries the App pointer. It is used here, on the main loop, and
                // just while the token still locks.
                if (r->alive.lock()) guarded("log trimming", [r] { r->app->append(r->text, false, ""); });
                return G_SOURCE_REMOVE;
            },
            report, +[](gpointer data) { delete static_cast<Report*>(data); });
    }).detach();
}
