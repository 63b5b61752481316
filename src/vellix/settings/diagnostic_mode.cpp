/*
 * Connects the settings window to a diag_mode::Controller and its log stream, and carries the
 * mode's state from one run to the next. program() gives the controller its texts and callbacks,
 * and one Diag object, reached through diag(), holds the controller, the widgets and the testing
 * flag. set_testing() and attach() come before create(), which loads the saved state, builds the
 * stream, names the log files to follow and may switch the mode on again. Afterwards the callbacks
 * supply secrets, a snapshot and saving, until shutdown() saves and closes.
 */
#include "vellix/settings/diagnostic_mode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"
#include "platform/version.hpp"
#include "vellix/settings/diagnostic_controller.hpp"
#include "vellix/settings/pages.hpp"
#include "vellix/settings/secret_scrub.hpp"

#ifndef VELLIX_DIAGNOSTICS_URL
#define VELLIX_DIAGNOSTICS_URL "https://quandrel.net/support/api/logs"
#endif

namespace vellix::diag {
namespace fs = std::filesystem;

namespace {

const char* const title = "Vellix settings";

void save_state(const std::string& id, const std::string& token, double until) {
    // A folder that cannot be made is not reported here, because the write below then fails and
    // shows the message.
    std::error_code ec;
    fs::create_directories(user_folder(), ec);
    const std::string path = state_file().string();
    if (!diag_mode::write_state(path, "install-id", {id, token, until}))
        vellix::pages::message("Cannot save diagnostic mode's state in " + path, "warning");
}

// Declared early because a lambda in program() calls it before its definition.
std::string snapshot_text();

diag_mode::Controller::Program program() {
    diag_mode::Controller::Program p;
    p.title_off = title;
    p.title_on = std::string(title) + " · Diagnostic mode on";
    p.sending = [](const std::string& until) {
        return "Sending Vellix's logs to Quandrel until " + until + " while this window is open";
    };
    p.consent = {
        "Diagnostic mode sends Vellix's logs to Quandrel as they are written, while this window is open, so a "
        "problem can be found and fixed. It turns itself off after 24 hours, or when you untick it.",
        "Sent: Vellix's service and broker logs, what its installer and set-up wrote (the USB driver, the service "
        "set-up, the installer's details list) and the Linux version, with a number that identifies this "
        "installation.",
        "Never sent: ALL.TXT, spots, decoded text or listeners' addresses. Your callsign, grid, name, contact and "
        "relay key are taken out of every line."};
    p.accept = GTK_RESPONSE_OK;
    p.consent_width = 70;  // else the height is asked for the narrowest width
    p.save = save_state;
    p.secrets = [] { return secrets(); };
    p.snapshot = [] { return snapshot_text(); };
    p.replacements = [] {
        diag_mode::Replacements replacements;
        std::string home = g_get_home_dir() ? g_get_home_dir() : "";
        // A home of one or two characters, such as "/", is left out: with it, slashes in ordinary
        // paths would count as the home folder.
        if (home.size() > 2) replacements.emplace_back(home, "~");
        return replacements;
    };
    return p;
}

struct Diag {
    diag_mode::Controller controller{program()};
    GtkWindow* window = nullptr;
    GtkWidget* check_box = nullptr;
    GtkWidget* status_label = nullptr;
    bool testing = false;
};

// Built at first use and shared by the functions below, so the controller gets its texts and
// callbacks from program() before anything can reach it.
Diag& diag() {
    static Diag d;
    return d;
}

// Unix seconds, the scale on which end times are saved and Stream::now() counts.
double wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string snapshot_text() {
    // GLib returns a new string or null; the text copies it before g_free(), which accepts null.
    const gchar* name = g_get_os_info(G_OS_INFO_KEY_PRETTY_NAME);
    std::string text = std::string("Vellix settings ") + platform::version + " on " + (name ? name : "an unknown system");
    g_free(const_cast<gchar*>(name));
    return text;
}

}  // namespace

std::string receiver_address() {
    if (const char* v = std::getenv("VELLIX_TEST_DIAGNOSTICS_URL"); v && *v) return v;
    return VELLIX_DIAGNOSTICS_URL;
}

fs::path user_folder() {
    try {
        return platform::web_sdr_config_folder();
    } catch (const std::exception&) {
        return fs::path(g_get_user_config_dir()) / platform::web_sdr_folder_name;
    }
}

fs::path state_file() { return user_folder() / "diagnostics.ini"; }

State load_state() { return diag_mode::read_state(state_file().string(), "install-id"); }

void attach(GtkWindow* window, GtkWidget* check_box, GtkWidget* status_label) {
    Diag& d = diag();
    d.window = window;
    d.check_box = check_box;
    d.status_label = status_label;
    // The lambda looks the window up at each call, so it follows whatever attach() stored last.
    d.controller.attach([] { return diag().window; }, check_box, status_label);
}

void set_testing(bool testing) {
    // Must be set before create(), which reads it once to choose the stream's endpoint.
    diag().testing = testing;
    diag().controller.set_asking(!testing);
}

diag_mode::Stream* stream() { return diag().controller.stream(); }

std::vector<std::string> secrets() {
    std::vector<std::string> out;
    const char* const pairs[][2] = {{"station.callsign", "callsign"},
                                    {"station.grid", "grid"},
                                    {"relay.key", "relay-key"},
                                    {"station.operator", "operator-secret"},
                                    {"station.contact", "contact-secret"},
                                    {"directory.secret", "directory-secret"},
                                    {"relay.auto_key", "relay-auto-key"},
                                    {"directory.email", "directory-email"}};
    for (const auto& [key, name] : pairs) {
        std::string value = vellix::pages::field(key);
        if (value.empty()) value = vellix::pages::loaded_text(key);
        if (value == "********") continue;  // the service's mask: the value is not known here
        // One setting can yield several values to remove, so they are collected in a flat list.
        for (auto& v : vellix::diag::secret_values(name, value)) out.push_back(std::move(v));
    }
    return out;
}

void create() {
    Diag& d = diag();
    State loaded = load_state();
    diag_mode::Options o;
    // With an empty endpoint Stream::post() reports batches as delivered without sending them, so
    // the self-test runs the whole path offline.
    o.endpoint = d.testing ? std::string() : receiver_address();
    o.install_id = loaded.install_id.empty() ? diag_mode::new_id(32) : loaded.install_id;
    o.token = loaded.token;
    o.version = std::string("vellix-") + platform::version;
    o.platform = "linux";
    o.work_folder = user_folder() / "diagnostic-mode";
    // The controller takes ownership, so the stream is reached through it from here on.
    d.controller.adopt(std::make_unique<diag_mode::Stream>(std::move(o)));
    diag_mode::Stream& stream = *d.controller.stream();
    // A new ID is written at once, with 0 for "not switched on", so that the next run is known as
    // the same installation.
    if (loaded.install_id.empty()) d.controller.save(0);

    try {
        // The last number limits how much existing text a session starts with, in bytes. A path
        // that cannot be found out leaves its log unfollowed, and the mode works without it.
        stream.watch(platform::web_sdr_setup_log(), "Vellix setup.txt", 262144);
        stream.watch(platform::web_sdr_service_log(), "vellix.log", 65536);
    } catch (const std::exception&) {
    }
    // The broker writes its log in its own folder when it has no terminal.
    try {
        stream.watch(platform::broker_log(), "vellix-broker.log", 65536);
    } catch (const std::exception&) {
    }
    fs::path install = platform::program_directory();
    if (!install.empty()) {
        // A program in /opt/vellix/bin has its logs in /opt/vellix/logs, so the last folder is
        // taken off first.
        if (install.filename() == "bin" || install.filename() == "lib") install = install.parent_path();
        for (const char* name : {"install-details.txt", "usb-service.txt", "usb-driver.txt"})
            stream.watch(install / "logs" / name, std::string("Vellix ") + name, 262144);
    }
    // A saved end more than a day ahead cannot come from a consent: it is cut to one day.
    const double now = wall();
    // Comes after the watch() calls, so the session starts with its files known. No question is
    // asked, because consent was given when the end time was saved; a time of 0 or in the past
    // leaves the mode off.
    if (loaded.until > now) switch_on(std::min(loaded.until, now + 86400), false);
}

void switch_on(double until, bool ask) { diag().controller.switch_on(until, ask); }

void switch_off() { diag().controller.switch_off(); }

void shutdown() {
    Diag& d = diag();
    // Saved before closing, because a session can change the token and the installation ID, and
    // the next create() reads both from the file.
    d.controller.save_if_changed();
    d.controller.close();
}

// Needs attach() and set_testing(true) first. It uses the file named by state_file(), so an end
// time still ahead there makes the first check fail, as create() would resume the mode.
int self_test() {
    Diag& d = diag();
    int failed = 0;
    auto check = [&](bool ok, const char* text) {
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", text);
        if (!ok) ++failed;
    };
    // Handles waiting GTK events, so that signal handlers and redraws are done before a check
    // looks at the widgets.
    auto pump = [] {
        while (gtk_events_pending()) gtk_main_iteration();
    };
    auto ticked = [&] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.check_box)) != FALSE; };
    auto label_text = [&] { return std::string(gtk_label_get_text(GTK_LABEL(d.status_label))); };
    auto window_title = [&] { return std::string(gtk_window_get_title(d.window)); };
    // Looked up afresh each time, because the second create() puts a new stream in place of the
    // first.
    auto stream = [&] { return d.controller.stream(); };

    create();
    pump();
    check(stream() && !stream()->on() && !ticked() && !gtk_widget_get_visible(d.status_label),
          "Diagnostic mode is off by default");

    // Setting the box in code emits the same "toggled" signal as a click, so the real handler
    // runs.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), TRUE);
    pump();
    double now = wall();
    diag_mode::Status s = stream()->status();
    // 24 hours are 86400 seconds; the bounds allow 360 either way.
    check(s.on && s.until > now + 86040 && s.until < now + 86760, "on, for 24 hours");
    check(window_title().find("Diagnostic mode on") != std::string::npos &&
              label_text().rfind("Sending Vellix's logs to Quandrel until ", 0) == 0,
          "the title and the line under the pages say so");
    State saved = load_state();
    check(saved.install_id == stream()->install_id() && saved.until > now + 86040,
          "its install ID and end time are saved");

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), FALSE);
    pump();
    check(!stream()->on() && window_title() == title && label_text() == "Diagnostic mode off." &&
              load_state().until == 0,
          "unticked, it is off and saved off");

    std::string id = stream()->install_id();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), TRUE);
    pump();
    // As if the window were closed and opened again.
    d.controller.close();
    // The box is cleared by hand, so ticked() below can be true only if create() ticked it again.
    d.controller.set_box(false);
    create();
    pump();
    check(stream() && stream()->on() && stream()->install_id() == id && ticked(),
          "opened again within the time, it is still on, as the same installation");

    // Leaves the mode off, so the next start does not resume the test's session.
    switch_off();
    d.controller.close();
    if (failed == 0) std::printf("all Vellix settings diagnostic-mode checks passed\n");
    else std::printf("%d check(s) failed\n", failed);
    std::fflush(stdout);
    return failed;
}

}  // namespace vellix::diag
