/*
 * Runs the frequency check behind the Calibrate buttons: one modal dialog, one receiver, one
 * standard after another, ending in a proposed ppm correction. begin() starts a round, listen()
 * records the standard at `index`, heard() turns the recording into a reading and either listens
 * again or calls finish(), and apply() stores the proposal. A receiver already running is asked
 * over its control path for an extra audio channel; otherwise a separate engine is spawned.
 * `current_` holds the open check, and since the work is asynchronous, callbacks test the `alive_`
 * token and `closed` before touching the checker or the dialog.
 */
#include "gui/support/frequency_checker.hpp"

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/core/audio_channel.hpp"
#include "engine/core/backend_type.hpp"
#include "engine/live/control_client.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/page_style.hpp"
#include "gui/support/process.hpp"
#include "gui/support/texts.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace frequency_gui {

using CheckPtr = FrequencyChecker::CheckPtr;

namespace {

// The error_code overload does not throw, so this may be called for files that were never created.
void remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void make_folder_for(const std::string& path) {
    platform::create_private_folder(fs::path(path).parent_path());
}

// The number right after the first `marker` in `text`; false when absent or not a number.
bool number_after(const std::string& text, const std::string& marker, double& value) {
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    std::istringstream in(text.substr(at + marker.size()));
    // The classic locale keeps the point as the decimal sign, whatever locale the desktop has set.
    in.imbue(std::locale::classic());
    return static_cast<bool>(in >> value);
}

// Runs `work` once on the main loop. GLib's destroy notify frees the function after the call. The
// source id is not returned, so the delay cannot be cancelled and `work` must itself check whether
// it still applies.
void after(guint ms, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        +[](gpointer d) -> gboolean {
            guarded("frequency check", *static_cast<std::function<void()>*>(d));
            return G_SOURCE_REMOVE;
        },
        held, +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// All output of a standalone engine, and its end.
struct Collected {
    // Allocated by collect() and deletes itself in one_done() after the third event; no other code
    // may keep a pointer to it.
    std::function<void(bool, const std::string&)> finish;
    std::string text{};
    int pending = 3;  // two streams and the exit
    bool success = false;
    char buffers[2][4096]{};
    GInputStream* streams[2] = {nullptr, nullptr};

    // The exit and the two stream ends arrive in any order, and whichever comes last reports the
    // result. The callback and the text are moved into locals first, because the members are gone
    // after `delete this`.
    void one_done() {
        if (--pending > 0) return;
        for (GInputStream* s : streams)
            if (s) g_object_unref(s);
        auto done = std::move(finish);
        bool ok = success;
        std::string all = std::move(text);
        delete this;
        guarded("frequency check", [&] { done(ok, all); });
    }
    // Keeps one read pending per stream, and the callback starts the next. End of stream (0) and a
    // read error (-1) both count as the end. Both streams append to the same text in order of
    // arrival.
    void read(int i) {
        g_input_stream_read_async(
            streams[i], buffers[i], sizeof buffers[i], G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer d) {
                auto* c = static_cast<Collected*>(d);
                // The callback gets only the source object, so the buffer it used is found by
                // comparing the stream pointers.
                int i = G_INPUT_STREAM(source) == c->streams[0] ? 0 : 1;
                gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                if (n <= 0) {
                    c->one_done();
                    return;
                }
                c->text.append(c->buffers[i], static_cast<std::size_t>(n));
                c->read(i);
            },
            this);
    }
};

// Takes over the pipes of a spawned engine and calls `finish` once, on the main loop, with its
// exit result and its whole output.
void collect(const ProcessPtr& process, std::function<void(bool, const std::string&)> finish) {
    auto* c = new Collected{std::move(finish)};
    process->input = g_unix_output_stream_new(process->pipes[0], TRUE);
    c->streams[0] = g_unix_input_stream_new(process->pipes[1], TRUE);
    c->streams[1] = g_unix_input_stream_new(process->pipes[2], TRUE);
    // The streams created above close their descriptors themselves (TRUE), so the process must no
    // longer hold these numbers, or a descriptor might be closed twice.
    process->pipes[0] = process->pipes[1] = process->pipes[2] = -1;
    // Holds a share of the process, so it stays alive until its exit has been recorded, even if
    // the check lets go of it first.
    struct Exit {
        ProcessPtr process;
        Collected* collected;
    };
    g_child_watch_add(
        process->pid,
        +[](GPid, gint status, gpointer d) {
            std::unique_ptr<Exit> e(static_cast<Exit*>(d));
            e->process->reaped = true;
            e->process->status = status;
            // Being killed by a signal counts as failure, as does any exit code other than 0.
            e->collected->success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            e->collected->one_done();
        },
        new Exit{process, c});
    // Both streams have to be drained, since an engine writing into a full pipe would block and
    // never exit.
    c->read(0);
    c->read(1);
}

// heard() shows this line as the reason when an engine fails, so blank lines at the end are passed
// over and trailing spaces and carriage returns removed.
std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) last = line;
    }
    return last;
}

}  // namespace

// Dropping the token first makes the weak copies held by pending callbacks expire, so those that
// arrive later leave the checker alone. Removing the timer also frees the data attached to it.
FrequencyChecker::~FrequencyChecker() {
    alive_.reset();
    if (current_ && current_->timer) g_source_remove(current_->timer);
}

// The setting is text. Only a value that strtod() consumes completely counts; "1.5x", an empty
// value or a missing one gives 0.
double FrequencyChecker::receiver_ppm(const std::string& serial) const {
    for (const auto& r : links.session().receivers) {
        if (r.serial != serial) continue;
        auto it = r.values.find("ppm");
        if (it == r.values.end()) continue;
        char* end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (!it->second.empty() && end && *end == 0) return v;
    }
    return 0;
}

void FrequencyChecker::calibration_log(const std::string& serial, const std::string& text) {
    if (frequency_check::log_entry(launcher::state_path("frequency-calibration.log"), serial, text))
        changed();
}

std::vector<std::string> FrequencyChecker::calibration_history(const std::string& serial,
                                                               std::size_t limit) const {
    return frequency_check::history(launcher::state_path("frequency-calibration.log"), serial,
                                    limit);
}

std::string FrequencyChecker::calibration_history_text(const std::string& serial) const {
    return frequency_check::history_text(launcher::state_path("frequency-calibration.log"), serial);
}

// The button carries its own copy of the serial, because the signal data is already taken by the
// checker pointer.
GtkWidget* FrequencyChecker::calibrate_button(const std::string& serial) {
    GtkWidget* button = gtk_button_new_with_label("Calibrate frequency…");
    g_object_set_data_full(G_OBJECT(button), "serial", g_strdup(serial.c_str()), g_free);
    calibrate_buttons_[serial] = button;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                         std::string serial =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(b), "serial"));
                         guarded("frequency check",
                                 [d, serial] { static_cast<FrequencyChecker*>(d)->check(serial); });
                     }),
                     this);
    // Searches by widget and not by serial: if a newer button has taken over the entry for the
    // same serial, destroying the older one must not remove it.
    g_signal_connect(button, "destroy", G_CALLBACK(+[](GtkWidget* b, gpointer d) {
                         auto& buttons = static_cast<FrequencyChecker*>(d)->calibrate_buttons_;
                         for (auto it = buttons.begin(); it != buttons.end(); ++it)
                             if (it->second == b) {
                                 buttons.erase(it);
                                 break;
                             }
                     }),
                     this);
    // Gives the new button its sensitivity and tooltip at once.
    refresh();
    return button;
}

// Decides for each receiver whether a check is possible and how it would run: through the running
// engine if this program owns it and has a control path, or on its own if the receiver is free.
// The tooltip gives the last logged result and the reason.
void FrequencyChecker::refresh() {
    for (auto& [serial, button] : calibrate_buttons_) {
        bool usable = false;
        const char* reason;
        if (links.owned(serial)) {
            usable = !links.control(serial).empty();
            reason = usable
                         ? "Measures this receiver against the WWV, CHU and broadcast frequency "
                           "standards inside its "
                           "capture, through the running receiver, without interrupting reception, "
                           "and offers the "
                           "correction. About twelve seconds a standard, with an antenna connected."
                         : "This receiver was started without live control. Stop it to calibrate "
                           "it on its own.";
        } else if (links.available(serial)) {
            usable = true;
            reason =
                "Measures this receiver against the WWV and CHU time stations and offers the "
                "correction. Takes "
                "from half a minute to about three minutes, with an antenna connected.";
        } else {
            // The callback is optional, so it is tested for being set before it is called.
            reason = links.held_by_vellix && links.held_by_vellix(serial)
                         ? "This receiver is in use by Vellix."
                         : "This receiver is not attached, or is busy.";
        }
        // One open check or a busy program disables the buttons of all receivers, including those
        // whose tooltip describes them as usable.
        gtk_widget_set_sensitive(button, usable && !current_ && !links.busy());
        std::vector<std::string> last = calibration_history(serial, 1);
        support_gui::set_tooltip(
            button, (last.empty() ? std::string("Not yet calibrated.") : "Last: " + last.front()) +
                        "\n" + reason);
    }
}

// Repeats the tests made by refresh(), as the state may have changed since the button was last
// updated. Only one check can be open at a time.
void FrequencyChecker::check(const std::string& serial) {
    if (current_ || links.busy()) return;
    bool live = links.owned(serial);
    std::string control;
    if (live) {
        control = links.control(serial);
        if (control.empty()) return;
    }
    auto c = std::make_shared<FrequencyCheck>();
    c->serial = serial;
    c->title = serial;
    for (const auto& r : links.session().receivers)
        if (r.serial == serial)
            c->title = (r.model.empty() ? launcher::receiver_name(r) : r.model) + " · " + serial;
    // The process id keeps the files and the channel id of two running copies of the program
    // apart. Within one process the name can be reused, because checks do not overlap.
    std::string pid = std::to_string(::getpid());
    c->recording_path = launcher::state_path("frequency-check-" + pid + ".wav");
    c->profile_path = launcher::config_path("frequency-check-" + pid + ".conf");
    c->live = live;
    c->control_path = control;
    c->channel_id = "fcal" + pid;
    c->dialog = build_dialog(c);
    // Has to be set before begin(), which takes its check from here.
    current_ = c;
    // Shows every widget, including the two buttons that begin() then hides, so the order of these
    // calls matters.
    gtk_widget_show_all(c->dialog);
    begin();
    changed();
}

// Creates the widgets and stores them in the check. The response handler is given the checker, not
// the check, and acts on whatever `current_` is at that moment.
GtkWidget* FrequencyChecker::build_dialog(const CheckPtr& c) {
    c->dialog = gtk_dialog_new_with_buttons(
        "Frequency check", links.window(), GTK_DIALOG_MODAL, "Set correction", GTK_RESPONSE_APPLY,
        "Check again", GTK_RESPONSE_ACCEPT, "Cancel", GTK_RESPONSE_CANCEL, nullptr);
    c->set_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_APPLY);
    c->again_button =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT);
    c->close_button =
        gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_CANCEL);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(c->dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 16);
    gtk_box_set_spacing(GTK_BOX(area), 10);
    GtkWidget* heading = gtk_label_new(c->title.c_str());
    gtk_label_set_xalign(GTK_LABEL(heading), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(heading), "section");
    gtk_box_pack_start(GTK_BOX(area), heading, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    c->spinner = gtk_spinner_new();
    gtk_widget_set_valign(c->spinner, GTK_ALIGN_START);
    c->message = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(c->message), 0);
    gtk_label_set_line_wrap(GTK_LABEL(c->message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(c->message), 64);
    gtk_label_set_selectable(GTK_LABEL(c->message), TRUE);
    gtk_box_pack_start(GTK_BOX(row), c->spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), c->message, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(area), row, FALSE, FALSE, 0);
    // Filled from the log here and reloaded by finish() and apply() after they have added an
    // entry.
    c->history_label = gtk_label_new(calibration_history_text(c->serial).c_str());
    gtk_label_set_xalign(GTK_LABEL(c->history_label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(c->history_label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(c->history_label), 72);
    gtk_label_set_selectable(GTK_LABEL(c->history_label), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(c->history_label), "small");
    gtk_box_pack_start(GTK_BOX(area), c->history_label, FALSE, FALSE, 0);
    // Closing the window through the window manager arrives as another response and therefore ends
    // in close(), just like Cancel.
    g_signal_connect(c->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer d) {
                         auto* checker = static_cast<FrequencyChecker*>(d);
                         guarded("frequency check", [checker, response] {
                             if (response == GTK_RESPONSE_APPLY)
                                 checker->apply();
                             else if (response == GTK_RESPONSE_ACCEPT)
                                 checker->begin();
                             else
                                 checker->close();
                         });
                     }),
                     this);
    return c->dialog;
}

// Starts a round, both the first one and after "Check again". A round is refused while an engine
// of this check is still running.
void FrequencyChecker::begin() {
    CheckPtr c = current_;
    if (!c || c->engine) return;
    GDateTime* now = g_date_time_new_now_local();
    // Rebuilt for each round, because begin_live() reduces the list to what the capture covers and
    // the capture may have changed since.
    c->standards = frequency_check::listening_order(g_date_time_get_hour(now));
    g_date_time_unref(now);
    c->index = 0;
    c->extra = 0;
    c->readings.clear();
    c->lines.clear();
    c->finished = false;
    gtk_widget_hide(c->set_button);
    gtk_widget_hide(c->again_button);
    gtk_button_set_label(GTK_BUTTON(c->close_button), "Cancel");
    gtk_widget_show(c->spinner);
    gtk_spinner_start(GTK_SPINNER(c->spinner));
    if (c->live)
        begin_live(c);
    else
        listen();
}

// Puts the stations heard so far above the current text. After close() the label pointer is null
// and nothing happens.
void FrequencyChecker::show(const CheckPtr& c, const std::string& text) {
    if (!c->message) return;
    std::string all;
    for (const auto& l : c->lines) all += l + "\n";
    support_gui::set_label_text(GTK_LABEL(c->message), (all + text).c_str());
}

// Sends one request to the running receiver from a detached thread, so the window stays
// responsive, and delivers the reply on the main loop. An exception becomes a failed reply with
// its message as text, so callers have a single failure path.
void FrequencyChecker::live_request(CheckPtr check, const std::string& request,
                                    std::function<void(bool, const std::string&)> callback) {
    struct Task {
        CheckPtr check;
        std::string path, request, reply;
        bool ok = false;
        std::function<void(bool, const std::string&)> callback;
        std::weak_ptr<int> alive;
    };
    // The task owns everything the thread uses. The token is held weakly: it reveals whether the
    // checker still exists without keeping it alive.
    auto* task =
        new Task{check, check->control_path, request, "", false, std::move(callback), alive_};
    std::thread([task] {
        try {
            task->reply = audio_request(task->path, task->request, 5000);
            task->ok = task->reply.rfind("OK", 0) == 0;
        } catch (const std::exception& e) {
            task->reply = e.what();
            task->ok = false;
        }
        // g_idle_add may be called from any thread, and this is where the task passes back to the
        // main loop. It is freed there even when the checker is gone and the callback is skipped.
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Task> t(static_cast<Task*>(d));
                if (t->alive.lock())
                    guarded("frequency check", [&] { t->callback(t->ok, t->reply); });
                return G_SOURCE_REMOVE;
            },
            task);
    }).detach();
}

// Asks for the capture range first, since a running receiver can only be measured against
// standards it already receives.
void FrequencyChecker::begin_live(CheckPtr c) {
    show(c, "Asking the running receiver what its capture covers…");
    live_request(c, "STATUS", [this, c](bool ok, const std::string& reply) {
        // The dialog may have been closed, or another check opened, while the reply was on its
        // way.
        if (c->closed || current_ != c) return;
        double capture = 0, span = 0;
        if (ok && number_after(reply, "capture=", capture) && number_after(reply, "span=", span) &&
            span > 0) {
            // A centre of 10 MHz with a span of 2 MHz gives 9 to 11 MHz, which leaves only the 10
            // MHz standard. The 5000 Hz margin keeps clear of the capture's edges.
            c->capture_low = capture - span / 2;
            c->capture_high = capture + span / 2;
            c->standards =
                frequency_check::covered(c->standards, c->capture_low, c->capture_high, 5000);
            if (!c->standards.empty()) {
                listen();
                return;
            }
            auto near = frequency_check::nearest(c->capture_low, c->capture_high);
            finish("This receiver's capture (" + platform::fixed(c->capture_low / 1e6, 2) + " to " +
                   platform::fixed(c->capture_high / 1e6, 2) +
                   " MHz) covers no frequency standard. The nearest is " +
                   (near ? near->name : std::string()) +
                   ". Stop the receiver and calibrate it on its own, or choose bands whose capture "
                   "includes "
                   "a standard.");
            return;
        }
        // Also reached when the request succeeded but the reply lacks one of the numbers or has a
        // span that is not positive.
        finish("The running receiver did not say what it covers: " + reply);
    });
}

// Handles the standard at `index`, or ends the round when the list is used up; heard() advances
// the index.
void FrequencyChecker::listen() {
    CheckPtr c = current_;
    if (!c) return;
    if (c->live)
        listen_live();
    else
        listen_standalone();
}

void FrequencyChecker::listen_live() {
    CheckPtr c = current_;
    if (c->index >= c->standards.size()) {
        // An empty message tells finish() to evaluate the readings gathered so far.
        finish("");
        return;
    }
    const frequency_check::Standard& standard = c->standards[c->index];
    // heard() calls listening() with the same 50 ppm; both calls must agree so that the dial used
    // here fits the range searched there.
    frequency_check::Listening l = frequency_check::listening(standard, 50);
    make_folder_for(c->recording_path);
    // A leftover from the previous standard must not be mistaken for the new recording.
    remove_file(c->recording_path);
    AudioChannel channel;
    channel.id = c->channel_id;
    channel.frequency = l.dial;
    channel.bandwidth = 3000;
    channel.modulation = Modulation::USB;
    channel.audio_rate = 12000;
    channel.gain = 1;
    channel.agc = false;
    channel.enabled = true;
    channel.low_cut = 0;
    channel.wav = c->recording_path;
    show(c, "Listening to " + standard.name + " through the running receiver… (" +
                std::to_string(c->index + 1) + " of " + std::to_string(c->standards.size()) + ")");
    live_request(
        c, "ADD " + audio_channel_specification(channel),
        [this, c](bool ok, const std::string& reply) {
            // If the check was closed while the request was under way, close() did not yet know
            // about the channel. It was added all the same, so it has to be removed here, and its
            // recording with it.
            if (c->closed || current_ != c) {
                if (ok)
                    live_request(c, "REMOVE " + c->channel_id,
                                 [c](bool, const std::string&) { remove_file(c->recording_path); });
                return;
            }
            if (!ok) {
                finish("The running receiver refused the listening channel: " + reply);
                return;
            }
            // From here on close() is responsible for removing the channel.
            c->channel_added = true;
            struct Recorded {
                FrequencyChecker* checker;
                std::weak_ptr<int> alive;
                CheckPtr check;
            };
            // Waits one second longer than the listening time: 12 seconds of listening make 13.
            // The destroy notify frees the data whether the timer fires or close() removes it.
            c->timer = g_timeout_add_full(
                G_PRIORITY_DEFAULT, static_cast<guint>((1 + listening_time_) * 1000),
                +[](gpointer d) -> gboolean {
                    auto* r = static_cast<Recorded*>(d);
                    // The source ends when this function returns, so the id is cleared now;
                    // otherwise close() or the destructor would try to remove a source that no
                    // longer exists.
                    r->check->timer = 0;
                    if (r->alive.lock())
                        guarded("frequency check", [&] { r->checker->recorded_live(r->check); });
                    return G_SOURCE_REMOVE;
                },
                new Recorded{this, alive_, c},
                +[](gpointer d) { delete static_cast<Recorded*>(d); });
        });
}

// Removes the channel, then waits 300 ms before the file is read. The outcome of the removal is
// ignored: if the recording is not usable, read_wav() in heard() reports it.
void FrequencyChecker::recorded_live(CheckPtr c) {
    live_request(c, "REMOVE " + c->channel_id, [this, c](bool, const std::string&) {
        c->channel_added = false;
        after(300, [this, c, alive = std::weak_ptr<int>(alive_)] {
            if (!alive.lock()) return;
            // close() cannot cancel this delay. When the check was closed in the meantime, the
            // recording is deleted here.
            if (c->closed || current_ != c) {
                remove_file(c->recording_path);
                if (current_ == c) {
                    current_.reset();
                    changed();
                }
                return;
            }
            // There is no separate process that could have failed, hence true and no output.
            heard(true, "");
        });
    });
}

// Starts an engine for the next standard. One that cannot be planned or launched is skipped in
// favour of the one after it, and only the first error is kept for the message.
void FrequencyChecker::listen_standalone() {
    CheckPtr c = current_;
    std::string failure;
    bool started = false;
    for (; c->index < c->standards.size(); ++c->index) {
        const frequency_check::Standard& standard = c->standards[c->index];
        try {
            launcher::ReceiverLaunch launch = frequency_check::recording(
                links.session(), c->serial, standard, c->recording_path, listening_time_);
            make_folder_for(c->recording_path);
            remove_file(c->recording_path);
            // The engine reads its settings from this temporary profile, which is deleted once the
            // engine has ended.
            launcher::save(c->profile_path, launch.values);
            c->engine =
                spawn_process({links.engine_program(), "--config", c->profile_path, "--no-daemon"});
            started = true;
            break;
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    }
    if (!started) {
        // An error is shown only when nothing has been measured yet; otherwise the readings at
        // hand are evaluated.
        if (c->readings.empty() && !failure.empty())
            finish("The check could not start: " + failure);
        else
            finish("");
        return;
    }
    const frequency_check::Standard& standard = c->standards[c->index];
    show(c, "Listening to " + standard.name + "… (" + std::to_string(c->index + 1) + " of up to " +
                std::to_string(c->standards.size()) + ")");
    c->timed_out = false;
    // Limits the whole run, for example 12 seconds of listening plus 30 of allowance to 42. It
    // only asks the engine to stop; the callback given to collect() handles the end, and heard()
    // reads `timed_out` for the reason. The timer holds its own share of the check and does not
    // use the checker.
    c->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((listening_time_ + allowance_) * 1000),
        +[](gpointer d) -> gboolean {
            CheckPtr check = *static_cast<CheckPtr*>(d);
            check->timed_out = true;
            check->timer = 0;
            if (check->engine) ask_to_stop(check->engine, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        new CheckPtr(c), +[](gpointer d) { delete static_cast<CheckPtr*>(d); });
    std::weak_ptr<int> alive_token = alive_;
    collect(c->engine, [this, c, alive_token](bool success, const std::string& text) {
        if (!alive_token.lock()) return;
        if (c->timer) g_source_remove(c->timer), c->timer = 0;
        // Must happen before heard(), which may start the next engine and store it in this same
        // member, and begin() refuses to run while it is set.
        c->engine.reset();
        links.engine_ended();
        remove_file(c->profile_path);
        // Second half of closing: close() kept `current_` while the engine was running, and now
        // the receiver is free again.
        if (c->closed) {
            remove_file(c->recording_path);
            if (current_ == c) current_.reset();
            changed();
            return;
        }
        heard(success, text);
    });
}

// Evaluates one recording and decides how the round continues. A failed engine run ends the round
// with a message, while a recording that cannot be read or holds no carrier counts as a reading
// that is not usable, and the round goes on.
void FrequencyChecker::heard(bool ok, const std::string& output) {
    CheckPtr c = current_;
    if (!c || c->index >= c->standards.size()) return;
    const frequency_check::Standard standard = c->standards[c->index];
    frequency_check::Listening l = frequency_check::listening(standard, 50);
    if (!ok) {
        std::string reason = c->timed_out ? "it did not finish in time" : "it stopped early";
        // The engine's last output line says more than the general reason, except after a timeout,
        // when the stop was requested here.
        if (!c->timed_out && !last_line(output).empty()) reason = last_line(output);
        remove_file(c->recording_path);
        finish("The receiver could not record " + standard.name + ": " + reason);
        return;
    }
    frequency_check::Reading r;
    // Filled in beforehand so that the reading still has its name and frequency if reading the
    // file throws.
    r.name = standard.name;
    r.frequency = standard.frequency;
    r.accuracy = standard.accuracy;
    try {
        double rate = 0;
        std::vector<float> samples = frequency_check::read_wav(c->recording_path, rate);
        r = frequency_check::reading(
            standard, l,
            frequency_check::strongest_tone(samples, rate, l.search_low, l.search_high));
    } catch (const std::exception& e) {
        r.note = e.what();
    }
    remove_file(c->recording_path);
    std::string line = standard.name + ": ";
    if (r.usable)
        line += support_gui::trimmed_number(std::fabs(r.offset), 2) + " Hz " +
                (r.offset < 0 ? "low" : "high") + ", " +
                support_gui::trimmed_number(r.strength, 0) + " dB over the noise";
    else
        line += r.note.empty() ? "not heard" : r.note;
    c->lines.push_back(line);
    c->readings.push_back(r);
    ++c->index;
    // A live round goes through all covered standards, as it does not interrupt reception.
    if (c->live) {
        listen();
        return;
    }
    std::size_t usable = 0;
    for (const auto& x : c->readings) usable += x.usable;
    // On its own, the receiver keeps trying until one standard is usable, then up to two more for
    // a second one, and stops as soon as two are. One hit followed by two misses raises `extra` to
    // 3 and ends the round.
    if (usable == 0) {
        listen();
    } else if (usable == 1) {
        ++c->extra;
        if (c->extra <= 2)
            listen();
        else
            finish("");
    } else {
        finish("");
    }
}

// Ends a round. A message means that nothing could be measured and is shown and logged as it is;
// an empty one means the readings are evaluated and a correction may be offered.
void FrequencyChecker::finish(const std::string& message) {
    CheckPtr c = current_;
    if (!c || c->closed) return;
    c->finished = true;
    gtk_spinner_stop(GTK_SPINNER(c->spinner));
    gtk_widget_hide(c->spinner);
    gtk_button_set_label(GTK_BUTTON(c->close_button), "Close");
    gtk_widget_show(c->again_button);
    if (!message.empty()) {
        links.log("Frequency check: " + message, c->title);
        calibration_log(c->serial, "not measured: " + message);
        show(c, message);
    } else {
        frequency_check::Verdict verdict = frequency_check::result(c->readings);
        frequency_check::Fit fit = frequency_check::fit(c->readings);
        std::string text = verdict.text;
        if (fit.fitted) text += "\n" + fit.text;
        // From three readings on, the slope of the line is used because it is free of any fixed
        // offset. With fewer, the median error has to do.
        double b = fit.fitted && fit.count >= 3 ? fit.slope : verdict.error;
        frequency_gui::FrequencyHistory& h = history_[c->serial];
        double current = receiver_ppm(c->serial);
        // Detects a receiver that applies its correction with the opposite sign. With an error of
        // +2 ppm the proposal was -2; if the error now reads +4, over 1.5 times the old one, the
        // direction flips and the new proposal is -2 + 4 = +2.
        if (verdict.measured && h.applied && h.error != 0 &&
            std::fabs(b) > 1.5 * std::fabs(h.error)) {
            h.direction = -h.direction;
            text +=
                "\nThe last correction made the error larger: this receiver applies its correction "
                "the other way "
                "round. The new value allows for that.";
        }
        // Each applied correction is judged once; repeating the check without applying anything
        // cannot flip the direction again.
        h.applied = false;
        if (verdict.needs_correction) {
            // Kept for apply(), which stores it as the error to compare with after the correction.
            c->measured_error = b;
            c->proposal = std::clamp(frequency_check::corrected_ppm(current, h.direction * b, 0.01),
                                     -1000.0, 1000.0);
            text += "\nCorrection is now " + support_gui::signed_number(current, 2) + " ppm.";
            gtk_button_set_label(
                GTK_BUTTON(c->set_button),
                ("Set correction to " + support_gui::signed_number(c->proposal, 2) + " ppm")
                    .c_str());
            // begin() hid this button, so it appears only when a correction is needed.
            gtk_widget_show(c->set_button);
        }
        links.log("Frequency check: " + verdict.text, c->title);
        std::string joined;
        for (std::size_t i = 0; i < c->lines.size(); ++i) joined += (i ? "; " : "") + c->lines[i];
        std::string entry =
            std::string(c->live ? "through the running receiver: " : "receiver on its own: ") +
            joined + " | " + verdict.text;
        if (fit.fitted) entry += " | " + fit.text;
        entry += " | correction " + support_gui::signed_number(current, 2) + " ppm";
        calibration_log(c->serial, entry);
        show(c, text);
    }
    // The entry just written to the log should appear in the dialog too.
    if (c->history_label)
        support_gui::set_label_text(GTK_LABEL(c->history_label),
                                    calibration_history_text(c->serial).c_str());
}

// Stores the proposed correction in the session and, where possible, passes it to the running
// receiver. Works only after a finished round, and does nothing if the receiver has since left the
// session.
void FrequencyChecker::apply() {
    CheckPtr c = current_;
    if (!c || !c->finished) return;
    std::optional<launcher::ReceiverProfile> receiver;
    for (const auto& r : links.session().receivers)
        if (r.serial == c->serial) receiver = r;
    if (!receiver) return;
    frequency_gui::FrequencyHistory& h = history_[c->serial];
    // finish() reads this after the next round to see whether the correction helped.
    h.applied = true;
    h.error = c->measured_error;
    // Read before set_ppm() replaces it, because the log entry names the old value.
    double old = receiver_ppm(c->serial);
    links.set_ppm(c->serial, platform::fixed(c->proposal, 2));
    bool rx888 = launcher::backend_of(receiver->values) == BackendType::rx888;
    // A running receiver takes the correction at once, as any change of the setting.
    if (c->live && !rx888)
        live_request(c, "RADIO SETTING ppm=" + platform::fixed(c->proposal, 2),
                     [this, c](bool ok, const std::string& reply) {
                         if (!ok)
                             links.log("The receiver did not take the correction: " + reply,
                                       c->title);
                     });
    links.save();
    gtk_widget_hide(c->set_button);
    // The station lines belong to the state before the correction, so only the confirmation
    // remains visible.
    c->lines.clear();
    std::string text = "Correction set to " + support_gui::signed_number(c->proposal, 2) + " ppm.";
    if (c->live)
        text += rx888 ? " The RX-888 applies it when it is next started, so Check again will read "
                        "the same until then."
                      : " The running receiver applies it at once.";
    else
        text += " Check again to confirm it.";
    show(c, text);
    calibration_log(c->serial, "correction set to " + support_gui::signed_number(c->proposal, 2) +
                                   " ppm (was " + support_gui::signed_number(old, 2) + ")" +
                                   (c->live && rx888 ? ", applies at the next start" : ""));
    if (c->history_label)
        support_gui::set_label_text(GTK_LABEL(c->history_label),
                                    calibration_history_text(c->serial).c_str());
}

// Ends the check in one of three ways: a live check removes its channel and is released at once, a
// check with a running engine waits for that engine to end, and an idle one is simply released.
void FrequencyChecker::close() {
    CheckPtr c = current_;
    if (!c) return;
    // Set before anything else, since callbacks still on their way look at it to learn that the
    // dialog is gone.
    c->closed = true;
    if (c->dialog) gtk_widget_destroy(c->dialog);
    // GTK has destroyed these along with the dialog. Null pointers make later calls such as show()
    // do nothing.
    c->dialog = c->message = c->spinner = c->set_button = c->again_button = c->close_button =
        nullptr;
    c->history_label = nullptr;
    if (c->live) {
        // Without this the timer would fire later and request a second removal of the channel.
        if (c->timer) g_source_remove(c->timer), c->timer = 0;
        if (c->channel_added) {
            c->channel_added = false;
            // The file is deleted only after the receiver has answered, as it may write to it
            // until then. The callback holds the check, so its paths stay valid after the release
            // below.
            live_request(c, "REMOVE " + c->channel_id,
                         [c](bool, const std::string&) { remove_file(c->recording_path); });
        }
        current_.reset();
    } else if (c->engine) {
        // The receiver stays held until its engine has ended; its finish releases the check.
        ask_to_stop(c->engine, nullptr, nullptr);
    } else {
        current_.reset();
    }
    // While an engine is still ending, `current_` remains set, so refresh() keeps the buttons
    // disabled and check() refuses a new one.
    changed();
}

}  // namespace frequency_gui
