#include "gui/support/diagnostic_mode.hpp"

#include <cstdlib>
#include <filesystem>

#include "engine/core/signal.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/support_actions.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/upload.hpp"
#include "platform/folders.hpp"
#include "vellix/settings/secret_scrub.hpp"

namespace fs = std::filesystem;

namespace support_gui {

namespace {

constexpr double day = 86400;

double wall_clock() {
    return static_cast<double>(g_get_real_time()) / 1e6;
}

bool hex_id(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string end_text(double until) {
    GDateTime* t = g_date_time_new_from_unix_local(static_cast<gint64>(until));
    if (!t) return "";
    gchar* text = g_date_time_format(t, "%a %e %b, %H:%M");
    std::string s = text ? text : "";
    g_free(text);
    g_date_time_unref(t);
    return s;
}

std::string trimmed_upper(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

struct Saved {
    std::string id, token;
    double until = 0;
};

Saved read_saved(const std::string& path) {
    Saved saved;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        auto text = [&](const char* key) {
            gchar* v = g_key_file_get_string(file, "Diagnostics", key, nullptr);
            std::string s = v ? v : "";
            g_free(v);
            return s;
        };
        saved.id = text("tokened-install-id");
        saved.token = text("token");
        GError* failure = nullptr;
        double until = g_key_file_get_double(file, "Diagnostics", "until", &failure);
        if (failure)
            g_error_free(failure);
        else
            saved.until = until;
    }
    g_key_file_unref(file);
    if (!hex_id(saved.id)) saved.id.clear();
    if (saved.id.empty() || !hex_id(saved.token)) saved.token.clear();
    return saved;
}

}  // namespace

DiagnosticMode::~DiagnosticMode() {
    alive_.reset();
    if (timer_) g_source_remove(timer_);
}

void DiagnosticMode::build_check(GtkWidget* row) {
    check_ = gtk_check_button_new_with_label("Diagnostic mode");
    gtk_widget_set_tooltip_text(
        check_,
        "Sends Morlith's program and driver logs to Quandrel as they are written, so a problem "
        "can be found and fixed; turns itself off after 24 hours. Never ALL.TXT, spots, decoded "
        "text or listeners' connections, and your callsign, grid and tokens are taken out.");
    gtk_box_pack_start(GTK_BOX(row), check_, FALSE, FALSE, 0);
}

void DiagnosticMode::build_status(GtkWidget* page) {
    status_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(status_), "small");
    gtk_widget_set_no_show_all(status_, TRUE);
    gtk_box_pack_start(GTK_BOX(page), status_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(page), status_, 1);
    g_signal_connect(check_, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* mode = static_cast<DiagnosticMode*>(d);
                         if (mode->guard_) return;
                         guarded("diagnostic mode", [mode, t] {
                             if (gtk_toggle_button_get_active(t))
                                 mode->switch_on(wall_clock() + day, true);
                             else
                                 mode->switch_off();
                         });
                     }),
                     this);
    create();
}

void DiagnosticMode::line(const std::string& source, const std::string& text) {
    if (stream_) stream_->line(source, text);
}

void DiagnosticMode::switch_off() {
    if (!stream_ || !stream_->on()) return;
    stream_->stop();
    save(0);
    set_title(false);
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    gtk_label_set_text(GTK_LABEL(status_), "Diagnostic mode off.");
    gtk_widget_show(status_);
    links.log("Diagnostic mode off: no more logs are sent.");
}

void DiagnosticMode::set_box(bool ticked) {
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check_)) == ticked) return;
    guard_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), ticked);
    guard_ = false;
}

void DiagnosticMode::set_title(bool on) {
    if (GtkWindow* window = links.window())
        gtk_window_set_title(window,
                             on ? "Morlith · Quandrel · Diagnostic mode on" : "Morlith · Quandrel");
}

void DiagnosticMode::create() {
    // A self-test run reads and writes no saved state and posts nothing, unless a window
    // test asks for the user's behaviour.
    bool as_user = desktop_->keeps_choices();
    Saved saved;
    if (as_user) saved = read_saved(SupportActions::diagnostic_token_path());
    diag_mode::Options options;
    options.endpoint =
        as_user ? "https://" + diagnostics::support_site() + "/support/api/logs" : "";
    options.install_id = saved.id.empty() ? diag_mode::new_id(32) : saved.id;
    options.token = saved.token;
    options.version = diagnostics::program_version;
    options.platform = "linux";
    Who person = who();
    options.callsign = person.callsign;
    options.grid = person.grid;
    options.station = person.station;
    options.work_folder = fs::path(support_gui::local_folder()) / "diagnostic-mode";
    options.journal_program = "/usr/bin/journalctl";
    stream_ = std::make_unique<diag_mode::Stream>(options);
    if (saved.id.empty() && as_user) save(0);

    for (const auto& f : diagnostics::followed_logs()) stream_->watch(f.path, f.label, f.backlog);

    // A saved end more than a day ahead cannot come from a consent: it is cut to one day.
    // Resumed once the window's settings are loaded, so their private values are known.
    double now = wall_clock();
    if (saved.until > now) {
        struct Resume {
            DiagnosticMode* mode;
            std::weak_ptr<int> alive;
            double until;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer d) -> gboolean {
                auto* r = static_cast<Resume*>(d);
                if (r->alive.lock())
                    guarded("diagnostic mode", [r] { r->mode->switch_on(r->until, false); });
                return G_SOURCE_REMOVE;
            },
            new Resume{this, alive_, std::min(saved.until, now + day)},
            +[](gpointer d) { delete static_cast<Resume*>(d); });
    }
}

std::vector<std::string> DiagnosticMode::secrets() const {
    std::vector<std::string> secrets;
    try {
        launcher::SessionProfile session = links.session();
        for (const auto& [key, value] : session.values)
            for (auto& s : launcher::secret_values(key, value)) secrets.push_back(s);
        for (const auto& r : session.receivers)
            for (const auto& [key, value] : r.values)
                for (auto& s : launcher::secret_values(key, value)) secrets.push_back(s);
    } catch (const std::exception&) {
    }
    return secrets;
}

void DiagnosticMode::switch_on(double until, bool ask) {
    if (!stream_) return;
    if (ask) {
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            "Diagnostic mode", links.window(),
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            "Cancel", GTK_RESPONSE_CANCEL, "Turn on", GTK_RESPONSE_ACCEPT, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 8);
        for (const char* text :
             {"Diagnostic mode sends Morlith's program and driver logs to Quandrel as they are "
              "written, so a problem can "
              "be found and fixed. It turns itself off after 24 hours, or when you untick it.",
              "Sent: the launcher's messages, the receivers' error output, the USB log, what the "
              "installers wrote (the "
              "USB driver, the GPU set-up, Vellix's set-up) and Vellix's service logs, with a "
              "number that identifies "
              "this installation.",
              "Sent with it, so Quandrel can tell whose session it is: your callsign, your grid "
              "square (the first four "
              "characters) and, when you share your receiver with Vellix, its station ID.",
              "Never sent: ALL.TXT, spots, decoded text, the reception log or listeners' "
              "connections. Your callsign, "
              "grid and any token or password are taken out of every log line."}) {
            GtkWidget* label = gtk_label_new(text);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
            gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
        }
        desktop_->ask(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT,
                      [this, until, token = std::weak_ptr<int>(alive_)](bool agreed) {
                          if (!token.lock()) return;
                          if (agreed)
                              guarded("diagnostic mode", [&] { start(until); });
                          else
                              set_box(false);
                      });
        return;
    }
    start(until);
}

void DiagnosticMode::start(double until) {
    diag_mode::Replacements replacements;
    if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
        std::string h = home;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        replacements.emplace_back(h, "~");
    }
    stream_->start(until, secrets(), replacements, [] {
        std::string text = std::string("Morlith ") + diagnostics::program_version + " on " +
                           diagnostics::system_version() + "\n";
        try {
            std::string error;
            auto nodes = usb_census::rx888_nodes(&error);
            text += "RX-888 driver census:\n" + usb_census::report(nodes, error);
            if (text.back() != '\n') text += "\n";
        } catch (const std::exception& e) {
            text += std::string("(the driver census failed: ") + e.what() + ")\n";
        }
        return text + "USB devices Linux has connected:\n" + diagnostics::usb_devices();
    });
    // The last lines of the program view go first, as "earlier".
    {
        std::string earlier = links.program_text();
        std::size_t at = 0;
        while (at < earlier.size()) {
            std::size_t end = earlier.find('\n', at);
            if (end == std::string::npos) end = earlier.size();
            if (end > at) stream_->line("earlier", earlier.substr(at, end - at));
            at = end + 1;
        }
    }
    save(until);
    set_box(true);
    set_title(true);
    show();
    if (!timer_)
        timer_ = g_timeout_add_seconds(
            2,
            +[](gpointer d) -> gboolean {
                auto* mode = static_cast<DiagnosticMode*>(d);
                bool again = false;
                guarded("diagnostic mode", [mode, &again] { again = mode->tick(); });
                if (!again) mode->timer_ = 0;
                return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
    links.log("Diagnostic mode on: sending the program and driver logs to Quandrel until " +
              end_text(until) + ".");
}

bool DiagnosticMode::tick() {
    if (!stream_) return false;
    diag_mode::Status status = stream_->status();
    if (status.on) {
        if (++ticks_ % 5 == 0) {
            stream_->update_secrets(secrets());
            Who person = who();
            stream_->update_identity(person.callsign, person.grid, person.station);
        }
        if (desktop_->keeps_choices() && stream_->install_id() + stream_->token() != saved_)
            save(status.until);
        show();
        return true;
    }
    save(0);
    set_box(false);
    set_title(false);
    bool timed_out = status.ended == "time is up";
    gtk_label_set_text(GTK_LABEL(status_), timed_out
                                               ? "Diagnostic mode turned itself off after 24 hours."
                                               : "Diagnostic mode off.");
    gtk_widget_show(status_);
    if (timed_out) links.log("Diagnostic mode turned itself off after 24 hours.");
    return false;
}

void DiagnosticMode::show() {
    if (!stream_) return;
    diag_mode::Status status = stream_->status();
    std::string text = "Diagnostic mode: sending logs to Quandrel until " + end_text(status.until) +
                       " · " + std::to_string(status.sent) +
                       (status.sent == 1 ? " line sent" : " lines sent");
    if (!status.error.empty())
        text +=
            " · " + std::to_string(status.queued) + " waiting to be sent (" + status.error + ")";
    if (status.dropped) text += " · " + std::to_string(status.dropped) + " left out while offline";
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    gtk_widget_show(status_);
}

void DiagnosticMode::save(double until) {
    if (!desktop_->keeps_choices()) return;
    if (!stream_) return;
    std::string id = stream_->install_id(), token = stream_->token();
    saved_ = id + token;
    std::string path = SupportActions::diagnostic_token_path();
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(file, "Diagnostics", "tokened-install-id", id.c_str());
    g_key_file_set_string(file, "Diagnostics", "token", token.c_str());
    g_key_file_set_double(file, "Diagnostics", "until", until);
    platform::create_private_folder(fs::path(path).parent_path());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    bool written = g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                            G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(data);
    g_key_file_unref(file);
    if (!written) links.log("Cannot save diagnostic mode's state in " + path);
}

void DiagnosticMode::save_on_exit() {
    if (!desktop_->keeps_choices()) return;
    if (!stream_ || !stream_->on()) return;
    if (stream_->install_id() + stream_->token() != saved_) save(stream_->status().until);
}

DiagnosticMode::Who DiagnosticMode::who() const {
    Who person;
    try {
        std::string call = trimmed_upper(links.setting("callsign"));
        if (valid_callsign(call)) person.callsign = call;
        std::string grid = trimmed_upper(links.setting("grid"));
        if ((grid.size() == 4 || grid.size() == 6 || grid.size() == 8) && valid_grid(grid))
            person.grid = grid.substr(0, 4);
    } catch (const std::exception&) {
        person = {};
    }
    // The web SDR station id comes with the Sharing tab, not part of this window yet.
    return person;
}

}  // namespace support_gui
