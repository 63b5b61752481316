// The window's side of the support services: the diagnostics report and its sending,
// the Update button, the per-user receiver service, its journals, the boot service's
// helper and the phone-app panel.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/planner/units.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/guard.hpp"
#include "gui/shell/children.hpp"
#include "gui/support/phone_server.hpp"
#include "gui/support/upload.hpp"
#include "gui/support/user_service.hpp"
#include "platform/program.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;

namespace {

// Writes `edit`'s changes to a key file whole, owner-only; the failure's text or "".
std::string edit_key_file(const std::string& path, const std::function<void(GKeyFile*)>& edit) {
    GKeyFile* file = g_key_file_new();
    // The load's result is ignored: with no file yet, the key file stays empty and the edit makes
    // its first entries. Groups the edit does not touch are written back as they were, which
    // matters for activity.ini, where the Support email and the PhoneApp switch are saved by
    // separate calls.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    edit(file);
    // The folder has to exist before the write, since g_file_set_contents_full creates files but
    // no folders.
    platform::create_private_folder(fs::path(path).parent_path());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    GError* failure = nullptr;
    std::string message;
    // The consistent flag writes a temporary file and renames it over the old one, so a crash
    // midway leaves the old content or the new rather than part of each. An empty message means
    // success, and callers test just that.
    if (!g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT, 0600,
                                  &failure))
        message = failure && failure->message ? failure->message : "Unknown error";
    if (failure) g_error_free(failure);
    g_free(data);
    g_key_file_unref(file);
    return message;
}

// A missing file, group or key gives "", the same as an empty value, so callers take "" as nothing
// saved. GLib hands over its own copy of the string, which is copied again and freed here.
std::string read_key(const std::string& path, const char* group, const char* key) {
    GKeyFile* file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        if (gchar* v = g_key_file_get_string(file, group, key, nullptr)) {
            value = v;
            g_free(v);
        }
    g_key_file_unref(file);
    return value;
}

// Runs `work` on a thread and `done` with its result on the main loop while the App lives.
template <typename Result>
void on_worker(App* app, std::function<Result()> work, std::function<void(Result)> done) {
    // Carries one result from the worker thread to the main loop. The idle source owns it once it
    // is queued and deletes it through the destroy notify, whether or not done was called.
    struct Report {
        std::weak_ptr<int> alive;
        std::function<void(Result)> done;
        Result result;
    };
    // The thread holds a weak token only, so a slow task does not keep the App's life mark up.
    // Nothing catches exceptions around work here, and one leaving it would end the process
    // through std::terminate; the callers therefore catch inside work and return the failure as
    // part of the result. As the thread is detached and may outlast the App, work must use copies
    // and leave `this` alone.
    std::thread([token = std::weak_ptr<int>(app->alive), work = std::move(work), done = std::move(done)]() mutable {
        auto* report = new Report{token, std::move(done), work()};
        // GLib allows an idle source to be added from another thread, and its callback then runs
        // on the main loop, where GTK may be touched. The default priority puts it ahead of
        // redrawing, which a plain idle source would wait behind.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<Report*>(data);
                // Once the App has let go of its token, lock() gives null and done is skipped,
                // because the `this` it captured would dangle.
                if (r->alive.lock()) guarded("support task", [r] { r->done(std::move(r->result)); });
                return G_SOURCE_REMOVE;
            },
            report, +[](gpointer data) { delete static_cast<Report*>(data); });
    }).detach();
}

// The width counts characters, and zero leaves the line length uncapped. The label starts empty
// and its caller fills in the text.
GtkWidget* small_label(const char* style, int width) {
    GtkWidget* label = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    if (width > 0) gtk_label_set_max_width_chars(GTK_LABEL(label), width);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), style);
    return label;
}

// Shows the file in the desktop's file manager (its D-Bus ShowItems call), else opens its folder.
void show_in_file_manager(const fs::path& file) {
    // g_filename_to_uri wants an absolute path and gives null for a relative one; then nothing is
    // opened at all.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        const gchar* uris[] = {uri, nullptr};
        // This call blocks its thread for at most 3000 ms, so a file manager that hangs cannot
        // hold the window for longer. The ^as in the format takes the null-terminated uris array,
        // and the empty string after it is the startup id that ShowItems expects.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        // A null reply covers both a desktop without this D-Bus service and a call that timed out;
        // either one leads to the folder being opened instead.
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    if (!shown) {
        gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
        if (folder) g_app_info_launch_default_for_uri(folder, nullptr, nullptr);
        g_free(folder);
    }
    g_free(uri);
}

}  // namespace

// ---- Diagnostics report ----

std::string App::diagnostic_token_path() { return launcher::config_path("diagnostic-mode.ini"); }

// Copies what a report needs out of the App on the main loop, so that a worker can write the
// report later without reading App state that may be changing. window_open picks the source of the
// profile: the live settings of an open window, or else the files saved on disk.
diagnostics::Input App::diagnostics_input(bool window_open) const {
    diagnostics::Input in;
    in.window_open = window_open;
    // Journal followers share this list with the receivers, and exited children can still be in
    // it, so both are left out. Two receivers of which one has exited, plus one follower, count as
    // 1.
    for (const auto& c : supervision.children)
        if (!c->follower && !c->exited) ++in.receivers_running;
    in.receiver_program = supervision.engine_program;
    if (window_open && shell.window) {
        try {
            // Settings that cannot be made into a session leave the profile at its default, and
            // the rest of the report is still gathered.
            in.profile = config.session();
        } catch (const std::exception&) {
        }
    } else {
        // The first file that loads wins. A session.conf that is absent or throws on loading moves
        // on to gui.conf, and if that fails too the profile stays at its default.
        for (const char* name : {"session.conf", "gui.conf"}) {
            try {
                std::string path = launcher::config_path(name);
                if (!fs::exists(path)) continue;
                in.profile = launcher::load_session(path);
                break;
            } catch (const std::exception&) {
            }
        }
    }
    in.listing_time = discovery.last_discovery.time;
    in.listing_result = discovery.last_discovery.result;
    in.listing_output = discovery.last_discovery.output;
    in.listing_errors = discovery.last_discovery.error_output;
    in.listing_notes = discovery.receiver_explanations;
    auto copy = [](const std::map<std::string, std::deque<std::string>>& from,
                   std::map<std::string, std::vector<std::string>>& to) {
        // assign replaces what a label held and turns the deque into a vector, so later log lines
        // do not reach the report.
        for (const auto& [label, lines] : from) to[label].assign(lines.begin(), lines.end());
    };
    copy(logs.output_history, in.error_lines);
    copy(logs.performance_history, in.performance_lines);
    copy(logs.gpu_history, in.gpu_lines);
    in.local_folder = local_folder();
    // The diagnostic session's token never leaves in a report.
    try {
        std::string token = read_key(diagnostic_token_path(), "Diagnostics", "token");
        if (!token.empty()) in.secrets.push_back(token);
    } catch (const std::exception&) {
    }
    return in;
}

fs::path App::write_diagnostics(const diagnostics::Input& input) { return diagnostics::write(input); }

// Both parameters go in as starting values and come out as answers. On false the caller must not
// use the address, since a rejected attempt may already have overwritten it; the note changes only
// when the dialog is accepted.
bool App::ask_diagnostics(std::string& address, std::string& note) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons("Send diagnostics", GTK_WINDOW(shell.window),
                                                    static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                    "Cancel", GTK_RESPONSE_CANCEL, "Send", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 6);
    GtkWidget* about = small_label("small", 64);
    gtk_label_set_text(GTK_LABEL(about),
                       ("The report goes to Morlith support (" + diagnostics::support_address() +
                        "). It holds the Morlith version, Linux, the computer, USB devices, the receiver check, how the "
                        "receivers kept up, recent messages and your settings, with your callsign, grid and any token "
                        "or password left out.").c_str());
    gtk_box_pack_start(GTK_BOX(area), about, FALSE, FALSE, 0);
    GtkWidget* prompt = gtk_label_new("Your email address (support replies to it)");
    gtk_label_set_xalign(GTK_LABEL(prompt), 0);
    gtk_box_pack_start(GTK_BOX(area), prompt, FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_EMAIL);
    gtk_entry_set_max_length(GTK_ENTRY(entry), 254);
    // Together with the default response set above, this makes Enter in the address field act as
    // Send.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    // An address handed in wins over the saved one. send_diagnostics hands in an empty one, so the
    // field opens with the address of the last send.
    std::string start = address.empty() ? read_key(launcher::config_path("activity.ini"), "Support", "email") : address;
    gtk_entry_set_text(GTK_ENTRY(entry), start.c_str());
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    GtkWidget* problem = small_label("error", 0);
    // Keeps the show_all below from revealing an empty error line; the first rejected address
    // shows it.
    gtk_widget_set_no_show_all(problem, TRUE);
    gtk_box_pack_start(GTK_BOX(area), problem, FALSE, FALSE, 0);
    GtkWidget* what = gtk_label_new("What went wrong (optional)");
    gtk_label_set_xalign(GTK_LABEL(what), 0);
    gtk_box_pack_start(GTK_BOX(area), what, FALSE, FALSE, 0);
    GtkWidget* text = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), note.c_str(), -1);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroll, -1, 120);
    gtk_container_add(GTK_CONTAINER(scroll), text);
    gtk_box_pack_start(GTK_BOX(area), scroll, TRUE, TRUE, 0);
    gtk_widget_show_all(dialog);
    // gtk_dialog_run leaves the dialog standing when it returns, so a rejected address can be
    // corrected without losing the note. Cancel, Escape and closing the dialog all give a response
    // other than ACCEPT and end the loop.
    for (;;) {
        if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT) {
            gtk_widget_destroy(dialog);
            return false;
        }
        std::string typed = gtk_entry_get_text(GTK_ENTRY(entry));
        // Trims both ends: "\t x " first becomes "x " and then "x". With blanks alone, the first
        // erase gets npos and empties the string; the second finds nothing, npos + 1 wraps to 0,
        // and erasing from 0 in an empty string is harmless.
        typed.erase(0, typed.find_first_not_of(" \t"));
        typed.erase(typed.find_last_not_of(" \t") + 1);
        address = typed;
        if (diagnostics::valid_support_email(address)) break;
        gtk_label_set_text(GTK_LABEL(problem), address.empty() ? "Please give your email address, so support can answer you."
                                                               : "That does not look like an email address.");
        gtk_widget_show(problem);
        gtk_widget_grab_focus(entry);
    }
    // The text buffer goes away with its view, so the note is copied out before the dialog is
    // destroyed.
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(text));
    GtkTextIter a, b;
    gtk_text_buffer_get_bounds(buffer, &a, &b);
    gchar* written = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
    note = diagnostics::cut_note(written ? written : "");
    g_free(written);
    gtk_widget_destroy(dialog);
    return true;
}

// The note is kept in support.note before the sending starts, so after a failed attempt the next
// dialog opens with the same text. Cancelling leaves the earlier note as it was.
void App::send_diagnostics() {
    if (support.sending) return;
    std::string address, note = support.note;
    if (!ask_diagnostics(address, note)) return;
    support.note = note;
    send_diagnostics_to(address, note);
}

// Saves the address, locks the button, then lets a worker write the report and upload it; the
// second lambda puts the outcome back on the window. The sending flag is tested again here because
// the dialog in send_diagnostics runs a main loop of its own, and because this method can be
// called without that dialog.
void App::send_diagnostics_to(const std::string& address, const std::string& note) {
    if (support.sending) return;
    if (!shell.test_mode) {
        std::string path = launcher::config_path("activity.ini");
        // A failed save is only logged. The address then has to be typed again next time, but the
        // report still goes out.
        std::string failed = edit_key_file(path, [&](GKeyFile* f) { g_key_file_set_string(f, "Support", "email", address.c_str()); });
        if (!failed.empty()) append("Cannot save the support email address in " + path, false, "");
    }
    // Set here and cleared in the completion lambda, both on the main loop, so the flag needs no
    // lock.
    support.sending = true;
    gtk_widget_set_sensitive(support.send_button, FALSE);
    gtk_label_set_text(GTK_LABEL(support.send_status), "Sending…");
    gtk_widget_show(support.send_status);
    // Tells three endings apart: write_error set means no report was saved, answer set means the
    // report is on disk but was not delivered, and both empty means it was sent.
    struct Outcome {
        fs::path report;
        std::string write_error, answer;
    };
    // The capture list is evaluated before the thread starts, so diagnostics_input still reads the
    // App on the main loop and the worker gets the finished copy.
    on_worker<Outcome>(
        this,
        [input = diagnostics_input(true), address, note] {
            Outcome o;
            try {
                // report is filled only when write returns, and the handler below uses that to
                // place the blame. If write throws, report is empty and the text goes to
                // write_error; if upload throws "timeout", report is set, answer becomes "timeout"
                // and the status reads "Not sent: timeout." followed by the folder to mail it
                // from.
                o.report = diagnostics::write(input);
                o.answer = diagnostics::upload(o.report, address, note);
            } catch (const std::exception& e) {
                (o.report.empty() ? o.write_error : o.answer) = e.what();
            }
            return o;
        },
        [this, address](Outcome o) {
            support.sending = false;
            gtk_widget_set_sensitive(support.send_button, TRUE);
            std::string to = diagnostics::support_address();
            // The write error is tested first, because without a saved report there is no path to
            // name for sending it by hand.
            if (!o.write_error.empty()) {
                gtk_label_set_text(GTK_LABEL(support.send_status), ("Not saved: " + o.write_error).c_str());
                append("Diagnostics could not be saved: " + o.write_error, true, "");
            } else if (!o.answer.empty()) {
                gtk_label_set_text(GTK_LABEL(support.send_status),
                                   ("Not sent: " + o.answer + ". The report is saved in " + o.report.parent_path().string() +
                                    ": e-mail it to " + to + ".")
                                       .c_str());
                append("Diagnostics could not be sent: " + o.answer + ". The report is saved as " + o.report.string() +
                           ": e-mail it to " + to + ".",
                       true, "");
                if (!shell.test_mode) show_in_file_manager(o.report);
            } else {
                gtk_label_set_text(GTK_LABEL(support.send_status),
                                   ("Sent. Morlith support will reply to " + address + ".").c_str());
                append("Diagnostics sent to " + to + " (" + o.report.string() + "). Morlith support will reply to " +
                           address + ".",
                       true, "");
                // Cleared only after a delivery, so a failed send keeps the user's description for
                // the next try.
                support.note.clear();
            }
        });
}

// ---- Updates ----

void App::update_schedule() {
    if (shell.test_mode) return;
    // Hands back G_SOURCE_CONTINUE after each check, so one that fails does not end the series.
    auto check = +[](gpointer d) -> gboolean {
        guarded("update check", [d] { static_cast<App*>(d)->update_check_now(); });
        return G_SOURCE_CONTINUE;
    };
    support.update_first_timer = g_timeout_add_seconds(20, +[](gpointer d) -> gboolean {
        auto* app = static_cast<App*>(d);
        // The one-shot source ends with this call, so its id is forgotten before the check runs.
        app->support.update_first_timer = 0;
        guarded("update check", [app] { app->update_check_now(); });
        return G_SOURCE_REMOVE;
    }, this);
    // 21600 seconds are 6 hours, counted from this call and not from the first check: checks fall
    // at 20 seconds, 6 hours, 12 hours and so on.
    support.update_timer = g_timeout_add_seconds(21600, check, this);
}

void App::update_check_now() {
    // A result arriving during a download would go through update_apply and write "Update!" over
    // the "Downloading…" label.
    if (support.update_downloading) return;
    // ok starts false, so a missing curl program can return early and count as a failed fetch.
    struct Fetched {
        bool ok = false;
        std::string text;
    };
    on_worker<Fetched>(
        this,
        [] {
            Fetched f;
            try {
                platform::Child::Options options;
                fs::path curl = platform::find_program("curl");
                if (curl.empty()) return f;
                // With --fail, curl turns an HTTP error status into a nonzero exit code, so a
                // server's error page is not parsed as a manifest. --max-time ends a stalled
                // transfer after 20 seconds.
                auto run = platform::run_captured(
                    {curl.string(), "--silent", "--show-error", "--fail", "--max-time", "20", update_check::manifest_url()},
                    options, 25, nullptr, 65536);
                f.ok = !run.timed_out && !run.stopped && run.exit_code == 0;
                f.text = run.output;
            } catch (const std::exception&) {
                f.ok = false;
            }
            return f;
        },
        [this](Fetched f) {
            // A failed fetch says nothing about releases, so the button stays as it is. Only a
            // fetch that succeeded and holds no newer release goes on to hide it.
            if (!f.ok) return;
            std::string reason;
            auto release = update_check::parse_latest(f.text, update_check::package_kind(), &reason);
            if (release && update_check::newer(release->version, update_check::program_version))
                update_apply(release);
            else
                update_apply(std::nullopt);
        });
}

// Keeps update_release and the button in step: no release hides the button, and a release labels
// and shows it. update_clicked relies on this, since it downloads whatever is stored here.
void App::update_apply(const std::optional<update_check::Release>& release) {
    support.update_release = release;
    if (!release) {
        gtk_widget_hide(support.update_button);
        return;
    }
    gtk_button_set_label(GTK_BUTTON(support.update_button), ("Update! " + release->version).c_str());
    gtk_widget_set_tooltip_text(support.update_button,
                                ("Morlith " + release->version + " is available (this is " +
                                 update_check::program_version + "). Click to download " + release->file +
                                 " to your Downloads folder and install it.")
                                    .c_str());
    gtk_widget_show(support.update_button);
    // The check repeats every few hours, so the log line is tied to the version. If 2.1 was
    // announced once, the next check that finds 2.1 only refreshes the button, while 2.2 is logged
    // again.
    if (release->version != support.update_announced) {
        support.update_announced = release->version;
        append("Morlith " + release->version +
                   " is available: click Update! at the right end of the tab bar to download and install it.",
               false, "");
    }
}

// Downloads the stored release, then offers to install it by closing the window. The package
// itself is opened by open_installer, which works from the path and release left in support.
void App::update_clicked() {
    if (!support.update_release || support.update_downloading) return;
    support.update_downloading = true;
    gtk_widget_set_sensitive(support.update_button, FALSE);
    gtk_button_set_label(GTK_BUTTON(support.update_button), "Downloading…");
    // Carries the release back along with the file, so the messages and the later match against
    // the package speak of the release that was downloaded, even if a check already under way at
    // the click has since replaced update_release.
    struct Done {
        update_check::Release release;
        fs::path saved;
        std::string error;
    };
    on_worker<Done>(
        this,
        [release = *support.update_release] {
            Done d{release, {}, {}};
            try {
                // A failure can come back as returned text or as an exception; both end up in
                // error, so the completion has one thing to test.
                d.error = update_check::download(release, d.saved);
            } catch (const std::exception& e) {
                d.error = e.what();
            }
            return d;
        },
        [this](Done d) {
            // The button is restored before the result is looked at, so a failed or declined
            // download can be started again with another click.
            support.update_downloading = false;
            gtk_widget_set_sensitive(support.update_button, TRUE);
            const std::string& v = d.release.version;
            gtk_button_set_label(GTK_BUTTON(support.update_button), ("Update! " + v).c_str());
            if (!d.error.empty()) {
                append("Morlith " + v + " could not be downloaded: " + d.error + ". It is also at " +
                           update_check::download_page() + ".",
                       true, "");
                // A test run has nobody to close a modal error dialog, so the log line has to do.
                if (shell.test_mode) return;
                error("Morlith " + v + " could not be downloaded: " + d.error + ".\n\nIt is also at " +
                      update_check::download_page() + ".");
                return;
            }
            append("Morlith " + v + " downloaded to " + d.saved.string() + " (checksum verified).", false, "");
            if (!shell.test_mode) {
                // The text is passed through "%s" because GTK treats this argument as a printf
                // format, and a percent sign in the message would otherwise be read as a
                // directive.
                GtkWidget* ask = gtk_message_dialog_new(
                    GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
                    ("Morlith " + v + " has been downloaded to your Downloads folder.\n\nInstall it now? Morlith "
                                      "closes (its receivers stop) and the installer opens.")
                        .c_str());
                int answer = gtk_dialog_run(GTK_DIALOG(ask));
                gtk_widget_destroy(ask);
                // Declining leaves the package where it was saved and installer_path unset, so
                // closing Morlith later does not open it.
                if (answer != GTK_RESPONSE_OK) return;
            }
            // Both are set before the window is asked to close, as open_installer needs the path
            // and the release it is matched against.
            support.installer_path = d.saved;
            support.installer_release = d.release;
            gboolean handled = FALSE;
            // Emitting delete-event takes the same road as the window's close button, so whatever
            // can refuse a close can refuse this one too. If the window is not closing afterwards,
            // the path is cleared, or an ordinary close later on would start the installer.
            g_signal_emit_by_name(shell.window, "delete-event", nullptr, &handled);
            if (!shell.closing) support.installer_path.clear();
        });
}

// Returns "" both when there is nothing to install and when the package was opened; other text is
// a message for the user.
std::string App::open_installer() {
    if (support.installer_path.empty()) return "";
    fs::path path = support.installer_path;
    // Cleared before any work, so a second call finds nothing and does not open the package twice.
    support.installer_path.clear();
    // The package waited in a folder of its own; it is opened only as it was checked.
    if (!update_check::still_matches(path, support.installer_release)) {
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be deleted does not stop the
        // message from being returned.
        fs::remove(path, ec);
        return "The update " + path.string() + " changed after it was checked and was removed.";
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    GError* failure = nullptr;
    // If the path has no URI the launch is skipped and failure stays null; the message then falls
    // back to "no program opens it".
    bool opened = uri && g_app_info_launch_default_for_uri(uri, nullptr, &failure);
    std::string message = opened ? "" : "The update " + path.string() + " could not be opened: " +
                                            (failure && failure->message ? failure->message : "no program opens it");
    if (failure) g_error_free(failure);
    g_free(uri);
    return message;
}

// ---- Per-user receiver service ----

std::vector<std::string> App::installed_units() const { return user_service::installed_units(user_service::unit_folder()); }

// Carries out "enable", "stop" or "disable"; another word changes nothing but still refreshes the
// window. On an exception the text is shown, user_service_active keeps its earlier value unless it
// was already set, and update() runs all the same.
void App::user_service(const std::string& action) {
    if (shell.test_mode) return;
    try {
        fs::path folder = user_service::unit_folder();
        if (action == "enable") {
            launcher::SessionProfile session = config.session();
            // This comes before any change to the window's own state, so if the service cannot be
            // enabled, the launches, journals and logs stay as they were.
            auto plan = user_service::enable(session, launcher::config_path("session.conf"), ::getuid(), folder);
            remember_receivers(session);
            // Followers of the earlier journals are asked to stop before the new plan replaces the
            // launches they belong to and the history is emptied.
            stop_journals();
            supervision.launches = plan;
            logs.output_history.clear();
            append("The receivers run as a service of your account now: they keep going when you log out. Their "
                   "activity is on the Logs tab (Show service activity).",
                   true, "");
            mark_applied();
            support.user_service_active = true;
        } else if (action == "stop") {
            user_service::systemctl({"stop", launcher::user_receiver_target_name()});
            append("The receiver service is stopped.", true, "");
            support.user_service_active = false;
        } else if (action == "disable") {
            user_service::disable(folder);
            append("The receiver service is stopped and removed; Start receivers runs them with the window again.", true,
                   "");
            support.user_service_active = false;
        }
    } catch (const std::exception& e) {
        error(e.what());
    }
    update();
}

// Switching on only logs what the next Start receivers will do, or that the helper is missing;
// receivers already running are not moved. Switching off disables the service if it is active or
// if receiver units are installed. The test is size() > 1 because the first entry of the list is
// not a receiver's unit.
void App::stay_on_air(bool on) {
    if (on && !user_service::helper_installed())
        append(user_service::missing_helper_text() + " Start receivers runs them with this window.", true, "");
    else if (on)
        append(receiving() ? "Keep receiving when logged out: the receivers now running stay with this window; press "
                             "Stop, then Start receivers, to run them as a service."
                           : "Keep receiving when logged out: Start receivers now runs them as a service of your account.",
               true, "");
    else if (support.user_service_active || installed_units().size() > 1)
        // Units an earlier window left running go too.
        user_service("disable");
    update();
}

// Follows the journal of each installed receiver unit. The saved session supplies names and
// options where it can, and each unit then gets a launch entry and a child process that reads its
// journal.
void App::show_journal() {
    // While receivers run, launches and output_history belong to them, and the clearing below
    // would wipe both.
    if (receiving()) return;
    stop_journals();
    supervision.launches.clear();
    logs.output_history.clear();
    // The preview only makes the followers' labels and options better. If session.conf is missing
    // or cannot be planned, it stays empty, and each unit falls back to what its name and the
    // device list tell.
    std::vector<launcher::ReceiverLaunch> preview;
    try {
        std::string path = launcher::config_path("session.conf");
        if (fs::exists(path)) {
            auto profile = launcher::load_session(path);
            // A profile with no receiver list describes a single receiver through its plain
            // values. It becomes one launch with the serial "legacy".
            if (profile.receivers.empty()) {
                launcher::ReceiverLaunch legacy;
                legacy.serial = "legacy";
                legacy.model = "Receiver";
                legacy.values = profile.values;
                legacy.options = launcher::validate(profile.values);
                preview.push_back(legacy);
            } else {
                preview = launcher::plan_receivers(profile);
            }
        }
    } catch (const std::exception& e) {
        append(std::string("Service preview unavailable: ") + e.what(), true, "");
        preview.clear();
    }
    try {
        auto units = installed_units();
        // One entry alone means that no receiver unit is installed, as receivers begin at index 1.
        // By now the old journals have been asked to stop and the launches cleared, so the list
        // stays empty on this return.
        if (units.size() < 2) {
            append("No receiver runs as a service of your account: switch on \"Keep receiving and sharing when I'm "
                   "logged out\" on the Sharing tab, then press Start receivers.",
                   true, "");
            return;
        }
        // Index 0 is skipped: a list of three entries gives two followers, for units[1] and
        // units[2].
        for (std::size_t i = 1; i < units.size(); ++i) {
            std::string serial = launcher::receiver_serial_from_user_unit(units[i]);
            launcher::ReceiverLaunch launch;
            bool found = false;
            for (const auto& p : preview)
                if (p.serial == serial) launch = p, found = true;
            // A unit named for "legacy" may have been set up before the profile listed its
            // receiver by serial. With exactly one planned receiver there is no doubt which one is
            // meant; with two, no guess is made and the fallback below applies.
            if (!found && serial == "legacy" && preview.size() == 1) launch = preview[0], found = true;
            // A unit that the saved session does not know still gets a usable entry: continuous
            // decoding is assumed, and the model is the label of a discovered device with the same
            // serial, or just "Receiver" when that device is not listed.
            if (!found) {
                launch.serial = serial;
                launch.model = "Receiver";
                launch.options.wideband = true;
                for (const auto& d : discovery.devices)
                    if (d.serial == serial) launch.model = d.label;
            }
            supervision.launches.push_back(launch);
            launch_child(user_service::journal_command(units[i]), launch, "", true);
        }
        // The page is chosen by position, counted from zero, so the number has to follow if a tab
        // is added or moved ahead of it.
        gtk_notebook_set_current_page(GTK_NOTEBOOK(shell.notebook), 6);
        append("Following all installed receiver journals. Journal access depends on your account permissions.", true, "");
    } catch (const std::exception& e) {
        error(e.what());
    }
}

// Asks the running followers to end and returns without waiting for them. Receivers in the same
// list are left alone, and stop_requested keeps a second call from asking the same child again.
void App::stop_journals() {
    for (auto& c : supervision.children) {
        if (!c->follower || c->exited || c->stop_requested) continue;
        c->stop_requested = true;
        if (c->process) ask_to_stop(c->process, forced_notice(c->label), &c->stop_event);
    }
}

// A follower counts for as long as its entry is in the list, even when its process has already
// exited.
bool App::following_journal() const {
    for (const auto& c : supervision.children)
        if (c->follower) return true;
    return false;
}

void App::service_action(const std::string& action) {
    // The boot service's helper is not installed with this copy of Morlith; the button
    // that asks for it stays insensitive, so this only says so.
    if (!fs::exists(user_service::boot_helper)) {
        append("The boot service helper " + std::string(user_service::boot_helper) +
                   " is not installed with this copy of Morlith.",
               true, "");
        return;
    }
    try {
        // The helper gets its action and the caller's user id as arguments, because pkexec runs it
        // as another user, whose own id would be the wrong one. For user 1000, "disable" gives
        // pkexec, helper, "disable", "1000"; "enable" adds the path of the saved profile as a
        // fifth item.
        std::vector<std::string> argv{user_service::pkexec_program(), user_service::boot_helper, action,
                                      std::to_string(::getuid())};
        // Filled only for "enable". The completion uses it both as the sign that a profile was
        // involved and as the settings to save.
        std::optional<launcher::SessionProfile> kept;
        std::string profile;
        auto confirmed = [this](const std::string& question) {
            // A test run cannot answer a dialog, so each question counts as confirmed.
            if (shell.test_mode) return true;
            GtkWidget* ask = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                                    GTK_BUTTONS_OK_CANCEL, "%s", question.c_str());
            int answer = gtk_dialog_run(GTK_DIALOG(ask));
            gtk_widget_destroy(ask);
            return answer == GTK_RESPONSE_OK;
        };
        if (action == "enable") {
            kept = config.session();
            // One receiver outside continuous decoding is enough to refuse the whole group: each
            // needs wideband on, receivers_mode off and a duration of 0. The check comes before
            // the question, so the user is not asked to confirm something that cannot be done.
            for (const auto& launch : launcher::plan_receivers(*kept))
                if (!launch.options.wideband || launch.options.receivers_mode || launch.options.duration != 0)
                    throw std::runtime_error("Boot service requires continuous decoder mode.");
            if (!confirmed("Enable and start all assigned receivers at boot under your account?\n\nThe current settings "
                           "will be saved as a separate service profile. Enabling again updates and restarts the "
                           "receiver group. Administrator authorization is required."))
                return;
            // The process id and the clock in microseconds give each request a file name of its
            // own, so it does not overwrite a profile the helper may still be using. Nothing is
            // saved until the user has agreed.
            profile = launcher::config_path("service-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(g_get_real_time()) + ".conf");
            launcher::save_session(profile, *kept);
            argv.push_back(profile);
        } else if (!confirmed("Stop all receivers in your service group and disable startup at boot?")) {
            return;
        }
        // Set before update(), which then shows the window as busy, and cleared only in the
        // completion. Between the two, update_support_cards keeps the button insensitive, so a
        // second request cannot start from it.
        shell.busy = true;
        update();
        on_worker<platform::CapturedRun>(
            this,
            [argv] {
                // A command that cannot be run is turned into exit code -1 with the reason as an
                // output line, so the completion treats it like a helper that failed. Merged error
                // output puts the helper's complaints among its other lines.
                platform::CapturedRun run;
                try {
                    platform::Child::Options options;
                    options.merge_errors = true;
                    run = platform::run_captured(argv, options, 600, nullptr, 1 << 20);
                } catch (const std::exception& e) {
                    run.exit_code = -1;
                    run.output = std::string(e.what()) + "\n";
                }
                return run;
            },
            [this, kept](platform::CapturedRun run) {
                // The helper's own lines first, unlabelled.
                std::size_t at = 0;
                // Cuts the output at newlines, drops empty lines and accepts a last line without a
                // newline. For "a\n\nb", the first pass logs "a" and moves to 2, the second finds
                // an empty line and moves to 3, and the third runs to the end and logs "b".
                while (at < run.output.size()) {
                    std::size_t end = run.output.find('\n', at);
                    if (end == std::string::npos) end = run.output.size();
                    if (end > at) append(run.output.substr(at, end - at), true, "");
                    at = end + 1;
                }
                if (run.exit_code != 0) {
                    append("Service action failed or authorization was cancelled. See the messages above.", true, "");
                } else if (kept) {
                    try {
                        // service.conf is written only after the helper reports success, so it
                        // does not describe a setup that was refused. A failure here is only
                        // logged, since the service itself is already enabled.
                        launcher::save_session(launcher::config_path("service.conf"), *kept);
                    } catch (const std::exception& e) {
                        append(std::string("Service enabled, but profile preview could not be saved: ") + e.what(), true, "");
                    }
                }
                shell.busy = false;
                update();
            });
    } catch (const std::exception& e) {
        error(e.what());
    }
}

// ---- Phone-app panel ----

void App::show_phone_server(const std::string& failure) {
    // Redraws the panel from the configuration file and the server's current state; failure is the
    // text of a job that went wrong, or "" when there is none. It runs on the main loop, also as
    // the last step of each phone_server_job that has no successor waiting.
    std::string host;
    int port = 0;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // present. With no file at all, the configuration is not touched, and port stays 0, which
    // skips the port test below.
    if (fs::exists(fs::symlink_status(phone_server::config_file(), ec))) {
        try {
            auto config = phone_server::ensure_config();
            port = config.port;
            std::string joined;
            for (const auto& a : phone_server::addresses()) joined += (joined.empty() ? "" : ", ") + a;
            host = "Host " + (joined.empty() ? std::string("(this computer's address)") : joined);
            // Only an empty field is filled in, so a refresh does not overwrite a token the user
            // is in the middle of typing.
            if (!*gtk_entry_get_text(GTK_ENTRY(support.phone_token_entry)))
                gtk_entry_set_text(GTK_ENTRY(support.phone_token_entry), config.token.c_str());
        } catch (const std::exception& e) {
            host = e.what();
        }
    }
    // The first case that fits wins: a failure hides the running state, and a running server is
    // reported without asking whether its program is installed. The port is probed only when
    // Morlith's own server is not running, so an answer there must come from something else.
    std::string status;
    if (!failure.empty())
        status = failure;
    else if (phone_server::running_pid() != 0)
        status = "Running. Enter the host, port and token in the app.";
    else if (!phone_server::program().empty())
        status = port != 0 && phone_server::port_in_use(port)
                     ? "Port " + std::to_string(port) + " is answering, but not from a server Morlith started (a system service?)."
                     : "Not running.";
    else
        status = "The server is not installed with this copy of Morlith.";
    // The label lives on between calls, so the class is taken off as well as put on; otherwise one
    // failure would colour later messages too.
    GtkStyleContext* style = gtk_widget_get_style_context(support.phone_status_label);
    if (failure.empty()) gtk_style_context_remove_class(style, "warning");
    else gtk_style_context_add_class(style, "warning");
    gtk_label_set_text(GTK_LABEL(support.phone_status_label), status.c_str());
    gtk_label_set_text(GTK_LABEL(support.phone_host_label), host.c_str());
    // An empty host line is hidden so that it does not leave a gap in the card.
    gtk_widget_set_visible(support.phone_host_label, !host.empty());
}

// Runs the start, stop and restart jobs one at a time on a worker. A request that comes in
// meanwhile waits, and only the newest is kept: if a start is running and the box is unticked and
// ticked again, the stop is replaced and a single start follows.
void App::phone_server_job(support_gui::SupportArea::PhoneJob kind) {
    using Job = support_gui::SupportArea::PhoneJob;
    if (support.phone_job_running) {
        support.phone_job_waiting = true;
        support.phone_job_next = kind;
        return;
    }
    support.phone_job_running = true;
    if (kind == Job::start) gtk_label_set_text(GTK_LABEL(support.phone_status_label), "Starting…");
    // Keys the window does not show fall back to the profile defaults.
    auto setting = [this](const char* key) {
        try {
            return config.get(key);
        } catch (const std::exception&) {
            // The key is looked up in the profile defaults, so the server can be started from a
            // window that has no field for it.
            return launcher::defaults()[key];
        }
    };
    // Both settings are read in the capture list, on the main loop, because the worker must not
    // reach into config while the user may be editing it.
    on_worker<std::string>(
        this,
        [kind, all_txt = setting("all-txt"), history = setting("history-db")]() -> std::string {
            try {
                if (kind == Job::stop) {
                    phone_server::stop();
                    return "";
                }
                // Restart means applying new settings to a running server. If none is running, the
                // job ends in success without starting one, so changing the port or token does not
                // switch the server on.
                if (kind == Job::restart) {
                    if (phone_server::running_pid() == 0) return "";
                    phone_server::stop();
                }
                return phone_server::start(all_txt, history);
            } catch (const std::exception& e) {
                return e.what();
            }
        },
        [this](std::string result) {
            // Cleared before the waiting job is started, or phone_server_job would see a job
            // running and only queue the request again. The finished job's own result is not shown
            // in that case, as the next one is about to replace it.
            support.phone_job_running = false;
            if (support.phone_job_waiting) {
                support.phone_job_waiting = false;
                phone_server_job(support.phone_job_next);
                return;
            }
            show_phone_server(result);
        });
}

// Stores the tick in the PhoneApp group of activity.ini, where build_support_cards reads it at the
// next start. A test run leaves the user's file alone.
void App::remember_phone_server(bool on) {
    if (shell.test_mode) return;
    std::string failed = edit_key_file(launcher::config_path("activity.ini"),
                                       [on](GKeyFile* f) { g_key_file_set_boolean(f, "PhoneApp", "start-server", on); });
    if (!failed.empty()) append("Cannot save the phone app setting: " + failed, false, "");
}

// ---- Building the widgets ----

void App::build_support_logs_row(GtkWidget* row, GtkWidget* page) {
    support.send_button = gtk_button_new_with_label("Send diagnostics");
    gtk_widget_set_tooltip_text(
        support.send_button,
        ("Asks for your email address, writes a text report of what Morlith found and why (version, Linux, computer, "
         "USB devices, the receiver check, how the receivers kept up, recent messages and your settings, with your "
         "callsign, grid and any token left out) into " + local_folder() + " and sends it to Morlith support (" +
         diagnostics::support_address() + ").")
            .c_str());
    // The swapped form passes the App as the first argument, so the lambda can do without the
    // button. The work runs inside guarded, because an exception may not unwind through GTK's C
    // code.
    g_signal_connect_swapped(support.send_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("send diagnostics", [d] { static_cast<App*>(d)->send_diagnostics(); });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(row), support.send_button, FALSE, FALSE, 0);
    // Position 0 puts the button ahead of what the caller has already packed into the row.
    gtk_box_reorder_child(GTK_BOX(row), support.send_button, 0);
    support.diag_check = gtk_check_button_new_with_label("Diagnostic mode");
    gtk_widget_set_tooltip_text(support.diag_check,
                                "Sends Morlith's program and driver logs to Quandrel as they are written, so a problem "
                                "can be found and fixed; turns itself off after 24 hours. Never ALL.TXT, spots, decoded "
                                "text or listeners' connections, and your callsign, grid and tokens are taken out.");
    gtk_box_pack_start(GTK_BOX(row), support.diag_check, FALSE, FALSE, 0);
    support.send_status = small_label("small", 60);
    // A show_all on the window passes over this label; send_diagnostics_to reveals it once there
    // is something to say.
    gtk_widget_set_no_show_all(support.send_status, TRUE);
    gtk_box_pack_start(GTK_BOX(row), support.send_status, FALSE, FALSE, 0);
    support.diag_status = small_label("small", 0);
    gtk_widget_set_no_show_all(support.diag_status, TRUE);
    gtk_box_pack_start(GTK_BOX(page), support.diag_status, FALSE, FALSE, 0);
    // Position 1 places the status line directly below the page's first child.
    gtk_box_reorder_child(GTK_BOX(page), support.diag_status, 1);
    build_diagnostic_mode();
}

void App::build_update_button(GtkWidget* action) {
    support.update_button = gtk_button_new_with_label("Update!");
    gtk_style_context_add_class(gtk_widget_get_style_context(support.update_button), "update");
    // The button exists from the start but stays hidden until update_apply has a release to offer;
    // a show_all on the window must not reveal it earlier.
    gtk_widget_set_no_show_all(support.update_button, TRUE);
    gtk_box_pack_start(GTK_BOX(action), support.update_button, FALSE, FALSE, 0);
    // Placed first in the action area, ahead of the widgets already there.
    gtk_box_reorder_child(GTK_BOX(action), support.update_button, 0);
    g_signal_connect_swapped(support.update_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("update", [d] { static_cast<App*>(d)->update_clicked(); });
                             }),
                             this);
}

void App::build_support_cards(GtkWidget* settings_page) {
    // UNATTENDED: built hidden, kept current.
    support.service_card = config_gui::card(settings_page, "UNATTENDED");
    support.service_status = small_label("muted", 60);
    gtk_label_set_text(GTK_LABEL(support.service_status), "Checking…");
    gtk_box_pack_start(GTK_BOX(support.service_card), support.service_status, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(support.service_card),
                       config_gui::label("To keep receiving and sharing with nobody logged in, switch on \"Keep receiving "
                                         "and sharing when I'm logged out\" on the Sharing tab. Start receivers then runs "
                                         "them as a service of your account; Stop and Apply and Save work on it as usual.",
                                         "small"),
                       FALSE, FALSE, 0);
    support.activity_button = gtk_button_new_with_label("Show service activity");
    g_signal_connect_swapped(support.activity_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("service activity", [d] { static_cast<App*>(d)->show_journal(); });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(support.service_card), support.activity_button, FALSE, FALSE, 0);
    support.boot_button = gtk_button_new_with_label("Remove the old system service");
    // Keeps a show_all from revealing the button along with the rest of the window.
    gtk_widget_set_no_show_all(support.boot_button, TRUE);
    g_signal_connect_swapped(support.boot_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("boot service", [d] { static_cast<App*>(d)->service_action("disable"); });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(support.service_card), support.boot_button, FALSE, FALSE, 0);
    // The card alone: its column holds the start-when-opened card too.
    gtk_widget_set_no_show_all(support.service_card, TRUE);

    // PHONE APP: built hidden too.
    support.phone_card = config_gui::card(settings_page, "PHONE APP");
    support.phone_start_check = gtk_check_button_new_with_label("Start the phone app server when Morlith opens");
    // The settings file as the user finds it: the home folder written as "~".
    std::string phone_settings;
    try {
        phone_settings = phone_server::config_file();
        const char* home = std::getenv("HOME");
        // The slash is part of the comparison so that only whole folder names match. With HOME as
        // /home/ab, "/home/ab/x.conf" becomes "~/x.conf", while "/home/abc/x.conf" stays as it is.
        // An unset or empty HOME leaves the path in full.
        if (home && *home && phone_settings.rfind(std::string(home) + "/", 0) == 0)
            phone_settings = "~" + phone_settings.substr(std::strlen(home));
    } catch (const std::exception&) {
        // The path is only needed for the tooltip, so failing to find it must not keep the card
        // from being built.
        phone_settings = "spot-server.conf in your configuration folder";
    }
    const std::string phone_tip =
        "Serves your spot counts and per-band graphs to the Morlith phone app (Android) over an encrypted "
        "connection. The server keeps running when Morlith closes, as the receivers do; untick to stop it. Its "
        "settings, including the app's token, are in " + phone_settings + ".";
    gtk_widget_set_tooltip_text(support.phone_start_check, phone_tip.c_str());
    gtk_box_pack_start(GTK_BOX(support.phone_card), support.phone_start_check, FALSE, FALSE, 0);
    GtkWidget* port_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(port_row), config_gui::label("Port", "muted"), FALSE, FALSE, 0);
    // Linux keeps ports below 1024 for privileged programs by default, and 65535 is the highest
    // port there is.
    support.phone_port_spin = gtk_spin_button_new_with_range(1024, 65535, 1);
    // Set before the value-changed handler is connected, so building the card does not count as a
    // change of port.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(support.phone_port_spin), 7373);
    gtk_widget_set_tooltip_text(support.phone_port_spin,
                                "The port the phone app connects to. Pick one that nothing else on this computer uses; "
                                "open it in the firewall if the phone connects from outside your network.");
    gtk_box_pack_start(GTK_BOX(port_row), support.phone_port_spin, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(support.phone_card), port_row, FALSE, FALSE, 0);
    GtkWidget* token_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(token_row), config_gui::label("Token", "muted"), FALSE, FALSE, 0);
    support.phone_token_entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(support.phone_token_entry), 10);
    gtk_widget_set_tooltip_text(support.phone_token_entry,
                                "The code you also type into the phone app: 6 to 8 letters or digits. After five wrong "
                                "codes from one address the server refuses that address for a minute, so even 6 digits "
                                "would take months to guess.");
    gtk_box_pack_start(GTK_BOX(token_row), support.phone_token_entry, FALSE, FALSE, 0);
    GtkWidget* set_token = gtk_button_new_with_label("Set token");
    gtk_widget_set_tooltip_text(set_token, "Save this token; a running server restarts with it. Then type the same token "
                                           "into the phone app.");
    gtk_box_pack_start(GTK_BOX(token_row), set_token, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(support.phone_card), token_row, FALSE, FALSE, 0);
    support.phone_status_label = small_label("muted", 0);
    support.phone_host_label = small_label("small", 0);
    // Lets the user copy the host address out of the label.
    gtk_label_set_selectable(GTK_LABEL(support.phone_host_label), TRUE);
    gtk_widget_set_no_show_all(support.phone_host_label, TRUE);
    gtk_box_pack_start(GTK_BOX(support.phone_card), support.phone_status_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(support.phone_card), support.phone_host_label, FALSE, FALSE, 0);
    // A show_all from the window stops at the card, so neither it nor its contents appear that
    // way.
    gtk_widget_set_no_show_all(support.phone_card, TRUE);
    // The saved tick is put in before the toggled handler is connected. The other way round,
    // restoring it would save the setting again and start the server at once, ahead of the delayed
    // start below.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(support.phone_start_check), saved_bool("PhoneApp", "start-server", false));
    g_signal_connect(support.phone_start_check, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         guarded("phone app", [app, t] {
                             bool on = gtk_toggle_button_get_active(t);
                             // The choice is saved before the job is queued, so it is remembered
                             // even when the server fails to start or stop.
                             app->remember_phone_server(on);
                             app->phone_server_job(on ? support_gui::SupportArea::PhoneJob::start
                                                      : support_gui::SupportArea::PhoneJob::stop);
                         });
                     }),
                     this);
    g_signal_connect(support.phone_port_spin, "value-changed", G_CALLBACK(+[](GtkSpinButton*, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         if (app->shell.test_mode) return;
                         // Each change pushes the work back by a full second. Clicking from 7373
                         // to 7376 with short pauses cancels the timer twice and saves and
                         // restarts once, with 7376, instead of once per step.
                         if (app->support.phone_port_timer) g_source_remove(app->support.phone_port_timer);
                         app->support.phone_port_timer = g_timeout_add(1000, +[](gpointer d) -> gboolean {
                             auto* a = static_cast<App*>(d);
                             // The source ends when this callback returns, so the id is zeroed;
                             // removing an ended source at the next change would be an error.
                             a->support.phone_port_timer = 0;
                             guarded("phone app port", [a] {
                                 try {
                                     // The value is read when the timer fires, so it is the last
                                     // one chosen. If it cannot be saved, the reason is shown and
                                     // the server is left running on its old port.
                                     phone_server::set_port(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(a->support.phone_port_spin)));
                                 } catch (const std::exception& e) {
                                     a->show_phone_server(e.what());
                                     return;
                                 }
                                 a->phone_server_job(support_gui::SupportArea::PhoneJob::restart);
                             });
                             return G_SOURCE_REMOVE;
                         }, app);
                     }),
                     this);
    // Serves both the Set token button and Enter in the token field, as both signals pass a widget
    // and the App.
    auto token = +[](GtkWidget*, gpointer d) {
        auto* app = static_cast<App*>(d);
        if (app->shell.test_mode) return;
        guarded("phone app token", [app] {
            try {
                // A token that is not accepted is reported and goes no further, so the restart
                // happens only with a token that was saved.
                phone_server::set_token(gtk_entry_get_text(GTK_ENTRY(app->support.phone_token_entry)));
            } catch (const std::exception& e) {
                app->show_phone_server(e.what());
                return;
            }
            app->phone_server_job(support_gui::SupportArea::PhoneJob::restart);
        });
    };
    g_signal_connect(set_token, "clicked", G_CALLBACK(token), this);
    g_signal_connect(support.phone_token_entry, "activate", G_CALLBACK(token), this);
    // A test run neither looks at the server nor starts it, so it cannot disturb one the user has
    // running.
    if (!shell.test_mode) {
        show_phone_server("");
        // The tick is read when the timer fires, so unticking the box within the first two seconds
        // prevents the start. Without the tick only the panel is refreshed, and a server left
        // running from an earlier session goes on.
        g_timeout_add_seconds(2, +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            guarded("phone app", [app] {
                if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app->support.phone_start_check)))
                    app->phone_server_job(support_gui::SupportArea::PhoneJob::start);
                else
                    app->show_phone_server("");
            });
            return G_SOURCE_REMOVE;
        }, this);
    }
}

// Brings the service card in line with the current state. Before build_support_cards has made the
// label there is nothing to update, so it returns at once.
void App::update_support_cards() {
    if (!support.service_status) return;
    gtk_label_set_text(GTK_LABEL(support.service_status),
                       support.user_service_active ? "The receivers run as a service of your account."
                                                   : "The receivers run with this window.");
    // Mirrors the check at the top of show_journal, which does nothing while receivers run with
    // the window.
    gtk_widget_set_sensitive(support.activity_button, !receiving());
    // The boot service's helper is not part of this copy of Morlith, so the old-service flag
    // is never set and the button stays insensitive.
    gtk_widget_set_sensitive(support.boot_button,
                             support.old_service && !shell.busy && fs::exists(user_service::boot_helper));
}
