/*
 * Runs the receiver engines as child processes: plans them, writes their files, launches them,
 * restarts those that fail and ends them all on Stop or close. Start is in two steps, with the
 * files written on supervision.writer and the engines launched in start_engines from its
 * completion, and `busy` covers the gap. Each engine's end comes through finish_child, which
 * chooses between a delayed restart, a relaunch, a waiting Start and quitting. Restarts and
 * relaunches look the receiver up by serial in supervision.launches, which holds the plan last
 * started.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gui/planner/start.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/children.hpp"
#include "gui/shell/guard.hpp"
#include "gui/support/user_service.hpp"
#include "vellix/settings/desktop.hpp"

namespace fs = std::filesystem;

namespace {

// An empty path is ignored, and so is a failure such as a file that is already gone.
void remove_file(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
}

std::string pid_text() { return std::to_string(::getpid()); }

}  // namespace

// A pending restart counts as receiving, so Start does nothing while an engine waits to come back.
// A child that has exited counts until finish_child removes it; followers do not count.
bool App::receiving() const {
    if (!supervision.restarts.empty()) return true;
    for (auto& c : supervision.children)
        if (!c->follower) return true;
    return false;
}

std::vector<listening_gui::ConsoleReceiver> App::console_receivers() const {
    std::vector<listening_gui::ConsoleReceiver> out;
    bool live = receiving();
    try {
        std::vector<launcher::ReceiverLaunch> plan;
        if (live) plan = supervision.launches;
        // With nothing running, or no stored plan, the current settings are planned instead, and
        // that may throw.
        if (plan.empty()) plan = launcher::plan_receivers(config.session());
        for (const auto& launch : plan) {
            listening_gui::ConsoleReceiver r;
            r.serial = launch.serial;
            r.model = launch.model;
            double c = launch.options.frequency, b = launch.options.sample_rate;
            // Takes 45% of the sample rate on each side of the centre and keeps it within fixed
            // limits: a centre of 14000000 with a rate of 2000000 gives 13100000 to 14900000.
            r.low = std::max(c - 0.45 * b, 1000.0);
            r.high = std::min(c + 0.45 * b, 2000000000.0);
            if (live) {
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

// Empty means no problem, and that includes the case where no engine program is set.
std::string App::tuner_problem() const {
    const std::string& program = supervision.engine_program;
    std::error_code ec;
    if (program.empty() || fs::exists(program, ec)) return {};
    return "Reinstall Morlith (" + fs::path(program).filename().string() + " is missing).";
}

// A child that was asked to stop no longer counts here, though it may still be running; held_here
// is the test that includes it.
bool App::sdr_owned(const std::string& serial) const {
    for (auto& c : supervision.children)
        if (c->receiver == serial && !c->exited && !c->stop_requested && !c->follower) return true;
    return false;
}

// Looks each running child up in the current settings and accepts either the backend value or the
// model name, so a receiver without a backend entry is still recognised.
bool App::own_rx888_running() const {
    for (auto& c : supervision.children) {
        if (c->exited || c->follower) continue;
        for (auto& r : config.receivers)
            if (r.serial == c->receiver &&
                ((r.values.count("backend") && r.values.at("backend") == "rx888") || r.model.starts_with("RX-888")))
                return true;
    }
    return false;
}

// Only an unrequested failure qualifies. The config path is required because the restart runs the
// engine on the same file.
bool restart_due(const SupervisionState::Child& child) {
    return !child.follower && !child.succeeded && !child.stop_requested && !child.config_path.empty();
}

// True until the engine has exited, even after a stop request, as the process may still hold the
// receiver.
bool App::held_here(const std::string& serial) const {
    for (auto& c : supervision.children)
        if (c->receiver == serial && !c->exited && !c->follower) return true;
    return false;
}

// Returns before any engine runs: on success it has only queued the files and set `busy`, and
// start_engines does the rest.
void App::start() {
    if (discovery.discovery_failed && requires_native_discovery()) {
        error("Refresh receivers successfully before starting reception.");
        return;
    }
    // These cases return silently; a second Start during the write is caught by `busy`.
    if (receiving() || shell.busy || support.user_service_active) return;
    // Keep receiving when logged out: the receivers go to the service of the user's account,
    // when its program is there to run them.
    if (vellix::desktop::stay_on_air()) {
        if (user_service::helper_installed()) {
            user_service("enable");
            return;
        }
        // Without the helper program, reception goes on to start as children of this window.
        append(user_service::missing_helper_text() + " Start receivers runs them with this window.", true, "");
    }
    ++supervision.session_epoch;
    if (std::string problem = tuner_problem(); !problem.empty()) {
        error(problem);
        return;
    }
    std::vector<launcher::ReceiverLaunch> plan;
    std::vector<std::string> paths;
    launcher::SessionProfile session;
    try {
        session = config.session();
        plan = launcher::plan_receivers(session);
        paths = launcher::assign_engine_files(plan, ::getpid());
    } catch (const std::exception& e) {
        std::string message = e.what();
        // stop() comes before error(), because error() throws in test mode and otherwise waits in
        // a dialog; the old state is cleared by then.
        stop();
        error(message);
        return;
    }
    // The files are synced to disk on the writer; the engines start when they are there.
    shell.busy = true;
    update();
    supervision.writer.submit(
        [plan, paths, session, session_path = launcher::config_path("session.conf")] {
            launcher::write_start(plan, paths, session, session_path);
        },
        alive,
        [this, plan, paths](const std::string& failure) mutable {
            // Cleared before start_engines, so that an error() in there restores a free window and
            // not a busy one.
            shell.busy = false;
            start_engines(std::move(plan), std::move(paths), failure);
        });
    remember_receivers(session);
}

// Runs when the write has ended. It has three ways out: closing without a failure, a failed write,
// and the launch.
void App::start_engines(std::vector<launcher::ReceiverLaunch> plan, std::vector<std::string> paths,
                        const std::string& failure) {
    if (!failure.empty() || shell.closing) {
        if (failure.empty()) {
            // The window began to close during the write: no engine will read these files, so they
            // are removed.
            for (auto& path : paths) remove_file(path);
            return;
        }
        stop();
        // If engines are still ending, finish_child closes the log after the last one.
        if (!receiving()) logs.gui_log.close();
        error(failure);
        return;
    }
    // A Stop that left only restarts pending never closed it: this session's log starts afresh.
    logs.gui_log.open(launcher::state_path("gui.log"));
    live.reset();
    meters.reset_counts();
    stats.session_started();
    live.refresh(g_get_real_time() / 1e6);
    // Stored before the first launch, since a restart or relaunch finds its receiver here.
    supervision.launches = plan;
    // plan[i] and paths[i] belong together, so both lists must keep the same order and length.
    for (std::size_t i = 0; i < plan.size(); ++i) {
        append("Starting receiver using the current settings.", false,
               (plan[i].model.empty() ? plan[i].serial : plan[i].model) + " · " + plan[i].serial);
        launch_child({supervision.engine_program, "--config", paths[i], "--no-daemon"}, plan[i], paths[i], false);
    }
    mark_applied();
    // The page is picked by position, counted from 0, so inserting a page before it changes which
    // one opens.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(shell.notebook), 6);
    update();
}

void App::mark_stopped() {
    for (auto& c : supervision.children) {
        if (c->follower || c->stop_requested) continue;
        // Set before the request, and also on children that have exited but still have output to
        // read: finish_child then reports a stop and restart_due refuses a restart. It also means
        // each child is asked once.
        c->stop_requested = true;
        if (!c->exited) {
            append("Stopping receiver…", false, c->label);
            if (c->process) ask_to_stop(c->process, forced_notice(c->label), &c->stop_event);
        }
    }
}

// Cancels everything that could bring an engine back, then asks the running ones to stop. It does
// not wait for them: their ends arrive later in finish_child. As it clears start_when_stopped, a
// caller that wants a new start must set that flag after this call.
void App::stop() {
    supervision.start_when_stopped = false;
    supervision.relaunch_after_exit.clear();
    remember_session();
    for (auto& [key, restart] : supervision.restarts) {
        // The timer has to go before the map is cleared, because its id is stored only there. The
        // config file was kept just for this restart.
        if (restart.timer) g_source_remove(restart.timer);
        remove_file(restart.config_path);
        append("Automatic restart cancelled.", false, restart.label);
    }
    supervision.restarts.clear();
    supervision.restart_attempts.clear();
    mark_stopped();
    if (shell.stop_button) gtk_widget_set_sensitive(shell.stop_button, FALSE);
}

// Exit and end of output can come in either order, and the child is dealt with only when both have
// happened, so its last lines are not lost.
void App::finish_child(Child* child) {
    if (!child->exited || !child->output_done) return;
    if (!child->follower)
        append(child->succeeded || child->stop_requested ? "Receiver stopped."
                                                          : "Receiver exited with an error. Other receivers continue.",
               false, child->label);
    bool restart = restart_due(*child) && !shell.test_mode && !shell.closing;
    // Copied now, because erasing the child from the list destroys it.
    std::string key = child->receiver, label = child->label, path = child->config_path;
    bool follower = child->follower;
    if (restart)
        schedule_restart(key, label, path, std::chrono::steady_clock::now() - child->started);
    else
        remove_file(path);
    // The readers can outlast the child, so their pointers to it are cleared before it is
    // destroyed.
    for (OutputReader* r : child->readers) r->child = nullptr;
    std::erase_if(supervision.children, [child](const std::unique_ptr<Child>& c) { return c.get() == child; });
    // erase() returns 1 only if this serial was waiting, so the request is used up and the
    // relaunch happens once.
    if (!follower && !shell.closing && supervision.relaunch_after_exit.erase(key)) relaunch_receiver(key);
    // A scheduled restart or a successful relaunch keeps receiving() true, and then the log stays
    // open.
    if (!receiving()) {
        if (!follower) {
            remember_session();
            mark_applied();
        }
        logs.gui_log.close();
        if (supervision.start_when_stopped && !shell.closing) {
            supervision.start_when_stopped = false;
            // Start runs from the main loop after this function has returned. The weak token
            // covers a window destroyed in between, and the destroy callback frees the pair even
            // if the source never runs.
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                +[](gpointer d) -> gboolean {
                    auto* token = static_cast<std::pair<App*, std::weak_ptr<int>>*>(d);
                    if (token->second.lock()) guarded("start", [token] { token->first->start(); });
                    return G_SOURCE_REMOVE;
                },
                new std::pair<App*, std::weak_ptr<int>>(this, alive),
                +[](gpointer d) { delete static_cast<std::pair<App*, std::weak_ptr<int>>*>(d); });
        }
    }
    if (shell.closing) {
        // While closing, the last child to end is what quits the main loop.
        if (supervision.children.empty()) gtk_main_quit();
    } else if (receiving()) {
        // Engines ending together (a Stop) refresh the pages once, not once each.
        update_soon();
    } else {
        // The update below does the work of the pending one, so that is cancelled.
        if (supervision.update_idle) g_source_remove(supervision.update_idle);
        supervision.update_idle = 0;
        update();
    }
}

void App::update_soon() {
    // A nonzero id means an update is already waiting, and it will cover this change too.
    if (supervision.update_idle) return;
    supervision.update_idle = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer d) -> gboolean {
            auto* token = static_cast<std::pair<App*, std::weak_ptr<int>>*>(d);
            if (token->second.lock()) {
                // Cleared before update(), so a change made during it can schedule another.
                token->first->supervision.update_idle = 0;
                guarded("update", [token] { token->first->update(); });
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<App*, std::weak_ptr<int>>(this, alive),
        +[](gpointer d) { delete static_cast<std::pair<App*, std::weak_ptr<int>>*>(d); });
}

void App::schedule_restart(const std::string& key, const std::string& label, const std::string& config_path,
                           std::chrono::nanoseconds run_time) {
    // A run of more than 600 s clears the count. After three attempts, a failure at 700 s is
    // attempt 1 again, while one at 20 s is attempt 4.
    if (run_time > std::chrono::seconds(600)) supervision.restart_attempts[key] = 0;
    int n = ++supervision.restart_attempts[key];
    int delay = restart_delay(n);
    append("Starting it again in " + std::to_string(delay) + " s (attempt " + std::to_string(n) + ").", false, label);
    auto& entry = supervision.restarts[key];
    // A second failure before the first restart ran: the earlier timer goes, so one
    // receiver never gets two engines.
    if (entry.timer) g_source_remove(entry.timer);
    // The replaced restart's file has no user left, unless both restarts share the same file.
    if (!entry.config_path.empty() && entry.config_path != config_path) remove_file(entry.config_path);
    entry.config_path = config_path;
    entry.label = label;
    // Owns its copy of the key. GLib deletes it through the destroy callback, both after the timer
    // fires and when g_source_remove cancels it.
    struct Fire {
        App* app;
        std::string key;
    };
    entry.timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay),
        +[](gpointer d) -> gboolean {
            auto* fire = static_cast<Fire*>(d);
            auto it = fire->app->supervision.restarts.find(fire->key);
            // The source ends with this callback, so the id must not stay behind for a later
            // g_source_remove.
            if (it != fire->app->supervision.restarts.end()) it->second.timer = 0;
            guarded("restart", [fire] { fire->app->restart_receiver(fire->key); });
            return G_SOURCE_REMOVE;
        },
        new Fire{this, key}, +[](gpointer d) { delete static_cast<Fire*>(d); });
}

void App::restart_receiver(const std::string& key) {
    auto it = supervision.restarts.find(key);
    if (it == supervision.restarts.end()) return;
    SupervisionState::Restart restart = it->second;
    // Taken out before the launch, so that a failed launch can store a fresh entry under the same
    // key.
    supervision.restarts.erase(it);
    const launcher::ReceiverLaunch* launch = nullptr;
    for (auto& l : supervision.launches)
        if (l.serial == key) launch = &l;
    if (shell.closing || !launch) {
        // The receiver is not in the current plan, or the window is closing: the file kept for the
        // restart goes.
        remove_file(restart.config_path);
    } else {
        append("Starting receiver using the current settings.", false, restart.label);
        try {
            launch_child({supervision.engine_program, "--config", restart.config_path, "--no-daemon"}, *launch,
                         restart.config_path, false);
        } catch (const std::exception& e) {
            append(std::string("Could not start it again: ") + e.what(), false, restart.label);
            // A run time of zero leaves the attempt count rising, so repeated launch failures go
            // through restart_delay with a growing number.
            schedule_restart(key, restart.label, restart.config_path, std::chrono::nanoseconds(0));
        }
    }
    update();
}

// Starts a receiver again after a requested stop, with the values now in supervision.launches; new
// settings must be stored there before the old engine ends.
void App::relaunch_receiver(const std::string& key) {
    const launcher::ReceiverLaunch* launch = nullptr;
    for (auto& l : supervision.launches)
        if (l.serial == key) launch = &l;
    if (!launch) return;
    // The process id and a counter make the name new each time: process 4321 on its second
    // relaunch writes session-4321-r2.conf.
    std::string path = launcher::config_path("session-" + pid_text() + "-r" + std::to_string(++supervision.relaunches) + ".conf");
    std::string label = (launch->model.empty() ? launch->serial : launch->model) + " · " + launch->serial;
    try {
        launcher::save(path, launch->values);
        append("Starting receiver using the current settings.", false, label);
        launch_child({supervision.engine_program, "--config", path, "--no-daemon"}, *launch, path, false);
    } catch (const std::exception& e) {
        // No engine took the file over, so it is removed here. Unlike restart_receiver, this does
        // not try again.
        remove_file(path);
        append(std::string("Could not start it again: ") + e.what(), false, label);
    }
}

// Returns true on every path: the window is not left to close by itself, and the program ends
// through gtk_main_quit.
bool App::on_close() {
    if (shell.closing) {
        // Closing a second time means the user will not wait, so the engines still running are
        // ended at once.
        for (auto& c : supervision.children)
            if (!c->exited && c->process && force_exit(*c->process))
                append("The window was closed again, so Morlith ended this receiver without waiting.", false, c->label);
        return true;
    }
    if (shell.busy) {
        // Device discovery can be cut short, but another operation has to finish first, and the
        // window then stays open.
        if (!discovery.discovery_process) {
            append("Wait for the current device or service operation to finish before closing.", true, "");
            return true;
        }
        force_exit(*discovery.discovery_process);
    }
    bool was_receiving = receiving();
    if (was_receiving && !shell.test_mode) {
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
            "Stop all receivers started by this launcher and close?\n\nAn enabled system service continues "
            "independently of this window.");
        int answer = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        if (answer != GTK_RESPONSE_OK) return true;
    }
    remember_session();
    // Set before stop(), so finish_child schedules no restart and quits once the last child is
    // gone.
    shell.closing = true;
    if (was_receiving) {
        stop();
        gtk_widget_set_sensitive(shell.window, FALSE);
    }
    if (supervision.children.empty()) {
        gtk_main_quit();
        return true;
    }
    if (was_receiving) {
        gtk_label_set_text(GTK_LABEL(shell.status_label), "Stopping the receivers. The window closes when they have stopped.");
        gtk_widget_show(shell.status_label);
    }
    // The fallback for engines that do not end in time: after 10 s they are forced to exit and the
    // main loop ends, whether or not their exits have been seen.
    shell.close_timer = g_timeout_add_seconds(
        10,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            app->shell.close_timer = 0;
            guarded("close", [app] {
                for (auto& c : app->supervision.children)
                    if (!c->exited && c->process && force_exit(*c->process))
                        app->append("The window was closing, so Morlith ended this receiver without waiting.", false,
                                    c->label);
            });
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        this);
    return true;
}

// Runs at most once per window, because autostart_scheduled is set and not cleared here.
void App::schedule_autostart() {
    if (shell.test_mode || shell.closing || shell.autostart_scheduled || !saved_bool("Startup", "start-receivers", false))
        return;
    shell.autostart_scheduled = true;
    shell.autostart_tries = 0;
    append("Receivers start when Morlith opens (Settings): starting them in a few seconds.", false, "");
    shell.autostart_timer = g_timeout_add_seconds(
        3,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            // Stays false if the check below throws, so an error ends the timer instead of
            // repeating every 3 s.
            bool go_on = false;
            guarded("automatic start", [app, &go_on] {
                if (app->shell.closing || app->receiving()) return;
                bool was_busy = app->shell.busy || app->config.applying;
                if (!was_busy && gtk_widget_get_sensitive(app->shell.start_button)) {
                    // Cleared before start(), which may open an error dialog and run the main
                    // loop; this timer is already finished by then.
                    app->shell.autostart_timer = 0;
                    app->append("Starting the receivers (start when Morlith opens).", false, "");
                    app->start();
                    return;
                }
                // Checks come every 3 s. The first 29 that find the window not ready go on, and
                // the 30th gives up after about 90 s.
                if (++app->shell.autostart_tries <= 29) {
                    go_on = true;
                    return;
                }
                // If the launcher was not busy, the Start button was disabled, and the status
                // label gives the reason.
                app->append(was_busy ? "Did not start the receivers on their own: the launcher stayed busy."
                                     : std::string("Did not start the receivers on their own: ") +
                                           gtk_label_get_text(GTK_LABEL(app->shell.status_label)),
                            false, "");
            });
            if (!go_on) app->shell.autostart_timer = 0;
            return go_on ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
}
