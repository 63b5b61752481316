#include "vellix/settings/diagnostic_mode.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"
#include "platform/version.hpp"
#include "vellix/settings/pages.hpp"
#include "vellix/settings/secret_scrub.hpp"

#ifndef VELLIX_DIAGNOSTICS_URL
#define VELLIX_DIAGNOSTICS_URL "https://quandrel.net/support/api/logs"
#endif

namespace vellix::diag {
namespace fs = std::filesystem;

namespace {

const char* const title = "Vellix settings";

struct Diag {
    std::unique_ptr<diag_mode::Stream> stream;
    GtkWindow* window = nullptr;
    GtkWidget* check_box = nullptr;
    GtkWidget* status_label = nullptr;
    guint timer = 0;
    bool quiet = false;
    bool testing = false;
    int ticks = 0;
    std::string saved_key;
};

Diag& diag() {
    static Diag d;
    return d;
}

double wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool id_like(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void set_box(bool ticked) {
    Diag& d = diag();
    if (!d.check_box || gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.check_box)) == ticked) return;
    d.quiet = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), ticked);
    d.quiet = false;
}

void set_title(bool on) {
    if (diag().window)
        gtk_window_set_title(diag().window, on ? (std::string(title) + " · Diagnostic mode on").c_str() : title);
}

void show_label(const std::string& text) {
    Diag& d = diag();
    if (!d.status_label) return;
    gtk_label_set_text(GTK_LABEL(d.status_label), text.c_str());
    gtk_widget_show(d.status_label);
}

void stop_timer() {
    if (diag().timer) g_source_remove(diag().timer);
    diag().timer = 0;
}

void save_state(double until) {
    Diag& d = diag();
    if (!d.stream) return;
    std::string id = d.stream->install_id(), token = d.stream->token();
    d.saved_key = id + token;
    std::error_code ec;
    fs::create_directories(user_folder(), ec);
    std::string path = state_file().string();
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(file, "Diagnostics", "install-id", id.c_str());
    g_key_file_set_string(file, "Diagnostics", "token", token.c_str());
    g_key_file_set_double(file, "Diagnostics", "until", until);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    bool written = data && g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                                    G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(data);
    g_key_file_free(file);
    if (!written) vellix::pages::message("Cannot save diagnostic mode's state in " + path, "warning");
}

void show() {
    Diag& d = diag();
    if (!d.stream) return;
    diag_mode::Status s = d.stream->status();
    std::string when;
    if (GDateTime* t = g_date_time_new_from_unix_local(static_cast<gint64>(s.until))) {
        if (gchar* f = g_date_time_format(t, "%a %e %b, %H:%M")) {
            when = f;
            g_free(f);
        }
        g_date_time_unref(t);
    }
    std::string text = "Sending Vellix's logs to Quandrel until " + when + " while this window is open · " +
                       std::to_string(s.sent) + (s.sent == 1 ? " line sent" : " lines sent");
    if (!s.error.empty()) text += " · " + std::to_string(s.queued) + " waiting to be sent (" + s.error + ")";
    if (s.dropped) text += " · " + std::to_string(s.dropped) + " left out while offline";
    show_label(text);
}

gboolean tick(gpointer) {
    Diag& d = diag();
    if (!d.stream) {
        d.timer = 0;
        return G_SOURCE_REMOVE;
    }
    diag_mode::Status s = d.stream->status();
    if (s.on) {
        // Edits on the pages reach the stream within about ten seconds.
        if (++d.ticks % 5 == 0) d.stream->update_secrets(secrets());
        if (d.stream->install_id() + d.stream->token() != d.saved_key) save_state(s.until);
        show();
        return G_SOURCE_CONTINUE;
    }
    save_state(0);
    d.timer = 0;
    set_box(false);
    set_title(false);
    show_label(s.ended == "time is up" ? "Diagnostic mode turned itself off after 24 hours." : "Diagnostic mode off.");
    return G_SOURCE_REMOVE;
}

// Asks before switching on; `agreed` runs on Turn on only, later, on the main loop.
void consent(void (*agreed)(double), double until) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons("Diagnostic mode", diag().window,
                                                    static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                GTK_DIALOG_DESTROY_WITH_PARENT),
                                                    "Cancel", GTK_RESPONSE_CANCEL, "Turn on", GTK_RESPONSE_OK, nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    for (const char* text :
         {"Diagnostic mode sends Vellix's logs to Quandrel as they are written, while this window is open, so a "
          "problem can be found and fixed. It turns itself off after 24 hours, or when you untick it.",
          "Sent: Vellix's service and broker logs, what its installer and set-up wrote (the USB driver, the service "
          "set-up, the installer's details list) and the Linux version, with a number that identifies this "
          "installation.",
          "Never sent: ALL.TXT, spots, decoded text or listeners' addresses. Your callsign, grid, name, contact and "
          "relay key are taken out of every line."}) {
        GtkWidget* l = gtk_label_new(text);
        gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(l), 70);
        gtk_label_set_width_chars(GTK_LABEL(l), 70);  // else the height is asked for the narrowest width
        gtk_label_set_xalign(GTK_LABEL(l), 0);
        gtk_box_pack_start(GTK_BOX(area), l, FALSE, FALSE, 0);
    }
    struct Asked {
        void (*agreed)(double);
        double until;
    };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              Asked asked = *static_cast<Asked*>(data);
                              gtk_widget_destroy(GTK_WIDGET(d));
                              if (response == GTK_RESPONSE_OK)
                                  asked.agreed(asked.until);
                              else
                                  set_box(false);
                          }),
                          new Asked{agreed, until}, +[](gpointer data, GClosure*) { delete static_cast<Asked*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

void toggled(GtkToggleButton* box, gpointer) {
    if (diag().quiet) return;
    if (gtk_toggle_button_get_active(box)) switch_on(wall() + 86400, true);
    else switch_off();
}

std::string snapshot_text() {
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

State load_state() {
    State s;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, state_file().c_str(), G_KEY_FILE_NONE, nullptr)) {
        auto text = [&](const char* key) {
            gchar* v = g_key_file_get_string(file, "Diagnostics", key, nullptr);
            std::string out = v ? v : "";
            g_free(v);
            return id_like(out) ? out : std::string();
        };
        s.install_id = text("install-id");
        s.token = s.install_id.empty() ? std::string() : text("token");
        GError* error = nullptr;
        double until = g_key_file_get_double(file, "Diagnostics", "until", &error);
        if (error) g_error_free(error);
        else s.until = until;
    }
    g_key_file_free(file);
    return s;
}

void attach(GtkWindow* window, GtkWidget* check_box, GtkWidget* status_label) {
    Diag& d = diag();
    d.window = window;
    d.check_box = check_box;
    d.status_label = status_label;
    g_signal_connect(check_box, "toggled", G_CALLBACK(toggled), nullptr);
}

void set_testing(bool testing) { diag().testing = testing; }

diag_mode::Stream* stream() { return diag().stream.get(); }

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
        for (auto& v : launcher::secret_values(name, value)) out.push_back(std::move(v));
    }
    return out;
}

void create() {
    Diag& d = diag();
    State loaded = load_state();
    diag_mode::Options o;
    o.endpoint = d.testing ? std::string() : receiver_address();
    o.install_id = loaded.install_id.empty() ? diag_mode::new_id(32) : loaded.install_id;
    o.token = loaded.token;
    o.version = std::string("vellix-") + platform::version;
    o.platform = "linux";
    o.work_folder = user_folder() / "diagnostic-mode";
    d.stream.reset();
    d.stream = std::make_unique<diag_mode::Stream>(std::move(o));
    if (loaded.install_id.empty()) save_state(0);

    try {
        d.stream->watch(platform::web_sdr_setup_log(), "Vellix setup.txt", 262144);
        d.stream->watch(platform::web_sdr_service_log(), "vellix.log", 65536);
    } catch (const std::exception&) {
    }
    // The broker writes its log in its own folder when it has no terminal.
    try {
        d.stream->watch(platform::broker_log(), "vellix-broker.log", 65536);
    } catch (const std::exception&) {
    }
    fs::path install = platform::program_directory();
    if (!install.empty()) {
        if (install.filename() == "bin" || install.filename() == "lib") install = install.parent_path();
        for (const char* name : {"install-details.txt", "usb-service.txt", "usb-driver.txt"})
            d.stream->watch(install / "logs" / name, std::string("Vellix ") + name, 262144);
    }
    if (loaded.until > wall()) switch_on(loaded.until, false);
}

void switch_on(double until, bool ask) {
    Diag& d = diag();
    if (!d.stream) return;
    if (ask && !d.testing) {
        consent([](double agreed_until) { switch_on(agreed_until, false); }, until);
        return;
    }
    diag_mode::Replacements replacements;
    std::string home = g_get_home_dir() ? g_get_home_dir() : "";
    if (home.size() > 2) replacements.emplace_back(home, "~");
    std::string snapshot = snapshot_text();
    d.stream->start(until, secrets(), replacements, [snapshot] { return snapshot; });
    save_state(until);
    set_box(true);
    set_title(true);
    show();
    if (!d.timer) d.timer = g_timeout_add_seconds(2, tick, nullptr);
}

void switch_off() {
    Diag& d = diag();
    if (!d.stream || !d.stream->on()) return;
    d.stream->stop();
    save_state(0);
    set_box(false);
    set_title(false);
    stop_timer();
    show_label("Diagnostic mode off.");
}

void shutdown() {
    Diag& d = diag();
    stop_timer();
    if (d.stream && d.stream->on() && d.stream->install_id() + d.stream->token() != d.saved_key)
        save_state(d.stream->status().until);
    d.stream.reset();
}

int self_test() {
    Diag& d = diag();
    int failed = 0;
    auto check = [&](bool ok, const char* text) {
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", text);
        if (!ok) ++failed;
    };
    auto pump = [] {
        while (gtk_events_pending()) gtk_main_iteration();
    };
    auto ticked = [&] { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.check_box)) != FALSE; };
    auto label_text = [&] { return std::string(gtk_label_get_text(GTK_LABEL(d.status_label))); };
    auto window_title = [&] { return std::string(gtk_window_get_title(d.window)); };

    create();
    pump();
    check(d.stream && !d.stream->on() && !ticked() && !gtk_widget_get_visible(d.status_label),
          "Diagnostic mode is off by default");

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), TRUE);
    pump();
    double now = wall();
    diag_mode::Status s = d.stream->status();
    check(s.on && s.until > now + 86040 && s.until < now + 86760, "on, for 24 hours");
    check(window_title().find("Diagnostic mode on") != std::string::npos &&
              label_text().rfind("Sending Vellix's logs to Quandrel until ", 0) == 0,
          "the title and the line under the pages say so");
    State saved = load_state();
    check(saved.install_id == d.stream->install_id() && saved.until > now + 86040,
          "its install ID and end time are saved");

    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), FALSE);
    pump();
    check(!d.stream->on() && window_title() == title && label_text() == "Diagnostic mode off." &&
              load_state().until == 0,
          "unticked, it is off and saved off");

    std::string id = d.stream->install_id();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.check_box), TRUE);
    pump();
    // As if the window were closed and opened again.
    stop_timer();
    d.stream.reset();
    set_box(false);
    create();
    pump();
    check(d.stream && d.stream->on() && d.stream->install_id() == id && ticked(),
          "opened again within the time, it is still on, as the same installation");

    switch_off();
    stop_timer();
    d.stream.reset();
    if (failed == 0) std::printf("all Vellix settings diagnostic-mode checks passed\n");
    else std::printf("%d check(s) failed\n", failed);
    std::fflush(stdout);
    return failed;
}

}  // namespace vellix::diag
