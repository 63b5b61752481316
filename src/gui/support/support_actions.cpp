// The window's side of the support services: the diagnostics report and its sending,
// the Update button, the per-user receiver service, the boot service's helper and the
// phone-app panel.
#include "gui/support/support_actions.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gui/planner/units.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/owner_programs.hpp"
#include "gui/support/page_style.hpp"
#include "gui/support/phone_server.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/upload.hpp"
#include "gui/support/user_service.hpp"
#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace support_gui {

// Keeps slow support work off the GTK main loop and brings each result back to it. Button and
// timer handlers check their flags, gather the input on the main loop and pass two functions to
// on_worker: one runs on a detached thread and sees just its captured copies, the other runs later
// in an idle callback and alone touches widgets and members. The shared alive_ token decides
// whether that second function still runs once the object may be gone. Flags such as sending_,
// update_downloading_ and phone_job_running_ need no lock, because they are read and written on
// the main loop. Failures travel back as text.
template <typename Result>
void SupportActions::on_worker(std::function<Result()> work, std::function<void(Result)> done) {
    // One report per job: made on the worker, handed to the main loop and freed there by the idle
    // source's destroy function. That function runs whether or not done was called, so a result
    // that arrives too late is still released.
    struct Report {
        std::weak_ptr<int> alive;
        std::function<void(Result)> done;
        Result result;
    };
    // The weak token is taken here, on the calling thread, because the worker must not read alive_
    // while the destructor may be resetting it. A weak pointer also lets the object go while a job
    // is still running, since the thread holds no share of it.
    std::thread([token = std::weak_ptr<int>(alive_), work = std::move(work),
                 done = std::move(done)]() mutable {
        // work() runs outside guarded, and an exception that leaves a thread function ends the
        // process. The jobs passed to on_worker therefore catch std::exception themselves and put
        // its text into their result; a new job has to do the same.
        auto* report = new Report{token, std::move(done), work()};
        // g_idle_add_full may be called from another thread; it queues the callback on the default
        // main context. Default priority puts it ahead of ordinary idle work, so a finished job is
        // not held up by redraws.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* r = static_cast<Report*>(data);
                // Both this check and the destructor run on the main loop, so the object cannot go
                // away between the check and done. That is why done may capture plain this, while
                // callbacks that do not pass through here, such as dialog answers, carry a token
                // of their own.
                if (r->alive.lock())
                    guarded("support task", [r] { r->done(std::move(r->result)); });
                return G_SOURCE_REMOVE;
            },
            report, +[](gpointer data) { delete static_cast<Report*>(data); });
    }).detach();
}

namespace {

// An empty, left-aligned, wrapping label whose text is set later. A width above 0 caps the natural
// width in characters, so that a long message wraps instead of widening the window; 0 leaves the
// width to the container.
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
    // The call below blocks the caller for up to 3 seconds if the file manager does not answer. A
    // missing session bus, an error or a timeout all leave shown false, and the parent folder is
    // opened instead.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        // The ^as format reads a null-terminated array, so the closing nullptr is required. The
        // GVariant built from it is floating and is taken over by the call, which is why the reply
        // is the one variant released here.
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    if (!shown) {
        gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr);
        std::string failure;
        // Last resort: a failure to open the folder is dropped, since the caller has already told
        // the user where the report is.
        if (folder) owner_programs::open(folder, failure);
        g_free(folder);
    }
    g_free(uri);
}

}  // namespace

// ---- Diagnostics report ----

SupportActions::~SupportActions() {
    // The token goes first, so reports still queued or still being worked on find it expired and
    // skip done. The timers then have to be removed one by one: their callbacks hold plain this
    // and check no token. A one-shot timer sets its id to 0 when it fires, so no source that has
    // already ended is removed here.
    alive_.reset();
    for (guint* t : {&update_first_timer_, &update_timer_, &phone_port_timer_, &phone_start_timer_})
        if (*t) g_source_remove(*t), *t = 0;
}

std::string SupportActions::diagnostic_token_path() {
    return launcher::config_path("diagnostic-mode.ini");
}

// Builds the dialog and returns at once; the answer arrives through the response signal. send gets
// the trimmed address and the cut note, and is called only after Send with an address that passes
// the check. Cancel or closing the dialog destroys it without calling send.
void SupportActions::ask_diagnostics(
    const std::string& note, std::function<void(const std::string&, const std::string&)> send) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Send diagnostics", links.window(),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "Cancel",
        GTK_RESPONSE_CANCEL, "Send", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 6);
    GtkWidget* about = small_label("small", 64);
    support_gui::set_label_text(
        GTK_LABEL(about),
        ("The report goes to Morlith support (" + diagnostics::support_address() +
         "). It holds the Morlith version, Linux, the computer, USB devices, the "
         "receiver check, how the "
         "receivers kept up, recent messages and your settings, with your callsign, "
         "grid and any token "
         "or password left out.")
            .c_str());
    gtk_box_pack_start(GTK_BOX(area), about, FALSE, FALSE, 0);
    GtkWidget* prompt = gtk_label_new("Your email address (support replies to it)");
    gtk_label_set_xalign(GTK_LABEL(prompt), 0);
    gtk_box_pack_start(GTK_BOX(area), prompt, FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_EMAIL);
    gtk_entry_set_max_length(GTK_ENTRY(entry), 254);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    // The address comes from the key that send_diagnostics_to writes, so a user who has sent a
    // report before finds it filled in.
    std::string start = key_file_string(launcher::config_path("activity.ini"), "Support", "email");
    gtk_entry_set_text(GTK_ENTRY(entry), start.c_str());
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    GtkWidget* problem = small_label("error", 0);
    // Keeps the empty error line hidden through the gtk_widget_show_all at the end; the response
    // handler shows it when an address is refused.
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
    // The answer is read when Send is pressed; an address that will not do keeps the dialog
    // open with the reason.
    struct Asking {
        GtkWidget *entry, *problem, *text;
        std::function<void(const std::string&, const std::string&)> send;
    };
    // Owned by the signal connection, whose destroy function deletes it along with the closure.
    // The handler must not delete it, as it can run several times when an address is refused.
    auto* asking = new Asking{entry, problem, text, std::move(send)};
    auto answered = +[](GtkDialog* d, gint response, gpointer data) {
        auto* a = static_cast<Asking*>(data);
        if (response != GTK_RESPONSE_ACCEPT) {
            gtk_widget_destroy(GTK_WIDGET(d));
            return;
        }
        std::string address = gtk_entry_get_text(GTK_ENTRY(a->entry));
        // Trims spaces and tabs at both ends. With two spaces, x and one space, the first erase
        // drops 2 characters, the last kept index is then 0 and erase(1) drops the rest, leaving
        // x. With blanks alone, find_first_not_of gives npos and the first erase empties the
        // string; the second then gets npos + 1, which is 0, and has nothing to remove. That empty
        // result selects the first of the two messages below.
        address.erase(0, address.find_first_not_of(" \t"));
        address.erase(address.find_last_not_of(" \t") + 1);
        if (!diagnostics::valid_support_email(address)) {
            support_gui::set_label_text(
                GTK_LABEL(a->problem),
                address.empty() ? "Please give your email address, so support can answer you."
                                : "That does not look like an email address.");
            gtk_widget_show(a->problem);
            gtk_widget_grab_focus(a->entry);
            return;
        }
        // The note and the address are copied out of the widgets, and send out of Asking, before
        // the dialog is destroyed, because the widgets go with it. send runs after that, so the
        // dialog has gone before the work starts.
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(a->text));
        GtkTextIter from, to;
        gtk_text_buffer_get_bounds(buffer, &from, &to);
        gchar* written = gtk_text_buffer_get_text(buffer, &from, &to, FALSE);
        std::string note = diagnostics::cut_note(written ? written : "");
        g_free(written);
        auto send = a->send;
        gtk_widget_destroy(GTK_WIDGET(d));
        guarded("send diagnostics", [&] { send(address, note); });
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(answered), asking,
        +[](gpointer data, GClosure*) { delete static_cast<Asking*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

// note_ holds the text of the last attempt. The dialog starts with it, and a successful send
// clears it, so after a failure the user need not type the description again.
void SupportActions::send_diagnostics() {
    if (sending_) return;
    ask_diagnostics(note_, [this, token = std::weak_ptr<int>(alive_)](const std::string& address,
                                                                      const std::string& note) {
        // The dialog stays open for as long as the user likes, so the object may have gone by the
        // time Send is pressed. The token is checked before note_ or any other member is touched.
        if (!token.lock()) return;
        note_ = note;
        send_diagnostics_to(address, note);
    });
}

// Saves the address, then writes and uploads the report on a worker. sending_ is tested again here
// because time passes between opening the dialog and its answer; it stays set until the result is
// back, so two reports never overlap.
void SupportActions::send_diagnostics_to(const std::string& address, const std::string& note) {
    if (sending_) return;
    if (desktop_->keeps_state()) {
        std::string path = launcher::config_path("activity.ini");
        // Stored before the upload, so the address is remembered even when sending fails.
        // edit_key_file answers with an error text, empty on success; a failure here is logged and
        // the report is sent all the same.
        std::string failed = edit_key_file(path, [&](GKeyFile* f) {
            g_key_file_set_string(f, "Support", "email", address.c_str());
        });
        if (!failed.empty()) links.log("Cannot save the support email address in " + path, false);
    }
    sending_ = true;
    gtk_widget_set_sensitive(w_.send_button, FALSE);
    support_gui::set_label_text(GTK_LABEL(w_.send_status), "Sending…");
    gtk_widget_show(w_.send_status);
    struct Outcome {
        fs::path report;
        std::string write_error, answer;
    };
    // The capture list is evaluated on the main loop, before the thread starts: diagnostics_input
    // reads the window's state there, and the worker gets the finished copy.
    on_worker<Outcome>(
        [input = links.diagnostics_input(true), address, note] {
            Outcome o;
            try {
                o.report = diagnostics::write(input);
                o.answer = diagnostics::upload(o.report, address, note);
            } catch (const std::exception& e) {
                (o.report.empty() ? o.write_error : o.answer) = e.what();
            }
            return o;
        },
        [this, address](Outcome o) {
            sending_ = false;
            gtk_widget_set_sensitive(w_.send_button, TRUE);
            std::string to = diagnostics::support_address();
            // The order matters: a write error means there is no file to point to, so it comes
            // first. When just the upload failed, the message names the saved report so that the
            // user can mail it by hand.
            if (!o.write_error.empty()) {
                support_gui::set_label_text(GTK_LABEL(w_.send_status),
                                            ("Not saved: " + o.write_error).c_str());
                links.log("Diagnostics could not be saved: " + o.write_error, true);
            } else if (!o.answer.empty()) {
                support_gui::set_label_text(
                    GTK_LABEL(w_.send_status),
                    ("Not sent: " + o.answer + ". The report is saved in " +
                     o.report.parent_path().string() + ": e-mail it to " + to + ".")
                        .c_str());
                links.log("Diagnostics could not be sent: " + o.answer +
                              ". The report is saved as " + o.report.string() + ": e-mail it to " +
                              to + ".",
                          true);
                if (desktop_->reaches_out()) show_in_file_manager(o.report);
            } else {
                support_gui::set_label_text(
                    GTK_LABEL(w_.send_status),
                    ("Sent. Morlith support will reply to " + address + ".").c_str());
                links.log("Diagnostics sent to " + to + " (" + o.report.string() +
                              "). Morlith support will reply to " + address + ".",
                          true);
                // Cleared on success alone; both failure branches keep the note for the next
                // dialog.
                note_.clear();
            }
        });
}

// ---- Updates ----

void SupportActions::update_schedule() {
    // Without outside access no timer is armed, so no check runs by itself. Otherwise the first
    // comes after 20 seconds and the repeating one every 21600 seconds, which is 6 hours counted
    // from this call: checks fall at about 20 s, 6 h, 12 h and so on.
    if (!desktop_->reaches_out()) return;
    auto check = +[](gpointer d) -> gboolean {
        guarded("update check", [d] { static_cast<SupportActions*>(d)->update_check_now(); });
        return G_SOURCE_CONTINUE;
    };
    update_first_timer_ = g_timeout_add_seconds(
        20,
        +[](gpointer d) -> gboolean {
            auto* actions = static_cast<SupportActions*>(d);
            // The source ends with this call, so its id is cleared before anything else; otherwise
            // the destructor would try to remove a source that no longer exists.
            actions->update_first_timer_ = 0;
            guarded("update check", [actions] { actions->update_check_now(); });
            return G_SOURCE_REMOVE;
        },
        this);
    update_timer_ = g_timeout_add_seconds(21600, check, this);
}

// Fetches the release manifest with curl and passes the outcome to update_apply. No check starts
// during a download, as its result would relabel or hide the button that is showing the progress.
void SupportActions::update_check_now() {
    if (update_downloading_) return;
    struct Fetched {
        bool ok = false;
        std::string text;
    };
    on_worker<Fetched>(
        [] {
            Fetched f;
            try {
                platform::Child::Options options;
                fs::path curl = platform::find_program("curl");
                // A missing curl counts as a failed fetch: ok stays false and the main loop side
                // does nothing, without a message.
                if (curl.empty()) return f;
                // --fail makes curl exit with an error on an HTTP error status, so a server's
                // error page is not parsed as a manifest. --max-time has curl give up by itself
                // after 20 seconds.
                auto run =
                    platform::run_captured({curl.string(), "--silent", "--show-error", "--fail",
                                            "--max-time", "20", update_check::manifest_url()},
                                           options, 25, nullptr, 65536);
                f.ok = !run.timed_out && !run.stopped && run.exit_code == 0;
                f.text = run.output;
            } catch (const std::exception&) {
                f.ok = false;
            }
            return f;
        },
        [this](Fetched f) {
            // A failed fetch says nothing about releases, so an Update button already on show
            // stays. Only a manifest that was fetched can hide it, when it holds no release for
            // this package kind or none newer than this program.
            if (!f.ok) return;
            std::string reason;
            auto release =
                update_check::parse_latest(f.text, update_check::package_kind(), &reason);
            if (release && update_check::newer(release->version, update_check::program_version))
                update_apply(release);
            else
                update_apply(std::nullopt);
        });
}

// Makes the button match the release, or hides it when there is none. update_release_ is set in
// both cases, because update_clicked downloads whatever is stored there and ignores the click when
// it is empty.
void SupportActions::update_apply(const std::optional<update_check::Release>& release) {
    update_release_ = release;
    if (!release) {
        gtk_widget_hide(w_.update_button);
        return;
    }
    gtk_button_set_label(GTK_BUTTON(w_.update_button), ("Update! " + release->version).c_str());
    gtk_widget_set_tooltip_text(
        w_.update_button,
        ("Morlith " + release->version + " is available (this is " + update_check::program_version +
         "). Click to download " + release->file + " to your Downloads folder and install it.")
            .c_str());
    gtk_widget_show(w_.update_button);
    // The same release turns up at every check, so the log line is written once per version. If
    // 1.3 is found at 20 seconds it is logged; at 6 hours the label is set again but nothing is
    // logged; a later 1.4 differs from update_announced_ and is logged.
    if (release->version != update_announced_) {
        update_announced_ = release->version;
        links.log("Morlith " + release->version +
                      " is available: click Update! at the right end of the tab bar to download "
                      "and install it.",
                  false);
    }
}

// Downloads the offered release and then asks whether to install it. The flag and the insensitive
// button both stand for a running download, and both are undone as soon as the worker reports.
void SupportActions::update_clicked() {
    if (!update_release_ || update_downloading_) return;
    update_downloading_ = true;
    gtk_widget_set_sensitive(w_.update_button, FALSE);
    gtk_button_set_label(GTK_BUTTON(w_.update_button), "Downloading…");
    struct Done {
        update_check::Release release;
        fs::path saved;
        std::string error;
    };
    // The worker gets its own copy of the release and returns it with the result. The messages and
    // the later file check thus refer to the release that was downloaded, even if update_release_
    // has changed meanwhile.
    on_worker<Done>(
        [release = *update_release_] {
            Done d{release, {}, {}};
            try {
                d.error = update_check::download(release, d.saved);
            } catch (const std::exception& e) {
                d.error = e.what();
            }
            return d;
        },
        [this](Done d) {
            // Restored before the outcome is looked at, so the button can be pressed again after a
            // failed download and also when the user declines to install.
            update_downloading_ = false;
            gtk_widget_set_sensitive(w_.update_button, TRUE);
            const std::string& v = d.release.version;
            gtk_button_set_label(GTK_BUTTON(w_.update_button), ("Update! " + v).c_str());
            if (!d.error.empty()) {
                links.log("Morlith " + v + " could not be downloaded: " + d.error +
                              ". It is also at " + update_check::download_page() + ".",
                          true);
                const std::string told = "Morlith " + v + " could not be downloaded: " + d.error +
                                         ".\n\nIt is also at " + update_check::download_page() +
                                         ".";
                if (desktop_->alert(links.window(), told)) links.log("Error: " + told, true);
                return;
            }
            links.log(
                "Morlith " + v + " downloaded to " + d.saved.string() + " (checksum verified).",
                false);
            desktop_->confirm(
                links.window(),
                "Morlith " + v +
                    " has been downloaded to your Downloads folder.\n\nInstall it now? Morlith "
                    "closes (its receivers stop) and the installer opens.",
                [this, d, token = std::weak_ptr<int>(alive_)] {
                    // The question is answered at some later moment, outside on_worker's own
                    // check, so the token is tested here before the members are written.
                    if (!token.lock()) return;
                    // Opened after the main loop, once the window has closed.
                    installer_path_ = d.saved;
                    installer_release_ = d.release;
                    // Nothing is opened here: the path and release are just kept for
                    // open_installer. The function passed to close forgets the path again, after
                    // which open_installer returns an empty text and opens nothing.
                    links.close([this] { installer_path_.clear(); });
                });
        });
}

// Opens the package that the user agreed to install. An empty return means that there was nothing
// to open or that it was opened; any other text is a message for the user. The stored path is
// cleared before the work, so a second call does nothing.
std::string SupportActions::open_installer() {
    if (installer_path_.empty()) return "";
    fs::path path = installer_path_;
    installer_path_.clear();
    // The package waited in a folder of its own; it is opened only as it was checked.
    if (!update_check::still_matches(path, installer_release_)) {
        std::error_code ec;
        fs::remove(path, ec);
        return "The update " + path.string() + " changed after it was checked and was removed.";
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // This text is used when no URI could be made from the path: open is then not called and
    // cannot put in its own reason.
    std::string failure = "no program opens it";
    bool opened = uri && owner_programs::open(uri, failure);
    g_free(uri);
    return opened ? "" : "The update " + path.string() + " could not be opened: " + failure;
}

// ---- Per-user receiver service ----

void SupportActions::user_service(const std::string& action) {
    // Runs enable, stop or disable on the account's service; another action name changes nothing.
    // These calls run on the main loop, so the window waits for them.
    if (!desktop_->reaches_out()) return;
    try {
        // Inside this method user_service:: still names the namespace, because the name before ::
        // is looked up among namespaces and types and skips the method of the same name.
        fs::path folder = user_service::unit_folder();
        if (action == "enable") {
            launcher::SessionProfile session = links.session();
            auto plan = user_service::enable(session, launcher::config_path("session.conf"),
                                             ::getuid(), folder);
            links.service_enabled(plan, session);
            links.log(
                "The receivers run as a service of your account now: they keep going when you log "
                "out. Their activity is on the Settings tab (UNATTENDED, Show service activity).",
                true);
            // Set last in each branch: if an earlier call throws, the flag keeps its old value,
            // the error is shown, and refresh goes on describing the state as it was.
            user_service_active_ = true;
        } else if (action == "stop") {
            user_service::systemctl({"stop", launcher::user_receiver_target_name()});
            links.log("The receiver service is stopped.", true);
            user_service_active_ = false;
        } else if (action == "disable") {
            user_service::disable(folder);
            links.log(
                "The receiver service is stopped and removed; Start receivers runs them with the "
                "window again.",
                true);
            user_service_active_ = false;
        }
    } catch (const std::exception& e) {
        links.error(e.what());
    }
    // Reached after success and after an error alike, since a step may have taken effect before a
    // later one threw.
    changed();
}

// Switching on starts nothing; it tells the user what the next Start receivers will do, or why it
// will run them with the window when the helper is missing. Switching off takes the service down
// if it is active or if more than one unit is installed: with the flag false, two units lead to
// disable, while a single one is left alone.
void SupportActions::stay_on_air(bool on) {
    if (on && !user_service::helper_installed())
        links.log(
            user_service::missing_helper_text() + " Start receivers runs them with this window.",
            true);
    else if (on)
        links.log(links.receiving() ? "Keep receiving when logged out: the receivers now running "
                                      "stay with this window; press "
                                      "Stop, then Start receivers, to run them as a service."
                                    : "Keep receiving when logged out: Start receivers now runs "
                                      "them as a service of your account.",
                  true);
    else if (user_service_active_ ||
             user_service::installed_units(user_service::unit_folder()).size() > 1)
        // Units an earlier window left running go too.
        user_service("disable");
    changed();
}

// Checks first, then asks, then acts: the helper must exist, and for enable the settings must suit
// a service, before the user sees the question. Nothing is changed until the answer is yes.
void SupportActions::service_action(const std::string& action) {
    // The boot service's helper is not installed with this copy of Morlith; the button
    // that asks for it stays insensitive, so this only says so.
    if (!fs::exists(user_service::boot_helper)) {
        links.log("The boot service helper " + std::string(user_service::boot_helper) +
                      " is not installed with this copy of Morlith.",
                  true);
        return;
    }
    std::optional<launcher::SessionProfile> kept;
    try {
        // kept is filled for enable alone, and later code uses it as the sign of an enable. It is
        // a copy taken before the question, so the profile handed over is the one checked here,
        // even if settings change while the question is open.
        if (action == "enable") {
            kept = links.session();
            // A service has to run without end, so every planned receiver must be wideband, not in
            // receivers mode and without a time limit. One launch with a duration of 60 is enough
            // to refuse the whole group.
            for (const auto& launch : launcher::plan_receivers(*kept))
                if (!launch.options.wideband || launch.options.receivers_mode ||
                    launch.options.duration != 0)
                    throw std::runtime_error("Boot service requires continuous decoder mode.");
        }
    } catch (const std::exception& e) {
        links.error(e.what());
        return;
    }
    const std::string question =
        action == "enable"
            ? "Enable and start all assigned receivers at boot under your account?\n\nThe current "
              "settings "
              "will be saved as a separate service profile. Enabling again updates and restarts "
              "the "
              "receiver group. Administrator authorization is required."
            : "Stop all receivers in your service group and disable startup at boot?";
    // The answer comes later, hence the token. action and kept are captured by value because this
    // call has returned by then; the inner lambda may use references, as guarded runs it within
    // this callback.
    desktop_->confirm(links.window(), question,
                      [this, action, kept, token = std::weak_ptr<int>(alive_)] {
                          if (token.lock())
                              guarded("boot service", [&] { run_service_action(action, kept); });
                      });
}

void SupportActions::run_service_action(const std::string& action,
                                        const std::optional<launcher::SessionProfile>& kept) {
    // The helper's arguments are the action, the user id and, for enable, the profile path. The id
    // is passed along because pkexec runs a program as root by default, where the helper's own
    // user id would not be this user's.
    try {
        std::vector<std::string> argv{user_service::pkexec_program(), user_service::boot_helper,
                                      action, std::to_string(::getuid())};
        if (kept) {
            // The process id and the time in microseconds keep the profile name from clashing with
            // that of another window or an earlier run.
            std::string profile =
                launcher::config_path("service-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(g_get_real_time()) + ".conf");
            launcher::save_session(profile, *kept);
            argv.push_back(profile);
        }
        // Set after the profile is saved: if saving throws, the error is shown and the window was
        // never marked busy. The worker's result clears it on both success and failure.
        links.set_busy(true);
        changed();
        on_worker<platform::CapturedRun>(
            [argv] {
                platform::CapturedRun run;
                try {
                    platform::Child::Options options;
                    options.merge_errors = true;
                    run = platform::run_captured(argv, options, 600, nullptr, 1 << 20);
                } catch (const std::exception& e) {
                    // A helper that could not be run is made to look like one that failed: the
                    // reason becomes its output and -1 its exit code, so the code below logs the
                    // text and then the general failure line.
                    run.exit_code = -1;
                    run.output = std::string(e.what()) + "\n";
                }
                return run;
            },
            [this, kept](platform::CapturedRun run) {
                // The helper's own lines first, unlabelled.
                std::size_t at = 0;
                // Splits the output into lines and skips the empty ones. For a, two newlines and b
                // (length 4): end is 1 and a is logged; at 2 end is also 2, so nothing is; at 3 no
                // newline is found, end becomes 4 and b is logged; at is then 5 and the loop
                // stops. A last line without a newline is thus kept.
                while (at < run.output.size()) {
                    std::size_t end = run.output.find('\n', at);
                    if (end == std::string::npos) end = run.output.size();
                    if (end > at) links.log(run.output.substr(at, end - at), true);
                    at = end + 1;
                }
                if (run.exit_code != 0) {
                    links.log(
                        "Service action failed or authorization was cancelled. See the messages "
                        "above.",
                        true);
                } else if (kept) {
                    // The service is already enabled at this point, so a failure to write this
                    // copy is logged as such and does not turn the action into an error. After a
                    // disable kept is empty and service.conf is not written.
                    try {
                        launcher::save_session(launcher::config_path("service.conf"), *kept);
                    } catch (const std::exception& e) {
                        links.log(std::string(
                                      "Service enabled, but profile preview could not be saved: ") +
                                      e.what(),
                                  true);
                    }
                }
                links.set_busy(false);
                changed();
            });
    } catch (const std::exception& e) {
        links.error(e.what());
    }
}

// ---- Phone-app panel ----

void SupportActions::show_phone_server(const std::string& failure) {
    // Rewrites the panel from the server's present state. A non-empty failure replaces the status
    // text and marks it as a warning; an empty one lets the state be worked out here.
    std::string host;
    int port = 0;
    std::error_code ec;
    // Without a configuration file, ensure_config is not called: port stays 0 and the host line
    // stays empty and hidden. symlink_status does not follow links, so a link whose target is
    // missing still counts as a file and leads to the attempt below.
    if (fs::exists(fs::symlink_status(phone_server::config_file(), ec))) {
        try {
            auto config = phone_server::ensure_config();
            port = config.port;
            std::string joined;
            for (const auto& a : phone_server::addresses())
                joined += (joined.empty() ? "" : ", ") + a;
            host = "Host " + (joined.empty() ? std::string("(this computer's address)") : joined);
            // The saved token fills an empty entry only, since this runs after every finished job
            // and would otherwise overwrite a token the user is typing.
            if (!*gtk_entry_get_text(GTK_ENTRY(w_.phone_token_entry)))
                gtk_entry_set_text(GTK_ENTRY(w_.phone_token_entry), config.token.c_str());
        } catch (const std::exception& e) {
            host = e.what();
        }
    }
    std::string status;
    // The first case that fits wins. The port is probed only when no server of ours is running, so
    // an answer there must come from something else; with port 0, meaning none was read, the probe
    // is skipped.
    if (!failure.empty())
        status = failure;
    else if (phone_server::running_pid() != 0)
        status = "Running. Enter the host, port and token in the app.";
    else if (!phone_server::program().empty())
        status =
            port != 0 && phone_server::port_in_use(port)
                ? "Port " + std::to_string(port) +
                      " is answering, but not from a server Morlith started (a system service?)."
                : "Not running.";
    else
        status = "The server is not installed with this copy of Morlith.";
    GtkStyleContext* style = gtk_widget_get_style_context(w_.phone_status_label);
    // The label is reused, so the warning look has to be taken off again, or one failure would
    // colour every later status.
    if (failure.empty())
        gtk_style_context_remove_class(style, "warning");
    else
        gtk_style_context_add_class(style, "warning");
    support_gui::set_label_text(GTK_LABEL(w_.phone_status_label), status.c_str());
    support_gui::set_label_text(GTK_LABEL(w_.phone_host_label), host.c_str());
    gtk_widget_set_visible(w_.phone_host_label, !host.empty());
}

// Runs one server job at a time, with room for one more. A request made meanwhile replaces the one
// waiting: if start and then stop are asked for while a job runs, just the stop follows. The
// result is a failure text, empty on success, as show_phone_server expects it.
void SupportActions::phone_server_job(PhoneJob kind) {
    using Job = PhoneJob;
    if (phone_job_running_) {
        phone_job_waiting_ = true;
        phone_job_next_ = kind;
        return;
    }
    phone_job_running_ = true;
    if (kind == Job::start)
        support_gui::set_label_text(GTK_LABEL(w_.phone_status_label), "Starting…");
    // Both settings are read in the capture list, on the main loop, since the worker must not use
    // links.
    on_worker<std::string>(
        [kind, all_txt = links.setting("all-txt"),
         history = links.setting("history-db")]() -> std::string {
            try {
                if (kind == Job::stop) {
                    phone_server::stop();
                    return "";
                }
                if (kind == Job::restart) {
                    // A restart applies to a running server alone. Changing the port or token
                    // while it is stopped saves the new value without starting it.
                    if (phone_server::running_pid() == 0) return "";
                    phone_server::stop();
                }
                return phone_server::start(all_txt, history);
            } catch (const std::exception& e) {
                return e.what();
            }
        },
        [this](std::string result) {
            // Both flags must be down before the waiting job is started, as it goes through this
            // same method: with phone_job_running_ still set it would only queue itself again. The
            // finished job's result is not shown in that case; the panel is updated after the job
            // that follows.
            phone_job_running_ = false;
            if (phone_job_waiting_) {
                phone_job_waiting_ = false;
                phone_server_job(phone_job_next_);
                return;
            }
            show_phone_server(result);
        });
}

void SupportActions::remember_phone_server(bool on) {
    if (!desktop_->keeps_choices()) return;
    std::string failed = edit_key_file(launcher::config_path("activity.ini"), [on](GKeyFile* f) {
        g_key_file_set_boolean(f, "PhoneApp", "start-server", on);
    });
    // A failed save is logged and goes no further, so the caller still starts or stops the server
    // as ticked.
    if (!failed.empty()) links.log("Cannot save the phone app setting: " + failed, false);
}

// ---- Building the widgets ----

void SupportActions::build_send_button(GtkWidget* row) {
    w_.send_button = gtk_button_new_with_label("Send diagnostics");
    gtk_widget_set_tooltip_text(
        w_.send_button, ("Asks for your email address, writes a text report of what Morlith found "
                         "and why (version, Linux, computer, "
                         "USB devices, the receiver check, how the receivers kept up, recent "
                         "messages and your settings, with your "
                         "callsign, grid and any token left out) into " +
                         support_gui::local_folder() + " and sends it to Morlith support (" +
                         diagnostics::support_address() + ").")
                            .c_str());
    // The swapped connection passes this as the first argument. It is a plain pointer without a
    // token, so this object has to outlive the button; the same holds for the other handlers
    // connected below.
    g_signal_connect_swapped(w_.send_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("send diagnostics", [d] {
                                     static_cast<SupportActions*>(d)->send_diagnostics();
                                 });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(row), w_.send_button, FALSE, FALSE, 0);
    // pack_start places the button after what the row already holds; the reorder then moves it to
    // the front.
    gtk_box_reorder_child(GTK_BOX(row), w_.send_button, 0);
}

void SupportActions::build_send_status(GtkWidget* row) {
    w_.send_status = small_label("small", 60);
    // Hidden until send_diagnostics_to has something to say, even when the window is shown with
    // gtk_widget_show_all.
    gtk_widget_set_no_show_all(w_.send_status, TRUE);
    gtk_box_pack_start(GTK_BOX(row), w_.send_status, FALSE, FALSE, 0);
}

void SupportActions::build_update_button(GtkWidget* action) {
    w_.update_button = gtk_button_new_with_label("Update!");
    gtk_style_context_add_class(gtk_widget_get_style_context(w_.update_button), "update");
    // update_apply alone decides when the button is seen; without this, showing the whole window
    // would offer an update before any was found.
    gtk_widget_set_no_show_all(w_.update_button, TRUE);
    gtk_box_pack_start(GTK_BOX(action), w_.update_button, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(action), w_.update_button, 0);
    g_signal_connect_swapped(
        w_.update_button, "clicked", G_CALLBACK(+[](gpointer d) {
            guarded("update", [d] { static_cast<SupportActions*>(d)->update_clicked(); });
        }),
        this);
}

// refresh comes last because it sets the widgets that the service card creates. Until that card
// exists refresh returns at once, so an early call does no harm.
void SupportActions::build_cards(GtkWidget* settings_page) {
    build_service_card(settings_page);
    build_phone_card(settings_page);
    refresh();
}

void SupportActions::build_service_card(GtkWidget* settings_page) {
    // UNATTENDED: built hidden, kept current.
    w_.service_card = support_gui::card(settings_page, "UNATTENDED");
    w_.service_status = small_label("muted", 60);
    support_gui::set_label_text(GTK_LABEL(w_.service_status), "Checking…");
    gtk_box_pack_start(GTK_BOX(w_.service_card), w_.service_status, FALSE, FALSE, 0);
    gtk_box_pack_start(
        GTK_BOX(w_.service_card),
        support_gui::label(
            "To keep receiving and sharing with nobody logged in, switch on \"Keep receiving "
            "and sharing when I'm logged out\" on the Sharing tab. Start receivers then runs "
            "them as a service of your account; Stop and Apply and Save work on it as usual.",
            "small"),
        FALSE, FALSE, 0);
    w_.activity_button = gtk_button_new_with_label("Show service activity");
    g_signal_connect_swapped(w_.activity_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("service activity", [d] {
                                     static_cast<SupportActions*>(d)->links.show_journal();
                                 });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(w_.service_card), w_.activity_button, FALSE, FALSE, 0);
    w_.boot_button = gtk_button_new_with_label("Remove the old system service");
    // Keeps the button hidden when refresh shows the card and everything in it.
    gtk_widget_set_no_show_all(w_.boot_button, TRUE);
    g_signal_connect_swapped(w_.boot_button, "clicked", G_CALLBACK(+[](gpointer d) {
                                 guarded("boot service", [d] {
                                     static_cast<SupportActions*>(d)->service_action("disable");
                                 });
                             }),
                             this);
    gtk_box_pack_start(GTK_BOX(w_.service_card), w_.boot_button, FALSE, FALSE, 0);
    // The card alone: its column holds the start-when-opened card too.
    gtk_widget_set_no_show_all(w_.service_card, TRUE);
}

void SupportActions::build_phone_card(GtkWidget* settings_page) {
    // PHONE APP: built hidden too.
    w_.phone_card = support_gui::card(settings_page, "PHONE APP");
    w_.phone_start_check =
        gtk_check_button_new_with_label("Start the phone app server when Morlith opens");
    // The settings file as the user finds it: the home folder written as "~".
    std::string phone_settings;
    try {
        phone_settings = phone_server::config_file();
        const char* home = std::getenv("HOME");
        // The slash is part of the comparison, so a home of /home/op does not match
        // /home/opal/x.conf. For /home/op/a/x.conf, substr drops the 8 characters of the home and
        // keeps the slash, giving ~/a/x.conf. With HOME unset or the file elsewhere, the full path
        // is shown.
        if (home && *home && phone_settings.rfind(std::string(home) + "/", 0) == 0)
            phone_settings = "~" + phone_settings.substr(std::strlen(home));
    } catch (const std::exception&) {
        phone_settings = "spot-server.conf in your configuration folder";
    }
    const std::string phone_tip =
        "Serves your spot counts and per-band graphs to the Morlith phone app (Android) over an "
        "encrypted "
        "connection. The server keeps running when Morlith closes, as the receivers do; untick to "
        "stop it. Its "
        "settings, including the app's token, are in " +
        phone_settings + ".";
    gtk_widget_set_tooltip_text(w_.phone_start_check, phone_tip.c_str());
    gtk_box_pack_start(GTK_BOX(w_.phone_card), w_.phone_start_check, FALSE, FALSE, 0);
    GtkWidget* port_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(port_row), support_gui::label("Port", "muted"), FALSE, FALSE, 0);
    w_.phone_port_spin = gtk_spin_button_new_with_range(1024, 65535, 1);
    // Set before value-changed is connected, so filling in the starting value does not write a
    // port or restart the server.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(w_.phone_port_spin), 7373);
    gtk_widget_set_tooltip_text(
        w_.phone_port_spin,
        "The port the phone app connects to. Pick one that nothing else on this computer uses; "
        "open it in the firewall if the phone connects from outside your network.");
    gtk_box_pack_start(GTK_BOX(port_row), w_.phone_port_spin, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(w_.phone_card), port_row, FALSE, FALSE, 0);
    GtkWidget* token_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(token_row), support_gui::label("Token", "muted"), FALSE, FALSE, 0);
    w_.phone_token_entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(w_.phone_token_entry), 10);
    gtk_widget_set_tooltip_text(
        w_.phone_token_entry,
        "The code you also type into the phone app: 6 to 8 letters or digits. After five wrong "
        "codes from one address the server refuses that address for a minute, so even 6 digits "
        "would take months to guess.");
    gtk_box_pack_start(GTK_BOX(token_row), w_.phone_token_entry, FALSE, FALSE, 0);
    GtkWidget* set_token = gtk_button_new_with_label("Set token");
    gtk_widget_set_tooltip_text(
        set_token,
        "Save this token; a running server restarts with it. Then type the same token "
        "into the phone app.");
    gtk_box_pack_start(GTK_BOX(token_row), set_token, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(w_.phone_card), token_row, FALSE, FALSE, 0);
    w_.phone_status_label = small_label("muted", 0);
    w_.phone_host_label = small_label("small", 0);
    // Lets the user select and copy the addresses.
    gtk_label_set_selectable(GTK_LABEL(w_.phone_host_label), TRUE);
    gtk_widget_set_no_show_all(w_.phone_host_label, TRUE);
    gtk_box_pack_start(GTK_BOX(w_.phone_card), w_.phone_status_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(w_.phone_card), w_.phone_host_label, FALSE, FALSE, 0);
    gtk_widget_set_no_show_all(w_.phone_card, TRUE);
    // Also done before its handler is connected: restoring the saved choice must neither save it
    // again nor start the server. The timer at the end of this method does the starting.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w_.phone_start_check),
                                 links.saved_bool("PhoneApp", "start-server", false));
    g_signal_connect(w_.phone_start_check, "toggled",
                     G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* actions = static_cast<SupportActions*>(d);
                         guarded("phone app", [actions, t] {
                             bool on = gtk_toggle_button_get_active(t);
                             actions->remember_phone_server(on);
                             actions->phone_server_job(on ? PhoneJob::start : PhoneJob::stop);
                         });
                     }),
                     this);
    g_signal_connect(w_.phone_port_spin, "value-changed",
                     G_CALLBACK(+[](GtkSpinButton*, gpointer d) {
                         auto* actions = static_cast<SupportActions*>(d);
                         if (!actions->desktop_->reaches_out()) return;
                         // Each change drops the pending timer and starts a new second. Clicking
                         // quickly from 7373 to 7376 leaves one timer, and as the value is read
                         // when it fires, set_port is called once, with 7376.
                         if (actions->phone_port_timer_)
                             g_source_remove(actions->phone_port_timer_);
                         actions->phone_port_timer_ = g_timeout_add(
                             1000,
                             +[](gpointer d) -> gboolean {
                                 auto* actions = static_cast<SupportActions*>(d);
                                 actions->phone_port_timer_ = 0;
                                 guarded("phone app port", [actions] {
                                     try {
                                         phone_server::set_port(gtk_spin_button_get_value_as_int(
                                             GTK_SPIN_BUTTON(actions->w_.phone_port_spin)));
                                     } catch (const std::exception& e) {
                                         // A refused port shows its reason in the panel and skips
                                         // the restart, so a running server keeps going as it was.
                                         actions->show_phone_server(e.what());
                                         return;
                                     }
                                     actions->phone_server_job(PhoneJob::restart);
                                 });
                                 return G_SOURCE_REMOVE;
                             },
                             actions);
                     }),
                     this);
    // One handler for the button and for Enter in the entry; both signals pass the widget and then
    // the data. As with the port, a refused token is explained and the server is not restarted.
    auto token = +[](GtkWidget*, gpointer d) {
        auto* actions = static_cast<SupportActions*>(d);
        if (!actions->desktop_->reaches_out()) return;
        guarded("phone app token", [actions] {
            try {
                phone_server::set_token(
                    gtk_entry_get_text(GTK_ENTRY(actions->w_.phone_token_entry)));
            } catch (const std::exception& e) {
                actions->show_phone_server(e.what());
                return;
            }
            actions->phone_server_job(PhoneJob::restart);
        });
    };
    g_signal_connect(set_token, "clicked", G_CALLBACK(token), this);
    g_signal_connect(w_.phone_token_entry, "activate", G_CALLBACK(token), this);
    if (desktop_->reaches_out()) {
        show_phone_server("");
        // The panel shows the present state at once, and the start follows 2 seconds later. The
        // box is read when the timer fires, so a choice changed in the meantime counts. The id is
        // kept so that the destructor can cancel it.
        phone_start_timer_ = g_timeout_add_seconds(
            2,
            +[](gpointer d) -> gboolean {
                auto* actions = static_cast<SupportActions*>(d);
                actions->phone_start_timer_ = 0;
                guarded("phone app", [actions] {
                    if (gtk_toggle_button_get_active(
                            GTK_TOGGLE_BUTTON(actions->w_.phone_start_check)))
                        actions->phone_server_job(PhoneJob::start);
                    else
                        actions->show_phone_server("");
                });
                return G_SOURCE_REMOVE;
            },
            this);
    }
}

// Brings the service card in line with the flags. It may be called at any time: without a built
// card or a window it does nothing, and repeated calls with the same state leave the card's
// visibility alone.
void SupportActions::refresh() {
    if (!w_.service_status || !links.window()) return;
    support_gui::set_label_text(GTK_LABEL(w_.service_status),
                                user_service_active_
                                    ? "The receivers run as a service of your account."
                                    : "The receivers run with this window.");
    gtk_widget_set_sensitive(w_.activity_button, !links.receiving());
    // Shown while the service runs the receivers, where the log line points to its activity.
    if (gtk_widget_get_visible(w_.service_card) != user_service_active_) {
        // gtk_widget_get_visible reports the card's own flag, not whether its tab is on screen, so
        // the comparison also holds while another tab is open. gtk_widget_show_all ignores a
        // widget marked no_show_all, hence the mark is lifted for the call and then put back, to
        // keep a later show_all of the window from revealing the card.
        if (user_service_active_) {
            // Its boot button stays as its own rule has it.
            gtk_widget_set_no_show_all(w_.service_card, FALSE);
            gtk_widget_show_all(w_.service_card);
            gtk_widget_set_no_show_all(w_.service_card, TRUE);
        } else {
            gtk_widget_hide(w_.service_card);
        }
    }
    // The boot service's helper is not part of this copy of Morlith, so the old-service flag
    // is never set and the button stays insensitive.
    gtk_widget_set_sensitive(
        w_.boot_button, old_service_ && !links.busy() && fs::exists(user_service::boot_helper));
}

}  // namespace support_gui
