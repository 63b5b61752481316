/*
 * Finds receivers by running the engine program with --list-devices and merges what it prints into
 * the session's receiver cards. refresh_devices starts the child; its two output pipes and its
 * exit then arrive in any order on the main loop, and the last of the three leads through
 * finish_listing to listing_ended. That method explains failures, has merge_listing update the
 * cards on success and saves a report. The operation flag, held from the start until the cards are
 * made, keeps other receiver work apart. USB events ask for new listings through a delay, a quiet
 * time and a rate limit.
 */
#include "gui/shell/discovery.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <libudev.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "engine/core/backend_type.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/process.hpp"
#include "gui/support/texts.hpp"
#include "platform/folders.hpp"
#include "platform/owned_file.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace fs = std::filesystem;

// The udev connection behind on_udev. Each part may still be null, so a set-up that failed halfway
// is cleaned up by the same destructor.
struct Discovery::Watch {
    struct udev* udev = nullptr;
    struct udev_monitor* monitor = nullptr;
    guint source = 0;
    ~Watch() {
        // The source goes first: it polls the monitor's file descriptor, which is closed with the
        // monitor.
        if (source) g_source_remove(source);
        if (monitor) udev_monitor_unref(monitor);
        if (udev) udev_unref(udev);
    }
};

// One listing in flight.
struct DiscoveryRun {
    // A plain pointer that may be followed only while alive still locks. The run can outlast the
    // Discovery, because its child and pipes finish in their own time.
    Discovery* discovery;
    std::weak_ptr<int> alive;
    ProcessPtr process;
    // Time allowed in milliseconds. It also sets the length of the grace and the number of seconds
    // named in the messages.
    unsigned limit_ms;
    guint timer = 0;
    bool timed_out = false;
    bool grace = false;              // the limit found it ended and waits a little for its output
    GOutputStream* streams[2] = {};  // what it wrote to its output and error
    // The first error met while reading either pipe; a later one does not replace it.
    std::string read_error;
    int pending = 3;  // two pipes and the process's end
    ~DiscoveryRun() {
        for (auto* s : streams)
            if (s) g_object_unref(s);
    }
};

namespace {

// Makes text fit for Pango markup, so a "&" or "<" in a message shows as itself and does not break
// the label.
std::string escape(const std::string& text) {
    gchar* e = g_markup_escape_text(text.c_str(), -1);
    std::string s = e;
    g_free(e);
    return s;
}

// Takes the number of bytes written, not the size of the buffer, which grows ahead of its
// contents. The length is passed on, so a zero byte does not cut the text short.
std::string stream_text(GOutputStream* stream) {
    auto* memory = G_MEMORY_OUTPUT_STREAM(stream);
    return std::string(static_cast<const char*>(g_memory_output_stream_get_data(memory)),
                       g_memory_output_stream_get_data_size(memory));
}

}  // namespace

Discovery::Discovery(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
                     Logs& logs, Sessions& sessions, config_gui::ReceiverPages& pages,
                     const Supervisor& supervisor)
    : desktop_(desktop),
      operation_(operation),
      logs_(logs),
      sessions_(sessions),
      pages_(pages),
      supervisor_(supervisor) {}

// Dropping alive_ first tells a listing still in flight that its owner is gone; finish_listing
// then only frees the run. The three timers hold a plain pointer to this object and so have to be
// removed here.
Discovery::~Discovery() {
    alive_.reset();
    for (guint* t : {&refresh_timer_, &change_timer_, &first_retry_})
        if (*t) g_source_remove(*t), *t = 0;
}

// Must come before the first refresh, which writes to the button and the status label without
// checking them. The notice may be null: show_receiver_notice then does nothing.
void Discovery::attach(GtkWidget* refresh_button, GtkWidget* status, GtkWidget* notice) {
    refresh_button_ = refresh_button;
    status_ = status;
    notice_ = notice;
    g_signal_connect(refresh_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("refresh",
                                 [d] { static_cast<Discovery*>(d)->refresh_devices(45000); });
                     }),
                     this);
}

// The listing's time limit. A busy main loop may see the limit before the end of a
// listing that finished in time: one that has already exited gets a few more seconds to
// hand over its output.
gboolean Discovery::listing_limit(gpointer data) {
    auto* r = static_cast<DiscoveryRun*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten; finish_listing would
    // otherwise remove a source that no longer exists.
    r->timer = 0;
    // GLib may have collected it already (no child left) without our callback having run.
    siginfo_t info{};
    // WNOHANG keeps the question from blocking, and WNOWAIT leaves the exit status in place for
    // GLib's child watch, which needs it to call listing_exited. While the child still runs,
    // waitid returns 0 and si_pid stays 0, which is why info starts zeroed.
    int found = r->process->reaped ? -1
                                   : ::waitid(P_PID, static_cast<id_t>(r->process->pid), &info,
                                              WEXITED | WNOHANG | WNOWAIT);
    // Three ways to be over: our callback has run, the kernel reports the exit, or ECHILD says
    // that the child has already been collected.
    bool ended = r->process->reaped || (found == 0 && info.si_pid == r->process->pid) ||
                 (found < 0 && errno == ECHILD);
    if (!r->grace && ended) {
        // Granted once. The extra time is the limit over again but at least 5 seconds: a limit of
        // 45000 ms gives another 45000, one of 2000 gives 5000.
        r->grace = true;
        r->timer = g_timeout_add(std::max(r->limit_ms, 5000u), listing_limit, r);
        return G_SOURCE_REMOVE;
    }
    // The run is not freed here. Ending the process lets the pipes and the child watch report as
    // usual, and the mark makes listing_ended call it a timeout.
    r->timed_out = true;
    force_exit(*r->process);
    return G_SOURCE_REMOVE;
}

// Counts the two pipes and the exit, which come in any order. The third call frees the run, so a
// caller must not touch it afterwards.
void Discovery::piece_done(DiscoveryRun* run) {
    if (--run->pending == 0) finish_listing(run);
}

// Called once for each pipe when it has been read to its end or has failed. A failure still counts
// as a finished piece, otherwise the listing would never end.
void Discovery::spliced(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<DiscoveryRun*>(data);
    GError* failure = nullptr;
    if (g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &failure) < 0 &&
        run->read_error.empty())
        run->read_error = failure && failure->message ? failure->message : "unknown error";
    if (failure) g_error_free(failure);
    piece_done(run);
}

void Discovery::listing_exited(GPid, gint status, gpointer data) {
    auto* run = static_cast<DiscoveryRun*>(data);
    // Set as soon as GLib has collected the child: from here on the pid may belong to another
    // process, so listing_limit no longer asks the kernel about it.
    run->process->reaped = true;
    run->process->status = status;
    piece_done(run);
}

void Discovery::finish_listing(DiscoveryRun* raw) {
    // Takes over the run, so it is freed on each way out, also when the Discovery no longer
    // exists.
    std::unique_ptr<DiscoveryRun> run(raw);
    std::string output = stream_text(run->streams[0]), error_output = stream_text(run->streams[1]);
    std::string read_error = run->read_error;
    // The text goes on to GTK labels and the log, which need valid UTF-8. One bad byte in either
    // stream counts as a failed reading, and both texts are then dropped.
    if (read_error.empty() &&
        (!g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr) ||
         !g_utf8_validate(error_output.data(), static_cast<gssize>(error_output.size()), nullptr)))
        read_error = "Invalid byte sequence in conversion input";
    if (!read_error.empty()) output.clear(), error_output.clear();
    // The limit timer holds a plain pointer to the run and has to go before the run is freed.
    if (run->timer) g_source_remove(run->timer);
    if (!run->alive.lock()) return;
    guarded("receiver listing",
            [&] { run->discovery->listing_ended(*run, output, error_output, read_error); });
}

// Turns one finished listing into the report, the explanations, the log lines and the status text.
// The run is only lent; finish_listing frees it.
void Discovery::listing_ended(const DiscoveryRun& run, const std::string& output,
                              const std::string& error_output, const std::string& read_error) {
    // From here end_listing finds nothing to stop.
    process_ = nullptr;
    // The check counts as failed until merge_listing has got through the output and clears this,
    // so an exception on the way there leaves the failure showing.
    failed_ = true;
    bool read = read_error.empty();
    int status = run.process->status;
    bool exited_normally = read && WIFEXITED(status);
    bool success = exited_normally && WEXITSTATUS(status) == 0;
    last_.time = support_gui::clock_now();
    last_.output = output;
    last_.error_output = error_output;
    // The timeout is tested first, because ending the process also makes its exit look abnormal.
    // The exit status is used only when both pipes were read.
    last_.result = run.timed_out ? "timed out"
                   : !read ? "not read: " + (read_error.empty() ? "unknown error" : read_error)
                   : exited_normally ? "exit code " + std::to_string(WEXITSTATUS(status))
                                     : "ended abnormally";
    explanations_ = ::explanations({&output, &error_output}, supervisor_.own_rx888_running());
    // An RTL-SDR that our own receiver is using is reported as in use by the listing. That is
    // expected, so an explanation holding, say, " 00000001 is in use" is removed when this program
    // owns that serial.
    std::erase_if(explanations_, [this](const std::string& e) {
        for (auto& r : pages_.area().receivers)
            if (launcher::backend_of(r.values) == BackendType::rtl_sdr &&
                supervisor_.owned(r.serial) &&
                e.find(" " + r.serial + " is in use") != std::string::npos)
                return true;
        return false;
    });
    // Only a merged listing may say that there is no receiver; a failed one does not know.
    no_receiver_found_ = false;
    std::string seconds = std::to_string(run.limit_ms / 1000);
    // A timeout adds its advice to whatever was found. The general texts after it appear only when
    // nothing more exact explains the failure.
    if (run.timed_out)
        explanations_.push_back(
            "Looking for receivers took longer than " + seconds +
            " seconds and was stopped. Unplug the RX-888, plug it back in, wait a "
            "few seconds and press Refresh receivers.");
    else if (explanations_.empty() && !success)
        explanations_.push_back(
            error_output.find("Cannot load the SDRplay API") != std::string::npos
                ? "No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few "
                  "seconds and press Refresh receivers. An SDRplay receiver also needs the SDRplay "
                  "API, from https://www.sdrplay.com/api/."
                : "Morlith could not finish looking for receivers. The Logs tab has the details.");
    if (run.timed_out) {
        logs_.append("Device discovery failed: timed out after " + seconds + " s.", false, "");
    } else if (!read) {
        logs_.append("Device discovery failed: " + read_error, false, "");
    } else if (!success) {
        logs_.append(
            "Device discovery failed: " +
                (error_output.empty() ? std::string("receiver listing exited unsuccessfully.")
                                      : error_output),
            false, "");
        logs_.append(
            "Last device list and settings retained. If USB sees the receivers, check the SDRplay "
            "API "
            "and conflicting kernel drivers (see the launcher guide).",
            false, "");
    } else {
        try {
            merge_listing(output, error_output);
        } catch (const std::exception& e) {
            logs_.append(std::string("Device discovery failed: ") + e.what(), false, "");
        }
    }
    for (auto& e : explanations_) logs_.append("Receiver check: " + e, false, "");
    // After a success merge_listing has already shown the notice.
    if (failed_) show_receiver_notice();
    save_discovery();
    std::int64_t now = g_get_monotonic_time();
    // USB events are ignored for 10 seconds after a listing, or 35 when it loaded firmware, so
    // that the listing's own effects on the bus do not start another one. The larger value wins
    // below, so a longer quiet time already running is not cut short.
    std::int64_t quiet =
        now + (error_output.find("RX-888: loading its firmware") != std::string::npos ? 35'000'000
                                                                                      : 10'000'000);
    quiet_until_ = std::max(quiet_until_, quiet);
    // Devices that need firmware or do not answer count as well: one working and one silent
    // receiver read "2 receivers".
    std::size_t n = devices_.size() + problem_devices_.size();
    std::string checked = failed_ ? "Check failed " + support_gui::clock_now() + " (see Logs)"
                                  : "Checked " + support_gui::clock_now() + " · " +
                                        std::to_string(n) + (n == 1 ? " receiver" : " receivers");
    // The operation ends only after the last card is made, so no other receiver work starts on a
    // half-built page.
    pages_.area().after_cards([this, checked] {
        guarded("receiver listing", [&] {
            operation_.set(false);
            changed();
            finish_refresh(checked);
        });
    });
}

// Reads one event from the monitor. It goes on watching whatever the event was, since returning
// G_SOURCE_REMOVE would end the notices of plugging in.
gboolean Discovery::on_udev(gint, GIOCondition, gpointer data) {
    auto* discovery = static_cast<Discovery*>(data);
    struct udev_device* device = udev_monitor_receive_device(discovery->watch_->monitor);
    if (!device) return G_SOURCE_CONTINUE;
    const char* action = udev_device_get_action(device);
    const char* product =
        udev_device_get_property_value(device, "PRODUCT");  // "vid/pid/bcd" in hex
    // Only receivers' arrivals count; device_change gets their vendor.
    std::string vendor;
    if (product && receiver_arrival(product)) {
        char text[8];
        // The kernel writes the ids without leading zeros, and strtoul stops at the slash:
        // "4b4/f1/100" gives 0x4b4 and so "04b4", the form device_change compares with. Other
        // products leave the vendor empty and are dropped there.
        std::snprintf(text, sizeof text, "%04lx", std::strtoul(product, nullptr, 16));
        vendor = text;
    }
    if (action && (std::string(action) == "add" || std::string(action) == "remove"))
        guarded("device change",
                [&] { discovery->device_change(vendor, std::string(action) == "add"); });
    // The action and product texts belong to the device, so it is released only after their last
    // use.
    udev_device_unref(device);
    return G_SOURCE_CONTINUE;
}

// True as soon as one receiver of the session is switched on.
bool Discovery::requires_native_discovery() const {
    for (auto& r : pages_.session().receivers)
        if (r.enabled) return true;
    return false;
}

// Starts a quiet time of 10 seconds without shortening a longer one. The time an RX-888 was let go
// is kept for refresh_devices, which then lets the listing wait for its return.
void Discovery::engine_ended(bool rx888) {
    std::int64_t quiet = g_get_monotonic_time() + 10'000'000;
    if (quiet_until_ < quiet) quiet_until_ = quiet;
    if (rx888) rx888_released_at_ = g_get_monotonic_time();
}

// Only asks for the end and does not wait. The listing still comes in through finish_listing,
// which releases the operation and the button.
bool Discovery::end_listing() {
    if (!process_) return false;
    force_exit(*process_);
    return true;
}

// A listing that never ran: why, in the log, the report and the notice.
void Discovery::listing_not_started(const std::string& log, const std::string& result,
                                    const std::string& explanation) {
    // No cards are remade on this path, so the button is given back directly at the end and not
    // through after_cards. A caller that had set the operation must release it first.
    failed_ = true;
    logs_.append("Device discovery failed: " + log, false, "");
    last_ = {support_gui::clock_now(), result, "", ""};
    explanations_ = {explanation};
    no_receiver_found_ = false;
    show_receiver_notice();
    save_discovery();
    changed();
    finish_refresh("Check failed " + support_gui::clock_now() + " (see Logs)");
}

// Looks for the decoder programs and greys the modes whose program is absent. It runs at each
// refresh, so a program installed in the meantime is noticed then.
void Discovery::check_helpers() {
    auto program = [&](const std::string& key, const std::string& fallback) {
        // The name on the page wins, then the stored value, then the usual name; an empty text
        // counts as not given.
        std::string name = pages_.area().widgets.count(key) ? pages_.area().get(key) : "";
        if (name.empty())
            if (auto it = pages_.area().consumer_values.find(key);
                it != pages_.area().consumer_values.end())
                name = it->second;
        return name.empty() ? fallback : name;
    };
    auto found = [](const std::string& name) {
        try {
            // A search that throws counts as not found, so one bad name does not stop the refresh.
            return !platform::find_program(name).empty();
        } catch (const std::exception&) {
            return false;
        }
    };
    const std::string install =
        " Install WSJT-X (the wsjtx package), then press Refresh receivers.";
    std::map<std::string, std::string> missing;
    std::string list;
    std::string decoder = program("decoder", "jt9"), wspr = program("wspr-decoder", "wsprd"),
                js8 = program("js8-decoder", "tovrek");
    if (!found(decoder)) {
        std::string reason =
            "FT8 and FT4 need " + decoder + " from WSJT-X, which is not installed." + install;
        // One program serves both modes, so they are greyed together and with the same reason.
        missing["FT8"] = missing["FT4"] = reason;
        list += " " + decoder + " (FT8 and FT4)";
    }
    if (!found(wspr)) {
        missing["WSPR"] = "WSPR needs " + wspr + " from WSJT-X, which is not installed." + install;
        list += (list.empty() ? " " : ", ") + wspr + " (WSPR)";
    }
    if (!found(js8)) {
        missing["JS8"] = "JS8 needs " + js8 + ", which is not installed.";
        list += (list.empty() ? " " : ", ") + js8 + " (JS8)";
    }
    // Nothing is logged or redrawn when the result is the same as last time. Whether something was
    // missing before is read ahead of the assignment, because the message that all is back depends
    // on it.
    if (missing == helper_checks_) return;
    bool before = !helper_checks_.empty();
    helper_checks_ = missing;
    if (pages_.table().grid) pages_.table().set_unavailable(missing);
    if (!list.empty())
        logs_.append("Not installed:" + list +
                         ". Those modes are greyed on Modes / Frequencies and left out by the "
                         "receivers; everything else runs.",
                     false, "");
    else if (before)
        logs_.append("Every decoder program is installed again; the greyed modes are back.", false,
                     "");
}

// Starts a listing and returns at once; the result comes later on the main loop. While another
// operation is busy it only says so, except that the window's first listing is tried again every
// 250 ms.
void Discovery::refresh_devices(unsigned limit_ms) {
    check_helpers();
    if (operation_.busy()) {
        support_gui::set_label_text(GTK_LABEL(status_),
                                    "Busy with another receiver operation; try again shortly");
        // The window's first listing is not dropped: it runs once the operation is over (an
        // error of the session load that waits to be read, say).
        if (listings_started_ == 0 && !first_retry_)
            first_retry_ = g_timeout_add(
                250,
                +[](gpointer d) -> gboolean {
                    auto* self = static_cast<Discovery*>(d);
                    if (self->operation_.busy() || self->supervisor_.closing())
                        return G_SOURCE_CONTINUE;
                    // Cleared before the call, so that refresh_devices can set a new retry if it
                    // finds the operation busy again.
                    self->first_retry_ = 0;
                    guarded("refresh", [self] { self->refresh_devices(45000); });
                    return G_SOURCE_REMOVE;
                },
                this);
        return;
    }
    refresh_started_ = g_get_monotonic_time();
    // A restore still waiting from the last refresh would make the button usable in the middle of
    // this one.
    if (refresh_timer_) g_source_remove(refresh_timer_), refresh_timer_ = 0;
    gtk_button_set_label(GTK_BUTTON(refresh_button_), "Refreshing…");
    gtk_widget_set_sensitive(refresh_button_, FALSE);
    // A known tuner problem is reported without starting the program at all.
    if (std::string problem = supervisor_.tuner_problem(); !problem.empty()) {
        listing_not_started(problem, "not started: " + problem, problem);
        return;
    }
    // /dev/null serves as an empty configuration, so the listing does not depend on saved
    // settings.
    std::vector<std::string> argv{supervisor_.engine_program(), "--config", "/dev/null",
                                  "--list-devices"};
    // The library path comes from the shared settings, or failing that from the first receiver
    // that has the key.
    std::string api;
    if (auto it = pages_.area().consumer_values.find("api-library");
        it != pages_.area().consumer_values.end())
        api = it->second;
    if (api.empty())
        for (auto& r : pages_.area().receivers)
            if (auto it = r.values.find("api-library"); it != r.values.end()) {
                api = it->second;
                break;
            }
    if (!api.empty()) argv.insert(argv.end(), {"--api-library", api});
    // Asks for the wait only when an RX-888 was let go less than 300 seconds ago (times are in
    // microseconds): after 240 seconds the option is added, after 300 it is not. A time of 0 means
    // that none was let go.
    if (rx888_released_at_ != 0 && g_get_monotonic_time() - rx888_released_at_ <= 299'999'999)
        argv.insert(argv.end(), {"--rx888-return-wait", "25"});
    ++listings_started_;
    // Set before the start, because the process appears only later and nothing else may use the
    // receivers in between.
    operation_.set(true);
    changed();
    spawn_process_async(
        argv, alive_, [this, limit_ms](ProcessPtr process, const std::string& failure) {
            if (!process) {
                // Released before the failure is shown, since no run exists that would do it
                // later.
                operation_.set(false);
                listing_not_started(
                    failure, "could not start " + supervisor_.engine_program() + ": " + failure,
                    "Morlith could not run its receiver program (" +
                        fs::path(supervisor_.engine_program()).filename().string() +
                        "). Reinstalling Morlith puts it back.");
                return;
            }
            // The listing reads nothing: its input is closed at once.
            ::close(process->pipes[0]);
            // Marks the end as closed, so that nobody closes the same number again after the
            // system has given it to another file.
            process->pipes[0] = -1;
            auto* run =
                new DiscoveryRun{this, alive_, process, limit_ms, 0, false, false, {}, {}, 3};
            // The run is a plain pointer shared by the timer, both splices and the child watch;
            // finish_listing frees it when the last piece is in.
            run->timer = g_timeout_add(limit_ms, listing_limit, run);
            process_ = process;
            for (int i = 0; i < 2; ++i) {
                // TRUE hands the descriptor to the stream, which closes it, so the process's own
                // entry is set to -1. Both pipes are read at the same time: a child that fills one
                // nobody reads would stop and never exit.
                GInputStream* pipe = g_unix_input_stream_new(process->pipes[i + 1], TRUE);
                process->pipes[i + 1] = -1;
                run->streams[i] = g_memory_output_stream_new_resizable();
                g_output_stream_splice_async(
                    run->streams[i], pipe,
                    static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                          G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                    G_PRIORITY_DEFAULT, nullptr, spliced, run);
                // The running splice keeps its own reference to the pipe; the memory streams stay
                // with the run, which reads them at the end.
                g_object_unref(pipe);
            }
            // GLib collects the child through this watch, so no other code may wait for the pid in
            // a way that takes its status.
            g_child_watch_add(process->pid, listing_exited, run);
        });
}

// Shows the result and gives the button back. The first time, on a desktop that opens windows, it
// also announces that the first listing is over, even if that one failed.
void Discovery::finish_refresh(const std::string& status) {
    support_gui::set_label_text(GTK_LABEL(status_), status.c_str());
    if (!first_done_ && desktop_->opens_windows()) {
        first_done_ = true;
        links.first_listing();
    }
    auto restore = [](gpointer data) -> gboolean {
        auto* discovery = static_cast<Discovery*>(data);
        discovery->refresh_timer_ = 0;
        if (!discovery->supervisor_.closing()) {
            gtk_button_set_label(GTK_BUTTON(discovery->refresh_button_), "Refresh receivers");
            gtk_widget_set_sensitive(discovery->refresh_button_, TRUE);
        }
        return G_SOURCE_REMOVE;
    };
    // "Refreshing…" stays for at least 400 ms so that it can be seen: a check that took 150 ms
    // waits another 250, a longer one restores the button at once.
    std::int64_t elapsed_ms = (g_get_monotonic_time() - refresh_started_) / 1000;
    if (elapsed_ms < 400)
        refresh_timer_ = g_timeout_add(static_cast<guint>(400 - elapsed_ms), restore, this);
    else
        restore(this);
}

// Writes the last listing to a file for later reading. Without a known place for the report it is
// left out and the refresh goes on.
void Discovery::save_discovery() const {
    fs::path report;
    try {
        report = platform::discovery_report();
    } catch (const std::exception&) {
        return;
    }
    std::ostringstream out;
    auto& l = last_;
    out << "Receiver listing at " << l.time << " (local time): " << supervisor_.engine_program()
        << " --list-devices\nResult: " << l.result << "\n--- output ---\n"
        << l.output << "\n--- error output ---\n"
        << l.error_output << "\n--- explanations shown ---\n";
    for (auto& e : explanations_) out << e << "\n";
    // It names the receivers' serials: the owner's alone, like the rest of the state folder.
    platform::write_private_file(report.string(), out.str());
}

// Brings the session in line with the listing. It works on a copy and puts the receivers and
// assignments back near the end, so an exception while the lines are read leaves the cards'
// settings alone.
void Discovery::merge_listing(const std::string& output, const std::string& error_output) {
    launcher::SessionProfile s = pages_.session();
    devices_.clear();
    problem_devices_.clear();
    std::vector<std::string> fresh;
    // Goes through the output line by line, with or without a final newline; lines that
    // listing_line does not recognise are skipped.
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        std::string line =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? output.size() : end + 1;
        auto device = listing_line(line);
        if (!device) continue;
        // An RTL-SDR cannot be opened twice, so one that our own receiver holds is listed as not
        // available. It is ours, so it counts as available.
        if (!device->available && names_backend(device->backend, BackendType::rtl_sdr) &&
            supervisor_.owned(device->serial))
            device->available = true;
        if (device->label.find("(needs firmware)") != std::string::npos ||
            device->label.find("(not responding)") != std::string::npos) {
            // Kept apart from the usable devices: these get a notice and no new card.
            problem_devices_.push_back(*device);
            continue;
        }
        devices_.push_back(*device);
        std::string caption = device->label + " · " + device->serial;
        // A receiver already in the session keeps its settings; only the model and availability
        // follow the listing.
        auto in_session = std::find_if(s.receivers.begin(), s.receivers.end(),
                                       [&](auto& r) { return r.serial == device->serial; });
        if (in_session != s.receivers.end()) {
            in_session->model = device->label;
            in_session->available = device->available;
            continue;
        }
        auto known = std::find_if(sessions_.known().begin(), sessions_.known().end(),
                                  [&](auto& r) { return r.serial == device->serial; });
        launcher::ReceiverProfile profile;
        profile.serial = device->serial;
        profile.model = device->label;
        profile.available = device->available;
        // A new card starts switched off, also when its saved settings come back. The single
        // exception is made further down.
        profile.enabled = false;
        if (known != sessions_.known().end()) {
            // Seen in an earlier session: its settings return as they were, and the journal notes
            // those that are not empty.
            profile.values = known->values;
            std::string restored;
            for (auto& [k, v] : profile.values)
                if (!v.empty()) restored += (restored.empty() ? "" : ", ") + k + "=" + v;
            logs_.append(caption + ": listed again with its saved settings.", false, "");
            sessions_.journal(caption + ": listed without a session profile; restored " + restored);
        } else {
            fresh.push_back(device->serial);
            auto& v = profile.values;
            // A first-time receiver starts from the page's defaults, with the tuning keys emptied
            // so that another receiver's values are not taken over.
            v = pages_.area().default_values();
            for (const char* key : {"sample-rate", "usb-mode", "center-frequency", "bandwidth"})
                v[key] = "";
            if (device->label == "RSP1" || device->label == "RSP1A" || device->label == "RSP1B")
                v["antenna"] = "";
            // Input A is what the API picks on every model with inputs; naming it keeps the
            // card and the saved settings saying which input is in use.
            else if (v["antenna"].empty() &&
                     (device->label == "RSP2" || device->label == "RSPduo" ||
                      device->label == "RSPdx" || device->label == "RSPdxR2"))
                v["antenna"] = "A";
            // The defaults hold keys for the SDRplay models. Those that do not apply to the other
            // two kinds are erased, so they are neither shown nor saved with them.
            const auto backend = parse_backend(device->backend);
            if (backend == BackendType::rx888) {
                v["backend"] = backend_name(BackendType::rx888);
                for (const char* key : {"usb-mode", "antenna", "sample-rate", "mw-notch",
                                        "gain-reduction", "agc", "rf-notch", "lna-state"})
                    v.erase(key);
            } else if (backend == BackendType::rtl_sdr) {
                v["backend"] = backend_name(BackendType::rtl_sdr);
                for (const char* key :
                     {"usb-mode", "antenna", "lna-state", "gain-reduction", "mw-notch", "rf-notch"})
                    v.erase(key);
                v["agc"] = "on";
                v["ppm"] = "0";
            }
            sessions_.journal(caption + ": listed for the first time; created with the defaults");
        }
        s.receivers.push_back(profile);
    }
    // A receiver this program is using may be absent from the listing because it is in use. It is
    // added as available, which keeps the steps below from marking it missing or removing it.
    for (auto& r : s.receivers)
        if ((supervisor_.owned(r.serial) || supervisor_.held_here(r.serial)) &&
            std::none_of(devices_.begin(), devices_.end(),
                         [&](auto& dev) { return dev.serial == r.serial; }))
            devices_.push_back({r.serial, r.model, true,
                                r.values.count("backend")
                                    ? r.values.at("backend")
                                    : std::string(backend_name(BackendType::sdrplay))});
    auto listed = [&](const std::string& serial) {
        return std::any_of(devices_.begin(), devices_.end(),
                           [&](auto& dev) { return dev.serial == serial; });
    };
    // An RX-888 whose serial starts with "usb-" is removed when it is no longer listed, and its
    // serial is taken out of each band's assignment so that none points to a missing card. Other
    // receivers stay and are marked as missing.
    std::erase_if(s.receivers, [&](const launcher::ReceiverProfile& r) {
        bool gone = launcher::backend_of(r.values) == BackendType::rx888 &&
                    r.serial.starts_with("usb-") && !listed(r.serial);
        if (gone)
            for (auto& [band, value] : s.assignments) launcher::drop_serial(value, r.serial);
        return gone;
    });
    // Switches a receiver on by itself only when there is no choice to make: one device, new,
    // available, no known receivers from before and none switched on.
    if (fresh.size() == 1 && devices_.size() == 1 && devices_[0].available &&
        sessions_.known().empty() &&
        std::none_of(s.receivers.begin(), s.receivers.end(), [](auto& r) { return r.enabled; })) {
        for (auto& r : s.receivers)
            if (r.serial == fresh[0]) r.enabled = true;
        logs_.append(devices_[0].label + " · " + devices_[0].serial +
                         ": found and selected. Press Start receivers to begin.",
                     false, "");
    }
    for (auto& r : s.receivers)
        if (!listed(r.serial)) r.available = false;
    pages_.area().devices_listed = true;
    pages_.area().receivers = s.receivers;
    pages_.area().band_assignments = s.assignments;
    for (auto& r : pages_.area().receivers) {
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](auto& dev) { return dev.serial == r.serial; });
        if (it != devices_.end()) {
            r.model = it->label;
            r.available = it->available;
        } else {
            r.available = false;
        }
    }
    // A receiver that needs firmware or does not answer was still found, so its own notice appears
    // and not the general one.
    no_receiver_found_ = devices_.empty() && problem_devices_.empty();
    // Before the cards: remaking them refreshes the Start row, which would otherwise say the
    // listing failed until the last card is made.
    failed_ = false;
    // The listing's operation ends when the last card is made.
    rebuild_cards_in_turns();
    show_receiver_notice();
    if (!error_output.empty()) logs_.append("Device discovery: " + error_output, false, "");
    for (auto& p : problem_devices_)
        logs_.append(p.label.find("needs firmware") != std::string::npos
                         ? "RX-888 on " + p.serial + " needs firmware."
                         : "RX-888 on " + p.serial + " is not answering.",
                     false, "");
    logs_.append(
        no_receiver_found_
            ? "No receiver found."
            : "Device list refreshed. Busy receivers are shown without interrupting reception.",
        false, "");
}

// The cards one a turn: all of them at once hold the main loop past a frame.
void Discovery::rebuild_cards_in_turns() {
    // The flag is cleared by a destructor so that it does not stay set if making the cards throws.
    struct Later {
        config_gui::ConfigArea& area;
        ~Later() { area.cards_later = false; }
    } later{pages_.area()};
    later.area.cards_later = true;
    pages_.rebuild_receivers();
}

// Asks what Vellix holds and then calls the given function. Where no scan is started the function
// runs at once, so the caller goes on in either case.
void Discovery::poll_vellix(std::function<void()> then) {
    auto took = [this, then](const BrokerHoldings& now) {
        take_holdings(now);
        if (then) then();
    };
    // A scan still running answers for this one too.
    if (!desktop_->reaches_out() || !broker_scan_.start(took))
        if (then) then();
}

// The broker's engines come and go with its listeners: only the rows whose line that changes
// are written again, never every card (each takes milliseconds to make).
void Discovery::take_holdings(const BrokerHoldings& now) {
    if (now == broker_) return;
    auto lines = [this] {
        std::map<std::string, std::string> out;
        for (const auto& r : pages_.area().receivers) out[r.serial] = availability_note(r);
        return out;
    };
    // The lines are taken before and after the change, because availability_note reads broker_.
    // Comparing the two shows which rows have to be written again.
    const auto before = lines();
    broker_ = now;
    for (const auto& [serial, line] : lines())
        if (auto was = before.find(serial); was == before.end() || was->second != line)
            pages_.area().relabel_receiver(serial);
    changed();
}

// An RX-888 also counts as held when the broker reports one without its serial. A serial that has
// no card can be judged by the serial list alone.
bool Discovery::held_by_vellix(const std::string& serial) const {
    for (auto& r : pages_.area().receivers)
        if (r.serial == serial) {
            if (broker_.serials.count(serial)) return true;
            return launcher::backend_of(r.values) == BackendType::rx888 && broker_.rx888;
        }
    return broker_.serials.count(serial) > 0;
}

// Gives the ending of a receiver's line, most exact reason first: used by Vellix, then listed but
// busy, then an RX-888 in trouble, and missing when nothing else fits.
std::string Discovery::availability_note(const launcher::ReceiverProfile& profile) const {
    if (profile.available) return "";
    bool rx888 = launcher::backend_of(profile.values) == BackendType::rx888;
    if (broker_.serials.count(profile.serial) || (rx888 && broker_.rx888))
        return " · used by Vellix";
    for (auto& dev : devices_)
        if (dev.serial == profile.serial) return " · busy";
    // A lone RX-888 card and a lone RX-888 that answers badly: that one is this receiver.
    auto is_rx888 = [](const launcher::ReceiverProfile& r) {
        return launcher::backend_of(r.values) == BackendType::rx888;
    };
    // The serials need not match, so the two are paired only when there is one of each. With two
    // RX-888 cards it would be a guess, and the line says missing.
    if (rx888 && problem_devices_.size() == 1 &&
        std::count_if(pages_.area().receivers.begin(), pages_.area().receivers.end(), is_rx888) ==
            1)
        return problem_devices_.front().label.find("needs firmware") != std::string::npos
                   ? " · needs firmware"
                   : " · not responding";
    return " · missing";
}

// Chooses what stands in the notice: the explanations if there are any, otherwise the devices in
// trouble, otherwise that nothing was found. With none of these the label is hidden.
void Discovery::show_receiver_notice() {
    GtkWidget* label = notice_;
    if (!label) return;
    std::string text;
    for (auto& e : explanations_) text += (text.empty() ? "" : "\n") + e;
    if (text.empty())
        for (auto& p : problem_devices_)
            text +=
                (text.empty() ? "" : "\n") +
                std::string(p.label.find("needs firmware") != std::string::npos
                                ? "The RX-888 is plugged in, but Morlith could not load its "
                                  "firmware. Unplug it, "
                                  "plug it back in, wait a few seconds and press Refresh receivers."
                                : "The RX-888 is plugged in but is not answering. Unplug it, plug "
                                  "it back in, wait "
                                  "a few seconds and press Refresh receivers.");
    if (text.empty() && no_receiver_found_)
        text =
            "No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few "
            "seconds and press "
            "Refresh receivers.";
    if (!text.empty()) text += "\nIf this keeps happening, press Send diagnostics on the Logs tab.";
    // Escaped before the link is put in; the other way round the link's own tags would show as
    // text.
    std::string markup = escape(text);
    const std::string words = "Send diagnostics on the Logs tab";
    for (std::size_t at = markup.find(words); at != std::string::npos;
         at = markup.find(words, at)) {
        std::string link = "<a href=\"logs\">" + words + "</a>";
        markup.replace(at, words.size(), link);
        // Steps over the whole link, which holds the same words again; searching inside it would
        // never end.
        at += link.size();
    }
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_visible(label, !text.empty());
}

// Starts the notices of plugging in. The watch is kept only when each step worked; otherwise it is
// undone on return and the log tells the user to refresh by hand.
void Discovery::watch_devices() {
    auto watch = std::make_unique<Watch>();
    std::string reason;
    watch->udev = udev_new();
    // "udev" delivers events after udev has applied its rules, so a new device's permissions are
    // already set when a listing follows.
    if (watch->udev) watch->monitor = udev_monitor_new_from_netlink(watch->udev, "udev");
    if (watch->monitor &&
        udev_monitor_filter_add_match_subsystem_devtype(watch->monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(watch->monitor) >= 0) {
        watch->source = g_unix_fd_add(udev_monitor_get_fd(watch->monitor), G_IO_IN, on_udev, this);
        watch_ = std::move(watch);
        return;
    }
    reason = g_strerror(errno);
    logs_.append("Linux did not agree to say when a receiver is plugged in (" + reason +
                     "); press Refresh receivers after plugging one in.",
                 true, "");
}

// Lets only two vendor ids through and drops events within the quiet time. Whether the device came
// or went makes no difference.
void Discovery::device_change(const std::string& vendor, bool) {
    if (vendor != "04b4" && vendor != "1df7") return;
    if (!desktop_->follows_devices() || supervisor_.closing()) return;
    if (g_get_monotonic_time() < quiet_until_) return;
    // Each further event starts the wait again, so a device that appears several times in a row
    // leads to one listing, after the bus has settled.
    if (change_timer_) g_source_remove(change_timer_);
    change_timer_ = g_timeout_add(
        static_cast<guint>(plug_quiet_ms_),
        +[](gpointer data) -> gboolean {
            auto* discovery = static_cast<Discovery*>(data);
            discovery->change_timer_ = 0;
            guarded("device refresh", [discovery] { discovery->schedule_device_refresh(); });
            return G_SOURCE_REMOVE;
        },
        this);
}

// The last check before an automatic listing, made when the wait is over because receivers may
// have started meanwhile. A request that is turned down here is dropped, not kept for later.
void Discovery::schedule_device_refresh() {
    std::int64_t now = g_get_monotonic_time();
    // Keeps only the listings of the last 60 seconds, four at most. After listings at 0, 10, 20
    // and 30 seconds a fifth at 50 is refused; at 61 the first has dropped out and one may run.
    while (!change_times_.empty() && now - change_times_.front() > 60'000'000)
        change_times_.pop_front();
    if (supervisor_.closing() || operation_.busy() || !supervisor_.restarts().empty() ||
        supervisor_.receiving() || change_times_.size() >= 4 || now < quiet_until_)
        return;
    // Only a listing that goes ahead is counted, so refused events do not use up the limit.
    change_times_.push_back(now);
    logs_.append("A USB device was plugged in or removed: looking for receivers again.", false, "");
    refresh_devices(45000);
}
