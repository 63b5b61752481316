/*
 * Brings receivers into line with the settings shown in the window. A press of the button saves
 * the session, compares the resulting plan with the running launches, and then restarts receivers,
 * sends live settings or retunes. Changed SDR controls, an entered centre frequency and audio
 * receivers have their own paths to the engines. Requests block, so run_job() takes them to a
 * worker thread and returns to the main loop, where accepted values are committed to the
 * supervisor's launches and `changed` redraws the button and the consumer list. The shared
 * operation flag and the per-receiver in-flight flags keep these paths from overlapping, so each
 * is set before its job starts and cleared first in its callback.
 */
#include "gui/shell/applier.hpp"

#include <cstdio>
#include <locale>
#include <optional>
#include <sstream>

#include "engine/core/analysis_channel.hpp"
#include "engine/core/audio_channel.hpp"
#include "engine/live/control_client.hpp"
#include "engine/live/retune_commands.hpp"
#include "engine/radio/radio_settings.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/process.hpp"
#include "platform/text.hpp"

namespace {

// Shared by apply_and_save() and retune(), which refuse for the same reason: a request is still
// out.
const char* const wait_text =
    "Wait for the current receiver update to finish, then Apply and Save.";

// Names a receiver in log entries: model, dot, serial. With no model the serial stands in for it,
// so serial 0001 reads "0001 · 0001".
std::string label_of(const launcher::ReceiverLaunch& launch) {
    return (launch.model.empty() ? launch.serial : launch.model) + " \u00b7 " + launch.serial;
}

using platform::mhz_text;

// One piece of blocking work on a worker thread; `done` runs on the main loop unless the
// window has gone.
struct Job {
    // Runs off the main thread, so it must not touch widgets or controllers. The callers give it a
    // shared Work struct with copies of what it needs, and it leaves replies and errors there for
    // `done`.
    std::function<void()> work;
    std::function<void()> done;
    // Weak, so a job still running does not keep the Applier's token alive. The destructor resets
    // the token, lock() then fails and `done` is skipped.
    std::weak_ptr<int> alive;
};

// Starts the work and returns at once. The Job belongs to the task and is deleted with it, which
// also releases whatever the two functions captured. Callers catch their own errors inside `work`,
// because `done` learns of a failure through their shared struct and gets no result from here.
void run_job(const std::shared_ptr<int>& alive, std::function<void()> work,
             std::function<void()> done) {
    auto* job = new Job{std::move(work), std::move(done), alive};
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            // The task was made without a source object or user data, so the job is found through
            // its task data.
            auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
            // The lock is let go before `done` runs. That is enough because `done` and the
            // Applier's destruction both belong to the main thread and cannot interleave.
            if (job->alive.lock()) guarded("receiver request", [job] { job->done(); });
        },
        nullptr);
    // Must come before the thread starts, since GTask hands this pointer to the thread function.
    g_task_set_task_data(
        task, job, +[](gpointer d) { delete static_cast<Job*>(d); });
    g_task_run_in_thread(
        task, +[](GTask* t, gpointer, gpointer data, GCancellable*) {
            auto* job = static_cast<Job*>(data);
            guarded("receiver request", [job] { job->work(); });
            // Completes the task, which is what queues the callback on the main loop. The value
            // itself is not read.
            g_task_return_boolean(t, TRUE);
        });
    // The running task holds its own reference, so dropping ours leaves it alive until the
    // callback has returned.
    g_object_unref(task);
}

// Comes out sorted and without duplicates, because the input is a set: b and a give "a, b". An
// empty set gives empty text, which callers test before adding brackets.
std::string joined(const std::set<std::string>& items) {
    std::string text;
    for (auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The result points into the list passed in and is null when the serial is absent. It must not be
// kept beyond a change to that list, so jobs copy what they need from it.
const launcher::ReceiverLaunch* launch_of(const std::vector<launcher::ReceiverLaunch>& launches,
                                          const std::string& serial) {
    for (auto& l : launches)
        if (l.serial == serial) return &l;
    return nullptr;
}

// Picks out of a launch what a retune command carries. has_known tells a launch without
// known-band-modes from one where the value is present but empty.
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

// Because refresh() hangs on `changed`, the methods below update their state first and then emit
// the signal, without touching the button's highlight themselves.
Applier::Applier(support_gui::Operation& operation, Logs& logs, Sessions& sessions,
                 config_gui::ReceiverPages& pages, Supervisor& supervisor,
                 support_gui::SupportActions& support, listening_gui::ListeningArea& listening)
    : operation_(operation),
      logs_(logs),
      sessions_(sessions),
      pages_(pages),
      supervisor_(supervisor),
      support_(support),
      listening_(listening) {
    // Its own widgets follow its own changes.
    changed.connect([this] { refresh(); });
}

// Resetting the token turns away results still on their way. The timers hold a plain pointer to
// this object, so they have to be removed as well; removing one also frees its Fire record.
Applier::~Applier() {
    alive_.reset();
    for (auto& [serial, live] : live_sdr_)
        if (live.defer_timer) g_source_remove(live.defer_timer);
}

// The click handler keeps a plain pointer to this Applier, so the button must not outlive it.
// refresh() does nothing while there is no button.
void Applier::build_button(GtkWidget* row) {
    apply_button_ = gtk_button_new_with_label("Apply and Save");
    g_signal_connect(apply_button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Apply and Save",
                                 [d] { static_cast<Applier*>(d)->apply_and_save(); });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(row), apply_button_, FALSE, FALSE, 0);
}

// Returns a copy, with default values for a receiver that has no live state yet. Looking it up
// with find() avoids creating an entry just by asking.
Applier::LiveSdr Applier::live_sdr(const std::string& serial) const {
    auto it = live_sdr_.find(serial);
    return it == live_sdr_.end() ? LiveSdr{} : it->second;
}

// Three answers: no value when the receiver has had no live change recorded, true while a gain
// change is queued or being sent, false once it has settled.
std::optional<bool> Applier::gain_pending(const std::string& serial) const {
    auto it = live_sdr_.find(serial);
    if (it == live_sdr_.end()) return std::nullopt;
    return it->second.gain_in_flight || it->second.queued_keys.count("gain-reduction");
}

// The retune plan is passed as a function, so it is worked out only if the comparison calls it.
// Planning can throw, and unapplied() counts that as a pending change.
receiver_config::Pending Applier::pending_change(
    const std::vector<launcher::ReceiverLaunch>& wanted) const {
    return receiver_config::pending_change(wanted, supervisor_.running_launches(), [this] {
        return launcher::plan_retune(pages_.session(), supervisor_.running_launches());
    });
}

// Records the session shown now as the baseline that unapplied() compares with while nothing is
// receiving. Call it before emitting `changed`, or refresh() still sees the old baseline.
void Applier::mark_applied() {
    // Cards still to come add their controls' values to the session: the mark is taken
    // again once they are in (they come within a moment of the window's first frame).
    mark_again_ = pages_.area().cards_pending();
    try {
        applied_signature_ = launcher::serialize(launcher::session_values(pages_.session()));
    } catch (const std::exception&) {
        // unapplied() uses the same mark for a session it cannot serialise, so one that is
        // unreadable at both moments counts as unchanged.
        applied_signature_ = "?";
    }
}

// Measures in two ways. With nothing receiving, the session's text is compared with the last mark;
// while receiving, the plan is compared with what the engines run, so values committed by a live
// change count as applied without a new mark.
bool Applier::unapplied() const {
    try {
        if (!supervisor_.receiving()) {
            std::string now;
            try {
                now = launcher::serialize(launcher::session_values(pages_.session()));
            } catch (const std::exception&) {
                now = "?";
            }
            return now != applied_signature_;
        }
        return pending_change(launcher::plan_receivers(pages_.session())).kind !=
               receiver_config::Pending::nothing;
    } catch (const std::exception&) {
        // Settings that cannot be planned cannot be in use either, so they count as unapplied and
        // the button stays highlighted.
        return true;
    }
}

// Covers all receivers: one live SDR request anywhere holds back Apply, retuning and an entered
// centre frequency.
bool Applier::live_request_in_flight() const {
    for (auto& [serial, live] : live_sdr_)
        if (live.request_in_flight) return true;
    return false;
}

// Puts the same words in the log and in the supervisor's message.
void Applier::say(const std::string& text) {
    logs_.append(text, true, "");
    supervisor_.say(text);
}

// Saves first, then does the least disruptive thing that brings the receivers up to date. False
// means it was refused because something else is in progress; a failed save is logged and still
// returns true.
bool Applier::apply_and_save() {
    if (operation_.busy() || live_request_in_flight() || supervisor_.restarting_for_settings()) {
        say(wait_text);
        return false;
    }
    std::vector<launcher::ReceiverLaunch> plan;
    try {
        // A refusal is thrown so that it ends in the same error log as a failed plan or write,
        // before any file is touched.
        if (std::string refusal = sessions_.save_refusal(); !refusal.empty())
            throw std::runtime_error(refusal);
        launcher::SessionProfile session = pages_.session();
        // Planned before saving: while receiving, settings that make no valid plan throw here and
        // leave the saved files as they were. When not receiving the plan stays empty, and those
        // branches return before using it.
        if (supervisor_.receiving()) plan = launcher::plan_receivers(session);
        launcher::save_session(launcher::config_path("session.conf"), session);
        sessions_.remember_receivers(session);
        // The session file is written in every case, and an opened profile as well. With a profile
        // field.conf both files are written; with session.conf or gui.conf as the profile, just
        // session.conf.
        if (sessions_.profile_path() != launcher::config_path("session.conf") &&
            sessions_.profile_path() != launcher::config_path("gui.conf"))
            launcher::save_session(sessions_.profile_path(), session);
    } catch (const std::exception& e) {
        logs_.error(e.what());
        return true;
    }
    // The window itself is not receiving but the service is active, so the saved settings reach it
    // by enabling the service again.
    if (!supervisor_.receiving() && support_.service_active()) {
        logs_.append("Settings saved. Restarting the receiver service with them.", true, "");
        support_.user_service("enable");
        return true;
    }
    if (!supervisor_.receiving()) {
        // The mark has to precede the signal: refresh() runs on it and would otherwise still find
        // the session unapplied.
        mark_applied();
        changed();
        logs_.append("Settings saved. The receivers use them when they start.", true, "");
        return true;
    }
    // From here on receivers are running, so what they run decides the next step, not what was
    // saved before.
    receiver_config::Pending p = pending_change(plan);
    if (p.kind == receiver_config::Pending::nothing) {
        mark_applied();
        logs_.append("Settings saved; the running receivers already use them.", true, "");
        changed();
        return true;
    }
    // When all receivers restart, they start with the new settings as a whole, so the live and
    // retune parts need no separate handling and the method returns.
    if (p.kind == receiver_config::Pending::restarting && p.all) {
        logs_.append(
            "Restarting the receivers with the new settings" +
                (p.reasons.empty() ? std::string(".") : " (changed: " + joined(p.reasons) + ")."),
            true, "");
        supervisor_.restart_all();
        changed();
        return true;
    }
    // A change can be mixed. The affected receivers restart first, then the others get live
    // values, and a retune follows from apply_live()'s callback, because retune() refuses while
    // that request holds the operation flag. Both emit `changed` themselves, hence the signal in
    // the last branch alone.
    if (p.kind == receiver_config::Pending::restarting) restart_changed(p, plan);
    if (!p.live.empty())
        apply_live(p.live, p.retune);
    else if (p.retune)
        retune();
    else
        changed();
    return true;
}

// The receivers whose settings need a restart start again alone; the others keep running.
void Applier::restart_changed(const receiver_config::Pending& p,
                              const std::vector<launcher::ReceiverLaunch>& plan) {
    std::string reasons = joined(p.reasons);
    for (const auto& serial : p.restart) {
        const launcher::ReceiverLaunch* wanted = nullptr;
        for (const auto& l : plan)
            if (l.serial == serial) wanted = &l;
        bool running = false;
        for (const auto& l : supervisor_.launches()) running = running || l.serial == serial;
        // Both sides are needed: a planned launch to start with and an existing one to replace. A
        // serial missing from either is passed over.
        if (!wanted || !running) continue;
        logs_.append("Restarting this receiver for its changed settings" +
                         (reasons.empty() ? std::string() : " (" + reasons + ")") +
                         "; the other receivers keep running.",
                     false, label_of(*wanted));
        supervisor_.restart_with(serial, *wanted);
    }
    // Shown once after the loop, so the pages get the launches with all the restarts in them.
    pages_.show_plan(supervisor_.launches());
}

// Sends each receiver its changed values in one worker job and commits those that answered OK. One
// receiver's failure does not stop the others. The operation flag stays set until the callback, so
// no second Apply or retune can start meanwhile.
void Applier::apply_live(const std::map<std::string, std::map<std::string, std::string>>& live,
                         bool retune_after) {
    struct Target {
        std::string serial, socket;
        std::map<std::string, std::string> values;
        LiveSettings typed;  // the values as the engine reads them, for the running options
        bool ok = false;
    };
    struct Work {
        std::vector<Target> targets;
        std::string error;
    };
    // Shared by the worker and the callback. It needs no lock, because the callback runs after the
    // worker has finished.
    auto work = std::make_shared<Work>();
    // The control socket and values are copied here on the main thread. A serial with no launch is
    // left out without an error.
    for (auto& [serial, values] : live)
        if (const auto* l = launch_of(supervisor_.launches(), serial))
            work->targets.push_back({serial, l->options.audio_control, values, {}, false});
    // Set before the signal, so that refresh() greys the button for the whole request.
    operation_.set(true);
    changed();
    gtk_button_set_label(GTK_BUTTON(apply_button_), "Applying\u2026");
    logs_.append("Applying changed settings to the running receivers; they keep running.", true,
                 "");
    run_job(
        alive_,
        [work] {
            for (auto& t : work->targets) {
                try {
                    // Parsed before sending: values that cannot be read throw here, and the engine
                    // is not asked at all.
                    t.typed = typed_live_settings(t.values);
                    std::string reply =
                        audio_request(t.socket, live_setting_command(t.values), 5000);
                    // Tests the start of the reply, so "OK" and "OK" followed by more text both
                    // pass. Any other reply becomes the error text.
                    if (reply.rfind("OK", 0) != 0) throw std::runtime_error(reply);
                    t.ok = true;
                } catch (const std::exception& e) {
                    // The first failure is the one reported. Later ones still leave their own `ok`
                    // false, so their values are not committed.
                    if (work->error.empty()) work->error = t.serial + ": " + e.what();
                }
            }
        },
        [this, work, retune_after] {
            // Cleared before anything else, since the retune() further down returns at once while
            // the flag is set.
            operation_.set(false);
            gtk_button_set_label(GTK_BUTTON(apply_button_), "Apply and Save");
            for (auto& t : work->targets) {
                if (!t.ok) continue;
                std::string pairs;
                // Updates both forms of the launch, the text values that comparisons use and the
                // typed options. `pairs` is filled on the way for the log: a=1 and b=2 give "a=1,
                // b=2".
                supervisor_.commit(t.serial, [&](launcher::ReceiverLaunch& l) {
                    for (auto& [key, value] : t.values) {
                        l.values[key] = value;
                        pairs += (pairs.empty() ? "" : ", ") + key + "=" + value;
                    }
                    apply_live_settings(t.typed, l.options);
                });
                if (const auto* l = launch_of(supervisor_.launches(), t.serial))
                    logs_.append("Changed while running: " + pairs + ".", false, label_of(*l));
            }
            // Receivers that accepted their values stay committed. The retune is skipped and the
            // session is not marked as applied.
            if (!work->error.empty()) {
                changed();
                logs_.error(work->error);
                return;
            }
            if (retune_after) {
                // retune() takes the operation flag again and does its own marking and messages,
                // so nothing after it may run here.
                retune();
                return;
            }
            // A control may have been moved while the request was out. The mark is then left alone
            // and the button stays highlighted.
            if (!unapplied()) mark_applied();
            supervisor_.say("Settings applied; receivers continue running.");
            changed();
        });
}

// Called for a changed control of a receiver. Keys that can change live are collected and sent
// together after a short pause; other keys wait for Apply. Receivers not owned by the supervisor
// are left alone.
void Applier::live_sdr_changed(const std::string& serial, const std::string& key) {
    if (supervisor_.closing() || !supervisor_.receiving()) return;
    if (!supervisor_.owned(serial)) return;
    // The centre is sent by center_entered(), not from here. Forgetting the last entered text lets
    // the same value be sent again after an edit.
    if (key == "center-frequency") {
        entered_centres_.erase(serial);
        return;
    }
    if (!receiver_config::live_setting(key, pages_.area().rx888_card(serial),
                                       pages_.area().rtl_card(serial)))
        return;
    auto& live = live_sdr_[serial];
    live.queued_keys.insert(key);
    // The key just waits in the queue. The callback of the running request finds it there and
    // starts a new pause.
    if (live.request_in_flight) return;
    defer_sdr(serial);
}

// Restarts a 250 ms wait on each change, so a moving slider makes one request: changes at 0, 100
// and 200 ms are sent together at 450 ms.
void Applier::defer_sdr(const std::string& serial) {
    auto& live = live_sdr_[serial];
    // Removing the old timer also frees its Fire record through the destroy function given with
    // it.
    if (live.defer_timer) g_source_remove(live.defer_timer);
    struct Fire {
        Applier* applier;
        std::string serial;
    };
    live.defer_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 250,
        +[](gpointer d) -> gboolean {
            auto* fire = static_cast<Fire*>(d);
            // Cleared first because this timer ends when the function returns. A stale number
            // would make defer_sdr() or the destructor remove a source that no longer exists.
            fire->applier->live_sdr_[fire->serial].defer_timer = 0;
            guarded("live receiver change",
                    [fire] { fire->applier->apply_live_sdr(fire->serial); });
            return G_SOURCE_REMOVE;
        },
        new Fire{this, serial}, +[](gpointer d) { delete static_cast<Fire*>(d); });
}

// Compares the queued keys with the running launch and sends the differing ones in a single
// request. On success the engine's reported values are committed; on failure the controls go back
// to their earlier values.
void Applier::apply_live_sdr(const std::string& serial) {
    auto& live = live_sdr_[serial];
    if (live.request_in_flight || !supervisor_.owned(serial) || supervisor_.closing()) {
        live.queued_keys.clear();
        return;
    }
    const launcher::ReceiverLaunch* running = launch_of(supervisor_.launches(), serial);
    if (!running || !pages_.area().receiver_widgets.count(serial)) return;
    launcher::Values card = pages_.area().card_values(serial);
    std::map<std::string, std::string> send, previous;
    for (auto& key : live.queued_keys) {
        auto was = running->values.find(key);
        std::string before = was == running->values.end() ? std::string() : was->second;
        std::string now = card.count(key) ? card[key] : std::string();
        // A control moved from 30 to 35 and back to 30 within the pause is equal again and not
        // sent. A missing value counts as empty text. `previous` gets the same keys as `send`,
        // which the rollback relies on.
        if (before != now) {
            send[key] = now;
            previous[key] = before;
        }
    }
    live.queued_keys.clear();
    if (send.empty()) return;
    // From here until the callback, new changes queue up and apply_and_save(), retune() and
    // center_entered() hold back. The gain flag is separate because gain_pending() reports on that
    // one key.
    live.request_in_flight = true;
    live.gain_in_flight = send.count("gain-reduction") > 0;
    struct Work {
        std::string socket, reply, error;
    };
    auto work = std::make_shared<Work>();
    work->socket = running->options.audio_control;
    bool rx888 = pages_.area().rx888_card(serial), rtl = pages_.area().rtl_card(serial);
    // Remembers which session the request belongs to, so that a reply arriving after a change of
    // session is not committed to the new launches.
    int epoch = supervisor_.session_epoch();
    run_job(
        alive_,
        [work, send] {
            try {
                // With no control socket there is nobody to ask. Throwing sends this case through
                // the same failure path, so the control goes back too.
                if (work->socket.empty())
                    throw std::runtime_error("Restart this receiver to enable live SDR control");
                work->reply = audio_request(work->socket, radio_set_command(send), 5000);
            } catch (const std::exception& e) {
                work->error = e.what();
            }
        },
        [this, work, send, previous, serial, rx888, rtl, epoch] {
            auto& live = live_sdr_[serial];
            live.request_in_flight = false;
            live.gain_in_flight = false;
            if (epoch != supervisor_.session_epoch()) {
                // These changes were meant for the earlier session's receiver, so they are dropped
                // and no new wait is started.
                live.queued_keys.clear();
                return;
            }
            std::string failure = work->error;
            // A bare "OK" is not enough here; the reply must carry settings. The prefix is nine
            // characters long, so this check also keeps the substr(9) below within the text.
            if (failure.empty() && work->reply.rfind("OK RADIO ", 0) != 0) failure = work->reply;
            if (failure.empty()) {
                std::map<std::string, std::string> applied;
                try {
                    applied = parse_radio_settings(work->reply.substr(9), rx888, rtl);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
                if (failure.empty()) {
                    // What the engine reports is committed, not what was sent, since it may have
                    // adjusted other settings along with the requested one.
                    supervisor_.commit(serial, [&](launcher::ReceiverLaunch& l) {
                        for (auto& [key, value] : applied) l.values[key] = value;
                    });
                    // Toggles the engine reports changed (AGC off after a manual gain) follow.
                    if (pages_.area().receiver_widgets.count(serial)) {
                        bool before = pages_.area().applying;
                        // Marks the control changes below as made by the program; refresh()
                        // returns early meanwhile. The earlier value is put back afterwards
                        // instead of false, in case an outer step had already set it.
                        pages_.area().applying = true;
                        for (auto& [key, value] : applied) {
                            // The user set these controls and may have moved them again since, so
                            // they are left as they stand.
                            if (send.count(key)) continue;
                            auto c = pages_.area().receiver_widgets[serial].find(key);
                            if (c != pages_.area().receiver_widgets[serial].end() &&
                                GTK_IS_TOGGLE_BUTTON(c->second))
                                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c->second),
                                                             value == "on");
                        }
                        pages_.area().applying = before;
                    }
                }
            }
            // Reached by a failed request, a refusal from the engine or a reply whose settings
            // could not be read. In each case nothing was committed.
            if (!failure.empty()) {
                logs_.append("Live SDR update failed: " + failure, false, serial);
                if (pages_.area().receiver_widgets.count(serial)) {
                    // The old value goes back only where the user has not moved the control again.
                    launcher::Values card = pages_.area().card_values(serial);
                    bool before = pages_.area().applying;
                    pages_.area().applying = true;
                    // With 30 changed to 35 and the request refused, a card still showing 35
                    // returns to 30, while one since moved to 40 keeps 40. An empty old value for
                    // agc is written as "off", which a toggle can show.
                    for (auto& [key, old] : previous)
                        if (card.count(key) && card[key] == send.at(key))
                            pages_.area().card_set(
                                serial, key, key == "agc" ? (old == "on" ? "on" : "off") : old);
                    pages_.area().applying = before;
                }
            }
            // Comes after `applying` is restored; with it still set, refresh() would return
            // without updating the button.
            changed();
            // Changes made while the request was out start a fresh 250 ms wait and are then
            // compared with the newly committed values.
            auto& again = live_sdr_[serial];
            if (!again.queued_keys.empty() && !again.request_in_flight) defer_sdr(serial);
        });
}

// Retunes when a centre frequency has been entered that differs from the running one. It gives way
// without a message when anything else is in progress.
void Applier::center_entered(const std::string& serial) {
    if (supervisor_.closing() || operation_.busy() || live_request_in_flight()) return;
    if (!supervisor_.owned(serial) || !pages_.area().receiver_widgets.count(serial)) return;
    const launcher::ReceiverLaunch* running = launch_of(supervisor_.launches(), serial);
    if (!running) return;
    std::string wanted = pages_.area().card_get(serial, "center-frequency");
    // An automatically chosen centre counts as empty text. Leaving the field empty on such a
    // receiver is therefore no change, while typing a frequency is one.
    std::string current = running->automatic_center ? std::string()
                          : running->values.count("center-frequency")
                              ? running->values.at("center-frequency")
                              : std::string();
    if (wanted == current) return;
    // Entering the same text twice asks once, even if the first retune failed and the launch still
    // has its old centre. Editing the field clears this memory in live_sdr_changed().
    auto entered = entered_centres_.find(serial);
    if (entered != entered_centres_.end() && entered->second == wanted) return;
    entered_centres_[serial] = wanted;
    // Plans from the whole session, so other owned receivers with changed bands are retuned along
    // with this one.
    retune();
}

// Moves the owned running receivers to the bands now selected without restarting them. The work
// has two rounds, a question to all engines and then the command, so that a refusal in the first
// leaves all of them on their old tuning.
void Applier::retune() {
    if (operation_.busy() || live_request_in_flight()) {
        say(wait_text);
        return;
    }
    std::vector<launcher::ReceiverLaunch> running;
    for (auto& l : supervisor_.launches())
        if (supervisor_.owned(l.serial)) running.push_back(l);
    std::vector<launcher::ReceiverLaunch> retuned;
    try {
        // Settings that cannot be planned for the running receivers end here, before the flag is
        // set or an engine is asked.
        retuned = launcher::plan_retune(pages_.session(), running);
    } catch (const std::exception& e) {
        logs_.error(e.what());
        return;
    }
    operation_.set(true);
    changed();
    gtk_button_set_label(GTK_BUTTON(apply_button_), "Applying\u2026");
    supervisor_.say("Applying selected bands to running receivers\u2026");
    logs_.append("Applying selected bands to running receivers.", true, "");
    struct Work {
        std::vector<launcher::ReceiverLaunch> launches;
        std::vector<bool> ok;
        std::string error;
    };
    auto work = std::make_shared<Work>();
    work->launches = retuned;
    // One flag per launch, in the same order, so the callback can tell which engines moved if the
    // second round stops halfway.
    work->ok.assign(retuned.size(), false);
    run_job(
        alive_,
        [work] {
            try {
                // Every engine is asked first; only when all can take their tuning is any told to.
                for (auto& l : work->launches) {
                    // The final true makes this the question and false, below, the command. A
                    // refusal returns with all `ok` flags still false, so nothing is committed.
                    std::string reply = audio_request(l.options.audio_control,
                                                      retune_command(retune_plan(l), true), 15000);
                    if (reply.rfind("OK", 0) != 0) {
                        work->error = l.serial + ": " + reply;
                        return;
                    }
                }
                // Stops at the first failure. If the second of three engines fails, the flags are
                // true, false, false: the first is committed at its new tuning and the third is
                // not told to move.
                for (std::size_t i = 0; i < work->launches.size(); ++i) {
                    auto& l = work->launches[i];
                    std::string reply = audio_request(l.options.audio_control,
                                                      retune_command(retune_plan(l), false), 30000);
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
            operation_.set(false);
            gtk_button_set_label(GTK_BUTTON(apply_button_), "Apply and Save");
            for (std::size_t i = 0; i < work->launches.size(); ++i) {
                if (!work->ok[i]) continue;
                const auto& retuned = work->launches[i];
                // The whole launch is replaced by the planned one, so its centre, channels and
                // text values change together and later comparisons start from the new tuning.
                supervisor_.commit(retuned.serial,
                                   [&](launcher::ReceiverLaunch& l) { l = retuned; });
                logs_.append("Retuned to selected bands, capture centre " +
                                 mhz_text(retuned.options.frequency) +
                                 " MHz; partial decode intervals discarded.",
                             false, label_of(retuned));
            }
            // After a partial retune the old mark stays, but the pages still get the current
            // launches, because some receivers may have moved.
            if (work->error.empty()) mark_applied();
            pages_.show_plan(supervisor_.launches());
            changed();
            supervisor_.say(work->error.empty()
                                ? "Retuned to selected bands; receivers continue running."
                                : work->error.c_str());
            if (!work->error.empty()) {
                logs_.error(work->error);
                return;
            }
            // Reached only when every engine has taken its tuning; a failed retune returns above.
            sessions_.remember_session("Could not save retuned session: ");
        });
}

// Redraws the button and the consumer list from current state. It does nothing before the button
// and the log window exist, or while the program itself is setting controls, when the session is
// only half updated.
void Applier::refresh() {
    if (!apply_button_ || !logs_.links.window() || pages_.area().applying) return;
    // Cards that arrived late have now added their values, which would look like user changes
    // against the earlier mark. Taking it again also clears mark_again_, so this happens once.
    if (mark_again_ && !pages_.area().cards_pending()) mark_applied();
    {
        gtk_widget_set_sensitive(apply_button_, !operation_.busy());
        GtkStyleContext* style = gtk_widget_get_style_context(apply_button_);
        // This local flag hides the `changed` signal inside the block.
        const bool changed = unapplied();
        if (!operation_.busy() && changed)
            gtk_style_context_add_class(style, "primary");
        else
            gtk_style_context_remove_class(style, "primary");
        // The cases are tried in order, so the service is asked about only when something is
        // unapplied and nothing is receiving. The link may be unset and is tested before it is
        // called.
        const char* tip =
            !changed                  ? "The settings shown are saved and in use."
            : supervisor_.receiving() ? "Apply the changed settings to the running receivers and "
                                        "save them. Band, frequency and mode "
                                        "changes retune them, some settings change live, and other "
                                        "changes restart only the receivers "
                                        "they affect."
            : supervisor_.links.service_active && supervisor_.links.service_active()
                ? "Save the changed settings and re-enable the boot service with them (asks for "
                  "authorization)."
                : "Save the changed settings. The receivers use them when they start.";
        support_gui::set_tooltip(apply_button_, tip);
    }
    refresh_configured_consumers();
}

// Keeps the two entries of an audio receiver in step: id a1 has its settings under "audio.a1" and
// its receiver under "@a1". A null specification removes both. It changes the pages' state without
// saving it; callers follow with autosave().
void Applier::keep_audio(const std::string& id, const std::string* specification,
                         const std::string& serial) {
    auto& area = pages_.area();
    if (specification) {
        area.consumer_values["audio." + id] = *specification;
        area.band_assignments["@" + id] = serial;
    } else {
        area.consumer_values.erase("audio." + id);
        area.band_assignments.erase("@" + id);
    }
}

// Sets the mode control under `applying`, so the change counts as the program's own, and restores
// the earlier flag afterwards.
void Applier::show_hybrid_mode() {
    auto& area = pages_.area();
    bool was = area.applying;
    area.applying = true;
    area.set("mode", "hybrid");
    area.applying = was;
}

// Handles audio receivers while nothing is receiving: the change goes into the configuration and
// takes effect at the next start. An addition is tried on a copy of the session first, so a bad
// one leaves the pages untouched.
void Applier::configure_audio(const std::string& id, const std::string* specification,
                              const std::string& serial, const AudioDone& done) {
    try {
        launcher::SessionProfile session = pages_.session();
        if (specification) {
            // The result is not used; the call is there to throw on settings that cannot be read.
            parse_audio_channel(*specification);
            // An audio receiver added to a decoder-only session is received beside the decoders.
            bool to_hybrid = pages_.area().get("mode") == "decoder";
            if (to_hybrid) session.values["mode"] = "hybrid";
            session.values["audio." + id] = *specification;
            session.assignments["@" + id] = serial;
            // A trial plan, also for its exceptions alone. It must come before keep_audio(), which
            // changes the real state.
            launcher::plan_receivers(session);
            keep_audio(id, specification, serial);
            if (to_hybrid) show_hybrid_mode();
        } else {
            keep_audio(id, nullptr, serial);
        }
        changed();
        sessions_.autosave();
        if (done) done(true, "Configured \u00b7 takes effect at receiver start");
    } catch (const std::exception& e) {
        audio_failed(done, e.what());
    }
}

// Finds the engine to ask. With a channel it is the first that can capture it; without one it is
// the last that carries the id. Null means none fits, and the pointer is good only until the
// supervisor's launches change.
const launcher::ReceiverLaunch* Applier::audio_engine(const std::string& id,
                                                      const std::optional<AudioChannel>& channel,
                                                      const std::string& serial) const {
    const launcher::ReceiverLaunch* target = nullptr;
    for (auto& l : supervisor_.launches()) {
        // An engine without a control socket cannot be asked, even if its capture would fit.
        if (!supervisor_.owned(l.serial) || l.options.audio_control.empty()) continue;
        // An empty serial accepts any receiver; a given one rules out all others.
        if (!serial.empty() && l.serial != serial) continue;
        if (channel) {
            try {
                // The exception serves as the "no": a capture centred on 100 MHz and 2 MHz wide
                // cannot hold a channel at 102 MHz, so the search moves on.
                validate_audio_capture(*channel, l.options.frequency, l.options.capture_width);
            } catch (const std::exception&) {
                continue;
            }
            if (!target) target = &l;
        } else {
            bool carries = l.values.count("audio." + id) > 0;
            // The id may appear in the text values, in the typed channels or in both; either is
            // enough to count as carrying it.
            for (auto& a : l.options.audio_channels) carries = carries || a.id == id;
            if (carries) target = &l;
        }
    }
    return target;
}

// Asks one engine to add or remove an audio receiver and records the result once it agrees. The
// channel and the specification must be given together or both left out, as change_audio() does.
void Applier::send_audio(const launcher::ReceiverLaunch& target, const std::string& id,
                         const std::optional<AudioChannel>& channel,
                         const std::string* specification, const AudioDone& done) {
    struct Work {
        std::string socket, request, reply, error;
    };
    auto work = std::make_shared<Work>();
    work->socket = target.options.audio_control;
    // A specification is sent in full when adding; the id is enough for removing.
    work->request = channel ? "ADD " + *specification : "REMOVE " + id;
    std::string key = "audio." + id;
    std::string target_serial = target.serial;
    // Copied, along with the serial, because the caller's specification and the launch behind
    // `target` may be gone by the time the callback runs.
    std::string spec = specification ? *specification : std::string();
    bool adding = specification != nullptr;
    operation_.set(true);
    changed();
    run_job(
        alive_,
        [work] {
            try {
                work->reply = audio_request(work->socket, work->request, 5000);
            } catch (const std::exception& e) {
                work->error = e.what();
            }
        },
        [this, work, id, key, spec, adding, target_serial, channel, done] {
            operation_.set(false);
            // Picks the most telling text. An empty reply gets the fallback message, which does
            // not start with OK and so takes the failure path below.
            std::string text = !work->error.empty()   ? work->error
                               : !work->reply.empty() ? work->reply
                                                      : std::string("No audio-control response");
            if (work->error.empty() && text.rfind("OK", 0) == 0) {
                // Saved only once the engine has taken it.
                keep_audio(id, adding ? &spec : nullptr, target_serial);
                supervisor_.commit(target_serial, [&](launcher::ReceiverLaunch& l) {
                    // Any entry with this id goes first, so adding an id that already exists
                    // replaces it and does not leave two channels with the same name.
                    std::erase_if(l.options.audio_channels,
                                  [&](const AudioChannel& a) { return a.id == id; });
                    if (adding) {
                        l.options.audio_channels.push_back(*channel);
                        l.values[key] = spec;
                        // The launch becomes hybrid just as the page does below, so the two agree
                        // and the addition does not show up as a change of mode still to be
                        // applied.
                        if (l.values["mode"] == "decoder") l.values["mode"] = "hybrid";
                    } else {
                        l.values.erase(key);
                    }
                });
                if (adding && pages_.area().get("mode") == "decoder") show_hybrid_mode();
                // The engine answers a bare "OK"; the log says what was done.
                logs_.append(text != "OK" ? text
                             : adding
                                 ? "Audio receiver " + id + " added to the running receiver " +
                                       target_serial + "."
                                 : "Audio receiver " + id + " removed from the running receiver " +
                                       target_serial + ".",
                             false, "");
                changed();
                sessions_.autosave();
                if (done) done(true, "Live tuning applied");
                return;
            }
            // The configuration is unchanged here; the signal is needed to re-enable the controls
            // greyed for the request.
            changed();
            audio_failed(done, text);
        });
}

// Reports a failure in one place: to the caller if it gave a callback, otherwise to the error log.
void Applier::audio_failed(const AudioDone& done, const std::string& text) {
    if (done)
        done(false, text);
    else
        logs_.error(text);
}

// The way in for adding, or removing with a null specification. While nothing is receiving just
// the configuration changes; otherwise the engine is asked and the configuration follows its
// answer. An empty `done` is allowed.
void Applier::change_audio(const std::string& id, const std::string* specification,
                           const std::string& serial, AudioDone done) {
    if (operation_.busy()) {
        audio_failed(done, "Wait for the current receiver operation");
        return;
    }
    if (!supervisor_.receiving()) {
        configure_audio(id, specification, serial, done);
        return;
    }
    // The target: the engine whose capture covers the passband (adding), or the later
    // running engine that carries the receiver (removing).
    std::optional<AudioChannel> channel;
    try {
        // Stays empty for a removal, and the code below uses that to tell the two cases apart.
        // Unreadable settings are reported before an engine is looked for.
        if (specification) channel = parse_audio_channel(*specification);
    } catch (const std::exception& e) {
        audio_failed(done, e.what());
        return;
    }
    const launcher::ReceiverLaunch* target = audio_engine(id, channel, serial);
    if (!target && !channel) {
        // No engine carries it (it never started, or its settings no longer read): only
        // the saved configuration holds it.
        keep_audio(id, nullptr, serial);
        changed();
        sessions_.autosave();
        if (done) done(true, "Configured \u00b7 takes effect at receiver start");
        return;
    }
    if (!target) {
        audio_failed(
            done,
            channel
                ? "No running wideband receiver covers this audio passband. Stop and adjust the "
                  "capture, or select another frequency/receiver."
                : "No running receiver carries audio receiver " + id);
        return;
    }
    send_audio(*target, id, channel, specification, done);
}

// Rows are rebuilt only when the consumers or their settings differ from those shown. The buttons'
// state is updated on every call, since it depends on whether an operation is running.
void Applier::refresh_configured_consumers() {
    GtkWidget* box = listening_.consumers_box;
    if (!box) return;
    std::map<std::string, std::string> current;
    for (auto& [key, value] : pages_.area().consumer_values)
        if (key.starts_with("audio.") || key.starts_with("analysis.")) current[key] = value;
    if (current != listening_.consumer_list) {
        // GTK hands back a new list, which has to be freed separately from the widgets in it.
        GList* old = gtk_container_get_children(GTK_CONTAINER(box));
        for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(old);
        // These pointers belong to the rows just destroyed and must go before the loop at the end
        // uses the map.
        listening_.consumer_buttons.clear();
        listening_.consumer_list = current;
        if (!current.empty())
            gtk_box_pack_start(GTK_BOX(box), config_gui::label("Configured consumers", "section"),
                               FALSE, FALSE, 0);
        for (auto& [key, specification] : current) {
            bool analysis = key.starts_with("analysis.");
            // Cuts off the prefix, nine characters for "analysis." and six for "audio.", so both
            // "analysis.a1" and "audio.a1" give a1.
            std::string id = key.substr(analysis ? 9 : 6);
            std::string text = (analysis ? "Analysis channel " : "Audio receiver ") + id;
            // Settings that cannot be read still get a row marked invalid, so the user can remove
            // them.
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
                text +=
                    " \u00b7 " + mhz_text(frequency) + " MHz" + (enabled ? "" : " \u00b7 disabled");
            } catch (const std::exception&) {
                text += " \u00b7 invalid settings";
            }
            GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            GtkWidget* name = config_gui::label(text, "small");
            gtk_box_pack_start(GTK_BOX(row), name, TRUE, TRUE, 0);
            GtkWidget* remove = gtk_button_new_with_label("Remove");
            // The button owns this copy of the key and frees it with itself.
            g_object_set_data_full(G_OBJECT(remove), "consumer-key", g_strdup(key.c_str()), g_free);
            g_signal_connect(
                remove, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer d) {
                    // Copied before the call, because removing the consumer rebuilds this list and
                    // destroys the button that holds the key.
                    std::string key =
                        static_cast<const char*>(g_object_get_data(G_OBJECT(b), "consumer-key"));
                    guarded("remove consumer",
                            [d, key] { static_cast<Applier*>(d)->remove_consumer(key); });
                }),
                this);
            gtk_box_pack_start(GTK_BOX(row), remove, FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
            listening_.consumer_buttons[key] = remove;
        }
        gtk_widget_show_all(box);
    }
    for (auto& [key, button] : listening_.consumer_buttons) {
        bool analysis = key.starts_with("analysis.");
        // An audio receiver can be removed from a running engine, so it is blocked just during an
        // operation. An analysis channel has no such request here and must wait until receiving
        // has ended.
        bool blocked = operation_.busy() || (analysis && supervisor_.receiving());
        gtk_widget_set_sensitive(button, !blocked);
        gtk_widget_set_tooltip_text(button,
                                    blocked ? "Stop capture before removing this analysis channel"
                                            : "Remove this saved consumer");
    }
}

// Audio receivers go through change_audio(), with no particular receiver and no callback, so a
// failure lands in the log. Analysis channels are taken out of the configuration directly.
void Applier::remove_consumer(const std::string& key) {
    if (key.starts_with("audio.")) {
        change_audio(key.substr(6), nullptr, "", nullptr);
        return;
    }
    // The same rule that greys the button is checked again at the moment of removal, since nothing
    // below asks a running engine.
    if (operation_.busy() || supervisor_.receiving()) return;
    pages_.area().consumer_values.erase(key);
    // The assignment is stored under the bare id, so "analysis.a1" also clears "@a1". The cut
    // relies on the key having the "analysis." prefix, which the list guarantees for keys that are
    // not audio.
    pages_.area().band_assignments.erase("@" + key.substr(9));
    changed();
    sessions_.autosave();
}
