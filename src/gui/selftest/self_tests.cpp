// Built-in self-tests of the receiver configuration: start-up with saved sessions of every
// kind, and Apply and Save over running engines.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/live/control_client.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"
#include "gui/support/process.hpp"

namespace fs = std::filesystem;
using harness::require;

// A session-wide setting as the window holds it: its control, or the saved value no control shows.
std::string setting(App& app, const std::string& key) {
    // A key found in neither place gives an empty string, the same as a setting that is stored
    // empty.
    if (app.pages().area().widgets.count(key)) return app.pages().area().get(key);
    auto at = app.pages().area().consumer_values.find(key);
    return at == app.pages().area().consumer_values.end() ? std::string() : at->second;
}

// A value put straight into the map touches no control, so no widget signal announces it. The
// callers below run changed() afterwards, directly or through orange().
void set_setting(App& app, const std::string& key, const std::string& value) {
    if (app.pages().area().widgets.count(key))
        app.pages().area().set(key, value);
    else
        app.pages().area().consumer_values[key] = value;
}

namespace {

// Waits until the session writer has nothing pending. Reading the saved session back before that
// could still find the previous one.
void settle(App& app) {
    harness::wait_until([&] { return !app.sessions().writer().pending(); },
                        "Startup GUI operation timed out", 20);
}

// A session with two enabled receivers, an analysis consumer and an audio consumer. Assignment
// keys are either a band or "@" plus a consumer's id: "@old" belongs to "analysis.old" and
// "@voice" to "audio.voice".
launcher::SessionProfile legacy_session() {
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    s.values["mode"] = "hybrid";
    s.values["bands"] = "40,30,20,17,15,12";
    s.values["modes"] = "FT8,FT4,JS8,JS8-FAST,JS8-TURBO,JS8-SLOW,WSPR";
    s.values["analysis.old"] = "id=old,frequency=14070000,bandwidth=1600";
    s.values["audio.voice"] = "id=voice,frequency=21730000,modulation=USB,bandwidth=3000";
    launcher::ReceiverProfile one, two;
    one.serial = "LEGACY1";
    one.model = "RSP1";
    two.serial = "LEGACY2";
    two.model = "RSP2";
    two.values["antenna"] = "A";
    // Must come before the list below is filled, because that copies both profiles.
    for (auto* r : {&one, &two}) r->enabled = r->spot = r->share = true;
    s.receivers = {one, two};
    s.assignments = {{"20", "LEGACY2"}, {"@old", "LEGACY2"}, {"@voice", "LEGACY1"}};
    return s;
}

bool start_sensitive(App& app) {
    return gtk_widget_get_sensitive(app.supervisor().start_button());
}

// Each stage starts from a session it applies itself, and autosave is on only in the stages that
// wait for a saved file. Elsewhere saving is explicit, so the file holds what the stage put there.
void startup(App& app) {
    launcher::SessionProfile fresh = launcher::session_profile(launcher::defaults());
    app.pages().apply_session(fresh);
    require(!start_sensitive(app), "Fresh GUI did not require receiver selection");
    for (auto& [band, box] : app.pages().table().band_boxes)
        require(gtk_widget_get_sensitive(box), "Fresh GUI locked bands before receiver selection");
    // Taken after the fresh session was applied, so the window is put back to the defaults at the
    // end, not to whatever it showed before the test.
    launcher::SessionProfile kept = app.pages().area().session();

    const char* old_home = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    std::string saved_home = old_home ? old_home : "";
    const std::string folder = harness::make_temp_folder(
        "tellomar-startup-regression", "Cannot create startup regression directory");
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);

    launcher::SessionProfile legacy = legacy_session();
    app.pages().apply_session(legacy);
    auto& model = app.pages().table().model;
    // cell_on takes the mode first and the band second. The applying flag has to be down again
    // once apply_session returns, or the window would go on treating changes as part of a restore.
    require(!app.pages().area().applying && model.cell_on("JS8", "40") &&
                model.cell_on("WSPR", "40") && model.cell_on("FT4", "20"),
            "Legacy analysis session wedged restoration or lost modes");
    require(app.pages().area().session().values["bands"] == legacy.values["bands"],
            "Legacy restore lost selected bands");

    // Each round leaves out one part of the selection: 0 disables both receivers, 1 clears the
    // modes and known-channels, 2 clears the bands. The session is copied anew each time, so the
    // gaps do not add up.
    for (int gap = 0; gap < 3; ++gap) {
        launcher::SessionProfile s = legacy;
        s.values["mode"] = "decoder";
        if (gap == 0)
            for (auto& r : s.receivers) r.enabled = false;
        if (gap == 1) {
            s.values["modes"] = "";
            s.values["known-channels"] = "false";
        }
        if (gap == 2) s.values["bands"] = "";
        app.pages().apply_session(s);
        // Start is expected to be usable in round 1 alone; without an enabled receiver or without
        // bands it must stay insensitive.
        require(!app.pages().area().applying && start_sensitive(app) == (gap == 1),
                "Incomplete restore wedged GUI or enabled Start");
        // A restart in miniature: save, let the writer finish, then load from disk. The incomplete
        // selection has to come back as it was, not be filled in or dropped. Modes are not
        // compared in round 2, where no band is selected.
        app.sessions().remember_session();
        settle(app);
        app.sessions().restore_profile();
        launcher::Values now = app.pages().area().session().values;
        require(
            now["bands"] == s.values["bands"] && (gap == 2 || now["modes"] == s.values["modes"]),
            "Restart lost incomplete selection");
    }

    app.pages().apply_session(legacy);
    // Switched on only after the full session is in place, so the change to be saved is the
    // unticking below. The 10 ms delay replaces the usual 1000 to keep the wait short.
    selftest::seal(app).autosave = true;
    selftest::seal(app).autosave_ms = 10;
    // Setting a tick inactive emits the toggled signal when its state changes, so this runs the
    // same handlers as a user's click.
    for (auto& [serial, tick] : app.pages().area().receiver_ticks)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(tick), FALSE);
    // The condition loads the file again on every poll, so it proves what reached the disk, not
    // what the window shows.
    harness::wait_for_saved(
        app,
        [] {
            auto saved = launcher::load_session(launcher::config_path("session.conf"));
            return std::none_of(saved.receivers.begin(), saved.receivers.end(),
                                [](const launcher::ReceiverProfile& r) { return r.enabled; });
        },
        "Autosave discarded receiver deselection");
    // Back to the desktop's default values, so the next restore is not autosaved while the stage
    // is being set up.
    selftest::seal(app).autosave = false;
    selftest::seal(app).autosave_ms = 1000;

    app.pages().apply_session(legacy);
    app.show(support_gui::Tab::audio);
    // Bound by reference, so the checks further down see the rows as they are after each change.
    auto& list = app.listening().consumer_list;
    auto& buttons = app.listening().consumer_buttons;
    require(list.count("analysis.old") && list.count("audio.voice"),
            "Stopped capture hid configured consumers");
    require(buttons.count("analysis.old") && gtk_widget_get_sensitive(buttons["analysis.old"]),
            "Stopped analysis consumer cannot be removed");
    // One disabled consumer and two whose text cannot be read as fields. They go into the map
    // behind the window's back, so changed() must run before their buttons are looked up.
    app.pages().area().consumer_values["analysis.disabled"] =
        "id=disabled,frequency=14070000,enabled=false";
    app.pages().area().consumer_values["analysis.invalid"] = "broken";
    app.pages().area().consumer_values["audio.invalid"] = "broken";
    app.pages().changed();
    selftest::seal(app).autosave = true;
    selftest::seal(app).autosave_ms = 10;
    for (const char* key : {"analysis.old", "analysis.disabled", "audio.invalid",
                            "analysis.invalid", "audio.voice"}) {
        // count() comes first because operator[] on a missing key would insert a null button and
        // hide the failure.
        require(buttons.count(key) && gtk_widget_get_sensitive(buttons[key]),
                "Disabled or invalid consumer was hidden or cannot be removed");
        gtk_button_clicked(GTK_BUTTON(buttons[key]));
    }
    harness::wait_for_saved(
        app,
        [] {
            auto saved = launcher::load_session(launcher::config_path("session.conf"));
            return !saved.values.count("analysis.old") && !saved.values.count("audio.voice");
        },
        "Removed consumers returned after restart");
    // Reloads the saved session over the window. The empty list then covers all five consumers,
    // including the disabled and invalid ones that the wait above did not look for.
    app.sessions().restore_profile();
    require(!app.pages().area().consumer_values.count("analysis.old") &&
                !app.pages().area().consumer_values.count("audio.voice") && list.empty(),
            "Removed consumers returned after restart");
    // A consumer's assignment has to go with it, or the saved session would keep pointing a
    // receiver at something that no longer exists.
    require(!app.pages().area().band_assignments.count("@old") &&
                !app.pages().area().band_assignments.count("@voice"),
            "Removed consumer assignments returned after restart");

    selftest::seal(app).autosave = false;
    selftest::seal(app).autosave_ms = 1000;
    app.show(support_gui::Tab::modes);
    launcher::SessionProfile bad = legacy;
    // Text where a number is expected makes apply_session throw partway. The applying flag must be
    // cleared on that path too, otherwise later edits in the window would be ignored.
    bad.values["ppm"] = "bad-number";
    bool refused = false;
    try {
        app.pages().apply_session(bad);
    } catch (const std::exception&) {
        refused = true;
    }
    require(refused && !app.pages().area().applying,
            "Failed restore left GUI change handling disabled");
    // Done while the configuration folder is still the temporary one, before the environment is
    // put back.
    app.pages().apply_session(kept);
    if (saved_home.empty())
        ::setenv("XDG_CONFIG_HOME", "", 1);
    else
        ::setenv("XDG_CONFIG_HOME", saved_home.c_str(), 1);
    // The error_code overload does not throw on a file system error, so a folder that cannot be
    // removed does not fail the test.
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::fputs("Startup, incomplete sessions, autosave and stopped-consumer removal passed\n",
               stdout);
}

void wait_apply(const std::function<bool()>& done) {
    // Generous: engines start slowly on a busy machine, and only a failure waits it out.
    harness::wait_until(done, "Apply GUI operation timed out", 60);
}

// Finds the receiver's main engine that is up and not on its way out. During a restart there is a
// gap in which this is null. The supervisor keeps ownership, so use the pointer at once and do not
// hold it across a wait.
Supervisor::Child* engine_of(App& app, const std::string& serial) {
    for (auto& c : app.supervisor().children())
        if (c->receiver == serial && !c->follower && !c->exited && !c->stop_requested && c->process)
            return c.get();
    return nullptr;
}

// Zero means no running engine. The apply test compares these ids: the same id means the engine
// was left alone, a new one that it was restarted.
pid_t running_process(App& app, const std::string& serial) {
    Supervisor::Child* c = engine_of(app, serial);
    return c ? c->process->pid : 0;
}

// Reads the engine's profile file afresh on each call, so it shows what a restart would load
// rather than what the window holds.
launcher::Values running_profile(App& app, const std::string& serial) {
    Supervisor::Child* c = engine_of(app, serial);
    return c ? launcher::load(c->config_path) : launcher::Values{};
}

// A setting of the receiver's running profile, empty when it has none (or is not running),
// so a failed check says which one failed.
std::string running_value(App& app, const std::string& serial, const std::string& key) {
    launcher::Values profile = running_profile(app, serial);
    auto it = profile.find(key);
    return it == profile.end() ? std::string() : it->second;
}

bool answers_status(App& app, const std::string& serial) {
    for (auto& l : app.supervisor().launches())
        if (l.serial == serial) {
            try {
                // rfind with position 0 is a starts-with test: "OK ready" passes, "NOT OK" does
                // not. An engine that cannot be reached yet throws, which counts as no answer so
                // that callers can go on polling.
                return audio_request(l.options.audio_control, "RADIO STATUS", 200).rfind("OK", 0) ==
                       0;
            } catch (const std::exception&) {
                return false;
            }
        }
    return false;
}

// Not a plain query: it runs the change handling first, so the button's class reflects the
// settings as they are now.
bool orange(App& app) {
    app.pages().changed();
    return gtk_style_context_has_class(gtk_widget_get_style_context(app.applier().apply_button()),
                                       "primary");
}

// Runs two engines and applies three kinds of change in turn: one the engines take while running,
// one that restarts a single receiver, and one that restarts both. Process ids tell which of these
// happened.
void apply(App& app) {
    launcher::SessionProfile session = app.pages().area().session();
    require(session.receivers.size() == 1, "Apply test needs one simulated receiver profile");
    // The second receiver is a copy of the first under another serial. Each gets one band, 20 for
    // the first and 15 for the second, so both have something to run.
    std::string one = session.receivers[0].serial, two = "test-two";
    launcher::ReceiverProfile copy = session.receivers[0];
    copy.serial = two;
    copy.enabled = true;
    session.receivers[0].enabled = true;
    session.receivers.push_back(copy);
    session.values["mode"] = "decoder";
    session.values["bands"] = "20,15";
    session.values["modes"] = "FT8";
    session.values.erase("band-modes");
    session.values.erase("known-band-modes");
    session.assignments["20"] = one;
    session.assignments["15"] = two;
    app.pages().apply_session(session);
    // Makes the session just applied the baseline for later comparison, so the button starts out
    // plain and turns orange only for the edits below.
    app.applier().mark_applied();
    app.pages().changed();
    app.supervisor().start();
    // Waiting for at least two and then requiring exactly two lets a surplus child fail at once
    // with its own message instead of running into the timeout.
    wait_apply([&] { return !app.operation().busy() && app.supervisor().children().size() >= 2; });
    require(app.supervisor().children().size() == 2, "Apply test did not start both receivers");
    // A process exists before its control channel answers, so wait for both replies before taking
    // the ids and changing live settings.
    wait_apply([&] { return answers_status(app, one) && answers_status(app, two); });
    pid_t p1 = running_process(app, one), p2 = running_process(app, two);
    require(p1 && p2 && !orange(app), "Both receivers are not running on the applied settings");

    // Each new value is picked to differ from the current one: a depth of 3 becomes 2, anything
    // else becomes 3. A fixed value could match what is already set and change nothing.
    std::string oc = setting(app, "online-callsign-check") == "true" ? "false" : "true";
    std::string dd = setting(app, "decode-depth") == "3" ? "2" : "3";
    set_setting(app, "online-callsign-check", oc);
    set_setting(app, "decode-depth", dd);
    require(orange(app), "A callsign check change did not turn Apply and Save orange");
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
    // The click runs its handler before returning, so the operation must already be under way
    // here.
    require(app.operation().busy(), "Apply and Save did not apply the live settings");
    wait_apply([&] { return !app.operation().busy(); });
    require(running_process(app, one) == p1 && running_process(app, two) == p2 &&
                !app.supervisor().restarting_for_settings() &&
                !SelfTestPort::start_when_stopped(app.supervisor()),
            "A callsign check change restarted a receiver");
    // The engines kept running, yet their profile files must carry the new values too, or the next
    // restart would bring back the old ones.
    for (const auto& serial : {one, two}) {
        require(running_value(app, serial, "online-callsign-check") == oc &&
                    running_value(app, serial, "decode-depth") == dd,
                "A live setting did not reach " + serial + "'s restart settings");
    }
    require(!orange(app), "Apply and Save stayed orange after the live change");

    GtkWidget* gain = app.pages().area().receiver_widgets.at(two).at("audio-gain");
    double g = gtk_spin_button_get_value(GTK_SPIN_BUTTON(gain)) == 10 ? 12 : 10;
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(gain), g);
    require(orange(app), "A receiver setting change did not turn Apply and Save orange");
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
    // Checked straight after the click, before the main loop can finish the restart. The
    // single-receiver restart must be pending and the restart of everything must not be.
    require(!!app.supervisor().restarting_for_settings() &&
                !SelfTestPort::start_when_stopped(app.supervisor()),
            "A change on one receiver did not restart only that one");
    // The id is 0 while the old engine stops and before the new one is up, so a nonzero id other
    // than p2 marks the replacement.
    wait_apply([&] {
        pid_t now = running_process(app, two);
        return !app.supervisor().restarting_for_settings() && now && now != p2 &&
               answers_status(app, two);
    });
    require(running_process(app, one) == p1, "A change on receiver TWO restarted receiver ONE");
    // Compared as numbers, so "12" and "12.0" both match a gain of 12.
    require(
        std::strtod(running_value(app, two, "audio-gain").c_str(), nullptr) == g && !orange(app),
        "Receiver TWO did not start again on its new setting");
    require(app.supervisor().launches().size() == 2, "The restarted receiver left the plan");
    // Taken again, because the next wait looks for an id other than p2 and the old one would let
    // the present engine pass as restarted.
    p2 = running_process(app, two);

    std::string w = setting(app, "workers") == "2" ? "3" : "2";
    set_setting(app, "workers", w);
    // Needed here because orange() is not called before the click, as it was for the earlier
    // edits.
    app.pages().changed();
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
    require(SelfTestPort::start_when_stopped(app.supervisor()),
            "A restart setting did not restart the receivers");
    // Both ids must be new and both engines must answer; the cleared flag alone would not show
    // that they came up again.
    wait_apply([&] {
        pid_t a = running_process(app, one), b = running_process(app, two);
        return !SelfTestPort::start_when_stopped(app.supervisor()) && a && a != p1 && b &&
               b != p2 && answers_status(app, one) && answers_status(app, two);
    });
    require(!orange(app) && running_value(app, one, "workers") == setting(app, "workers"),
            "The receivers did not start again on the restart setting");
    // Waits until the last child is gone, so no engine is left running when the caller destroys
    // the window.
    app.supervisor().stop();
    wait_apply([&] { return app.supervisor().children().empty(); });
    std::fputs(
        "Apply and Save: live settings restart nothing, one receiver's change restarts only it, a "
        "restart "
        "setting restarts both\n",
        stdout);
}

}  // namespace

// An unknown name returns false and leaves the window alone. After a scenario has run, the window
// is destroyed, so one app serves one scenario.
bool run_self_test(App& app, const std::string& name) {
    if (name == "--self-test-startup")
        startup(app);
    else if (name == "--self-test-apply")
        apply(app);
    else
        return false;
    gtk_widget_destroy(app.window());
    return true;
}
