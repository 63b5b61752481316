/*
 * Runs a diagnostic session from consent to its end. Ticking the box leads to switch_on, which may
 * ask first, and then to start, which begins the stream, saves its identity and end time and sets
 * a repeating timer. Each tick reads the stream's status, so a session that ends by itself is
 * noticed there, while switch_off ends one at once. Nothing can be switched on until adopt has
 * supplied a stream. The key file functions stand apart from the controller and hold what is kept
 * between runs.
 */
#include "vellix/settings/diagnostic_controller.hpp"

#include <chrono>

namespace diag_mode {

namespace {

constexpr double day = 86400;

// Seconds since the Unix epoch, the same scale as until; adding day gives an end 24 hours ahead.
double wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool id_like(const std::string& text) {
    // The length test also rejects empty text, in which the search finds no wrong character
    // either.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

SavedState read_state(const std::string& path, const char* id_key) {
    SavedState s;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // A missing key gives null, which becomes an empty string and then fails the id test.
        auto text = [&](const char* key) {
            gchar* v = g_key_file_get_string(file, "Diagnostics", key, nullptr);
            std::string out = v ? v : "";
            g_free(v);
            return id_like(out) ? out : std::string();
        };
        s.install_id = text(id_key);
        s.token = s.install_id.empty() ? std::string() : text("token");
        // A missing or unreadable number sets the error, and until keeps its 0, which stands for
        // off.
        GError* error = nullptr;
        double until = g_key_file_get_double(file, "Diagnostics", "until", &error);
        if (error) g_error_free(error);
        else s.until = until;
    }
    g_key_file_free(file);
    return s;
}

bool write_state(const std::string& path, const char* id_key, const SavedState& state) {
    GKeyFile* file = g_key_file_new();
    // The result is ignored on purpose: with no file yet, the key file stays empty and a new one
    // is written. When it does load, its other groups and comments are carried over.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(file, "Diagnostics", id_key, state.install_id.c_str());
    g_key_file_set_string(file, "Diagnostics", "token", state.token.c_str());
    g_key_file_set_double(file, "Diagnostics", "until", state.until);
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    // The consistent mode replaces the file by a rename, so a reader finds the old content or the
    // new, never half of it.
    bool written = data && g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                                    G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
    g_free(data);
    g_key_file_free(file);
    return written;
}

// The fraction of a second is dropped; a time GLib cannot represent gives an empty string.
std::string end_text(double until) {
    std::string when;
    if (GDateTime* t = g_date_time_new_from_unix_local(static_cast<gint64>(until))) {
        if (gchar* f = g_date_time_format(t, "%a %e %b, %H:%M")) {
            when = f;
            g_free(f);
        }
        g_date_time_unref(t);
    }
    return when;
}

Controller::~Controller() {
    // An open question may still hold its answer callback. Dropping the token makes that callback
    // return before it touches this object.
    alive_.reset();
    // The timer's callback holds a bare pointer to this object, so it must not outlive it.
    if (timer_) g_source_remove(timer_);
}

void Controller::attach(std::function<GtkWindow*()> window, GtkWidget* check_box, GtkWidget* status_label) {
    window_ = std::move(window);
    check_ = check_box;
    status_ = status_label;
    g_signal_connect(check_box, "toggled", G_CALLBACK(+[](GtkToggleButton* box, gpointer self) {
                         auto* mode = static_cast<Controller*>(self);
                         // The box was changed by set_box, not by the user, so the change must not
                         // switch the mode again.
                         if (mode->guard_) return;
                         mode->guarded([mode, box] {
                             if (gtk_toggle_button_get_active(box)) mode->switch_on(wall() + day, true);
                             else mode->switch_off();
                         });
                     }),
                     this);
}

void Controller::adopt(std::unique_ptr<Stream> stream) {
    // The old stream is destroyed before the new one takes its place, so the controller never
    // holds two.
    stream_.reset();
    stream_ = std::move(stream);
}

void Controller::guarded(const std::function<void()>& step) {
    if (program_.guard) program_.guard(step);
    else step();
}

void Controller::set_box(bool ticked) {
    // Does nothing when the box already shows the wanted state, as after the user's own click.
    if (!check_ || gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check_)) == ticked) return;
    guard_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check_), ticked);
    guard_ = false;
}

void Controller::set_title(bool on) {
    if (GtkWindow* window = window_ ? window_() : nullptr)
        gtk_window_set_title(window, (on ? program_.title_on : program_.title_off).c_str());
}

void Controller::show_label(const std::string& text) {
    if (!status_) return;
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    gtk_widget_show(status_);
}

// While the question is open the box stays ticked; a refusal unticks it through set_box. With ask
// false, or asking turned off by set_asking, the session starts directly.
void Controller::switch_on(double until, bool ask) {
    if (!stream_) return;
    if (!ask || !asking_) {
        start(until);
        return;
    }
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Diagnostic mode", window_ ? window_() : nullptr, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "Cancel", GTK_RESPONSE_CANCEL, "Turn on", program_.accept, nullptr);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    for (const std::string& text : program_.consent) {
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 70);
        if (program_.consent_width > 0) gtk_label_set_width_chars(GTK_LABEL(label), program_.consent_width);
        gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    }
    // The end time is fixed before the question is shown, so time spent on answering counts
    // towards the session.
    std::function<void(bool)> answer = [this, until, token = std::weak_ptr<int>(alive_)](bool agreed) {
        if (!token.lock()) return;
        if (agreed) guarded([&] { start(until); });
        else set_box(false);
    };
    // The program's own ask gets the dialog before it is shown, and from here on showing and
    // closing it is left to that function.
    if (program_.ask) {
        program_.ask(GTK_DIALOG(dialog), program_.accept, std::move(answer));
        return;
    }
    struct Asked {
        std::function<void(bool)> answer;
        int accept;
    };
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              Asked* asked = static_cast<Asked*>(data);
                              // Only the accept response agrees; Cancel or closing the window
                              // counts as a refusal.
                              const bool agreed = response == asked->accept;
                              // Copied out first, because destroying the dialog drops the signal
                              // connection and with it the Asked record.
                              auto answer = asked->answer;
                              gtk_widget_destroy(GTK_WIDGET(d));
                              answer(agreed);
                          }),
                          new Asked{std::move(answer), program_.accept},
                          +[](gpointer data, GClosure*) { delete static_cast<Asked*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

void Controller::start(double until) {
    // Secrets and replacements are fetched now, with empty lists when the program gives none,
    // while the snapshot function is passed on uncalled.
    stream_->start(until, program_.secrets ? program_.secrets() : std::vector<std::string>{},
                   program_.replacements ? program_.replacements() : Replacements{}, program_.snapshot);
    // Follows the stream's start because save reads the id and token from the stream.
    save(until);
    set_box(true);
    set_title(true);
    show();
    // Starting again during a session keeps the one timer, so ticks do not double.
    if (!timer_)
        timer_ = g_timeout_add_seconds(
            2,
            +[](gpointer self) -> gboolean {
                auto* mode = static_cast<Controller*>(self);
                // Stays false if the guard catches something thrown by tick; the timer then ends
                // and its id is cleared, so a later start can set a new one.
                bool again = false;
                mode->guarded([mode, &again] { again = mode->tick(); });
                if (!again) mode->timer_ = 0;
                return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
    if (program_.started) program_.started(until);
}

// True keeps the timer running. On false the timer callback clears timer_, so this function leaves
// it alone.
bool Controller::tick() {
    if (!stream_) return false;
    const Status status = stream_->status();
    if (status.on) {
        // Edits reach the stream within about ten seconds.
        if (++ticks_ % 5 == 0) {
            if (program_.secrets) stream_->update_secrets(program_.secrets());
            if (program_.refresh) program_.refresh(*stream_);
        }
        // The stream's id or token can change while it runs; the new pair is saved with the end
        // time unchanged.
        if (stream_->install_id() + stream_->token() != saved_) save(status.until);
        show();
        return true;
    }
    // Saving 0 records that the mode is off, so the old end time is not kept for the next run.
    save(0);
    set_box(false);
    set_title(false);
    // The stream gives its reason as text, and this exact wording separates a full day from any
    // other end.
    const bool timed_out = status.ended == "time is up";
    show_label(timed_out ? "Diagnostic mode turned itself off after 24 hours." : "Diagnostic mode off.");
    if (timed_out && program_.timed_out) program_.timed_out();
    return false;
}

void Controller::show() {
    if (!stream_) return;
    const Status s = stream_->status();
    // One line reads "1 line sent", while 0 or 2 take the plural. The number waiting is shown only
    // along with an error, and the number left out only when it is not zero.
    std::string text = program_.sending(end_text(s.until)) + " · " + std::to_string(s.sent) +
                       (s.sent == 1 ? " line sent" : " lines sent");
    if (!s.error.empty()) text += " · " + std::to_string(s.queued) + " waiting to be sent (" + s.error + ")";
    if (s.dropped) text += " · " + std::to_string(s.dropped) + " left out while offline";
    show_label(text);
}

void Controller::switch_off() {
    // Unticking when no session is on changes nothing, neither the saved state nor the label.
    if (!stream_ || !stream_->on()) return;
    stream_->stop();
    save(0);
    set_box(false);
    set_title(false);
    // Removed here because no further tick is needed; clearing the id lets the next start set a
    // timer.
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    show_label("Diagnostic mode off.");
    if (program_.switched_off) program_.switched_off();
}

void Controller::save(double until) {
    if (!stream_ || !program_.save) return;
    const std::string id = stream_->install_id(), token = stream_->token();
    // Remembered as one string, which tick and save_if_changed compare with the stream's current
    // pair.
    saved_ = id + token;
    program_.save(id, token, until);
}

void Controller::save_if_changed() {
    // Takes the end time from the running stream, so saving a new identity does not lengthen the
    // session.
    if (stream_ && stream_->on() && stream_->install_id() + stream_->token() != saved_) save(stream_->status().until);
}

// Unlike switch_off, this saves no 0 and leaves the box, title and label as they are.
void Controller::close() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    stream_.reset();
}

}  // namespace diag_mode
