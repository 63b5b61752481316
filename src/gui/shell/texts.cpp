#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>
#include <vector>

#include "gui/shell/app.hpp"
#include "gui/shell/guard.hpp"
#include "gui/support/diagnostics.hpp"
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
                if (r->alive.lock()) guarded("log trimming", [r] { r->app->append(r->text, false, ""); });
                return G_SOURCE_REMOVE;
            },
            report, +[](gpointer data) { delete static_cast<Report*>(data); });
    }).detach();
}

std::string App::local_folder() { return fs::path(launcher::state_path("logs")).parent_path().string(); }

std::string App::time_text(bool utc, const char* format) {
    GDateTime* now = utc ? g_date_time_new_now_utc() : g_date_time_new_now_local();
    gchar* text = g_date_time_format(now, format);
    std::string s = text ? text : "";
    g_free(text);
    g_date_time_unref(now);
    return s;
}

std::string App::clock_now() { return time_text(false, "%H:%M:%S"); }

std::string App::trimmed_number(double x, int decimals) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << x;
    std::string s = out.str();
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

std::string App::span_text(double hz) {
    return hz >= 1000000 ? trimmed_number(hz / 1000000, 2) + " MHz" : trimmed_number(hz / 1000, 1) + " kHz";
}

std::string App::rate_text(double rate) {
    return rate >= 1000000 ? trimmed_number(rate / 1000000, 3) + " MS/s" : trimmed_number(rate / 1000, 3) + " kS/s";
}

std::string App::tail_lines(const std::string& path, std::size_t n) { return diagnostics::tail_lines(path, n); }
