// Apply and Save: the edited settings reach the running engines by the least disruptive
// way — live settings and card changes over the control sockets, a retune in place, or a
// restart of only the engines that need one. Socket work runs on workers; completions run
// on the main loop and first check that the window still lives.
#include <cstdio>
#include <optional>
#include <locale>
#include <sstream>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/live/control_client.hpp"
#include "engine/live/retune_commands.hpp"
#include "engine/radio/radio_settings.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/shell/app.hpp"
#include "gui/support/process.hpp"
#include "gui/support/guard.hpp"

namespace {

const char* const wait_text = "Wait for the current receiver update to finish, then Apply and Save.";

// A launch without a model shows its serial on both sides of the dot: serial 0001 alone gives
// "0001 · 0001".
std::string label_of(const launcher::ReceiverLaunch& launch) {
    return (launch.model.empty() ? launch.serial : launch.model) + " \u00b7 " + launch.serial;
}

// Six decimals of a megahertz resolve single hertz: 7074000 becomes "7.074000".
std::string mhz_text(double hz) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", hz / 1e6);
    return text;
}

// One piece of blocking work on a worker thread; `done` runs on the main loop unless the
// window has gone.
struct Job {
    // Runs off the main thread, so it must not touch GTK or the App's state. Callers copy what it
    // needs into a shared Work struct and read the outcome from there in `done`.
    std::function<void()> work;
    std::function<void()> done;
    // Held weakly so that a request still under way does not count as an owner of the window.
    std::weak_ptr<int> alive;
};

// Must be called from the main loop, because a GTask delivers its completion to the main context
// that was current when it was created. Work and completion both go through guarded().
void run_job(const std::shared_ptr<int>& alive, std::function<void()> work, std::function<void()> done) {
    auto* job = new Job{std::move(work), std::move(done), alive};
    GTask* task = g_task_new(nullptr, nullptr,
                             +[](GObject*, GAsyncResult* result, gpointer) {
                                 auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
                                 if (job->alive.lock()) guarded("receiver request", [job] { job->done(); });
                             },
                             nullptr);
    // The task owns the job and deletes it with its last reference, after the completion has run,
    // so the raw job pointers in both callbacks stay valid.
    g_task_set_task_data(task, job, +[](gpointer d) { delete static_cast<Job*>(d); });
    g_task_run_in_thread(task, +[](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<Job*>(data);
        guarded("receiver request", [job] { job->work(); });
        // The result itself means nothing: success or failure travels in the Work struct that the
        // two closures share.
        g_task_return_boolean(t, TRUE);
    });
    // GTask holds its own reference while the thread runs, so this one can be dropped at once.
    g_object_unref(task);
}

// The pointer goes into the given vector and holds only until that vector is changed. It is null
// when no launch has the serial, which callers must check.
launcher::ReceiverLaunch* launch_of(std::vector<launcher::ReceiverLaunch>& launches, const std::string& serial) {
    for (auto& l : launches)
        if (l.serial == serial) return &l;
    return nullptr;
}

// Builds what retune() sends to one engine. has_known keeps a missing "known-band-modes" apart
// from one that is present but empty.
RetunePlan retune_plan(const launcher::ReceiverLaunch& launch) {
    RetunePlan plan;
    plan.center = launch.options.frequency;
    plan.channels = launch.options.decoder_channels;
    if (auto k = launch.values.find("known-band-modes"); k != launch.values.end()) {
        plan.known = k->second;
        plan.has_known = true;
    }
    return plan;
}

}  // namespace

// An engine that was stopped to be relaunched still counts as running here. Otherwise its receiver
// would drop out of the comparison in pending_change() during the gap. The result is a copy, so
// edits to it do not reach supervision.
std::vector<launcher::ReceiverLaunch> App::running_launches() const {
    std::vector<launcher::ReceiverLaunch> running;
    for (auto& l : supervision.launches)
        if (sdr_owned(l.serial) || supervision.relaunch_after_exit.count(l.serial)) running.push_back(l);
    return running;
}

// The retune plan goes in as a callback, so plan_retune() runs only if the comparison asks for it.
receiver_config::Pending App::pending_change(const std::vector<launcher::ReceiverLaunch>& wanted) const {
    return receiver_config::pending_change(wanted, running_launches(), [this] {
        return launcher::plan_retune(config.session(), running_launches());
    });
}

// The signature is the serialised session. A session that cannot be built is stored as "?", the
// same mark unapplied() uses, so an unreadable session that was already marked does not count as a
// new change.
void App::mark_applied() {
    try {
        supervision.applied_signature = launcher::serialize(launcher::session_values(config.session()));
    } catch (const std::exception&) {
        supervision.applied_signature = "?";
    }
}

// Stopped, the session text is compared with the signature; receiving, the plan is compared with
// the running engines and the signature is not used. A session that cannot be planned while
// receiving counts as unapplied.
bool App::unapplied() const {
    try {
        if (!receiving()) {
            std::string now;
            try {
                now = launcher::serialize(launcher::session_values(config.session()));
            } catch (const std::exception&) {
                now = "?";
            }
            return now != supervision.applied_signature;
        }
        return pending_change(launcher::plan_receivers(config.session())).kind != 0;
    } catch (const std::exception&) {
        return true;
    }
}

// Live card requests do not set shell.busy, so operations that must not overlap with them check
// this as well.
bool App::live_request_in_flight() const {
    for (auto& [serial, live] : config.live_sdr)
        if (live.request_in_flight) return true;
    return false;
}

void App::say(const std::string& text) {
    append(text, true, "");
    gtk_label_set_text(GTK_LABEL(shell.status_label), text.c_str());
    gtk_widget_show(shell.status_label);
}

// Order matters: refuse while another change is under way, plan, save, and only then touch
// engines. The engines are compared with the plan made before saving, and the branches below go
// from no engine work at all, through restarts, to live settings and a retune.
void App::apply_and_save() {
    if (shell.busy || live_request_in_flight() || !supervision.relaunch_after_exit.empty()) {
        say(wait_text);
        return;
    }
    std::vector<launcher::ReceiverLaunch> plan;
    try {
        launcher::SessionProfile session = config.session();
        // Planning comes before saving, so while receiving a session that cannot be planned ends
        // in the error below with the files unchanged.
        if (receiving()) plan = launcher::plan_receivers(session);
        launcher::save_session(launcher::config_path("session.conf"), session);
        remember_receivers(session);
        // A session opened from another path is written back there too; the two paths compared
        // here are left out, the first because it has just been written.
        if (supervision.profile_path != launcher::config_path("session.conf") &&
            supervision.profile_path != launcher::config_path("gui.conf"))
            launcher::save_session(supervision.profile_path, session);
    } catch (const std::exception& e) {
        error(e.what());
        return;
    }
    // This must stand before the plain stopped case, since receiving() is false in both; the other
    // way round an active service would not be told of the new settings.
    if (!receiving() && support.service_active()) {
        append("Settings saved. Restarting the receiver service with them.", true, "");
        support.user_service("enable");
        return;
    }
    if (!receiving()) {
        mark_applied();
        update();
        append("Settings saved. The receivers use them when they start.", true, "");
        return;
    }
    receiver_config::Pending p = pending_change(plan);
    if (p.kind == receiver_config::Pending::nothing) {
        mark_applied();
        append("Settings saved; the running receivers already use them.", true, "");
        update();
        return;
    }
    auto joined = [](const std::set<std::string>& items) {
        std::string text;
        for (auto& item : items) text += (text.empty() ? "" : ", ") + item;
        return text;
    };
    // When every receiver must restart, no launch is patched here: all are stopped, and
    // start_when_stopped records that a start is to follow.
    if (p.kind == receiver_config::Pending::restarting && p.all) {
        append("Restarting the receivers with the new settings" +
                   (p.reasons.empty() ? std::string(".") : " (changed: " + joined(p.reasons) + ")."),
               true, "");
        stop();
        supervision.start_when_stopped = true;
        update();
        return;
    }
    // Each listed receiver gets its new launch recorded first. Then a live engine is asked to
    // stop, or, if it is already down and waiting for a restart, the file it will start from is
    // rewritten.
    if (p.kind == receiver_config::Pending::restarting) {
        std::string reasons = joined(p.reasons);
        for (const auto& serial : p.restart) {
            launcher::ReceiverLaunch* wanted = launch_of(plan, serial);
            launcher::ReceiverLaunch* running = launch_of(supervision.launches, serial);
            // A serial found only in the plan or only among the launches has nothing to swap, so
            // it is passed over.
            if (!wanted || !running) continue;
            launcher::ReceiverLaunch copy = *wanted;
            // The relaunched engine keeps its control socket, so live controls keep working.
            std::string socket = running->values.count("audio-control") ? running->values.at("audio-control")
                                                                       : copy.options.audio_control;
            // The path is kept in two places, and both must agree: `values` is what gets written
            // to the engine's configuration file, `options` is where the requests here read the
            // socket.
            copy.values["audio-control"] = socket;
            copy.options.audio_control = socket;
            *running = copy;
            append("Restarting this receiver for its changed settings" +
                       (reasons.empty() ? std::string() : " (" + reasons + ")") + "; the other receivers keep running.",
                   false, label_of(copy));
            // Followers, exited children and children already asked to stop are passed over, so an
            // engine does not get a second stop request from here.
            Child* engine = nullptr;
            for (auto& c : supervision.children)
                if (c->receiver == serial && !c->follower && !c->exited && !c->stop_requested) engine = c.get();
            if (engine) {
                // From here on running_launches() still counts this receiver, and apply_and_save()
                // refuses to start another round until the set is empty again.
                supervision.relaunch_after_exit.insert(serial);
                engine->stop_requested = true;
                append("Stopping receiver\u2026", false, engine->label);
                if (engine->process) ask_to_stop(engine->process, forced_notice(engine->label), &engine->stop_event);
            } else if (auto r = supervision.restarts.find(serial); r != supervision.restarts.end()) {
                try {
                    launcher::save(r->second.config_path, copy.values);
                } catch (const std::exception& e) {
                    append(std::string("Could not update the receiver's restart settings: ") + e.what(), false,
                           label_of(copy));
                }
            }
        }
        pages.show_plan(supervision.launches);
    }
    // Live settings and a retune cannot be started side by side, because retune() refuses while
    // shell.busy is set. The retune is therefore handed on, to be started by the completion of the
    // live settings.
    if (!p.live.empty())
        apply_live(p.live, p.retune);
    else if (p.retune)
        retune();
    else
        update();
}

// Called after an engine has accepted a change, so that the recorded launch matches what runs and
// a later restart reads the same values. A file that cannot be written is only logged; the change
// in memory stays. For an unknown serial `change` is not called.
void App::commit_applied(const std::string& serial, const std::function<void(launcher::ReceiverLaunch&)>& change) {
    launcher::ReceiverLaunch* r = launch_of(supervision.launches, serial);
    if (!r) return;
    change(*r);
    // An engine with nothing to run keeps its files as they are.
    const auto& o = r->options;
    // The launch in memory has already been changed by now; only the file writes are left out.
    if (o.decoder_channels.empty() && !o.receivers_mode && o.audio_channels.empty()) return;
    // Both the running child's file and that of a pending restart are collected, since either may
    // be what the engine next starts from.
    std::vector<std::string> paths;
    for (auto& c : supervision.children)
        if (c->receiver == serial && !c->follower && !c->config_path.empty()) paths.push_back(c->config_path);
    if (auto it = supervision.restarts.find(serial); it != supervision.restarts.end())
        paths.push_back(it->second.config_path);
    for (auto& path : paths) {
        try {
            launcher::save(path, r->values);
        } catch (const std::exception& e) {
            append(std::string("Could not update the receiver's restart settings: ") + e.what(), false, serial);
        }
    }
}

// Sends each engine its changed settings as one command. The engines are independent: one that
// fails does not keep the others from being asked or from having their success recorded.
void App::apply_live(const std::map<std::string, std::map<std::string, std::string>>& live, bool retune_after) {
    struct Target {
        std::string serial, socket;
        std::map<std::string, std::string> values;
        // Becomes true only after an "OK" reply, and the completion commits only such targets.
        bool ok = false;
    };
    struct Work {
        std::vector<Target> targets;
        std::string error;
    };
    // Serial, socket and values are copied here on the main loop, so the worker reads nothing of
    // the App's. Serials without a launch are left out.
    auto work = std::make_shared<Work>();
    for (auto& [serial, values] : live)
        if (auto* l = launch_of(supervision.launches, serial))
            work->targets.push_back({serial, l->options.audio_control, values, false});
    shell.busy = true;
    update();
    gtk_button_set_label(GTK_BUTTON(shell.apply_button), "Applying\u2026");
    append("Applying changed settings to the running receivers; they keep running.", true, "");
    run_job(
        alive,
        [work] {
            for (auto& t : work->targets) {
                try {
                    std::string reply = audio_request(t.socket, live_setting_command(t.values), 5000);
                    if (reply.rfind("OK", 0) != 0) throw std::runtime_error(reply);
                    t.ok = true;
                } catch (const std::exception& e) {
                    // The first failure is kept for the user and the loop goes on: if the first of
                    // two engines refuses, the second is still asked.
                    if (work->error.empty()) work->error = t.serial + ": " + e.what();
                }
            }
        },
        [this, work, retune_after] {
            // Must be cleared before the retune() further down, which would otherwise refuse with
            // the wait message.
            shell.busy = false;
            gtk_button_set_label(GTK_BUTTON(shell.apply_button), "Apply and Save");
            for (auto& t : work->targets) {
                // A refused target keeps its old launch record, so the next comparison still finds
                // its settings different and offers them again.
                if (!t.ok) continue;
                std::string pairs;
                commit_applied(t.serial, [&](launcher::ReceiverLaunch& l) {
                    for (auto& [key, value] : t.values) {
                        l.values[key] = value;
                        pairs += (pairs.empty() ? "" : ", ") + key + "=" + value;
                        // Some settings are also held parsed in `options`, and these lines keep
                        // both forms in step: decode-depth "3" becomes the number 3, and a switch
                        // is on only for the exact text "true".
                        if (key == "decode-depth") l.options.decode_depth = std::stoi(value);
                        if (key == "online-callsign-check") l.options.online_callsign_check = value == "true";
                        if (key == "known-channels-report") l.options.known_channels_report = value == "true";
                        if (key == "pskreporter") l.options.pskreporter = value == "true";
                        if (key == "wsprnet") l.options.wsprnet = value == "true";
                    }
                });
                if (auto* l = launch_of(supervision.launches, t.serial))
                    append("Changed while running: " + pairs + ".", false, label_of(*l));
            }
            // One failure cancels the retune and leaves the session unmarked, while engines that
            // did answer OK keep what they took.
            if (!work->error.empty()) {
                update();
                error(work->error);
                return;
            }
            if (retune_after) {
                retune();
                return;
            }
            // Something else may have been edited while the request ran, so the session is marked
            // only when nothing differs any more.
            if (!unapplied()) mark_applied();
            gtk_label_set_text(GTK_LABEL(shell.status_label), "Settings applied; receivers continue running.");
            update();
        });
}

// Filters card edits down to those a running engine can take live; the others wait for Apply and
// Save. Accepted keys are only queued by name, and their values are read from the card when the
// timer fires, so the latest value is what gets sent.
void App::live_sdr_changed(const std::string& serial, const std::string& key) {
    if (shell.closing || !receiving()) return;
    if (!sdr_owned(serial)) return;
    // The capture centre goes through center_entered() instead. Forgetting the last entered value
    // lets the same text be tried again after an edit.
    if (key == "center-frequency") {
        config.entered_centres.erase(serial);
        return;
    }
    if (!receiver_config::live_setting(key, config.rx888_card(serial), config.rtl_card(serial))) return;
    auto& live = config.live_sdr[serial];
    live.queued_keys.insert(key);
    // With a request on its way the key just waits in the queue; the completion in
    // apply_live_sdr() starts the timer for it.
    if (live.request_in_flight) return;
    defer_sdr(serial);
}

// Each call restarts a 250 ms quiet time, so a control being dragged does not flood the engine:
// changes at 0, 100 and 200 ms lead to a single request at about 450 ms.
void App::defer_sdr(const std::string& serial) {
    auto& live = config.live_sdr[serial];
    // Removing the source also frees its Fire through the destroy notify.
    if (live.defer_timer) g_source_remove(live.defer_timer);
    struct Fire {
        App* app;
        std::string serial;
    };
    live.defer_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 250,
        +[](gpointer d) -> gboolean {
            auto* fire = static_cast<Fire*>(d);
            // The source ends with this call, so its id is cleared first; a later
            // g_source_remove() on the old id would hit a source that no longer exists.
            fire->app->config.live_sdr[fire->serial].defer_timer = 0;
            guarded("live receiver change", [fire] { fire->app->apply_live_sdr(fire->serial); });
            return G_SOURCE_REMOVE;
        },
        new Fire{this, serial}, +[](gpointer d) { delete static_cast<Fire*>(d); });
}

// Sends the queued keys whose card value differs from the running launch, one request per receiver
// at a time. The answer is either committed or the card is put back. shell.busy is not used, so
// other receivers can be changed meanwhile.
void App::apply_live_sdr(const std::string& serial) {
    auto& live = config.live_sdr[serial];
    if (live.request_in_flight || !sdr_owned(serial) || shell.closing) {
        live.queued_keys.clear();
        return;
    }
    launcher::ReceiverLaunch* running = launch_of(supervision.launches, serial);
    if (!running || !config.receiver_widgets.count(serial)) return;
    launcher::Values card = config.card_values(serial);
    std::map<std::string, std::string> send, previous;
    // A missing value counts as empty on both sides. A control moved away and back within the
    // quiet time compares equal and is not sent. `previous` holds the old values in case the
    // engine refuses.
    for (auto& key : live.queued_keys) {
        auto was = running->values.find(key);
        std::string before = was == running->values.end() ? std::string() : was->second;
        std::string now = card.count(key) ? card[key] : std::string();
        if (before != now) {
            send[key] = now;
            previous[key] = before;
        }
    }
    live.queued_keys.clear();
    if (send.empty()) return;
    live.request_in_flight = true;
    live.gain_in_flight = send.count("gain-reduction") > 0;
    struct Work {
        std::string socket, reply, error;
    };
    auto work = std::make_shared<Work>();
    work->socket = running->options.audio_control;
    // Card types and the session epoch are noted now, because they must describe the moment of
    // sending and not that of the reply.
    bool rx888 = config.rx888_card(serial), rtl = config.rtl_card(serial);
    int epoch = supervision.session_epoch;
    run_job(
        alive,
        [work, send] {
            try {
                // Thrown rather than returned, so that a missing socket takes the same path as a
                // refused request and the card goes back to its old value.
                if (work->socket.empty()) throw std::runtime_error("Restart this receiver to enable live SDR control");
                work->reply = audio_request(work->socket, radio_set_command(send), 5000);
            } catch (const std::exception& e) {
                work->error = e.what();
            }
        },
        [this, work, send, previous, serial, rx888, rtl, epoch] {
            auto& live = config.live_sdr[serial];
            live.request_in_flight = false;
            live.gain_in_flight = false;
            // The session has changed since the request was sent. The reply belongs to engines of
            // the earlier one and must not be committed to the current launches.
            if (epoch != supervision.session_epoch) {
                live.queued_keys.clear();
                return;
            }
            std::string failure = work->error;
            if (failure.empty() && work->reply.rfind("OK RADIO ", 0) != 0) failure = work->reply;
            if (failure.empty()) {
                std::map<std::string, std::string> applied;
                try {
                    // Nine is the length of "OK RADIO ", so the parser gets only what follows it.
                    applied = parse_radio_settings(work->reply.substr(9), rx888, rtl);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (failure.empty()) {
                    // What the engine reports is recorded, not what was asked for, since it may
                    // have changed further settings as a result.
                    commit_applied(serial, [&](launcher::ReceiverLaunch& l) {
                        for (auto& [key, value] : applied) l.values[key] = value;
                    });
                    // Toggles the engine reports changed (AGC off after a manual gain) follow.
                    if (config.receiver_widgets.count(serial)) {
                        // The flag marks control changes made by code. It is put back to its
                        // former value rather than to false, so this also works inside a caller
                        // that has set it already.
                        bool before = config.applying;
                        config.applying = true;
                        for (auto& [key, value] : applied) {
                            // Keys that were sent are skipped: the card already shows them, and
                            // the user may have moved the control on since.
                            if (send.count(key)) continue;
                            auto c = config.receiver_widgets[serial].find(key);
                            if (c != config.receiver_widgets[serial].end() && GTK_IS_TOGGLE_BUTTON(c->second))
                                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->second), value == "on");
                        }
                        config.applying = before;
                    }
                }
            }
            if (!failure.empty()) {
                append("Live SDR update failed: " + failure, false, serial);
                if (config.receiver_widgets.count(serial)) {
                    // The old value goes back only where the user has not moved the control again.
                    launcher::Values card = config.card_values(serial);
                    bool before = config.applying;
                    config.applying = true;
                    // With 20 running and 30 refused, a card still at 30 goes back to 20, but one
                    // moved on to 35 is left alone. For "agc" anything other than "on", including
                    // a value never set, is restored as "off".
                    for (auto& [key, old] : previous)
                        if (card.count(key) && card[key] == send.at(key))
                            config.card_set(serial, key, key == "agc" ? (old == "on" ? "on" : "off") : old);
                    config.applying = before;
                }
            }
            update();
            // Keys that arrived during the request have no timer yet, so one is started here;
            // otherwise they would wait until the next edit.
            auto& again = config.live_sdr[serial];
            if (!again.queued_keys.empty() && !again.request_in_flight) defer_sdr(serial);
        });
}

// Starts a retune once a new centre has been entered for a running receiver. Unlike retune(), it
// returns silently when something else is under way.
void App::center_entered(const std::string& serial) {
    if (shell.closing || shell.busy || live_request_in_flight()) return;
    if (!sdr_owned(serial) || !config.receiver_widgets.count(serial)) return;
    launcher::ReceiverLaunch* running = launch_of(supervision.launches, serial);
    if (!running) return;
    std::string wanted = config.card_get(serial, "center-frequency");
    // An automatic centre is compared as empty text, so an empty field matches it and any typed
    // number counts as a change.
    std::string current = running->automatic_center ? std::string()
                          : running->values.count("center-frequency") ? running->values.at("center-frequency")
                                                                       : std::string();
    if (wanted == current) return;
    auto entered = config.entered_centres.find(serial);
    // The same text does not start a second retune, for instance after the first was refused.
    // Editing the field clears the entry through live_sdr_changed().
    if (entered != config.entered_centres.end() && entered->second == wanted) return;
    config.entered_centres[serial] = wanted;
    retune();
}

// Works in two rounds over all running engines, first asking and then telling, so that a tuning
// one engine cannot take is normally found before any has moved.
void App::retune() {
    if (shell.busy || live_request_in_flight()) {
        say(wait_text);
        return;
    }
    // Narrower than running_launches(): an engine waiting to be relaunched is left out, as it
    // cannot be relied on to answer now.
    std::vector<launcher::ReceiverLaunch> running;
    for (auto& l : supervision.launches)
        if (sdr_owned(l.serial)) running.push_back(l);
    std::vector<launcher::ReceiverLaunch> retuned;
    try {
        // Planned before shell.busy is set, so a failure here leaves no button or flag to put
        // back.
        retuned = launcher::plan_retune(config.session(), running);
    } catch (const std::exception& e) {
        error(e.what());
        return;
    }
    shell.busy = true;
    update();
    gtk_button_set_label(GTK_BUTTON(shell.apply_button), "Applying\u2026");
    gtk_label_set_text(GTK_LABEL(shell.status_label), "Applying selected bands to running receivers\u2026");
    append("Applying selected bands to running receivers.", true, "");
    struct Work {
        std::vector<launcher::ReceiverLaunch> launches;
        // One entry per launch, in the same order; the completion uses it to tell which engines
        // really moved.
        std::vector<bool> ok;
        std::string error;
    };
    auto work = std::make_shared<Work>();
    work->launches = retuned;
    work->ok.assign(retuned.size(), false);
    run_job(
        alive,
        [work] {
            try {
                // Every engine is asked first; only when all can take their tuning is any told to.
                for (auto& l : work->launches) {
                    std::string reply = audio_request(l.options.audio_control, retune_command(retune_plan(l), true), 15000);
                    if (reply.rfind("OK", 0) != 0) {
                        work->error = l.serial + ": " + reply;
                        return;
                    }
                }
                // An engine can still fail in this round. If the second of three does, ok is true,
                // false, false: the first stays retuned and is recorded, and the third is not
                // told.
                for (std::size_t i = 0; i < work->launches.size(); ++i) {
                    auto& l = work->launches[i];
                    std::string reply =
                        audio_request(l.options.audio_control, retune_command(retune_plan(l), false), 30000);
                    if (reply.rfind("OK", 0) != 0) {
                        work->error = l.serial + ": " + reply;
                        return;
                    }
                    work->ok[i] = true;
                }
            } catch (const std::exception& e) {
                work->error = e.what();
            }
        },
        [this, work] {
            shell.busy = false;
            gtk_button_set_label(GTK_BUTTON(shell.apply_button), "Apply and Save");
            for (std::size_t i = 0; i < work->launches.size(); ++i) {
                if (!work->ok[i]) continue;
                const auto& retuned = work->launches[i];
                // The whole launch is replaced, since a retune may change centre, channels and
                // values together.
                commit_applied(retuned.serial, [&](launcher::ReceiverLaunch& l) { l = retuned; });
                append("Retuned to selected bands, capture centre " + mhz_text(retuned.options.frequency) +
                           " MHz; partial decode intervals discarded.",
                       false, label_of(retuned));
            }
            // After a partial retune the session stays unmarked and is not remembered, so the
            // button goes on offering it.
            if (work->error.empty()) mark_applied();
            pages.show_plan(supervision.launches);
            update();
            gtk_label_set_text(GTK_LABEL(shell.status_label),
                               work->error.empty() ? "Retuned to selected bands; receivers continue running."
                                                   : work->error.c_str());
            if (!work->error.empty()) {
                error(work->error);
                return;
            }
            remember_session("Could not save retuned session: ");
        });
}

// While busy, unapplied() is not evaluated, which spares planning the session, and the highlight
// is taken off.
void App::refresh_apply_controls() {
    if (shell.apply_button) {
        gtk_widget_set_sensitive(shell.apply_button, !shell.busy);
        GtkStyleContext* style = gtk_widget_get_style_context(shell.apply_button);
        if (!shell.busy && unapplied())
            gtk_style_context_add_class(style, "primary");
        else
            gtk_style_context_remove_class(style, "primary");
    }
    refresh_configured_consumers();
}

// A failed discovery rules the service out only when native discovery is required.
bool App::boot_service_running() const {
    return support.service_active() && !receiving() && !(discovery.discovery_failed && requires_native_discovery());
}

// A null `specification` means remove. Stopped, only the configuration changes and `done` is
// called before this returns; receiving, an engine is asked first and `done` comes later from the
// main loop. Early refusals also report through `done` at once.
void App::change_audio(const std::string& id, const std::string* specification, const std::string& serial,
                       std::function<void(bool, const std::string&)> done) {
    auto fail = [&](const std::string& text) {
        if (done) done(false, text);
        else error(text);
    };
    if (shell.busy) {
        fail("Wait for the current receiver operation");
        return;
    }
    // An audio receiver is kept under two keys that must be set and erased together: for id "a1",
    // "audio.a1" holds the specification and "@a1" the assigned receiver.
    std::string key = "audio." + id;
    if (!receiving()) {
        try {
            launcher::SessionProfile session = config.session();
            if (specification) {
                // Parsed only to be checked; bad text throws before anything is changed.
                parse_audio_channel(*specification);
                // An audio receiver added to a decoder-only session is received beside the decoders.
                bool to_hybrid = config.get("mode") == "decoder";
                if (to_hybrid) session.values["mode"] = "hybrid";
                session.values[key] = *specification;
                session.assignments["@" + id] = serial;
                // The change is tried on a copy of the session. Only when the whole plan accepts
                // it are the configuration and the mode control touched, so a refusal leaves them
                // as they were.
                launcher::plan_receivers(session);
                config.consumer_values[key] = *specification;
                config.band_assignments["@" + id] = serial;
                if (to_hybrid) {
                    bool was = config.applying;
                    config.applying = true;
                    config.set("mode", "hybrid");
                    config.applying = was;
                }
            } else {
                config.consumer_values.erase(key);
                config.band_assignments.erase("@" + id);
            }
            update();
            autosave_session();
            if (done) done(true, "Configured \u00b7 takes effect at receiver start");
        } catch (const std::exception& e) {
            fail(e.what());
        }
        return;
    }
    // The target: the engine whose capture covers the passband (adding), or the later
    // running engine that carries the receiver (removing).
    const launcher::ReceiverLaunch* target = nullptr;
    // Stays empty for a removal; the code below uses that to tell the two cases apart.
    std::optional<AudioChannel> channel;
    try {
        if (specification) channel = parse_audio_channel(*specification);
    } catch (const std::exception& e) {
        fail(e.what());
        return;
    }
    for (auto& l : supervision.launches) {
        if (!sdr_owned(l.serial) || l.options.audio_control.empty()) continue;
        // An empty serial accepts any engine, as for removals from the consumers' list.
        if (!serial.empty() && l.serial != serial) continue;
        if (channel) {
            try {
                // Throws when the passband does not fit this engine's capture, which here only
                // means trying the next one.
                validate_audio_capture(*channel, l.options.frequency, l.options.capture_width);
            } catch (const std::exception&) {
                continue;
            }
            if (!target) target = &l;
        } else {
            // The receiver may be known from the raw values or from the parsed channels, so both
            // are searched.
            bool carries = l.values.count(key) > 0;
            for (auto& a : l.options.audio_channels) carries = carries || a.id == id;
            if (carries) target = &l;
        }
    }
    if (!target && !channel) {
        // No engine carries it (it never started, or its settings no longer read): only
        // the saved configuration holds it.
        config.consumer_values.erase(key);
        config.band_assignments.erase("@" + id);
        update();
        autosave_session();
        if (done) done(true, "Configured \u00b7 takes effect at receiver start");
        return;
    }
    if (!target) {
        fail(channel ? "No running wideband receiver covers this audio passband. Stop and adjust the capture, or "
                       "select another frequency/receiver."
                     : "No running receiver carries audio receiver " + id);
        return;
    }
    struct Work {
        std::string socket, request, reply, error;
    };
    auto work = std::make_shared<Work>();
    work->socket = target->options.audio_control;
    // The engine gets plain text, such as "REMOVE a1" for a removal.
    work->request = channel ? "ADD " + *specification : "REMOVE " + id;
    // Copies are taken because `target` points into supervision.launches and `specification`
    // belongs to the caller; neither need be valid any more when the reply arrives.
    std::string target_serial = target->serial;
    std::string spec = specification ? *specification : std::string();
    bool adding = specification != nullptr;
    shell.busy = true;
    update();
    run_job(
        alive,
        [work] {
            try {
                work->reply = audio_request(work->socket, work->request, 5000);
            } catch (const std::exception& e) {
                work->error = e.what();
            }
        },
        [this, work, id, key, spec, adding, target_serial, channel, done] {
            shell.busy = false;
            // A transport error comes first, then the engine's own words, then a fixed text, so a
            // failure is not reported as an empty message.
            std::string text = !work->error.empty() ? work->error
                               : !work->reply.empty() ? work->reply
                                                      : std::string("No audio-control response");
            if (work->error.empty() && text.rfind("OK", 0) == 0) {
                // Saved only once the engine has taken it.
                if (adding) {
                    config.consumer_values[key] = spec;
                    // Assigned to the engine that took it, not to the requested serial, which may
                    // have been empty.
                    config.band_assignments["@" + id] = target_serial;
                } else {
                    config.consumer_values.erase(key);
                    config.band_assignments.erase("@" + id);
                }
                commit_applied(target_serial, [&](launcher::ReceiverLaunch& l) {
                    // Dropping the old entry first makes adding an existing id a replacement
                    // instead of a duplicate.
                    std::erase_if(l.options.audio_channels, [&](const AudioChannel& a) { return a.id == id; });
                    if (adding) {
                        l.options.audio_channels.push_back(*channel);
                        l.values[key] = spec;
                        if (l.values["mode"] == "decoder") l.values["mode"] = "hybrid";
                    } else {
                        l.values.erase(key);
                    }
                });
                if (adding && config.get("mode") == "decoder") {
                    bool before = config.applying;
                    config.applying = true;
                    config.set("mode", "hybrid");
                    config.applying = before;
                }
                append(text, false, "");
                update();
                autosave_session();
                if (done) done(true, "Live tuning applied");
                return;
            }
            // The engine did not take the change, so the configuration and the launch stay as they
            // were.
            update();
            if (done) done(false, text);
            else error(text);
        });
}

// Rows are rebuilt only when the saved consumers differ from those shown; the buttons' state is
// set on every call, because it also depends on what is running.
void App::refresh_configured_consumers() {
    GtkWidget* box = listening.consumers_box;
    if (!box) return;
    std::map<std::string, std::string> current;
    for (auto& [key, value] : config.consumer_values)
        if (key.starts_with("audio.") || key.starts_with("analysis.")) current[key] = value;
    if (current != listening.consumer_list) {
        // The container returns a separate list, so destroying its children while walking it is
        // fine. Freeing that list frees only its nodes, and the button map is cleared because its
        // pointers are now dead.
        GList* old = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(old);
        listening.consumer_buttons.clear();
        listening.consumer_list = current;
        if (!current.empty()) gtk_box_pack_start(GTK_BOX(box), config_gui::label("Configured consumers", "section"), FALSE, FALSE, 0);
        for (auto& [key, specification] : current) {
            bool analysis = key.starts_with("analysis.");
            // Nine and six are the lengths of "analysis." and "audio.", so "audio.a1" leaves "a1".
            std::string id = key.substr(analysis ? 9 : 6);
            std::string text = (analysis ? "Analysis channel " : "Audio receiver ") + id;
            // A specification that does not parse still gets a row, so that the user can see and
            // remove it.
            try {
                double frequency = 0;
                bool enabled = true;
                if (analysis) {
                    AnalysisChannel a = parse_analysis_channel(specification);
                    frequency = a.frequency;
                    enabled = a.enabled;
                } else {
                    AudioChannel a = parse_audio_channel(specification);
                    frequency = a.frequency;
                    enabled = a.enabled;
                }
                text += " \u00b7 " + mhz_text(frequency) + " MHz" + (enabled ? "" : " \u00b7 disabled");
            } catch (const std::exception&) {
                text += " \u00b7 invalid settings";
            }
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            GtkWidget* name = config_gui::label(text, "small");
            gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
            GtkWidget* remove = gtk_button_new_with_label("Remove");
            // The button owns its copy of the key, and g_free releases it together with the
            // button.
            g_object_set_data_full(G_OBJECT(remove), "consumer-key", g_strdup(key.c_str()), g_free);
            g_signal_connect(remove, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                                 // Copied before the removal, because that rebuilds the rows and
                                 // destroys this button along with its stored key.
                                 std::string key = static_cast<const char*>(g_object_get_data(G_OBJECT(b), "consumer-key"));
                                 guarded("remove consumer", [d, key] { static_cast<App*>(d)->remove_consumer(key); });
                             }),
                             this);
            gtk_box_pack_start(GTK_BOX(row), remove, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
            listening.consumer_buttons[key] = remove;
        }
        gtk_widget_show_all(box);
    }
    for (auto& [key, button] : listening.consumer_buttons) {
        bool analysis = key.starts_with("analysis.");
        // Audio receivers can be removed from a running engine through change_audio(); analysis
        // channels have no such way here, so they also wait for the receivers to stop.
        bool blocked = shell.busy || (analysis && receiving());
        gtk_widget_set_sensitive(button, !blocked);
        gtk_widget_set_tooltip_text(button, blocked ? "Stop capture before removing this analysis channel"
                                                    : "Remove this saved consumer");
    }
}

void App::remove_consumer(const std::string& key) {
    if (key.starts_with("audio.")) {
        // No serial, so whichever running engine carries it is asked, and no callback, so a
        // failure is shown as an error.
        change_audio(key.substr(6), nullptr, "", nullptr);
        return;
    }
    // Repeats the condition that greys out the button, so an analysis channel is not dropped from
    // the configuration under running receivers.
    if (shell.busy || receiving()) return;
    config.consumer_values.erase(key);
    config.band_assignments.erase("@" + key.substr(9));
    update();
    autosave_session();
}
