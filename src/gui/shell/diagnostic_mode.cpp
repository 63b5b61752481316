// Diagnostic mode: for up to 24 hours the program's and drivers' logs go to Morlith
// support through the diagnostics stream. Its installation id, token and end time live in
// their own owner-only file, diagnostic-mode.ini, never in activity.ini.
#include <cstdlib>
#include <filesystem>

#include "engine/core/signal.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/guard.hpp"
#include "gui/support/upload.hpp"
#include "vellix/settings/secret_scrub.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;

namespace {

// One day in seconds (24 × 3600). It sets the length of a new consent and the furthest ahead that
// diag_create accepts a saved end.
constexpr double day = 86400;

// Unix time in seconds, from GLib's microseconds. The end time is written to disk and compared
// after a restart, so it needs the calendar clock; a monotonic clock would mean nothing to the
// next run.
double wall_clock() { return static_cast<double>(g_get_real_time()) / 1e6; }

// Accepts exactly 32 lowercase hex digits, the form required of both the installation id and the
// token; capitals and shorter text are refused.
bool hex_id(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Formats the end in local time for the status line and the log. It gives an empty string when
// GLib cannot turn the number into a date.
std::string end_text(double until) {
    GDateTime* t = g_date_time_new_from_unix_local(static_cast<gint64>(until));
    if (!t) return "";
    gchar* text = g_date_time_format(t, "%a %e %b, %H:%M");
    std::string s = text ? text : "";
    g_free(text);
    g_date_time_unref(t);
    return s;
}

// Cuts spaces and tabs from both ends and raises ASCII letters only, so " jn88 " becomes "JN88".
// Text of blanks alone ends up empty: the first erase removes it all, and the second then starts
// at npos + 1, which is 0.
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

// Reads the saved state and drops whatever does not have the right form. A file that does not load
// gives empty texts and an end of 0, which diag_create takes as a new installation with nothing to
// resume.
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
        // The end is taken over only when the key was read without an error; otherwise it stays 0
        // and no session is resumed.
        GError* failure = nullptr;
        double until = g_key_file_get_double(file, "Diagnostics", "until", &failure);
        if (failure) g_error_free(failure);
        else saved.until = until;
    }
    g_key_file_unref(file);
    // The id is checked before the token, because a token is kept only beside a valid id: a
    // damaged id discards both, a damaged token only itself.
    if (!hex_id(saved.id)) saved.id.clear();
    if (saved.id.empty() || !hex_id(saved.token)) saved.token.clear();
    return saved;
}

}  // namespace

// Connects the check box and creates the stream. Ticking goes through the consent dialog in
// diag_switch_on; unticking ends the session here, while a session that runs out is closed by
// diag_tick.
void App::build_diagnostic_mode() {
    g_signal_connect(support.diag_check, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         // gtk_toggle_button_set_active emits "toggled" just as a click does. Code
                         // that only brings the box in line with the state sets diag_guard around
                         // the call, so that it does not switch anything on or off.
                         if (app->support.diag_guard) return;
                         guarded("diagnostic mode", [app, t] {
                             if (gtk_toggle_button_get_active(t)) {
                                 // The end is worked out before the dialog opens, so the 24 hours
                                 // count from the tick in the box and not from the answer.
                                 app->diag_switch_on(wall_clock() + day, true);
                                 return;
                             }
                             if (!app->support.diag_stream || !app->support.diag_stream->on()) return;
                             // An end of 0 is saved after the stop, so the next start finds
                             // nothing to resume. The id and token stay in the file for a later
                             // session.
                             app->support.diag_stream->stop();
                             app->diag_save(0);
                             gtk_window_set_title(GTK_WINDOW(app->shell.window), "Morlith · Quandrel");
                             // The timer goes too; otherwise the next diag_tick would find the
                             // stream off and carry out the switching off a second time.
                             if (app->support.diag_timer) g_source_remove(app->support.diag_timer);
                             app->support.diag_timer = 0;
                             gtk_label_set_text(GTK_LABEL(app->support.diag_status), "Diagnostic mode off.");
                             gtk_widget_show(app->support.diag_status);
                             app->append("Diagnostic mode off: no more logs are sent.", false, "");
                         });
                     }),
                     this);
    diag_create();
}

// Builds the stream from the saved identity and, when a saved session has time left, arranges for
// it to go on without asking again.
void App::diag_create() {
    // A self-test run reads and writes no saved state and posts nothing, unless a window
    // test asks for the user's behaviour.
    bool as_user = !shell.test_mode || shell.test_preferences;
    Saved saved;
    if (as_user) saved = read_saved(diagnostic_token_path());
    diag_mode::Options options;
    options.endpoint = as_user ? "https://" + diagnostics::support_site() + "/support/api/logs" : "";
    options.install_id = saved.id.empty() ? diag_mode::new_id(32) : saved.id;
    options.token = saved.token;
    options.version = diagnostics::program_version;
    options.platform = "linux";
    DiagWho who = diag_who();
    options.callsign = who.callsign;
    options.grid = who.grid;
    options.station = who.station;
    options.work_folder = fs::path(local_folder()) / "diagnostic-mode";
    options.journal_program = "/usr/bin/journalctl";
    support.diag_stream = std::make_unique<diag_mode::Stream>(options);
    // A newly made id is written at once, so later starts use the same one. This has to follow the
    // creation of the stream, because diag_save takes the id and token from it.
    if (saved.id.empty() && as_user) diag_save(0);

    for (const auto& f : diagnostics::followed_logs()) support.diag_stream->watch(f.path, f.label, f.backlog);

    // A saved end more than a day ahead cannot come from a consent: it is cut to one day.
    // Resumed once the window's settings are loaded, so their private values are known.
    double now = wall_clock();
    // An end of 0 or one already past fails this test. With 3 hours left the session resumes for 3
    // hours; a saved end 40 hours ahead is cut to 24.
    if (saved.until > now) {
        // What the idle callback needs. The App pointer may be used only while the weak pointer
        // still locks, since the App can be gone before the main loop gets to the callback. GLib's
        // destroy notice frees the struct whether or not the callback ran.
        struct Resume {
            App* app;
            std::weak_ptr<int> alive;
            double until;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer d) -> gboolean {
                auto* r = static_cast<Resume*>(d);
                if (r->alive.lock()) guarded("diagnostic mode", [r] { r->app->diag_switch_on(r->until, false); });
                return G_SOURCE_REMOVE;
            },
            new Resume{this, alive, std::min(saved.until, now + day)}, +[](gpointer d) { delete static_cast<Resume*>(d); });
    }
}

// Gathers the values that secret_values picks out of the session's own settings and of each
// receiver's. The list is made afresh on each call, so diag_tick can pass on a password typed
// while the session runs.
std::vector<std::string> App::diag_secrets() const {
    std::vector<std::string> secrets;
    try {
        launcher::SessionProfile session = config.session();
        for (const auto& [key, value] : session.values)
            for (auto& s : launcher::secret_values(key, value)) secrets.push_back(s);
        for (const auto& r : session.receivers)
            for (const auto& [key, value] : r.values)
                for (auto& s : launcher::secret_values(key, value)) secrets.push_back(s);
    } catch (const std::exception&) {
    }
    return secrets;
}

// Turns the mode on until the given time. The check box passes ask as true; a resumed session
// passes false, since its consent was given earlier. The stream starts before the state is saved
// and the window changed, so a refusal leaves no trace of a session.
void App::diag_switch_on(double until, bool ask) {
    if (!support.diag_stream) return;
    if (ask && !shell.test_mode) {
        GtkWidget* dialog = gtk_dialog_new_with_buttons(
            "Diagnostic mode", GTK_WINDOW(shell.window),
            static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "Cancel", GTK_RESPONSE_CANCEL,
            "Turn on", GTK_RESPONSE_ACCEPT, nullptr);
        GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(area), 12);
        gtk_box_set_spacing(GTK_BOX(area), 8);
        for (const char* text :
             {"Diagnostic mode sends Morlith's program and driver logs to Quandrel as they are written, so a problem can "
              "be found and fixed. It turns itself off after 24 hours, or when you untick it.",
              "Sent: the launcher's messages, the receivers' error output, the USB log, what the installers wrote (the "
              "USB driver, the GPU set-up, Vellix's set-up) and Vellix's service logs, with a number that identifies "
              "this installation.",
              "Sent with it, so Quandrel can tell whose session it is: your callsign, your grid square (the first four "
              "characters) and, when you share your receiver with Vellix, its station ID.",
              "Never sent: ALL.TXT, spots, decoded text, the reception log or listeners' connections. Your callsign, "
              "grid and any token or password are taken out of every log line."}) {
            GtkWidget* label = gtk_label_new(text);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
            gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
        }
        gtk_widget_show_all(dialog);
        // gtk_dialog_run keeps the main loop turning until there is an answer. Closing the dialog
        // gives a response other than ACCEPT and so counts as a refusal.
        int answer = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        if (answer != GTK_RESPONSE_ACCEPT) {
            // The tick that opened the dialog is taken back under diag_guard, so the handler does
            // not treat it as the user switching off.
            if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(support.diag_check))) {
                support.diag_guard = true;
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(support.diag_check), FALSE);
                support.diag_guard = false;
            }
            return;
        }
    }
    diag_mode::Replacements replacements;
    // A home folder of "/" is passed over, because replacing each slash by "~" would spoil the
    // paths in the logs. Trailing slashes are cut, so "/home/op/" is handed over as "/home/op".
    if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
        std::string h = home;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        replacements.emplace_back(h, "~");
    }
    // The function passed last composes a description of the system. It captures nothing, so it
    // does not depend on the window's state when the stream calls it.
    support.diag_stream->start(until, diag_secrets(), replacements, [] {
        std::string text = std::string("Morlith ") + diagnostics::program_version + " on " +
                           diagnostics::system_version() + "\n";
        try {
            std::string error;
            auto nodes = usb_census::rx888_nodes(&error);
            text += "RX-888 driver census:\n" + usb_census::report(nodes, error);
            if (text.back() != '\n') text += "\n";
        } catch (const std::exception& e) {
            // A failed census becomes a line of the text, and the list of USB devices still
            // follows.
            text += std::string("(the driver census failed: ") + e.what() + ")\n";
        }
        return text + "USB devices Linux has connected:\n" + diagnostics::usb_devices();
    });
    // The last 300 lines of the program view go first, as "earlier".
    if (GtkTextBuffer* b = logs.buffers[3]) {
        int lines = gtk_text_buffer_get_line_count(b);
        GtkTextIter from, to;
        gtk_text_buffer_get_iter_at_line(b, &from, std::max(0, lines - 300));
        gtk_text_buffer_get_end_iter(b, &to);
        gchar* text = gtk_text_buffer_get_text(b, &from, &to, FALSE);
        std::string earlier = text ? text : "";
        g_free(text);
        // Sends the text line by line and leaves out empty lines. For "a\n\nb" it sends "a", skips
        // the empty piece at 2 and sends "b", whose end is the end of the text.
        std::size_t at = 0;
        while (at < earlier.size()) {
            std::size_t end = earlier.find('\n', at);
            if (end == std::string::npos) end = earlier.size();
            if (end > at) support.diag_stream->line("earlier", earlier.substr(at, end - at));
            at = end + 1;
        }
    }
    // Saving the real end is what lets a restart within the 24 hours resume the session.
    diag_save(until);
    // On a resumed session the box is still unticked. Ticking it under diag_guard keeps the
    // handler from opening the dialog.
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(support.diag_check))) {
        support.diag_guard = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(support.diag_check), TRUE);
        support.diag_guard = false;
    }
    gtk_window_set_title(GTK_WINDOW(shell.window), "Morlith · Quandrel · Diagnostic mode on");
    diag_show();
    // One timer is enough, so a running one is kept. Its id is cleared when diag_tick asks to
    // stop, because the source is then gone and the unticking code must not remove it again.
    if (!support.diag_timer)
        support.diag_timer = g_timeout_add_seconds(2, +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            bool again = false;
            guarded("diagnostic mode", [app, &again] { again = app->diag_tick(); });
            if (!again) app->support.diag_timer = 0;
            return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        }, this);
    append("Diagnostic mode on: sending the program and driver logs to Quandrel until " + end_text(until) + ".", false, "");
}

// Runs every two seconds while the mode is on. Its result tells the timer whether to go on; false
// means the stream has stopped and the window has been put back to the off state.
bool App::diag_tick() {
    if (!support.diag_stream) return false;
    diag_mode::Status status = support.diag_stream->status();
    if (status.on) {
        // Each fifth tick, about every 10 seconds, the secrets and identity are read again, so
        // changed settings reach a running session.
        if (++support.diag_ticks % 5 == 0) {
            support.diag_stream->update_secrets(diag_secrets());
            DiagWho who = diag_who();
            support.diag_stream->update_identity(who.callsign, who.grid, who.station);
        }
        // The stream's id or token can differ from what was last written. They are then saved with
        // the session's own end, so a restart still resumes it.
        if ((!shell.test_mode || shell.test_preferences) &&
            support.diag_stream->install_id() + support.diag_stream->token() != support.diag_saved)
            diag_save(status.until);
        diag_show();
        return true;
    }
    // The stream is off although the box was not unticked. Clearing the saved end comes first,
    // then the box is unticked under diag_guard so that its handler stays out.
    diag_save(0);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(support.diag_check))) {
        support.diag_guard = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(support.diag_check), FALSE);
        support.diag_guard = false;
    }
    gtk_window_set_title(GTK_WINDOW(shell.window), "Morlith · Quandrel");
    bool timed_out = status.ended == "time is up";
    gtk_label_set_text(GTK_LABEL(support.diag_status),
                       timed_out ? "Diagnostic mode turned itself off after 24 hours." : "Diagnostic mode off.");
    gtk_widget_show(support.diag_status);
    if (timed_out) append("Diagnostic mode turned itself off after 24 hours.", false, "");
    return false;
}

// Writes the status line from the stream's counters, for example "… · 1 line sent". The number
// waiting is shown only along with an error, and the number left out only when it is not 0.
void App::diag_show() {
    if (!support.diag_stream) return;
    diag_mode::Status status = support.diag_stream->status();
    std::string text = "Diagnostic mode: sending logs to Quandrel until " + end_text(status.until) + " · " +
                       std::to_string(status.sent) + (status.sent == 1 ? " line sent" : " lines sent");
    if (!status.error.empty())
        text += " · " + std::to_string(status.queued) + " waiting to be sent (" + status.error + ")";
    if (status.dropped) text += " · " + std::to_string(status.dropped) + " left out while offline";
    gtk_label_set_text(GTK_LABEL(support.diag_status), text.c_str());
    gtk_widget_show(support.diag_status);
}

// Writes the stream's id and token with the given end; 0 means no session to resume.
void App::diag_save(double until) {
    if (shell.test_mode && !shell.test_preferences) return;
    if (!support.diag_stream) return;
    std::string id = support.diag_stream->install_id(), token = support.diag_stream->token();
    // Noted before the write, so a folder that cannot be written gives one message and not a new
    // attempt at each tick.
    support.diag_saved = id + token;
    std::string path = diagnostic_token_path();
    GKeyFile* file = g_key_file_new();
    // The present file is loaded first so that its other keys and comments survive. A failure is
    // ignored: the file may not exist yet.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(file, "Diagnostics", "tokened-install-id", id.c_str());
    g_key_file_set_string(file, "Diagnostics", "token", token.c_str());
    g_key_file_set_double(file, "Diagnostics", "until", until);
    platform::create_private_folder(fs::path(path).parent_path());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    // CONSISTENT makes GLib replace the file as a whole, so a crash leaves the old or the new
    // contents and not half a file. Mode 0600 keeps the token readable by its owner only.
    bool written = g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                            G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(data);
    g_key_file_unref(file);
    if (!written) append("Cannot save diagnostic mode's state in " + path, false, "");
}

// Catches an id or token that changed after the last tick. The end is kept as it is, so the next
// start resumes the session.
void App::diag_save_on_exit() {
    if (shell.test_mode && !shell.test_preferences) return;
    if (!support.diag_stream || !support.diag_stream->on()) return;
    if (support.diag_stream->install_id() + support.diag_stream->token() != support.diag_saved)
        diag_save(support.diag_stream->status().until);
}

// Gives the callsign and grid for the session, each left empty when it does not pass its check.
App::DiagWho App::diag_who() const {
    DiagWho who;
    try {
        std::string call = trimmed_upper(config.get("callsign"));
        if (valid_callsign(call)) who.callsign = call;
        std::string grid = trimmed_upper(config.get("grid"));
        // A grid of 4, 6 or 8 characters is accepted but only its first four go on, as the dialog
        // promises: "JN88EE" becomes "JN88".
        if ((grid.size() == 4 || grid.size() == 6 || grid.size() == 8) && valid_grid(grid)) who.grid = grid.substr(0, 4);
    } catch (const std::exception&) {
        who = {};
    }
    // The web SDR station id comes with the Sharing tab, not part of this window yet.
    return who;
}
