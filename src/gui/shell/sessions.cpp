/*
 * Keeps the window's session in step with its files: it restores or opens a .conf into the pages,
 * reports what in it was not used, and saves the pages back through one file writer. Loads go
 * through note_loaded, and a load that fails at start goes through set_aside, which may block
 * later saves by setting kept_. Saves start in remember_session, directly or from the autosave
 * timer, and continue into the remembered receivers and the journal. The links must be set before
 * a restore, a dialog or an autosave, since these call them unchecked.
 */
#include "gui/shell/sessions.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "gui/planner/start.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/texts.hpp"
#include "platform/folders.hpp"
#include "platform/line_log.hpp"
#include "platform/product_folders.hpp"

namespace fs = std::filesystem;

// Keeps references to the four arguments, so they must outlive this object. The links are filled
// in afterwards by the owner.
Sessions::Sessions(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
                   config_gui::ReceiverPages& pages, Logs& logs)
    : desktop_(desktop),
      operation_(operation),
      pages_(pages),
      logs_(logs),
      profile_path_(launcher::config_path("session.conf")) {}

Sessions::~Sessions() {
    // The token goes first, so a completion still held by the writer can tell that this object is
    // ending. The timer holds a bare `this` and has to be removed by hand.
    alive_.reset();
    if (autosave_timer_) g_source_remove(autosave_timer_);
}

void Sessions::set_profile_path(const std::string& path) {
    profile_path_ = path;
    changed();
}

void Sessions::build_open_button(GtkWidget* row) {
    GtkWidget* open = gtk_button_new_with_label("Open .conf");
    g_signal_connect(open, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Open .conf",
                                 [d] { static_cast<Sessions*>(d)->choose_profile(); });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(row), open, FALSE, FALSE, 0);
}

void Sessions::load_known_receivers() {
    std::string path = launcher::config_path(platform::remembered_receivers_name);
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    try {
        // Replaced only once the file has loaded in full; on a failure the list stays as it was.
        known_ = launcher::load_session(path).receivers;
    } catch (const std::exception& e) {
        logs_.append(std::string("Saved receiver settings could not be read: ") + e.what(), false,
                     "");
    }
}

// Applies the defaults, then the first saved file that loads. `changed` fires once on either way
// out, after profile_path_ is final.
bool Sessions::restore_profile() {
    try {
        pages_.apply_session(launcher::session_profile(launcher::defaults()));
    } catch (const std::exception& e) {
        logs_.append(std::string("The built-in defaults could not be applied: ") + e.what(), false,
                     "");
    }
    // With no saved file the defaults are in use, and Start saves them here.
    profile_path_ = launcher::config_path("session.conf");
    for (const char* name : {"session.conf", "gui.conf"}) {
        std::string path = launcher::config_path(name);
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is missing still counts as
        // a saved file and goes to load_session instead of being skipped as absent.
        if (!fs::exists(fs::symlink_status(path, ec))) continue;
        try {
            const launcher::SessionProfile profile = launcher::load_session(path);
            pages_.apply_session(profile);
            // Inside the try and after apply_session, so the notes describe a session the pages
            // have accepted. The alert goes into the start-up warning, because `at_start` is true.
            note_loaded(path, profile, true);
            profile_path_ = path;
            links.mark_applied();
            changed();
            logs_.append("Configuration restored: " + path, false, "");
            return true;
        } catch (const std::exception& e) {
            // A file that loads but that the pages refuse is set aside as well, and the loop goes
            // on to the next name.
            set_aside(name, path, e);
        }
    }
    changed();
    return false;
}

void Sessions::set_aside(const std::string& name, const std::string& path,
                         const std::exception& failure) {
    logs_.append("Saved " + name + " could not be loaded: " + failure.what(), false, "");
    // Only the first failure gets a copy and a warning; a later one has just its log line.
    if (!startup_warning_.empty()) return;
    // One copy beside the profile; the next start's failure replaces it.
    std::error_code ec;
    std::string copy = path + ".unreadable";
    bool copied = fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    // The copy holds the same settings as the profile, so it is narrowed to its owner whatever
    // mode the source had.
    if (copied) ::chmod(copy.c_str(), 0600);
    // Without a copy the file is the only place the station lives: nothing is saved over it.
    if (!copied && name == "session.conf") kept_ = path;
    // Another version is named only where the file names one.
    const bool other_version =
        dynamic_cast<const launcher::SessionFormatError*>(&failure) != nullptr;
    const std::string what = failure.what();
    startup_warning_ = "Saved settings could not be loaded: " + what +
                       (what.ends_with('.') ? "" : ".") + "\n\n" +
                       (other_version ? "They were probably saved by a newer Morlith. " : "") +
                       (copied ? "The file is kept as " + copy
                               : "The file is left as it is, and nothing is saved over it") +
                       "; this version starts with its defaults.";
}

void Sessions::choose_profile() {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Open receiver configuration", links.window(), GTK_FILE_CHOOSER_ACTION_OPEN, "Cancel",
        GTK_RESPONSE_CANCEL, "Open", GTK_RESPONSE_ACCEPT, nullptr);
    // The chooser opens in the folder of the profile now shown; a path without a folder leaves
    // GTK's own choice.
    std::string folder = fs::path(profile_path_).parent_path().string();
    if (!folder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Receiver configurations (*.conf)");
    gtk_file_filter_add_pattern(filter, "*.conf");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            // The name has to be taken before the dialog is destroyed, and it stays empty unless
            // Open was pressed.
            std::string chosen;
            if (response == GTK_RESPONSE_ACCEPT)
                if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                    chosen = name;
                    g_free(name);
                }
            // Destroyed before the file is opened, so an error or an alert from open_profile does
            // not appear over a modal chooser.
            gtk_widget_destroy(GTK_WIDGET(d));
            if (!chosen.empty())
                guarded("Open .conf", [&] { static_cast<Sessions*>(data)->open_profile(chosen); });
        }),
        this);
    gtk_widget_show(dialog);
}

// Loads and applies before it touches profile_path_, so a failure in either leaves the old path
// shown. Nothing is marked as applied here.
void Sessions::open_profile(const std::string& path) {
    try {
        const launcher::SessionProfile profile = launcher::load_session(path);
        pages_.apply_session(profile);
        logs_.append("Configuration loaded. Apply and Save puts it into use.", false, "");
        profile_path_ = path;
        changed();
        // Last, because it may show an alert: by then the path and its listeners are up to date.
        note_loaded(path, profile, false);
    } catch (const std::exception& e) {
        logs_.error(e.what());
    }
}

void Sessions::note_loaded(const std::string& path, const launcher::SessionProfile& profile,
                           bool at_start) {
    note_newer_keys(path, profile);
    // Repeated keys are only logged; they are not part of the alert built below.
    if (!profile.repeated.empty()) {
        std::string named;
        for (const auto& key : profile.repeated) named += (named.empty() ? "" : ", ") + key;
        logs_.append(
            path + " gives " + named + " more than once: the last line of each is the one in use.",
            false, "");
    }
    const auto& problems = profile.problems;
    if (problems.empty()) return;
    std::string alert;
    // The alert names at most five problems, so a badly damaged file cannot fill the screen: with
    // 8 problems it shows five and "And 3 more lines like these."
    for (std::size_t i = 0; i < problems.size() && i < 5; ++i) alert += problems[i] + ".\n";
    if (problems.size() > 5)
        alert += "And " + std::to_string(problems.size() - 5) + " more lines like these.\n";
    alert += problems.size() == 1 ? "The line stays in the file as it is and is not used"
                                  : "The lines stay in the file as they are and are not used";
    alert += "; everything else in it is in use.";
    logs_.append(alert, true, "");
    if (at_start) {
        // A warning already set by set_aside is kept, since a file that failed outright matters
        // more; this alert is then in the log only.
        if (startup_warning_.empty()) startup_warning_ = alert;
    } else {
        desktop_->warning(links.window(), alert, {});
    }
}

void Sessions::note_newer_keys(const std::string& path, const launcher::SessionProfile& profile) {
    const std::vector<std::string> keys = launcher::unknown_keys(profile);
    if (keys.empty()) return;
    std::string named;
    // At most ten keys are named: 14 unknown keys give ten names and " and 4 more".
    for (std::size_t i = 0; i < keys.size() && i < 10; ++i) named += (i ? ", " : "") + keys[i];
    if (keys.size() > 10) named += " and " + std::to_string(keys.size() - 10) + " more";
    logs_.append(
        path + " holds " +
            (keys.size() == 1 ? std::string("a setting")
                              : std::to_string(keys.size()) + " settings") +
            " this version of Morlith does not know, probably from a newer version: " + named +
            ". Everything else is in use; " + (keys.size() == 1 ? "it stays" : "they stay") +
            " in the file as written and " + (keys.size() == 1 ? "is" : "are") + " not used here.",
        true, "");
}

std::string Sessions::save_refusal() const {
    if (kept_.empty()) return "";
    return kept_ +
           " could not be read and no copy of it could be kept, so nothing is saved over it. "
           "Make it readable or move it away, then save again.";
}

void Sessions::remember_session(const std::string& failure_prefix, bool count) {
    // Returns before remember_receivers too, so a refused save changes neither the remembered
    // receivers nor the journal.
    if (!kept_.empty()) {
        logs_.append(failure_prefix + save_refusal(), count, "");
        return;
    }
    launcher::SessionProfile session = pages_.session();
    // The writer gets its own copy of the session, and the path is worked out here, before the job
    // is queued.
    writer_.submit([session, path = launcher::config_path(
                                 "session.conf")] { launcher::save_session(path, session); },
                   alive_,
                   [this, failure_prefix, count](const std::string& failure) {
                       if (!failure.empty()) logs_.append(failure_prefix + failure, count, "");
                   });
    remember_receivers(session);
}

void Sessions::remember_receivers(const launcher::SessionProfile& session) {
    bool changed = false;
    for (auto& r : session.receivers) {
        // No result means nothing changed. An empty line means a change that is not worth a
        // journal entry but must still reach the file.
        const auto line = launcher::remember_receiver(known_, r);
        if (!line) continue;
        if (!line->empty()) journal(*line);
        changed = true;
    }
    if (!changed) return;
    launcher::SessionProfile file;
    // The whole remembered list is written, not only this session's receivers, so those absent now
    // are kept.
    file.receivers = known_;
    writer_.submit(
        [file, path = launcher::config_path(platform::remembered_receivers_name)] {
            launcher::save_session(path, file);
        },
        alive_,
        [this](const std::string& failure) {
            if (!failure.empty())
                logs_.append("Could not save receiver settings: " + failure, false, "");
        });
}

// The folder must exist before the log opens. Failures are swallowed, because the journal must not
// stop a save.
void Sessions::journal(const std::string& text) {
    try {
        fs::path path = launcher::state_path("settings.log");
        platform::create_private_folder(path.parent_path());
        // It names the receivers and their settings: the owner's alone, as every log is.
        platform::LineLog log;
        log.open(path.string());
        log.write(support_gui::utc_log_stamp() + text);
    } catch (...) {
    }
}

void Sessions::autosave() {
    if (links.closing() || !desktop_->autosaves()) return;
    // A new change cancels the pending save and starts the delay again, so a run of edits ends in
    // one write.
    if (autosave_timer_) g_source_remove(autosave_timer_);
    autosave_timer_ = g_timeout_add(
        desktop_->autosave_delay_ms(),
        +[](gpointer data) -> gboolean {
            auto* sessions = static_cast<Sessions*>(data);
            // Cleared before anything else: the source ends on return, and autosave() below would
            // otherwise remove the id of the source now running.
            sessions->autosave_timer_ = 0;
            if (sessions->links.closing()) return G_SOURCE_REMOVE;
            if (sessions->operation_.busy()) {
                // Busy means try again after another delay; autosave() checks closing and the
                // autosave setting afresh.
                sessions->autosave();
                return G_SOURCE_REMOVE;
            }
            guarded("autosave", [sessions] {
                sessions->remember_session("Could not autosave settings: ", false);
            });
            return G_SOURCE_REMOVE;
        },
        this);
}
