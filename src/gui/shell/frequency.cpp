// The frequency check: a dialog that listens to frequency standards through the receiver,
// either through its running engine (a temporary listening channel) or with an engine of
// its own per standard, states the error and offers a correction.
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <sstream>
#include <thread>

#include "engine/core/audio_channel.hpp"
#include "engine/live/control_client.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/children.hpp"
#include "gui/shell/guard.hpp"
#include "vellix/settings/ui_scale.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;
using frequency_gui::FrequencyCheck;
using CheckPtr = App::CheckPtr;

namespace {

// Uses the error_code overload, so a file that is not there is no exception. The callers count on
// this: they delete the recording before it is made as well as after it is read.
void remove_file(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void make_folder_for(const std::string& path) { platform::create_private_folder(fs::path(path).parent_path()); }

std::string fixed_text(double value, int decimals) { return frequency_check::fixed(value, decimals); }

// The number right after the first `marker` in `text`; false when absent or not a number.
bool number_after(const std::string& text, const std::string& marker, double& value) {
    // The text is read in the classic locale, so a decimal point is understood under a desktop
    // locale that writes a comma. From "capture=14100000 span=192000" the marker "span=" gives
    // 192000; what follows the number is ignored.
    std::size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    std::istringstream in(text.substr(at + marker.size()));
    in.imbue(std::locale::classic());
    return static_cast<bool>(in >> value);
}

// Runs the work once on the main loop after `ms` milliseconds. The work is copied to the heap
// because the caller has returned by then; the destroy notify frees it once the source is gone, so
// the callback itself must not.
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
    // Lives on the heap and deletes itself: the end of standard output, the end of standard error
    // and the exit of the process each count `pending` down by one, in whatever order they come.
    // The text is complete only when all three have happened, as output may still be in the pipes
    // after the exit.
    std::function<void(bool, const std::string&)> finish;
    std::string text;
    int pending = 3;  // two streams and the exit
    bool success = false;
    char buffers[2][4096];
    GInputStream* streams[2] = {nullptr, nullptr};

    // The last of the three ends releases the streams and calls `finish`. The callback, result and
    // text are moved to locals first, because the object is deleted before the callback runs and
    // the callback may start the next engine.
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
    // Keeps one read under way per stream, each into its own buffer, and starts the next one when
    // it completes. End of stream and a read error both give n <= 0 and count as the end of that
    // stream. Both streams append to the same text in the order their data arrives.
    void read(int i) {
        g_input_stream_read_async(
            streams[i], buffers[i], sizeof buffers[i], G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer d) {
                auto* c = static_cast<Collected*>(d);
                // The callback captures nothing, so the stream it belongs to is found by comparing
                // the source object.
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

// Takes over the three pipe ends of a process just started and calls `finish` once, on the main
// loop, with whether it exited with 0 and all it wrote.
void collect(const ProcessPtr& process, std::function<void(bool, const std::string&)> finish) {
    auto* c = new Collected{std::move(finish)};
    // TRUE makes the stream close its descriptor, so the descriptors now belong to the streams;
    // the process record gives them up below by setting its pipes to -1.
    process->input = g_unix_output_stream_new(process->pipes[0], TRUE);
    c->streams[0] = g_unix_input_stream_new(process->pipes[1], TRUE);
    c->streams[1] = g_unix_input_stream_new(process->pipes[2], TRUE);
    process->pipes[0] = process->pipes[1] = process->pipes[2] = -1;
    struct Exit {
        ProcessPtr process;
        Collected* collected;
    };
    // The watch holds its own reference to the process, so the record is still there at the exit
    // even if the check has dropped it. `success` has to be set before one_done(), which may
    // delete the collector. An end by a signal is not a success.
    g_child_watch_add(
        process->pid,
        +[](GPid, gint status, gpointer d) {
            std::unique_ptr<Exit> e(static_cast<Exit*>(d));
            e->process->reaped = true;
            e->process->status = status;
            e->collected->success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            e->collected->one_done();
        },
        new Exit{process, c});
    c->read(0);
    c->read(1);
}

// The last line that is not blank, without trailing spaces and carriage returns: "started\nno
// device \r\n\n" gives "no device". Text with no such line gives an empty string, which
// heard_frequency() takes as no reason known.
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

std::string App::signed_number(double value, int decimals) {
    // A value that would round to zero is made zero first, so it does not show as "-0.00". With 2
    // decimals the limit is 0.005: -0.004 becomes "+0.00", while -0.006 becomes "-0.01".
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
    return (value < 0 ? "-" : "+") + fixed_text(std::fabs(value), decimals);
}

// The correction in the session's settings, or 0 when the receiver is not listed, has no such
// setting, or the setting is not a number from start to end: "1.5" counts, "1.5x" and an empty
// text do not.
double App::receiver_ppm(const std::string& serial) {
    for (const auto& r : config.session().receivers) {
        if (r.serial != serial) continue;
        auto it = r.values.find("ppm");
        if (it == r.values.end()) continue;
        char* end = nullptr;
        double v = std::strtod(it->second.c_str(), &end);
        if (!it->second.empty() && end && *end == 0) return v;
    }
    return 0;
}

void App::calibration_log(const std::string& serial, const std::string& text) {
    // The window is refreshed only when the entry was reported as written.
    if (frequency_check::log_entry(launcher::state_path("frequency-calibration.log"), serial, text)) update();
}

std::vector<std::string> App::calibration_history(const std::string& serial, std::size_t limit) {
    return frequency_check::history(launcher::state_path("frequency-calibration.log"), serial, limit);
}

std::string App::calibration_history_text(const std::string& serial) {
    return frequency_check::history_text(launcher::state_path("frequency-calibration.log"), serial);
}

GtkWidget* App::calibrate_button(const std::string& serial) {
    GtkWidget* button = gtk_button_new_with_label("Calibrate frequency…");
    // The button carries its own copy of the serial, freed with it, so the click handler does not
    // depend on the string passed in here.
    g_object_set_data_full(G_OBJECT(button), "serial", g_strdup(serial.c_str()), g_free);
    frequency.calibrate_buttons[serial] = button;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                         std::string serial = static_cast<const char*>(g_object_get_data(G_OBJECT(b), "serial"));
                         guarded("frequency check", [d, serial] { static_cast<App*>(d)->check_frequency(serial); });
                     }),
                     this);
    // The entry is looked up by the widget and not by the serial. When a new button for the same
    // serial has already taken the entry, the late destruction of the old button must not remove
    // the new one from the map.
    g_signal_connect(button, "destroy", G_CALLBACK(+[](GtkWidget* b, gpointer d) {
                         auto& buttons = static_cast<App*>(d)->frequency.calibrate_buttons;
                         for (auto it = buttons.begin(); it != buttons.end(); ++it)
                             if (it->second == b) {
                                 buttons.erase(it);
                                 break;
                             }
                     }),
                     this);
    refresh_calibrate_buttons();
    return button;
}

// A receiver in use by this program can be checked only through a launch that has an audio control
// path; any other must be listed as available. All the buttons are off while a check is open or
// the shell is busy, so this has to run again whenever one of these changes.
void App::refresh_calibrate_buttons() {
    for (auto& [serial, button] : frequency.calibrate_buttons) {
        bool usable = false;
        if (sdr_owned(serial)) {
            for (const auto& l : supervision.launches)
                if (l.serial == serial && l.values.count("audio-control") && !l.values.at("audio-control").empty())
                    usable = true;
        } else {
            for (const auto& r : config.receivers)
                if (r.serial == serial) usable = r.available;
        }
        gtk_widget_set_sensitive(button, usable && !frequency.current && !shell.busy);
        std::vector<std::string> last = calibration_history(serial, 1);
        telemetry_gui::set_tooltip(button, last.empty() ? "Not yet calibrated." : "Last: " + last.front());
    }
}

void App::check_frequency(const std::string& serial) {
    // One check at a time: the dialog callbacks and the timers all work on the single
    // `frequency.current`.
    if (frequency.current || shell.busy) return;
    // Decided once, here. The whole check, including Check again, keeps to the way chosen, even if
    // the receiver is started or stopped while the dialog is open.
    bool live = sdr_owned(serial);
    std::string control;
    if (live) {
        for (const auto& l : supervision.launches)
            if (l.serial == serial && l.values.count("audio-control")) control = l.values.at("audio-control");
        if (control.empty()) return;
    }
    // Shared, because requests, timers and the engine's callback may still hold the check after
    // the dialog has been closed.
    auto c = std::make_shared<FrequencyCheck>();
    c->app = this;
    c->serial = serial;
    c->title = serial;
    for (const auto& r : config.session().receivers)
        if (r.serial == serial) c->title = (r.model.empty() ? launcher::receiver_name(r) : r.model) + " · " + serial;
    // The process id in the file names and in the channel id keeps two running copies of the
    // program from using the same recording, profile or channel.
    std::string pid = std::to_string(::getpid());
    c->recording_path = launcher::state_path("frequency-check-" + pid + ".wav");
    c->profile_path = launcher::config_path("frequency-check-" + pid + ".conf");
    c->live = live;
    c->control_path = control;
    c->channel_id = "fcal" + pid;

    c->dialog = gtk_dialog_new_with_buttons("Frequency check", GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, "Set correction",
                                            GTK_RESPONSE_APPLY, "Check again", GTK_RESPONSE_ACCEPT, "Cancel",
                                            GTK_RESPONSE_CANCEL, nullptr);
    c->set_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_APPLY);
    c->again_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_ACCEPT);
    c->close_button = gtk_dialog_get_widget_for_response(GTK_DIALOG(c->dialog), GTK_RESPONSE_CANCEL);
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
    c->history_label = gtk_label_new(calibration_history_text(serial).c_str());
    gtk_label_set_xalign(GTK_LABEL(c->history_label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(c->history_label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(c->history_label), 72);
    gtk_label_set_selectable(GTK_LABEL(c->history_label), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(c->history_label), "small");
    gtk_box_pack_start(GTK_BOX(area), c->history_label, FALSE, FALSE, 0);
    // Any response other than the two named buttons closes the check, which includes closing the
    // dialog by its window frame or with Escape.
    g_signal_connect(c->dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         guarded("frequency check", [app, response] {
                             if (response == GTK_RESPONSE_APPLY)
                                 app->apply_frequency();
                             else if (response == GTK_RESPONSE_ACCEPT)
                                 app->begin_frequency();
                             else
                                 app->close_frequency();
                         });
                     }),
                     this);
    // This order matters: begin_frequency() works on `frequency.current`, and it hides the Set
    // correction and Check again buttons, which a later gtk_widget_show_all() would bring back.
    frequency.current = c;
    gtk_widget_show_all(c->dialog);
    begin_frequency();
    update();
}

// Starts the first run and each Check again. It refuses while an engine is still held, since that
// engine has the receiver and writes to the same recording file.
void App::begin_frequency() {
    CheckPtr c = frequency.current;
    if (!c || c->engine) return;
    GDateTime* now = g_date_time_new_now_local();
    // The order depends on the local hour, so it is worked out anew on each run. This also
    // restores the full list after a live run has cut it down to what the capture covers.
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
        listen_frequency();
}

void App::show_frequency(const CheckPtr& c, const std::string& text) {
    // The label pointer is null once the dialog is closed, so a late caller does nothing here.
    // Otherwise the results so far stand above the new text.
    if (!c->message) return;
    std::string all;
    for (const auto& l : c->lines) all += l + "\n";
    gtk_label_set_text(GTK_LABEL(c->message), (all + text).c_str());
}

// Sends one request to the running receiver without blocking the window: a thread waits for the
// answer and an idle source brings it back, so the callback runs on the main loop. `ok` means the
// reply begins with "OK"; when the request throws, the reply holds the exception's text.
void App::live_request(CheckPtr check, const std::string& request, std::function<void(bool, const std::string&)> callback) {
    struct Task {
        CheckPtr check;
        std::string path, request, reply;
        bool ok = false;
        std::function<void(bool, const std::string&)> callback;
        std::weak_ptr<int> alive;
    };
    // The task has its own copy of the path and request, so the thread does not read the check.
    // The weak token shows later whether the App still exists.
    auto* task = new Task{check, check->control_path, request, "", false, std::move(callback), alive};
    std::thread([task] {
        try {
            task->reply = audio_request(task->path, task->request, 5000);
            task->ok = task->reply.rfind("OK", 0) == 0;
        } catch (const std::exception& e) {
            task->reply = e.what();
            task->ok = false;
        }
        // From here the task belongs to the main loop, which may already have freed it; the thread
        // must not touch it after this call.
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Task> t(static_cast<Task*>(d));
                // When the App is gone the callback is dropped, as it may hold a pointer to it.
                if (t->alive.lock()) guarded("frequency check", [&] { t->callback(t->ok, t->reply); });
                return G_SOURCE_REMOVE;
            },
            task);
    }).detach();
}

// Asks for the capture first, since a running receiver can hear only the standards inside it. The
// listening starts from the callback, with the list reduced to those.
void App::begin_live(CheckPtr c) {
    show_frequency(c, "Asking the running receiver what its capture covers…");
    live_request(c, "STATUS", [this, c](bool ok, const std::string& reply) {
        // The dialog may have been closed, and even another check opened, while the request was
        // under way. The callbacks of the live check repeat this test for that reason.
        if (c->closed || frequency.current != c) return;
        double capture = 0, span = 0;
        if (ok && number_after(reply, "capture=", capture) && number_after(reply, "span=", span) && span > 0) {
            // The capture value is taken as the middle of the span: capture=10000000 and
            // span=2000000 give 9000000 to 11000000, shown as 9.00 to 11.00 MHz.
            c->capture_low = capture - span / 2;
            c->capture_high = capture + span / 2;
            c->standards = frequency_check::covered(c->standards, c->capture_low, c->capture_high, 5000);
            if (!c->standards.empty()) {
                listen_frequency();
                return;
            }
            auto near = frequency_check::nearest(c->capture_low, c->capture_high);
            finish_frequency("This receiver's capture (" + fixed_text(c->capture_low / 1e6, 2) + " to " +
                             fixed_text(c->capture_high / 1e6, 2) + " MHz) covers no frequency standard. The nearest is " +
                             (near ? near->name : std::string()) +
                             ". Stop the receiver and calibrate it on its own, or choose bands whose capture includes "
                             "a standard.");
            return;
        }
        // Also reached when the reply was "OK" but lacked one of the numbers, or gave a span that
        // is not above zero.
        finish_frequency("The running receiver did not say what it covers: " + reply);
    });
}

// One step of the check: records the standard at `index`. heard_frequency() moves the index on and
// calls this again until the check has enough or the list has ended.
void App::listen_frequency() {
    CheckPtr c = frequency.current;
    if (!c) return;
    if (c->live)
        listen_live();
    else
        listen_standalone();
}

// Adds a temporary channel that records to a file, waits, then has recorded_live() remove it and
// pass the recording on. Past the end of the list the empty message tells finish_frequency() to
// judge the readings.
void App::listen_live() {
    CheckPtr c = frequency.current;
    if (c->index >= c->standards.size()) {
        finish_frequency("");
        return;
    }
    const frequency_check::Standard& standard = c->standards[c->index];
    // heard_frequency() makes the same call with the same 50 to know where in the audio to look
    // for the tone. The two must stay alike, or the search range no longer fits the dial frequency
    // used here.
    frequency_check::Listening l = frequency_check::listening(standard, 50);
    make_folder_for(c->recording_path);
    // An old recording must not be left, or it could be measured as this standard if no new one is
    // written.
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
    show_frequency(c, "Listening to " + standard.name + " through the running receiver… (" + std::to_string(c->index + 1) +
                          " of " + std::to_string(c->standards.size()) + ")");
    live_request(c, "ADD " + audio_channel_specification(channel), [this, c](bool ok, const std::string& reply) {
        // The dialog was closed before the answer to ADD came. close_frequency() saw
        // `channel_added` still false and removed nothing, so the channel just added is removed
        // here, and its recording after it.
        if (c->closed || frequency.current != c) {
            if (ok)
                live_request(c, "REMOVE " + c->channel_id,
                             [c](bool, const std::string&) { remove_file(c->recording_path); });
            return;
        }
        if (!ok) {
            finish_frequency("The running receiver refused the listening channel: " + reply);
            return;
        }
        c->channel_added = true;
        // Waits one second longer than the listening time. The timer has its own reference to the
        // check, freed by the destroy notify whether the timer fires or close_frequency() removes
        // it first.
        c->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>((1 + frequency.listening_time) * 1000),
            +[](gpointer d) -> gboolean {
                CheckPtr check = *static_cast<CheckPtr*>(d);
                // The source ends with this call, so its id is cleared first; close_frequency()
                // would otherwise remove a source that no longer exists.
                check->timer = 0;
                guarded("frequency check", [&] { check->app->recorded_live(check); });
                return G_SOURCE_REMOVE;
            },
            new CheckPtr(c), +[](gpointer d) { delete static_cast<CheckPtr*>(d); });
    });
}

// Whatever the answer to REMOVE, the check goes on with the file it has. Reading begins 300 ms
// after the answer. If the dialog has been closed by then, the recording is deleted unread.
void App::recorded_live(CheckPtr c) {
    live_request(c, "REMOVE " + c->channel_id, [this, c](bool, const std::string&) {
        c->channel_added = false;
        after(300, [this, c] {
            if (c->closed || frequency.current != c) {
                remove_file(c->recording_path);
                if (frequency.current == c) {
                    frequency.current.reset();
                    update();
                }
                return;
            }
            heard_frequency(true, "");
        });
    });
}

// Records with an engine of its own, one per standard. A standard whose profile or start fails is
// passed over and the next one tried, so `index` may move by more than one.
void App::listen_standalone() {
    CheckPtr c = frequency.current;
    std::string failure;
    bool started = false;
    for (; c->index < c->standards.size(); ++c->index) {
        const frequency_check::Standard& standard = c->standards[c->index];
        try {
            launcher::ReceiverLaunch launch = frequency_check::recording(config.session(), c->serial, standard,
                                                                         c->recording_path, frequency.listening_time);
            make_folder_for(c->recording_path);
            remove_file(c->recording_path);
            launcher::save(c->profile_path, launch.values);
            c->engine = spawn_process({supervision.engine_program, "--config", c->profile_path, "--no-daemon"});
            started = true;
            break;
        } catch (const std::exception& e) {
            // The first failure is the one kept for the message.
            if (failure.empty()) failure = e.what();
        }
    }
    if (!started) {
        // The failure is told only if nothing has been measured yet. With readings at hand, or at
        // the plain end of the list, the result comes from those readings.
        if (c->readings.empty() && !failure.empty())
            finish_frequency("The check could not start: " + failure);
        else
            finish_frequency("");
        return;
    }
    const frequency_check::Standard& standard = c->standards[c->index];
    show_frequency(c, "Listening to " + standard.name + "… (" + std::to_string(c->index + 1) + " of up to " +
                          std::to_string(c->standards.size()) + ")");
    c->timed_out = false;
    // A limit for an engine that does not end by itself. It only asks the engine to stop and notes
    // the reason; the collector's callback still does the clearing up when the process has ended.
    c->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((frequency.listening_time + frequency.allowance) * 1000),
        +[](gpointer d) -> gboolean {
            CheckPtr check = *static_cast<CheckPtr*>(d);
            check->timed_out = true;
            check->timer = 0;
            if (check->engine) ask_to_stop(check->engine, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        new CheckPtr(c), +[](gpointer d) { delete static_cast<CheckPtr*>(d); });
    std::weak_ptr<int> alive_token = alive;
    // Runs when the engine has exited and its output is complete. Dropping `engine` is what lets
    // begin_frequency() run again, so it must come before heard_frequency().
    collect(c->engine, [this, c, alive_token](bool success, const std::string& text) {
        if (!alive_token.lock()) return;
        if (c->timer) g_source_remove(c->timer), c->timer = 0;
        c->engine.reset();
        // Monotonic time is in microseconds, so this is 10 seconds from now. A later time already
        // set is left as it is.
        std::int64_t quiet = g_get_monotonic_time() + 10'000'000;
        if (discovery.device_quiet_until < quiet) discovery.device_quiet_until = quiet;
        remove_file(c->profile_path);
        // close_frequency() leaves the check in place while an engine runs, so it is released here
        // and the window refreshed; until then no other check can open.
        if (c->closed) {
            remove_file(c->recording_path);
            if (frequency.current == c) frequency.current.reset();
            update();
            return;
        }
        heard_frequency(success, text);
    });
}

// Takes the finished recording of the standard at `index`, from either way of listening, turns it
// into a reading and decides whether to go on. The live way passes true and an empty output.
void App::heard_frequency(bool ok, const std::string& output) {
    CheckPtr c = frequency.current;
    if (!c || c->index >= c->standards.size()) return;
    const frequency_check::Standard standard = c->standards[c->index];
    frequency_check::Listening l = frequency_check::listening(standard, 50);
    // A failed recording ends the whole check, unlike a standard that was recorded but not heard.
    // The reason is the timeout if there was one, else the engine's last line of output, else that
    // it stopped early.
    if (!ok) {
        std::string reason = c->timed_out ? "it did not finish in time" : "it stopped early";
        if (!c->timed_out && !last_line(output).empty()) reason = last_line(output);
        remove_file(c->recording_path);
        finish_frequency("The receiver could not record " + standard.name + ": " + reason);
        return;
    }
    // Filled in beforehand, so that a recording that cannot be read still gives a reading with its
    // name and the error as its note.
    frequency_check::Reading r;
    r.name = standard.name;
    r.frequency = standard.frequency;
    r.accuracy = standard.accuracy;
    try {
        double rate = 0;
        std::vector<float> samples = frequency_check::read_wav(c->recording_path, rate);
        r = frequency_check::reading(standard, l, frequency_check::strongest_tone(samples, rate, l.search_low, l.search_high));
    } catch (const std::exception& e) {
        r.note = e.what();
    }
    remove_file(c->recording_path);
    std::string line = standard.name + ": ";
    if (r.usable)
        line += trimmed_number(std::fabs(r.offset), 2) + " Hz " + (r.offset < 0 ? "low" : "high") + ", " +
                trimmed_number(r.strength, 0) + " dB over the noise";
    else
        line += r.note.empty() ? "not heard" : r.note;
    c->lines.push_back(line);
    c->readings.push_back(r);
    ++c->index;
    // A running receiver is taken through all the standards it covers, as this needs no restart
    // between them.
    if (c->live) {
        listen_frequency();
        return;
    }
    // The receiver on its own stops at two usable readings. With one, it tries at most two more
    // standards: heard on the first, `extra` becomes 1, then 2 after a miss, then 3 after another,
    // which ends the check. With none it goes on to the end of the list.
    std::size_t usable = 0;
    for (const auto& x : c->readings) usable += x.usable;
    if (usable == 0) {
        listen_frequency();
    } else if (usable == 1) {
        ++c->extra;
        if (c->extra <= 2)
            listen_frequency();
        else
            finish_frequency("");
    } else {
        finish_frequency("");
    }
}

// Ends a run but leaves the dialog open. A message means that nothing was measured, and it is
// shown and logged as it stands; an empty one means the readings are to be judged.
void App::finish_frequency(const std::string& message) {
    CheckPtr c = frequency.current;
    if (!c || c->closed) return;
    c->finished = true;
    gtk_spinner_stop(GTK_SPINNER(c->spinner));
    gtk_widget_hide(c->spinner);
    gtk_button_set_label(GTK_BUTTON(c->close_button), "Close");
    gtk_widget_show(c->again_button);
    if (!message.empty()) {
        append("Frequency check: " + message, false, c->title);
        calibration_log(c->serial, "not measured: " + message);
        show_frequency(c, message);
    } else {
        frequency_check::Verdict verdict = frequency_check::result(c->readings);
        frequency_check::Fit fit = frequency_check::fit(c->readings);
        std::string text = verdict.text;
        if (fit.fitted) text += "\n" + fit.text;
        // The slope of the fit is used when at least three readings went into it; with fewer, the
        // error from the verdict is used.
        double b = fit.fitted && fit.count >= 3 ? fit.slope : verdict.error;
        frequency_gui::FrequencyHistory& h = frequency.history[c->serial];
        double current = receiver_ppm(c->serial);
        // An error more than half as large again as the one last corrected means the correction
        // went the wrong way. After an error of 2.0, a new 3.5 is over the limit of 3.0 and turns
        // the direction round, while 2.5 does not. The direction is kept per serial for the later
        // checks.
        if (verdict.measured && h.applied && h.error != 0 && std::fabs(b) > 1.5 * std::fabs(h.error)) {
            h.direction = -h.direction;
            text += "\nThe last correction made the error larger: this receiver applies its correction the other way "
                    "round. The new value allows for that.";
        }
        // A correction is compared once. Without this, a second Check again with nothing newly set
        // could turn the direction back. A run that ends with a message does not come here, so the
        // comparison waits for the next one that is judged.
        h.applied = false;
        if (verdict.needs_correction) {
            c->measured_error = b;
            // Starts from the correction now in force, since the error was measured with it
            // applied. The proposal is held within -1000 to 1000 ppm.
            c->proposal = std::clamp(frequency_check::corrected_ppm(current, h.direction * b, 0.01), -1000.0, 1000.0);
            text += "\nCorrection is now " + signed_number(current, 2) + " ppm.";
            gtk_button_set_label(GTK_BUTTON(c->set_button),
                                 ("Set correction to " + signed_number(c->proposal, 2) + " ppm").c_str());
            gtk_widget_show(c->set_button);
        }
        append("Frequency check: " + verdict.text, false, c->title);
        std::string joined;
        for (std::size_t i = 0; i < c->lines.size(); ++i) joined += (i ? "; " : "") + c->lines[i];
        std::string entry = std::string(c->live ? "through the running receiver: " : "receiver on its own: ") + joined +
                            " | " + verdict.text;
        if (fit.fitted) entry += " | " + fit.text;
        entry += " | correction " + signed_number(current, 2) + " ppm";
        calibration_log(c->serial, entry);
        show_frequency(c, text);
    }
    // The log has just gained an entry, so the history shown is read again.
    if (c->history_label) gtk_label_set_text(GTK_LABEL(c->history_label), calibration_history_text(c->serial).c_str());
}

void App::apply_frequency() {
    CheckPtr c = frequency.current;
    // The proposal stands only after a finished run; begin_frequency() clears the flag, so an
    // answer during listening does nothing.
    if (!c || !c->finished) return;
    launcher::ReceiverProfile* receiver = nullptr;
    for (auto& r : config.receivers)
        if (r.serial == c->serial) receiver = &r;
    if (!receiver) return;
    // Kept for the next finish_frequency(), which compares its error with this one to see whether
    // the correction helped.
    frequency_gui::FrequencyHistory& h = frequency.history[c->serial];
    h.applied = true;
    h.error = c->measured_error;
    // Read before the setting is changed, as the log entry below states the old value.
    double old = receiver_ppm(c->serial);
    receiver->values["ppm"] = fixed_text(c->proposal, 2);
    // The card's control holds the value the next save and rebuild read.
    if (config.receiver_widgets.count(c->serial) && config.receiver_widgets.at(c->serial).count("ppm"))
        config.card_set(c->serial, "ppm", receiver->values["ppm"]);
    bool rx888 = receiver->values.count("backend") && receiver->values.at("backend") == "rx888";
    // A running receiver takes the correction at once, as any change of the setting.
    if (c->live && !rx888)
        live_request(c, "RADIO SETTING ppm=" + fixed_text(c->proposal, 2), [this, c](bool ok, const std::string& reply) {
            if (!ok) append("The receiver did not take the correction: " + reply, false, c->title);
        });
    // Comes after the profile and the card's control both hold the new value, so that they agree
    // when the session is stored.
    remember_session();
    gtk_widget_hide(c->set_button);
    // The old results were measured with the old correction, so they are taken off the message.
    c->lines.clear();
    std::string text = "Correction set to " + signed_number(c->proposal, 2) + " ppm.";
    if (c->live)
        text += rx888 ? " The RX-888 applies it when it is next started, so Check again will read the same until then."
                      : " The running receiver applies it at once.";
    else
        text += " Check again to confirm it.";
    show_frequency(c, text);
    calibration_log(c->serial, "correction set to " + signed_number(c->proposal, 2) + " ppm (was " +
                                   signed_number(old, 2) + ")" + (c->live && rx888 ? ", applies at the next start" : ""));
    if (c->history_label) gtk_label_set_text(GTK_LABEL(c->history_label), calibration_history_text(c->serial).c_str());
}

// What is still running decides how the check ends. A live check is released at once, and its late
// callbacks see `closed` and stop; one with its own engine stays current until that engine has
// ended.
void App::close_frequency() {
    CheckPtr c = frequency.current;
    if (!c) return;
    c->closed = true;
    if (c->dialog) gtk_widget_destroy(c->dialog);
    // The widgets went with the dialog, while callbacks may still hold the check; null pointers
    // keep show_frequency() from using them.
    c->dialog = c->message = c->spinner = c->set_button = c->again_button = c->close_button = nullptr;
    c->history_label = nullptr;
    if (c->live) {
        // Removing the timer also frees its reference to the check and keeps recorded_live() from
        // starting after the close.
        if (c->timer) g_source_remove(c->timer), c->timer = 0;
        // A channel already added is removed here, and its recording is deleted after the answer.
        // If ADD is still unanswered the flag is false, and the callback in listen_live() does the
        // removal.
        if (c->channel_added) {
            c->channel_added = false;
            live_request(c, "REMOVE " + c->channel_id, [c](bool, const std::string&) { remove_file(c->recording_path); });
        }
        frequency.current.reset();
    } else if (c->engine) {
        // The receiver stays held until its engine has ended; its finish releases the check.
        ask_to_stop(c->engine, nullptr, nullptr);
    } else {
        frequency.current.reset();
    }
    update();
}
