/*
 * Restores the saved receiver settings into the pages at start, opens a .conf the user picks, and
 * saves the session and the remembered receivers back. Loading runs on the calling thread, while
 * each save copies what it needs and hands it to supervision.writer with the alive token.
 * remember_session feeds remember_receivers, which compares the session with
 * config.known_receivers, so load_known_receivers has to run before the first save or the
 * receivers it lists would be journaled as new.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gui/shell/app.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/texts.hpp"
#include "platform/product_folders.hpp"

namespace fs = std::filesystem;

namespace {

// Empty values are left out: {a=1, b=, c=2} gives "a=1, c=2".
std::string pairs(const launcher::Values& values) {
    std::string text;
    for (auto& [k, v] : values)
        if (!v.empty()) text += (text.empty() ? "" : ", ") + k + "=" + v;
    return text;
}

std::string caption(const launcher::ReceiverProfile& r) { return (r.model.empty() ? "" : r.model + " · ") + r.serial; }

}  // namespace

void App::load_known_receivers() {
    std::string path = launcher::config_path(platform::remembered_receivers_name);
    std::error_code ec;
    // A missing file is the normal first start, so it leaves the list as it is without a log line.
    if (!fs::exists(path, ec)) return;
    try {
        // The assignment happens only after the whole file has loaded, so a file that fails leaves
        // the list untouched.
        config.known_receivers = launcher::load_session(path).receivers;
    } catch (const std::exception& e) {
        append(std::string("Saved receiver settings could not be read: ") + e.what(), false, "");
    }
}

void App::restore_profile() {
    try {
        // The defaults go in first, so the pages hold a complete session even when no saved file
        // loads.
        pages.apply_session(launcher::session_profile(launcher::defaults()));
    } catch (const std::exception& e) {
        append(std::string("The built-in defaults could not be applied: ") + e.what(), false, "");
    }
    // With no saved file the defaults are in use, and Start saves them here.
    supervision.profile_path = launcher::config_path("session.conf");
    // The first file that loads wins, so gui.conf is tried only when session.conf is absent or
    // fails.
    for (const char* name : {"session.conf", "gui.conf"}) {
        std::string path = launcher::config_path(name);
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        try {
            pages.apply_session(launcher::load_session(path));
            supervision.profile_path = path;
            mark_applied();
            update();
            append("Configuration restored: " + path, false, "");
            return;
        } catch (const std::exception& e) {
            append(std::string("Saved ") + name + " could not be loaded: " + e.what(), false, "");
            // Each failure is logged, but only the first is copied and becomes the warning: when
            // both files fail, the warning is about session.conf.
            if (!supervision.startup_warning.empty()) continue;
            // One copy beside the profile; the next start's failure replaces it.
            std::string copy = path + ".unreadable";
            bool copied = fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
            if (copied) ::chmod(copy.c_str(), 0600);
            supervision.startup_warning = std::string("Saved settings could not be loaded: ") + e.what() +
                                          ".\n\nThey were probably saved by a newer Morlith. The file is kept as " +
                                          (copied ? copy : path) + "; this version starts with its defaults.";
        }
    }
    update();
}

// Returns as soon as the dialog is shown; the choice arrives later in the response handler, which
// also destroys the dialog.
void App::choose_profile() {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Open receiver configuration", GTK_WINDOW(shell.window),
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel", GTK_RESPONSE_CANCEL,
                                                    "Open", GTK_RESPONSE_ACCEPT, nullptr);
    std::string folder = fs::path(supervision.profile_path).parent_path().string();
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Receiver configurations (*.conf)");
    gtk_file_filter_add_pattern(filter, "*.conf");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         // Stays empty on Cancel or a closed dialog, and then nothing is opened.
                         // The name is copied out because GTK hands over a buffer that must be
                         // freed.
                         std::string chosen;
                         if (response == GTK_RESPONSE_ACCEPT)
                             if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 chosen = name;
                                 g_free(name);
                             }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         if (!chosen.empty())
                             guarded("Open .conf", [&] { static_cast<App*>(data)->open_profile(chosen); });
                     }),
                     this);
    gtk_widget_show(dialog);
}

// Fills the pages only: mark_applied is not called, so what runs does not change. A file that
// fails to load leaves profile_path on the previous one.
void App::open_profile(const std::string& path) {
    try {
        pages.apply_session(launcher::load_session(path));
    } catch (const std::exception& e) {
        error(e.what());
        return;
    }
    append("Configuration loaded. Apply and Save puts it into use.", false, "");
    supervision.profile_path = path;
    update();
}

// Writes to session.conf whichever profile is open. `count` is passed on to append with a failure
// line.
void App::remember_session(const std::string& failure_prefix, bool count) {
    launcher::SessionProfile session = config.session();
    // The session is captured by value, so edits made while the write waits do not reach the file.
    supervision.writer.submit([session, path = launcher::config_path("session.conf")] { launcher::save_session(path, session); },
                              alive, [this, failure_prefix, count](const std::string& failure) {
                                  if (!failure.empty()) append(failure_prefix + failure, count, "");
                              });
    remember_receivers(session);
}

// Merges by serial and never drops an entry, so a receiver missing from this session keeps its
// remembered settings. The file is written only when something differs.
void App::remember_receivers(const launcher::SessionProfile& session) {
    bool changed = false;
    for (auto& r : session.receivers) {
        auto known = std::find_if(config.known_receivers.begin(), config.known_receivers.end(),
                                  [&](auto& k) { return k.serial == r.serial; });
        if (known == config.known_receivers.end()) {
            launcher::ReceiverProfile copy = r;
            // A remembered receiver is stored switched off, whatever its state in the session.
            copy.enabled = false;
            config.known_receivers.push_back(copy);
            journal_settings(caption(r) + ": first saved with " + pairs(r.values));
            changed = true;
            continue;
        }
        // `enabled` is not compared, so switching a receiver on or off does not by itself rewrite
        // the file.
        if (known->values == r.values && known->model == r.model && known->spot == r.spot && known->share == r.share)
            continue;
        std::string changes, gone;
        for (auto& [k, v] : r.values) {
            auto old = known->values.find(k);
            // A key that is new but empty is no change worth a line. With gain 10 before, and gain
            // 20 and ppm 1 now, the text is "gain '10' -> '20', ppm '' -> '1'".
            if (old == known->values.end() ? v.empty() : old->second == v) continue;
            changes += (changes.empty() ? "" : ", ") + k + " '" + (old == known->values.end() ? "" : old->second) +
                       "' -> '" + v + "'";
        }
        for (auto& [k, v] : known->values)
            if (!r.values.count(k)) gone += ", " + k + " '" + v + "' -> (none)";
        // Each entry of `gone` begins with ", " so that it can follow `changes`; with no changes
        // before it, those two characters go.
        if (changes.empty() && !gone.empty()) gone.erase(0, 2);
        // A change of model, spot or share alone gives no journal line, but is still stored and
        // saved below.
        if (!changes.empty() || !gone.empty()) journal_settings(caption(r) + ": " + changes + gone);
        known->values = r.values;
        known->model = r.model;
        known->spot = r.spot;
        known->share = r.share;
        changed = true;
    }
    if (!changed) return;
    launcher::SessionProfile file;
    file.receivers = config.known_receivers;
    supervision.writer.submit([file, path = launcher::config_path(platform::remembered_receivers_name)] { launcher::save_session(path, file); },
                              alive, [this](const std::string& failure) {
                                  if (!failure.empty()) append("Could not save receiver settings: " + failure, false, "");
                              });
}

// Adds one stamped line. Whatever goes wrong is swallowed, so a journal that cannot be written
// does not stop the save that called it.
void App::journal_settings(const std::string& text) {
    try {
        fs::path path = launcher::state_path("settings.log");
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << support_gui::utc_log_stamp() << text << "\n";
    } catch (...) {
    }
}

void App::autosave_session() {
    if (shell.closing || !desktop->autosaves()) return;
    // Each change restarts the wait: with a delay of 2000 ms, changes at 0, 500 and 900 ms give
    // one save at 2900 ms.
    if (supervision.autosave_timer) g_source_remove(supervision.autosave_timer);
    supervision.autosave_timer = g_timeout_add(
        desktop->autosave_delay_ms(),
        +[](gpointer data) -> gboolean {
            auto* app = static_cast<App*>(data);
            // The source ends when this callback returns, so its id is cleared first; otherwise
            // the re-arm below would remove the running source.
            app->supervision.autosave_timer = 0;
            if (app->shell.closing) return G_SOURCE_REMOVE;
            if (app->shell.busy) {
                // While an operation is running the save is put off by another full delay, not
                // dropped.
                app->autosave_session();
                return G_SOURCE_REMOVE;
            }
            guarded("autosave", [app] { app->remember_session("Could not autosave settings: ", false); });
            return G_SOURCE_REMOVE;
        },
        this);
}
