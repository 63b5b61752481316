/*
 * Waits for the self-tests are built on one loop: wait_until runs the default GLib main context
 * until a predicate holds, and wait_for_saved and next_frame hand it their own predicates.
 * Failures travel as exceptions from require, so a scenario stops at its first unmet expectation.
 * TemporaryHome redirects the configuration and state variables to a folder from make_temp_folder
 * and restores them in its destructor. The same exceptions decide what happens to that folder: it
 * stays when one is unwinding through the object, and otherwise it is removed at once and again at
 * program exit.
 */
#include "gui/selftest/harness.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gui/shell/app.hpp"
#include "gui/shell/picture.hpp"
#include "gui/shell/self_test_port.hpp"

namespace harness {

void require(bool condition, const std::string& message) {
    if (!condition) throw std::runtime_error(message);
}

void wait_until(const std::function<bool()>& predicate, const std::string& message,
                double seconds) {
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    // The callback does nothing; its tick ends the blocking iteration below, so the predicate and
    // the limit are looked at again even when the loop is otherwise quiet.
    guint wake = g_timeout_add(
        50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    try {
        while (!predicate() && std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, TRUE);
    } catch (...) {
        g_source_remove(wake);
        throw;
    }
    g_source_remove(wake);
    // The predicate runs once more after the loop, so it is called at least twice and must give
    // the same answer when repeated.
    require(predicate(), message);
}

void wait_for_saved(App& app, const std::function<bool()>& saved, const std::string& message,
                    double seconds) {
    wait_until(
        [&] {
            // `saved` is asked last, once no timer is armed and no write is pending.
            return !SelfTestPort::autosave_timer(app.sessions()) &&
                   !app.sessions().writer().pending() && saved();
        },
        message, seconds);
}

void pump(int milliseconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // The time is checked between drains, so a slow handler can stretch the call beyond
        // `milliseconds`.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void next_frame(GtkWidget* widget, double seconds) {
    int drawn = 0;
    // Returning FALSE lets the widget's own drawing go on. The handler writes to `drawn` on this
    // stack, so both ways out disconnect it.
    const gulong watch = g_signal_connect(
        widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
            ++*static_cast<int*>(d);
            return FALSE;
        }),
        &drawn);
    gtk_widget_queue_draw(widget);
    try {
        wait_until([&] { return drawn > 0; }, "A frame was never drawn", seconds);
    } catch (...) {
        g_signal_handler_disconnect(widget, watch);
        throw;
    }
    g_signal_handler_disconnect(widget, watch);
}

std::string make_temp_folder(const std::string& prefix, const std::string& failure) {
    const char* parent = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so `name` ends up holding the real path. An empty TMPDIR
    // counts as unset.
    std::string name = std::string(parent && *parent ? parent : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(name.data()))
        throw std::runtime_error(failure.empty() ? "Cannot make a temporary folder for " + prefix
                                                 : failure);
    return name;
}

namespace {

// Homes whose scenario passed are removed once more when the program ends: the window's
// object outlives them, and what it still saves on its way out (a layout, a session) would
// otherwise leave a folder behind.
struct GoneHomes {
    std::mutex mutex;
    std::vector<std::string> paths;
    ~GoneHomes() {
        std::lock_guard lock(mutex);
        std::error_code ec;
        for (const auto& path : paths) std::filesystem::remove_all(path, ec);
    }
};

void forget_at_exit(const std::string& path) {
    // Built at the first call, so its destructor runs at normal program exit.
    static GoneHomes homes;
    std::lock_guard lock(homes.mutex);
    homes.paths.push_back(path);
}

}  // namespace

struct TemporaryHome::Saved {
    // No value means the variable was unset, which the destructor must tell apart from one set to
    // an empty string.
    std::map<std::string, std::optional<std::string>> variables;
};

TemporaryHome::TemporaryHome(const std::string& prefix)
    : path_(make_temp_folder(prefix)), saved_(new Saved), unwinding_(std::uncaught_exceptions()) {
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "APPDATA", "LOCALAPPDATA", "PROGRAMDATA"}) {
        const char* v = std::getenv(name);
        saved_->variables[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("XDG_CONFIG_HOME", (path_ + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (path_ + "/state").c_str(), 1);
    // The machine-wide folders too: a self-test never reads or marks the station's own.
    ::setenv("PROGRAMDATA", (path_ + "/machine").c_str(), 1);
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
}

TemporaryHome::~TemporaryHome() {
    // The environment is restored before the folder's fate is decided, so a failed scenario puts
    // it back too.
    for (auto& [name, value] : saved_->variables)
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    delete saved_;
    // A scenario that failed leaves its files for the user to look at.
    if (std::uncaught_exceptions() > unwinding_) {
        std::fprintf(stderr, "The self-test's files are kept in %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    forget_at_exit(path_);
}

std::string TemporaryHome::copy(const std::string& file) const {
    if (file.empty()) return file;
    namespace fs = std::filesystem;
    fs::path folder = fs::path(path_) / "given";
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The directory part is dropped, so two files of the same name share one target and the later
    // copy replaces the earlier.
    fs::path target = folder / fs::path(file).filename();
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    // A file that cannot be read is left for start-up to report with its own sentence.
    return ec ? file : target.string();
}

bool window_picture(App& app, const std::string& path, std::string* failure) {
    return save_window_picture(app.window(), path, failure);
}

}  // namespace harness
