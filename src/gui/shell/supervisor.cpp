/*
 * Runs receiver engines and journal followers as child processes on the GLib main loop, and keeps
 * the Start and Stop buttons and the status line in step with them. A start plans the session, has
 * the files written on the writer, and then launches one child per planned receiver. A child ends
 * in finish_child once both its process exit and the end of its output have been seen, in
 * whichever order they come; that is where a restart, a relaunch, a deferred start or the end of
 * the main loop is decided. Most callbacks carry a weak alive_ token, and child numbers tell a
 * child from a later one at the same address.
 */
#include "gui/shell/supervisor.hpp"

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "engine/core/backend_type.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "gtk_shared/style_class.hpp"
#include "gui/planner/start.hpp"
#include "gui/planner/units.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/page_style.hpp"
#include "gui/support/user_service.hpp"
#include "platform/stop.hpp"
#include "vellix/settings/desktop.hpp"

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a failed removal from throwing, so a file that is already gone
// does no harm. Journal followers have an empty path, which is skipped.
void remove_file(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
}

std::string pid_text() {
    return std::to_string(::getpid());
}

// With an empty model the serial stands in for it and so appears twice: model "A" and serial "12"
// give "A · 12", no model gives "12 · 12".
std::string label_of(const launcher::ReceiverLaunch& launch) {
    return (launch.model.empty() ? launch.serial : launch.model) + " \u00b7 " + launch.serial;
}

// The pointer goes into the vector itself, so callers can edit the entry in place, but it lasts
// only until the vector is reassigned or grows. An unknown serial gives null.
launcher::ReceiverLaunch* launch_of(std::vector<launcher::ReceiverLaunch>& launches,
                                    const std::string& serial) {
    for (auto& l : launches)
        if (l.serial == serial) return &l;
    return nullptr;
}

}  // namespace

// Heap data for one child watch, freed by exited(). The child pointer is just compared in find()
// until a match proves that it still lives. The process is shared, so its exit can be recorded
// even when the supervisor is gone.
struct ExitWait {
    Supervisor* supervisor;
    Supervisor::Child* child;
    int number;
    std::weak_ptr<int> alive;
    ProcessPtr process;
};

Supervisor::Supervisor(const support_gui::DesktopSlot& desktop, support_gui::Operation& operation,
                       Logs& logs, Sessions& sessions, config_gui::ReceiverPages& pages)
    : desktop_(desktop), operation_(operation), logs_(logs), sessions_(sessions), pages_(pages) {
    // Its own widgets follow its own changes.
    changed.connect([this] { refresh(); });
}

// The token goes first, so callbacks still queued find it expired and leave the members alone. The
// close, autostart and restart timers hold a bare supervisor pointer without a token, so their
// sources have to be removed here or they would fire on a destroyed object.
Supervisor::~Supervisor() {
    alive_.reset();
    for (guint* t : {&changed_idle_, &close_timer_, &autostart_timer_})
        if (*t) g_source_remove(*t), *t = 0;
    for (auto& [key, restart] : restarts_)
        if (restart.timer) g_source_remove(restart.timer);
}

// The address alone is not enough: a new Child can be allocated where a finished one was freed.
// The number comes from a rising counter and tells the two apart.
Supervisor::Child* Supervisor::find(const Child* child, int number) {
    for (auto& c : children_)
        if (c.get() == child && c->number == number) return c.get();
    return nullptr;
}

// The label is copied because the child may be gone when the notice runs, and the token is checked
// before logs_ is touched.
std::function<void()> Supervisor::forced_notice(const std::string& label) {
    return [this, label, token = std::weak_ptr<int>(alive_)] {
        if (token.lock())
            logs_.append("It had not stopped 5 seconds after Stop, so Morlith ended it.", false,
                         label);
    };
}

// Finishes one asynchronous read and then either chains the next or ends the reader. The reader
// owns itself: it is deleted here when its stream ends or fails, or when the supervisor has gone.
// A null line without an error is the normal end of the stream.
void Supervisor::read_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* reader = static_cast<OutputReader*>(data);
    GError* failure = nullptr;
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length,
                                                       &failure);
    // Just a copy of the pointer; it may be used only after the token below has been found alive.
    Supervisor* supervisor = reader->supervisor;
    if (reader->alive.expired()) {
        // The window is gone, and its children with it: nothing is left to tell.
        g_free(line);
        if (failure) g_error_free(failure);
        g_object_unref(reader->stream);
        delete reader;
        return;
    }
    if (line) {
        // Built from the reported length, so a zero byte inside the line does not cut it short.
        std::string text(line, length);
        g_free(line);
        guarded("output line", [&] {
            if (reader->is_stderr) supervisor->logs_.note_stderr(text, reader->label);
            // The flag is true for a reader created in the current counts epoch. A reader made in
            // epoch 3 whose line arrives in epoch 4 is still logged, but with false.
            supervisor->logs_.append(text, reader->generation == supervisor->links.counts_epoch(),
                                     reader->label);
        });
        read_next(reader);
        return;
    }
    guarded("output end", [&] {
        if (failure && !g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            supervisor->logs_.append(std::string("Log read failed: ") + failure->message, false,
                                     reader->label);
        // The child is null for a reader created without one, and for a reader that was detached
        // because its child finished first.
        if (Child* child = reader->child) {
            // The reader is deleted below, so the child must drop its pointer before finish_child
            // walks the list.
            std::erase(child->readers, reader);
            // Stdout and stderr end separately, and just the last of them marks the output as
            // done. finish_child may destroy the child, so nothing may use it after that call.
            if (--child->open_streams == 0) {
                child->output_done = true;
                supervisor->finish_child(child);
            }
        }
    });
    if (failure) g_error_free(failure);
    g_object_unref(reader->stream);
    delete reader;
}

// A GLib input stream allows one pending operation at a time, so the next read is issued after the
// previous one has finished. Without a cancellable the read ends by data, end of stream or error.
void Supervisor::read_next(OutputReader* reader) {
    g_data_input_stream_read_line_async(reader->stream, G_PRIORITY_DEFAULT, nullptr, read_line,
                                        reader);
}

// Called once from the child watch, after GLib has collected the exit status. The shared process
// is marked as reaped before the token check, so that other holders can tell the pid no longer
// belongs to it, even with the supervisor gone.
void Supervisor::exited(GPid, gint status, gpointer data) {
    std::unique_ptr<ExitWait> wait(static_cast<ExitWait*>(data));
    wait->process->reaped = true;
    wait->process->status = status;
    if (!wait->alive.lock()) return;
    Supervisor* supervisor = wait->supervisor;
    Child* child = supervisor->find(wait->child, wait->number);
    if (!child) return;
    guarded("process end", [&] {
        // A process ended by a signal has no exit code and counts as failed, as does a non-zero
        // code: exit 0 gives true, exit 3 or a kill gives false.
        child->succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        child->exited = true;
        platform::close_stop_request(child->stop_event);
        // Cleared so that the Child destructor does not hand the same request over a second time.
        child->stop_event = nullptr;
        // Judged by the values the pages hold now, not by those the engine was launched with.
        bool rx888 = false;
        for (auto& r : supervisor->pages_.area().receivers)
            if (r.serial == child->receiver && launcher::backend_of(r.values) == BackendType::rx888)
                rx888 = true;
        supervisor->links.engine_ended(rx888);
        // The exit is often seen before the pipes have been drained, so the readers get time for
        // the last lines. If their streams end sooner, the delayed release finds nothing to do.
        if (!child->output_done) supervisor->release_output_later(child);
        supervisor->finish_child(child);
    });
}

// Covers a child that goes away without exited() having run, for example together with the
// supervisor.
Supervisor::Child::~Child() {
    platform::close_stop_request(stop_event);
}

// Wraps the three pipes in streams that close their descriptors, and starts one reader each for
// stderr and stdout. With a null child the readers log under an empty label and finish nothing.
void Supervisor::attach_output(Process& process, Child* child) {
    process.input = g_unix_output_stream_new(process.pipes[0], TRUE);
    OutputReader* readers[2];
    for (int i = 0; i < 2; ++i) {
        // Index 0 reads pipe 2, which is stderr, and index 1 reads pipe 1, which is stdout; the
        // is_stderr flag below follows the same index.
        GInputStream* pipe = g_unix_input_stream_new(process.pipes[i == 0 ? 2 : 1], TRUE);
        GDataInputStream* stream = g_data_input_stream_new(pipe);
        // The data stream holds its own reference to the pipe stream, so the local one is given
        // up.
        g_object_unref(pipe);
        g_data_input_stream_set_newline_type(stream, G_DATA_STREAM_NEWLINE_TYPE_ANY);
        readers[i] = new OutputReader{
            this, stream, child, links.counts_epoch(), child ? child->label : "", i == 0, alive_};
    }
    // The streams own the descriptors from here on. The -1 marks keep the process object from
    // using or closing numbers that may since belong to something else.
    process.pipes[0] = process.pipes[1] = process.pipes[2] = -1;
    if (child) child->readers = {readers[0], readers[1]};
    read_next(readers[0]);
    read_next(readers[1]);
}

// The child enters children_ before its process exists, so an engine counts as receiving as soon
// as this returns, and a stop during the spawn has a place to be noted. The config path is empty
// for journal followers.
void Supervisor::launch_child(const std::vector<std::string>& arguments,
                              const launcher::ReceiverLaunch& launch,
                              const std::string& config_path, bool follower) {
    auto child = std::make_unique<Child>();
    child->receiver = launch.serial;
    child->label = (launch.model.empty() ? launch.serial : launch.model) + " · " + launch.serial;
    child->config_path = config_path;
    child->follower = follower;
    child->started = std::chrono::steady_clock::now();
    child->number = ++child_serial_;
    Child* raw = child.get();
    int number = raw->number;
    children_.push_back(std::move(child));
    spawn_process_async(
        arguments, alive_, [this, raw, number](ProcessPtr process, const std::string& failure) {
            Child* child = nullptr;
            for (auto& c : children_)
                if (c.get() == raw && c->number == number) child = c.get();
            // The child left the list while the process was being started. Nobody would read its
            // output or wait for it, so the process is ended at once.
            if (!child) {
                if (process) force_exit(*process);
                return;
            }
            if (!process) {
                logs_.append("Could not start the receiver program: " + failure, false,
                             child->label);
                // Without a process no exit or end of stream will ever be reported. The flags are
                // set by hand so that finish_child gets past its first check; an engine that was
                // not asked to stop can then be scheduled for a restart like one that failed.
                child->exited = child->output_done = true;
                child->open_streams = 0;
                finish_child(child);
                return;
            }
            child->process = process;
            attach_output(*process, child);
            // Ownership of the ExitWait passes to exited(), which deletes it.
            g_child_watch_add(process->pid, exited,
                              new ExitWait{this, child, child->number, alive_, process});
            // Stopped while it was starting.
            if (child->stop_requested)
                ask_to_stop(process, forced_notice(child->label), &child->stop_event);
        });
}

// A process started by the engine can inherit the pipes and hold them open after the engine has
// exited, and the child would then never finish. After 2 seconds the readers are detached and the
// child is finished without them; they go on logging until their streams end.
void Supervisor::release_output_later(Child* child) {
    struct Later {
        Supervisor* supervisor;
        Child* child;
        int number;
        std::weak_ptr<int> alive;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 2000,
        +[](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            if (!later->alive.lock()) return G_SOURCE_REMOVE;
            guarded("output release", [later] {
                for (auto& c : later->supervisor->children_) {
                    // A child whose output ended within the 2 seconds has output_done set or has
                    // left the list, and is passed over.
                    if (c.get() != later->child || c->number != later->number || c->output_done)
                        continue;
                    for (OutputReader* r : c->readers) r->child = nullptr;
                    c->readers.clear();
                    c->output_done = true;
                    later->supervisor->finish_child(c.get());
                    // finish_child erases from children_, which invalidates this loop, so it has
                    // to be left at once.
                    return;
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Later{this, child, child->number, alive_},
        +[](gpointer data) { delete static_cast<Later*>(data); });
}

// Wider than "an engine process runs": it is also true while a restart is pending, while an engine
// is still starting or stopping, and while an exited one waits for its output to end. Journal
// followers do not count.
bool Supervisor::receiving() const {
    if (!restarts_.empty()) return true;
    for (auto& c : children_)
        if (!c->follower) return true;
    return false;
}

// Describes the receivers from launches_ while receiving and from a fresh plan of the pages
// otherwise. A live state with an empty launches_ falls back to the plan as well.
std::vector<listening_gui::ConsoleReceiver> Supervisor::console_receivers() const {
    std::vector<listening_gui::ConsoleReceiver> out;
    bool live = receiving();
    try {
        std::vector<launcher::ReceiverLaunch> plan;
        if (live) plan = launches_;
        if (plan.empty()) {
            // A ticked receiver not listed right now is still configured: the console says
            // the receivers are stopped, not that there are none.
            launcher::SessionProfile session = pages_.session();
            for (auto& r : session.receivers) r.available = true;
            plan = launcher::plan_receivers(session);
        }
        for (const auto& launch : plan) {
            listening_gui::ConsoleReceiver r;
            r.serial = launch.serial;
            r.model = launch.model;
            // The engine's span: what its capture really holds, not what the hardware samples.
            const double c = launch.options.frequency,
                         half = usable_half_width * launch.options.capture_width;
            // Both edges are clamped. A centre of 500000 with a half width of 600000 would reach
            // -100000 and is listed as 1000 to 1100000.
            r.low = std::max(c - half, 1000.0);
            r.high = std::min(c + half, 2000000000.0);
            if (live) {
                // The options come first and the value map second. A live receiver with a socket
                // in neither place is listed as not running.
                r.socket = launch.options.audio_control;
                if (r.socket.empty()) {
                    auto it = launch.values.find("audio-control");
                    if (it != launch.values.end()) r.socket = it->second;
                }
                r.running = !r.socket.empty();
            }
            out.push_back(r);
        }
    } catch (...) {
        // A session that cannot be planned lists what was made so far.
    }
    return out;
}

// Returns the text to show, or an empty string when there is nothing to report, which includes an
// unset program path. A path that cannot be examined counts as missing, since fs::exists then
// returns false.
std::string Supervisor::tuner_problem() const {
    const std::string& program = engine_program_;
    std::error_code ec;
    if (program.empty() || fs::exists(program, ec)) return {};
    return "Reinstall Morlith (" + fs::path(program).filename().string() + " is missing).";
}

// Stricter than held_here(): an engine that has been asked to stop is no longer owned, though its
// process may still be running.
bool Supervisor::owned(const std::string& serial) const {
    for (auto& c : children_)
        if (c->receiver == serial && !c->exited && !c->stop_requested && !c->follower) return true;
    return false;
}

// An engine being stopped still counts, because it has not exited yet. The match is by backend or
// by model prefix, so a receiver with that model counts even if its values name another backend.
bool Supervisor::own_rx888_running() const {
    for (auto& c : children_) {
        if (c->exited || c->follower) continue;
        for (auto& r : pages_.area().receivers)
            if (r.serial == c->receiver && (launcher::backend_of(r.values) == BackendType::rx888 ||
                                            r.model.starts_with("RX-888")))
                return true;
    }
    return false;
}

// Decides whether an ended engine is to be started again. A clean exit and a requested stop are
// final. The config path is required because the restart reuses that file, which also rules out an
// engine launched without one.
bool restart_due(const Supervisor::Child& child) {
    return !child.follower && !child.succeeded && !child.stop_requested &&
           !child.config_path.empty();
}

// True until the process has really exited, so a receiver that is still stopping counts as held.
bool Supervisor::held_here(const std::string& serial) const {
    for (auto& c : children_)
        if (c->receiver == serial && !c->exited && !c->follower) return true;
    return false;
}

// First half of a start: checks, planning and handing the files to the writer. It returns before
// an engine exists; start_engines() carries on from the writer's callback.
void Supervisor::start() {
    if (links.listing_blocks_start()) {
        logs_.error("Refresh receivers successfully before starting reception.");
        return;
    }
    // receiving() includes receivers waiting for a restart, so a start cannot give such a receiver
    // a second engine.
    if (receiving() || operation_.busy() || links.service_active()) return;
    // Keep receiving when logged out: the receivers go to the service of the user's account,
    // when its program is there to run them.
    if (vellix::desktop::stay_on_air()) {
        if (user_service::helper_installed()) {
            links.user_service("enable");
            return;
        }
        logs_.append(
            user_service::missing_helper_text() + " Start receivers runs them with this window.",
            true, "");
    }
    ++session_epoch_;
    if (std::string problem = tuner_problem(); !problem.empty()) {
        logs_.error(problem);
        return;
    }
    // Start saves the session: never over one that did not load.
    if (std::string refusal = sessions_.save_refusal(); !refusal.empty()) {
        logs_.error(refusal);
        return;
    }
    std::vector<launcher::ReceiverLaunch> plan;
    std::vector<std::string> paths;
    launcher::SessionProfile session;
    try {
        session = pages_.session();
        plan = launcher::plan_receivers(session);
        // paths runs parallel to plan: start_engines() launches plan[i] with paths[i], so the two
        // must keep the same length and order.
        paths = launcher::assign_engine_files(plan, ::getpid());
    } catch (const std::exception& e) {
        std::string message = e.what();
        stop();
        logs_.error(message);
        return;
    }
    // The files are synced to disk on the writer; the engines start when they are there.
    // What shows the operation (the pages' planning among it) comes in the turn after the
    // click's, which holds only the click's own work.
    operation_.set(true);
    turns_.add([this] { changed(); });
    // The write works on copies because it runs while the main thread goes on and the pages may
    // change. The session path is worked out here, when the lambda is made, not on the writer.
    sessions_.writer().submit(
        [plan, paths, session, session_path = launcher::config_path("session.conf")] {
            launcher::write_start(plan, paths, session, session_path);
        },
        alive_,
        [this, plan, paths](const std::string& failure) mutable {
            // Cleared before the result is looked at, so a failed write does not leave the
            // launcher busy.
            operation_.set(false);
            start_engines(std::move(plan), std::move(paths), failure);
        });
    sessions_.remember_receivers(session);
}

// Second half of a start, with three outcomes: the write failed, the window began closing
// meanwhile, or the engines are launched.
void Supervisor::start_engines(std::vector<launcher::ReceiverLaunch> plan,
                               std::vector<std::string> paths, const std::string& failure) {
    if (!failure.empty() || closing_) {
        if (failure.empty()) {
            // The files were written but no engine will use them, and with no Child to own them
            // finish_child would never remove them.
            for (auto& path : paths) remove_file(path);
            return;
        }
        stop();
        // If engines are still stopping, the log stays open for their last lines and finish_child
        // closes it after the last one.
        if (!receiving()) logs_.close_session_log();
        logs_.error(failure);
        return;
    }
    logs_.open_session_log();
    links.session_started();
    // Later lookups by serial go here: restart_receiver(), relaunch_receiver(), restart_with() and
    // commit() all work from this list.
    launches_ = plan;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        logs_.append(
            "Starting receiver using the current settings.", false,
            (plan[i].model.empty() ? plan[i].serial : plan[i].model) + " · " + plan[i].serial);
        launch_child(launcher::engine_command(engine_program_, paths[i]), plan[i], paths[i], false);
    }
    links.mark_applied();
    // The engines are on their way: the Live page and what shows them running, each in a
    // turn of its own.
    turns_.add([this] { links.show_tab(support_gui::Tab::live_ft8); });
    turns_.add([this] { changed(); });
}

// Asks the engines to stop and returns without waiting. The flag is also set on an engine that has
// exited but still has output pending, so that finish_child reports it as stopped and does not
// restart it. An engine with no process yet is asked by the callback in launch_child().
void Supervisor::mark_stopped() {
    for (auto& c : children_) {
        if (c->follower || c->stop_requested) continue;
        c->stop_requested = true;
        if (!c->exited) {
            logs_.append("Stopping receiver…", false, c->label);
            if (c->process) ask_to_stop(c->process, forced_notice(c->label), &c->stop_event);
        }
    }
}

// Cancels whatever could bring an engine back (the deferred start, relaunches and restart timers)
// before asking the running ones to stop. The engines leave later through finish_child.
void Supervisor::stop() {
    start_when_stopped_ = false;
    relaunch_after_exit_.clear();
    sessions_.remember_session();
    for (auto& [key, restart] : restarts_) {
        if (restart.timer) g_source_remove(restart.timer);
        // A receiver waiting for its restart has no child any more, so the restart entry is the
        // last owner of its file.
        remove_file(restart.config_path);
        logs_.append("Automatic restart cancelled.", false, restart.label);
    }
    restarts_.clear();
    // After a stop the count begins anew, so the next failure is attempt 1 with the delay for 1.
    restart_attempts_.clear();
    mark_stopped();
    if (stop_button_) gtk_widget_set_sensitive(stop_button_, FALSE);
}

// Called wherever one of the two end conditions is met, and does its work on the call that finds
// both. It destroys the child, so callers must not touch it afterwards.
void Supervisor::finish_child(Child* child) {
    if (!child->exited || !child->output_done) return;
    if (!child->follower)
        logs_.append(child->succeeded || child->stop_requested
                         ? "Receiver stopped."
                         : "Receiver exited with an error. Other receivers continue.",
                     false, child->label);
    bool restart = restart_due(*child) && desktop_->starts_engines_itself() && !closing_;
    // Copied out because the child is destroyed below while these are still needed.
    std::string key = child->receiver, label = child->label, path = child->config_path;
    bool follower = child->follower, asked = child->stop_requested;
    // The restart entry is made before the child leaves children_. That keeps receiving() true
    // during the wait, so the session log stays open and the session does not count as over.
    if (restart)
        schedule_restart(key, label, path, std::chrono::steady_clock::now() - child->started);
    else
        remove_file(path);
    // A reader that outlives the child must not reach back to it.
    for (OutputReader* r : child->readers) r->child = nullptr;
    std::erase_if(children_, [child](const std::unique_ptr<Child>& c) { return c.get() == child; });
    // Done before receiving() is asked: the relaunch adds a new child, so a restart with new
    // settings does not look like the end of the session. The erase yields 1 just for a receiver
    // that restart_with() marked.
    if (!follower && !closing_ && relaunch_after_exit_.erase(key)) relaunch_receiver(key);
    if (!receiving()) {
        if (!follower) {
            sessions_.remember_session();
            links.mark_applied();
        }
        logs_.close_session_log();
        if (start_when_stopped_ && !closing_) {
            start_when_stopped_ = false;
            // Started from an idle turn, so start() does not run inside the callback that is
            // finishing this child. The token covers a supervisor destroyed in between.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer d) -> gboolean {
                    auto* token = static_cast<std::pair<Supervisor*, std::weak_ptr<int>>*>(d);
                    if (token->second.lock()) guarded("start", [token] { token->first->start(); });
                    return G_SOURCE_REMOVE;
                },
                new std::pair<Supervisor*, std::weak_ptr<int>>(this, alive_),
                +[](gpointer d) {
                    delete static_cast<std::pair<Supervisor*, std::weak_ptr<int>>*>(d);
                });
        }
    }
    // While closing, nothing is refreshed; the last child to finish ends the main loop, ahead of
    // the deadline set in close_now().
    if (closing_) {
        if (children_.empty()) gtk_main_quit();
        return;
    }
    // Engines ending together (a Stop) refresh the pages once, when the last of them has
    // ended, and in a turn of its own: each refresh plans the session again.
    const bool others_stopping = std::any_of(children_.begin(), children_.end(),
                                             [](const auto& c) { return c->stop_requested; });
    // With three engines stopped together, the first two still see a stopping one and skip the
    // update; the third sees none and asks for it. An engine that ended unasked gets its update
    // regardless.
    if (!(asked && others_stopping)) changed_soon();
}

// Calls made before the idle turn runs are merged into one changed().
void Supervisor::changed_soon() {
    if (changed_idle_) return;
    changed_idle_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer d) -> gboolean {
            auto* token = static_cast<std::pair<Supervisor*, std::weak_ptr<int>>*>(d);
            if (token->second.lock()) {
                // Zeroed before changed() runs, so a handler that asks for another update gets a
                // new turn instead of being dropped.
                token->first->changed_idle_ = 0;
                guarded("update", [token] { token->first->changed(); });
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<Supervisor*, std::weak_ptr<int>>(this, alive_),
        +[](gpointer d) { delete static_cast<std::pair<Supervisor*, std::weak_ptr<int>>*>(d); });
}

// Keeps one pending restart per receiver and counts the attempts, from which restart_delay()
// derives the wait in seconds.
void Supervisor::schedule_restart(const std::string& key, const std::string& label,
                                  const std::string& config_path,
                                  std::chrono::nanoseconds run_time) {
    // A run of more than 600 seconds wipes earlier failures. After four attempts, a run of 20
    // seconds leads to attempt 5, and a run of 601 seconds to attempt 1.
    if (run_time > std::chrono::seconds(600)) restart_attempts_[key] = 0;
    int n = ++restart_attempts_[key];
    int delay = restart_delay(n);
    logs_.append(
        "Starting it again in " + std::to_string(delay) + " s (attempt " + std::to_string(n) + ").",
        false, label);
    auto& entry = restarts_[key];
    // A second failure before the first restart ran: the earlier timer goes, so one
    // receiver never gets two engines.
    if (entry.timer) g_source_remove(entry.timer);
    // The replaced file has no engine left to read it. If the path is the same it has to stay,
    // because the new restart is about to use it.
    if (!entry.config_path.empty() && entry.config_path != config_path)
        remove_file(entry.config_path);
    entry.config_path = config_path;
    entry.label = label;
    struct Fire {
        Supervisor* supervisor;
        std::string key;
    };
    // The callback gets the key and looks the entry up again, because the entry can be erased
    // before the timer fires. The destroy notify frees the Fire object, whether the timer ran or
    // was removed.
    entry.timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay),
        +[](gpointer d) -> gboolean {
            auto* fire = static_cast<Fire*>(d);
            auto it = fire->supervisor->restarts_.find(fire->key);
            // GLib drops this source when the callback returns. Zeroing the id first keeps others
            // from removing a source that no longer exists.
            if (it != fire->supervisor->restarts_.end()) it->second.timer = 0;
            guarded("restart", [fire] { fire->supervisor->restart_receiver(fire->key); });
            return G_SOURCE_REMOVE;
        },
        new Fire{this, key}, +[](gpointer d) { delete static_cast<Fire*>(d); });
}

// Runs when the restart timer fires and launches the engine again with its existing config file,
// which commit() and restart_with() may have rewritten during the wait.
void Supervisor::restart_receiver(const std::string& key) {
    auto it = restarts_.find(key);
    if (it == restarts_.end()) return;
    // Copied and erased first: the label and path are still needed below, and a failed launch has
    // to be able to create a new entry under the same key.
    Restart restart = it->second;
    restarts_.erase(it);
    const launcher::ReceiverLaunch* launch = nullptr;
    for (auto& l : launches_)
        if (l.serial == key) launch = &l;
    if (closing_ || !launch) {
        remove_file(restart.config_path);
    } else {
        logs_.append("Starting receiver using the current settings.", false, restart.label);
        try {
            launch_child(launcher::engine_command(engine_program_, restart.config_path), *launch,
                         restart.config_path, false);
        } catch (const std::exception& e) {
            logs_.append(std::string("Could not start it again: ") + e.what(), false,
                         restart.label);
            // A run time of 0 never resets the count, so repeated launch failures keep raising the
            // attempt number.
            schedule_restart(key, restart.label, restart.config_path, std::chrono::nanoseconds(0));
        }
    }
    changed();
}

// Starts a receiver again with the settings that restart_with() put into launches_. It is called
// once the old engine has finished and its file has been removed, so it writes a new one. A
// failure here is logged and not scheduled again.
void Supervisor::relaunch_receiver(const std::string& key) {
    const launcher::ReceiverLaunch* launch = nullptr;
    for (auto& l : launches_)
        if (l.serial == key) launch = &l;
    if (!launch) return;
    // The process id and a rising counter keep the names apart: process 4321 making its third
    // relaunch uses session-4321-r3.conf.
    std::string path = launcher::config_path("session-" + pid_text() + "-r" +
                                             std::to_string(++relaunches_) + ".conf");
    std::string label =
        (launch->model.empty() ? launch->serial : launch->model) + " · " + launch->serial;
    try {
        launcher::save(path, launch->values);
        logs_.append("Starting receiver using the current settings.", false, label);
        launch_child(launcher::engine_command(engine_program_, path), *launch, path, false);
    } catch (const std::exception& e) {
        remove_file(path);
        logs_.append(std::string("Could not start it again: ") + e.what(), false, label);
    }
}

// Asks first if receivers are active, otherwise closes at once. A further call while closing ends
// the remaining processes by force. When the close does not go ahead, declined is called if one
// was given.
void Supervisor::close(std::function<void()> declined) {
    if (closing_) {
        for (auto& c : children_)
            if (!c->exited && c->process && force_exit(*c->process))
                logs_.append(
                    "The window was closed again, so Morlith ended this receiver without waiting.",
                    false, c->label);
        return;
    }
    // The question is already on screen, so a repeated request is declined instead of opening a
    // second dialog.
    if (close_asked_) {
        if (declined) declined();
        return;
    }
    // A listing ends at once; another operation is waited for.
    if (operation_.busy() && !links.end_listing()) {
        logs_.append("Wait for the current device or service operation to finish before closing.",
                     true, "");
        if (declined) declined();
        return;
    }
    if (!receiving()) {
        close_now();
        return;
    }
    close_asked_ = true;
    auto token = std::weak_ptr<int>(alive_);
    desktop_->confirm(
        links.window(),
        "Stop all receivers started by this launcher and close?\n\nAn enabled system service "
        "continues "
        "independently of this window.",
        [this, token] {
            // The answer can arrive after the supervisor is gone, so the token is checked before a
            // member is touched.
            if (!token.lock()) return;
            close_asked_ = false;
            guarded("close", [this] { close_now(); });
        },
        [this, token, declined] {
            if (!token.lock()) return;
            close_asked_ = false;
            if (declined) declined();
        });
}

void Supervisor::close_now() {
    // Read before stop(), which can change the answer: with nothing but a pending restart, stop()
    // drops it, children_ is empty, and the main loop ends right away.
    bool was_receiving = receiving();
    sessions_.remember_session();
    // Set before stop(), so that an engine ending from here on is neither restarted nor
    // relaunched, and finish_child quits after the last child.
    closing_ = true;
    if (was_receiving) {
        stop();
        if (GtkWindow* window = links.window()) gtk_widget_set_sensitive(GTK_WIDGET(window), FALSE);
    }
    if (children_.empty()) {
        gtk_main_quit();
        return;
    }
    if (was_receiving) {
        support_gui::set_label_text(
            GTK_LABEL(status_label_),
            "Stopping the receivers. The window closes when they have stopped.");
        gtk_widget_show(status_label_);
    }
    // The deadline: after 10 seconds the remaining processes are ended by force and the main loop
    // quits, whether or not their ends have been reported.
    close_timer_ = g_timeout_add_seconds(
        10,
        +[](gpointer d) -> gboolean {
            auto* supervisor = static_cast<Supervisor*>(d);
            // The source is gone once this callback returns, so the destructor must not try to
            // remove it.
            supervisor->close_timer_ = 0;
            guarded("close", [supervisor] {
                for (auto& c : supervisor->children_)
                    if (!c->exited && c->process && force_exit(*c->process))
                        supervisor->logs_.append(
                            "The window was closing, so Morlith ended this receiver without "
                            "waiting.",
                            false, c->label);
            });
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Polls every 3 seconds until Start can be pressed, then presses it once. The scheduled flag turns
// later calls into no-ops. Readiness is read from the button, so it depends on refresh() keeping
// the button's state current.
void Supervisor::schedule_autostart() {
    if (!desktop_->starts_engines_itself() || closing_ || autostart_scheduled_ ||
        !support_gui::saved_bool(*desktop_, "Startup", "start-receivers", false))
        return;
    autostart_scheduled_ = true;
    autostart_tries_ = 0;
    logs_.append("Receivers start when Morlith opens (Settings): starting them in a few seconds.",
                 false, "");
    autostart_timer_ = g_timeout_add_seconds(
        3,
        +[](gpointer d) -> gboolean {
            auto* supervisor = static_cast<Supervisor*>(d);
            bool go_on = false;
            guarded("automatic start", [supervisor, &go_on] {
                // The user has started the receivers already or is leaving; go_on stays false and
                // the polling ends.
                if (supervisor->closing_ || supervisor->receiving()) return;
                bool was_busy = supervisor->operation_.busy() || supervisor->pages_.area().applying;
                if (!was_busy && gtk_widget_get_sensitive(supervisor->start_button_)) {
                    supervisor->autostart_timer_ = 0;
                    supervisor->logs_.append("Starting the receivers (start when Morlith opens).",
                                             false, "");
                    supervisor->start();
                    return;
                }
                // Tries 1 to 29 keep the timer going and the 30th gives up, which is 30 times 3
                // seconds, or about 90 seconds after scheduling.
                if (++supervisor->autostart_tries_ <= 29) {
                    go_on = true;
                    return;
                }
                // When the launcher was not busy, the status label already holds the reason
                // refresh() found for keeping Start disabled, so that text is reused.
                supervisor->logs_.append(
                    was_busy ? "Did not start the receivers on their own: the launcher stayed busy."
                             : std::string("Did not start the receivers on their own: ") +
                                   gtk_label_get_text(GTK_LABEL(supervisor->status_label_)),
                    false, "");
            });
            if (!go_on) supervisor->autostart_timer_ = 0;
            return go_on ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
}

// Follows the journal of each installed receiver unit through a follower child, and fills
// launches_ with the saved session's settings for it where they can be matched.
void Supervisor::show_journal() {
    // launches_ is cleared below, and running engines still need it for restarts and live changes.
    if (receiving()) return;
    stop_journals();
    launches_.clear();
    logs_.clear_output_history();
    std::vector<launcher::ReceiverLaunch> preview;
    try {
        std::string path = launcher::config_path("session.conf");
        if (fs::exists(path)) {
            auto profile = launcher::load_session(path);
            // A saved session without receivers is treated as a single receiver under the serial
            // "legacy", made from the session's own values.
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
        // Not fatal: the units are still followed, with the plain launch made further down in
        // place of the saved settings.
        logs_.append(std::string("Service preview unavailable: ") + e.what(), true, "");
        preview.clear();
    }
    try {
        auto units = user_service::installed_units(user_service::unit_folder());
        // The loop starts at index 1, so the first unit is not followed and a list of fewer than
        // two leaves nothing to follow. Three units give two followers.
        if (units.size() < 2) {
            logs_.append(
                "No receiver runs as a service of your account: switch on \"Keep receiving and "
                "sharing when I'm "
                "logged out\" on the Sharing tab, then press Start receivers.",
                true, "");
            return;
        }
        for (std::size_t i = 1; i < units.size(); ++i) {
            std::string serial = launcher::receiver_serial_from_user_unit(units[i]);
            launcher::ReceiverLaunch launch;
            bool found = false;
            for (const auto& p : preview)
                if (p.serial == serial) launch = p, found = true;
            // A "legacy" unit carries no real serial, so it is matched to the saved receiver when
            // there is exactly one and no doubt about which is meant.
            if (!found && serial == "legacy" && preview.size() == 1)
                launch = preview[0], found = true;
            if (!found) {
                launch.serial = serial;
                launch.model = "Receiver";
                launch.options.wideband = true;
                for (const auto& d : links.devices())
                    if (d.serial == serial) launch.model = d.label;
            }
            launches_.push_back(launch);
            // The empty path and the follower flag keep finish_child from removing a file or
            // scheduling a restart for this child.
            launch_child(user_service::journal_command(units[i]), launch, "", true);
        }
        links.show_tab(support_gui::Tab::live_ft8);
        logs_.append(
            "Following all installed receiver journals. Journal access depends on your account "
            "permissions.",
            true, "");
    } catch (const std::exception& e) {
        logs_.error(e.what());
    }
}

// The followers' counterpart of mark_stopped(). They remain in children_ until they have finished,
// and one that is still being spawned is asked to stop by the callback in launch_child().
void Supervisor::stop_journals() {
    for (auto& c : children_) {
        if (!c->follower || c->exited || c->stop_requested) continue;
        c->stop_requested = true;
        if (c->process) ask_to_stop(c->process, forced_notice(c->label), &c->stop_event);
    }
}

bool Supervisor::following_journal() const {
    for (const auto& c : children_)
        if (c->follower) return true;
    return false;
}

// A receiver between restart_with() and its relaunch is no longer owned, so the relaunch set is
// checked as well. One that merely waits in restarts_ is not listed.
std::vector<launcher::ReceiverLaunch> Supervisor::running_launches() const {
    std::vector<launcher::ReceiverLaunch> running;
    for (auto& l : launches_)
        if (owned(l.serial) || relaunch_after_exit_.count(l.serial)) running.push_back(l);
    return running;
}

// Records a change in launches_ and in the config files that a later restart would read. It does
// not talk to the running engine.
void Supervisor::commit(const std::string& serial,
                        const std::function<void(launcher::ReceiverLaunch&)>& change) {
    launcher::ReceiverLaunch* r = launch_of(launches_, serial);
    if (!r) return;
    change(*r);
    // An engine with nothing to run keeps its files as they are.
    const auto& o = r->options;
    if (o.decoder_channels.empty() && !o.receivers_mode && o.audio_channels.empty()) return;
    std::vector<std::string> paths;
    for (auto& c : children_)
        if (c->receiver == serial && !c->follower && !c->config_path.empty())
            paths.push_back(c->config_path);
    // A receiver waiting for its restart has no child, so its file is found through the restart
    // entry.
    if (auto it = restarts_.find(serial); it != restarts_.end())
        paths.push_back(it->second.config_path);
    for (auto& path : paths) {
        // Handled per file, so one that cannot be saved does not keep the others from being
        // updated.
        try {
            launcher::save(path, r->values);
        } catch (const std::exception& e) {
            logs_.append(
                std::string("Could not update the receiver's restart settings: ") + e.what(), false,
                serial);
        }
    }
}

// Replaces the receiver's settings and has them take effect through a new engine. A running engine
// is asked to stop and finish_child relaunches it; with a restart pending, the waiting file is
// rewritten so that the timer picks up the new values.
void Supervisor::restart_with(const std::string& serial, const launcher::ReceiverLaunch& wanted) {
    launcher::ReceiverLaunch* running = launch_of(launches_, serial);
    if (!running) return;
    launcher::ReceiverLaunch copy = wanted;
    // The relaunched engine keeps its control socket, so live controls keep working.
    std::string socket = running->values.count("audio-control")
                             ? running->values.at("audio-control")
                             : copy.options.audio_control;
    // Set in both places because the value map is what gets written to the config file, while
    // console_receivers() looks at the options first.
    copy.values["audio-control"] = socket;
    copy.options.audio_control = socket;
    *running = copy;
    Child* engine = nullptr;
    for (auto& c : children_)
        if (c->receiver == serial && !c->follower && !c->exited && !c->stop_requested)
            engine = c.get();
    if (engine) {
        relaunch_after_exit_.insert(serial);
        // Also makes restart_due() false, so the receiver comes back through the relaunch alone
        // and not through a scheduled restart too.
        engine->stop_requested = true;
        logs_.append("Stopping receiver\u2026", false, engine->label);
        if (engine->process)
            ask_to_stop(engine->process, forced_notice(engine->label), &engine->stop_event);
    } else if (auto r = restarts_.find(serial); r != restarts_.end()) {
        try {
            launcher::save(r->second.config_path, copy.values);
        } catch (const std::exception& e) {
            logs_.append(
                std::string("Could not update the receiver's restart settings: ") + e.what(), false,
                label_of(copy));
        }
    }
}

// The order matters: stop() clears start_when_stopped_, so the flag is set after it. finish_child
// acts on it once nothing is receiving any more.
void Supervisor::restart_all() {
    stop();
    start_when_stopped_ = true;
}

// Takes over the plan for display and lookup without creating children, so receiving() does not
// become true through it.
void Supervisor::service_runs(const std::vector<launcher::ReceiverLaunch>& plan) {
    stop_journals();
    launches_ = plan;
    logs_.clear_output_history();
}

void Supervisor::build_buttons(GtkWidget* row) {
    start_button_ = gtk_button_new_with_label("Start receivers");
    gtk_style_context_add_class(gtk_widget_get_style_context(start_button_), "primary");
    stop_button_ = gtk_button_new_with_label("Stop");
    for (GtkWidget* b : {start_button_, stop_button_})
        gtk_box_pack_start(GTK_BOX(row), b, FALSE, FALSE, 0);
    g_signal_connect(start_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Start", [d] { static_cast<Supervisor*>(d)->start(); });
                     }),
                     this);
    g_signal_connect(stop_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Stop", [d] {
                             // Receivers handed to the service of the account stop there.
                             auto* supervisor = static_cast<Supervisor*>(d);
                             // A pending restart counts as receiving, so in that case Stop cancels
                             // it here instead of turning to the service.
                             if (supervisor->links.service_active() && !supervisor->receiving())
                                 supervisor->links.user_service("stop");
                             else
                                 supervisor->stop();
                         });
                     }),
                     this);
}

// Both labels are exempt from show_all, so showing the whole window does not reveal them; the
// status label appears through refresh(), say() or close_now().
void Supervisor::build_status(GtkWidget* box) {
    status_label_ = support_gui::label("", "muted");
    gtk_widget_set_no_show_all(status_label_, TRUE);
    status_detail_ = support_gui::label("", "small");
    // Shortened in the middle, so a long profile path keeps both its beginning and its file name.
    gtk_label_set_ellipsize(GTK_LABEL(status_detail_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_no_show_all(status_detail_, TRUE);
    gtk_box_pack_start(GTK_BOX(box), status_label_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), status_detail_, FALSE, FALSE, 0);
}

void Supervisor::build_autostart_card(GtkWidget* settings_column) {
    GtkWidget* startup = support_gui::card(settings_column, "START WHEN MORLITH OPENS");
    autostart_check_ = gtk_check_button_new_with_label("Start the receivers when Morlith opens");
    gtk_widget_set_tooltip_text(
        autostart_check_,
        "A few seconds after Morlith opens, once it has found the receivers, it presses Start "
        "receivers for you, with the current settings. For a station that must come back on "
        "its own after a power cut or an update, also have the computer sign in and open "
        "Morlith by itself.");
    // Set before the toggled handler is connected, so loading the saved choice does not write it
    // back.
    gtk_toggle_button_set_active(
        GTK_TOGGLE_BUTTON(autostart_check_),
        support_gui::saved_bool(*desktop_, "Startup", "start-receivers", false));
    g_signal_connect(autostart_check_, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* supervisor = static_cast<Supervisor*>(d);
                         guarded("start-up setting", [t, supervisor] {
                             if (!supervisor->desktop_->keeps_choices()) return;
                             bool on = gtk_toggle_button_get_active(t);
                             std::string failed = support_gui::edit_key_file(
                                 support_gui::activity_path(), [on](GKeyFile* f) {
                                     g_key_file_set_boolean(f, "Startup", "start-receivers", on);
                                 });
                             if (!failed.empty())
                                 supervisor->logs_.append(
                                     "Cannot save the start-up setting: " + failed, false, "");
                         });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(startup), autostart_check_, FALSE, FALSE, 0);
    GtkWidget* note = support_gui::label(
        "To open Morlith when you sign in, add it to your desktop's autostart "
        "programs (a Morlith entry in ~/.config/autostart does it). Set the "
        "desktop to sign you in automatically if the station runs unattended.",
        "small");
    // Wrapped to the column, so the Settings columns stay side by side.
    gtk_label_set_max_width_chars(GTK_LABEL(note), 60);
    gtk_box_pack_start(GTK_BOX(startup), note, FALSE, FALSE, 0);
}

// The text stays until the next refresh(), which overwrites the label and may hide it. Before
// build_status() has run there is no label and the call does nothing.
void Supervisor::say(const std::string& text) {
    if (!status_label_) return;
    support_gui::set_label_text(GTK_LABEL(status_label_), text.c_str());
    gtk_widget_show(status_label_);
}

// Plans the session anew and derives the button states, tooltip and status line from the result.
// It also decides when an automatic start may go ahead, since that waits for the Start button to
// become sensitive.
void Supervisor::refresh() {
    // Half-applied pages wait for the apply's own change.
    if (!links.window() || !start_button_ || pages_.area().applying) return;
    launcher::SessionProfile session = pages_.session();
    bool all_available = true;
    std::string busy_serial;
    for (auto& r : session.receivers) {
        if (r.enabled && !r.available) {
            busy_serial = r.serial;
            all_available = false;
        }
        // Marked available after the real state has been noted, so the plan can still tell whether
        // the selection fits when a receiver is absent. If several are missing, the last one is
        // named.
        r.available = true;
    }
    std::string status;
    bool failed = false;
    try {
        auto plan = launcher::plan_receivers(session);
        status =
            receiving()
                ? "Receiving. RF/IF gain, AGC, antenna, correction and audio tuning apply live."
                : "Ready. Selected bands fit " + std::to_string(plan.size()) + " receiver(s).";
        if (!all_available && !receiving())
            status = "Receiver " + busy_serial +
                     " is busy or missing. Refresh or change selection before local Start.";
    } catch (const std::exception& e) {
        status = e.what();
        failed = true;
        // This is what disables Start further down when the session cannot be planned.
        all_available = false;
    }
    const bool blocked = links.listing_blocks_start();
    if (blocked && !receiving())
        status = "Device discovery failed. Last device list retained; retry Refresh receivers.";
    if (receiving()) failed = false;
    // The lines under the buttons stay out of the way until there is something to read:
    // a problem that keeps Start from running, or what an action says (say()); the Start
    // tooltip carries the rest.
    support_gui::set_label_text(GTK_LABEL(status_label_), status.c_str());
    const bool problem = failed || !all_available || links.listing_failed();
    ui_style::set_style_class(status_label_, {"error"}, problem ? "error" : nullptr);
    gtk_widget_set_visible(status_label_, problem && !receiving());
    // The boot service notice replaces the tooltip only when no planning error and no missing
    // receiver has to be explained there.
    const bool boot = links.boot_service_running() && !failed && busy_serial.empty();
    gtk_widget_set_sensitive(start_button_, all_available && !blocked && !receiving() &&
                                                !operation_.busy() && !links.service_active());
    gtk_widget_set_tooltip_text(
        start_button_, boot ? config_gui::ReceiverPages::boot_service_notice : status.c_str());
    // Stop also serves receivers run by the account's service, so it is enabled for them too, but
    // not while an operation is in progress.
    gtk_widget_set_sensitive(stop_button_,
                             (receiving() || links.service_active()) && !operation_.busy());
    support_gui::set_label_text(GTK_LABEL(status_detail_),
                                ("Profile: " + sessions_.profile_path()).c_str());
}
