// The live-audio scenario: the receiver card's telemetry and live settings against one
// engine's control socket, then a live audio channel, the listening console, its kept
// settings and its receiver picker.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/core/audio_channel.hpp"
#include "engine/history/history_store.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/live_audio_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"

namespace {

using harness::require;
using harness::wait_until;
const char* const timed_out = "GUI background operation timed out";
// One key ties the scenario together: the planned launch, the child record, the card's widgets,
// the level panel and the meter snapshots are all looked up by it.
const std::string serial = "GUI_TEST";

// Runs blocking main-loop iterations while `busy` holds, at most five seconds.
void wait_while(const std::function<bool()>& busy) {
    // The GLib monotonic clock counts microseconds, so 5000000 is five seconds.
    const gint64 end = g_get_monotonic_time() + 5000000;
    while (busy() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    // `busy` is asked again here, so work that finishes in the last iteration still passes.
    require(!busy(), timed_out);
}

bool rf_in_flight(App& app) {
    return app.meters().poller->busy;
}

void poll_rf_and_wait(App& app) {
    app.meters().poll(true);
    // Checked before the main loop runs again: a poll that did all its work inside the call would
    // already have cleared the flag and would fail here.
    require(rf_in_flight(app), "RF poll was not asynchronous");
    wait_while([&] { return rf_in_flight(app); });
}

bool has_class(GtkWidget* w, const char* name) {
    // A null widget counts as lacking the class, so a negated check passes for a missing widget as
    // well.
    return w && gtk_style_context_has_class(gtk_widget_get_style_context(w), name);
}

std::string label_of(GtkWidget* w) {
    const char* t = w ? gtk_label_get_text(GTK_LABEL(w)) : nullptr;
    return t ? t : "";
}

bool begins(const std::string& text, const std::string& start) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(start, 0) == 0;
}

GtkWidget* control(App& app, const std::string& key) {
    // Both lookups use find, because operator[] would insert an empty entry for an unknown
    // receiver. A miss at either level gives null, which callers test before they use the widget.
    auto found = app.pages().area().receiver_widgets.find(serial);
    if (found == app.pages().area().receiver_widgets.end()) return nullptr;
    auto at = found->second.find(key);
    return at == found->second.end() ? nullptr : at->second;
}

GtkWidget* setting_slider(GtkWidget* control) {
    // The slider that goes with a setting hangs on its control as object data. The result is null
    // when the control is null or carries no slider.
    return control ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(control), "setting-slider"))
                   : nullptr;
}

telemetry_gui::LevelPanel& panel(App& app) {
    // A missing panel throws here, so callers can use the reference without a check of their own.
    auto at = app.meters().panels.find(serial);
    require(at != app.meters().panels.end(), "The receiver card has no level panel");
    return *at->second;
}

launcher::ReceiverLaunch& launch(App& app) {
    // The reference is to the supervisor's own entry, not a copy, so the checks see what a live
    // change wrote into the running plan.
    for (auto& l : SelfTestPort::launches(app.supervisor()))
        if (l.serial == serial) return l;
    throw std::runtime_error("The running receiver left the plan");
}

bool idle(App& app) {
    auto& live = SelfTestPort::live_sdr(app.applier(), serial);
    // A change can wait in the timer, be out as a request or sit in the queue. All three must be
    // empty, or a wait could end between two steps of the same change.
    return !live.defer_timer && !live.request_in_flight && live.queued_keys.empty();
}

// Moves the card's RF slider to the position of an LNA state.
void rf_to_state(App& app, int lna) {
    auto& p = panel(app);
    for (std::size_t i = 0; i < p.rf_states.size(); ++i)
        if (p.rf_states[i].first == lna) {
            // The slider's value is an index into rf_states, not the state's number: with states
            // listed as 0, 2, 3, state 2 sits at position 1. Setting the range emits
            // value-changed, as a user's drag does.
            gtk_range_set_value(GTK_RANGE(p.rf_scale), static_cast<double>(i));
            return;
        }
    require(false, "RF state missing from slider");
}

std::string setting(App& app, const std::string& key) {
    try {
        return app.pages().area().card_get(serial, key);
    } catch (const std::exception&) {
        // A setting that cannot be read becomes an empty string, so the caller's comparison fails
        // with its own message.
        return "";
    }
}

// The pointer goes to the window's corner, so no tooltip covers the picture.
void pointer_aside(App& app) {
    GdkWindow* window = gtk_widget_get_window(app.window());
    // An unrealized window has no GdkWindow and therefore no origin to aim at.
    if (!window) return;
    int x = 0, y = 0;
    // The warp takes root coordinates, so the window's origin is added to the two-pixel offset
    // that puts the pointer just inside the corner.
    gdk_window_get_origin(window, &x, &y);
    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())),
                    gtk_widget_get_screen(app.window()), x + 2, y + 2);
    gtk_widget_queue_draw(app.window());
}

// Hands a made-up key press straight to the widget, so the test does not depend on which widget
// has the keyboard focus. The result tells whether a handler consumed the key; it is also false
// for a widget without a window.
bool key_to(GtkWidget* widget, guint keyval) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window) return false;
    GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own;
    // without it the widget's window would lose a reference at each key.
    e->key.window = GDK_WINDOW(g_object_ref(window));
    e->key.keyval = keyval;
    e->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(
        e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(window))));
    gboolean handled = gtk_widget_event(widget, e);
    gdk_event_free(e);
    return handled;
}

// Plays one receiver through a fixed series of answers. The checks expect the polls to report
// detected, clear, unknown, one answer that is thrown away, then unavailable, so a poll added or
// removed in between shifts every later check.
void telemetry_and_live_settings(App& app, const std::string& socket) {
    launcher::SessionProfile session;
    session.values = launcher::defaults();
    launcher::ReceiverProfile r;
    r.serial = serial;
    r.model = "RSP2";
    r.values["antenna"] = "A";
    r.enabled = r.available = r.spot = r.share = true;
    session.receivers.push_back(r);
    app.pages().apply_session(session);
    auto plan = launcher::plan_receivers(app.pages().area().session());
    require(plan.size() == 1, "The test receiver was not planned");
    // The socket goes into the plan before the plan is copied into the supervisor; set afterwards,
    // it would change just this local copy.
    plan[0].options.audio_control = socket;
    SelfTestPort::launches(app.supervisor()) = plan;
    // The child record is filled in by hand and no process is started for it here. It puts the
    // receiver among the supervisor's children, which the later stages rely on when they set
    // stop_requested on it.
    auto child = std::make_unique<Supervisor::Child>();
    child->receiver = serial;
    child->label = "RSP2 · " + serial;
    SelfTestPort::children(app.supervisor()).push_back(std::move(child));
    app.pages().show_plan(plan);
    app.pages().changed();
    poll_rf_and_wait(app);

    // Stage 1: the first answer's telemetry.
    auto snapshot = [&]() -> const RadioMeterStatus& {
        auto at = app.meters().snapshots.find(serial);
        // Gives the reference something to point at when there is no snapshot. The lookup is
        // repeated at each call, so the same lambda serves after every poll.
        static const RadioMeterStatus none;
        return at == app.meters().snapshots.end() ? none : at->second;
    };
    require(snapshot().overload.state == "detected", "RF overload detection missing");
    GtkWidget* rate = control(app, "sample-rate");
    require(rate && GTK_IS_COMBO_BOX(rate) && !gtk_widget_is_sensitive(rate),
            "Restart-only sample rate is active during reception");
    // The control and its companion slider are checked separately, since disabling one would still
    // leave the other as a way to change the value.
    GtkWidget* audio_gain = control(app, "audio-gain");
    require(audio_gain && !gtk_widget_is_sensitive(audio_gain) && setting_slider(audio_gain) &&
                !gtk_widget_is_sensitive(setting_slider(audio_gain)),
            "Restart-only slider is active during reception");
    require(setting_slider(control(app, "ppm")) &&
                gtk_widget_is_sensitive(setting_slider(control(app, "ppm"))),
            "Live correction slider is disabled");
    auto& p = panel(app);
    // The levels are floating-point values, so they are compared within 1e-9 and not for equality.
    require(p.meter_active && std::abs(p.fill_level - 0.25) < 1e-9 &&
                std::abs(p.hold_level - 0.75) < 1e-9 && p.overload_shown,
            "VU meter did not receive actual levels/overload");
    // The IF slider holds gain as a negative number, so a reduction of 41 dB sits at -41. The
    // label uses the real minus sign U+2212, so one written with a plain hyphen would not match.
    require(!gtk_widget_is_sensitive(p.if_scale) &&
                std::lround(gtk_range_get_value(GTK_RANGE(p.if_scale))) == -41 &&
                label_of(p.if_value) == "\u221241 dB",
            "AGC IF slider does not follow gain events");
    // The 41 that AGC reached may appear on the slider but must not become the configured gain
    // reduction.
    require(launch(app).values["gain-reduction"] != "41",
            "AGC telemetry overwrote manual configuration");
    // Taken before the next poll, while the card still shows the overload. Without the variable
    // the picture is skipped.
    if (const char* shot = std::getenv("TELLOMAR_GUI_LEVEL_SCREENSHOT")) {
        app.show(support_gui::Tab::sdr_config);
        pointer_aside(app);
        harness::pump(150);
        require(harness::window_picture(app, shot), "Level meter screenshot failed");
    }
    require(has_class(p.badge, "rf-overload"), "Active RF overload is not red");

    // Stage 2: recovery and expiry.
    poll_rf_and_wait(app);
    // The state is already clear, so the count is what still tells of overloads that came and went
    // between two polls.
    require(snapshot().overload.state == "clear" && snapshot().overload.events == 7,
            "Transient overload episodes lost on recovery");
    require(!panel(app).overload_shown && has_class(panel(app).badge, "rf-recovered"),
            "Overload recovery was not reflected in the meter");
    // Kept before the expiry, to show that the badge goes quiet while the count stays.
    const auto episodes = app.meters().overload_episodes[serial];
    // Ages the last overload by 61 seconds (the stamps are in microseconds) so the test need not
    // wait for it. The refresh must then drop the recovered mark.
    app.meters().last_overload_at[serial] -= 61000000;
    app.meters().refresh("");
    require(!has_class(panel(app).badge, "rf-recovered") && label_of(panel(app).badge) == "RF" &&
                app.meters().overload_episodes[serial] == episodes,
            "Quiet RF warning did not expire while preserving episode count");

    // Stage 3: failed, stale and unsupported polls.
    poll_rf_and_wait(app);
    // The em dash must replace the last number: a reading left over from the earlier poll would
    // look current.
    require(snapshot().overload.state == "unknown" && label_of(panel(app).if_value) == "\u2014",
            "Failed status poll left misleading RF/IF readings");
    app.meters().poll(true);
    // The counts are reset while the request is still out, so its answer belongs to the session
    // before. The wait lets that answer arrive first; checking the snapshots at once would prove
    // nothing.
    app.meters().reset_counts();
    wait_while([&] { return rf_in_flight(app); });
    require(app.meters().snapshots.empty(), "Stale receiver status crossed session boundary");
    poll_rf_and_wait(app);
    // Unavailable is a state of its own, apart from the unknown of a failed poll, and the badge is
    // muted for it.
    require(snapshot().overload.state == "unavailable" && has_class(panel(app).badge, "muted"),
            "Unsupported receiver claimed a known RF level");

    // Stage 4: a window closed while its poll is out.
    {
        // A second window gets its own copy of the plan and its own child, so its poll has a
        // target. The block's end destroys it with the request still out.
        auto other = std::make_unique<App>();
        SelfTestPort::launches(other->supervisor()) = app.supervisor().launches();
        auto c = std::make_unique<Supervisor::Child>();
        c->receiver = serial;
        SelfTestPort::children(other->supervisor()).push_back(std::move(c));
        App* o = other.get();
        // The hooks capture the raw pointer and are stored in that same window's meters, so they
        // hold no ownership and keep the window from nothing.
        o->meters().targets = [o] {
            std::vector<telemetry::MeterPoller::Target> list;
            for (const auto& l : o->supervisor().launches())
                list.push_back({l.serial, l.options.audio_control});
            return list;
        };
        o->meters().owned = [o](const std::string& key) { return o->supervisor().owned(key); };
        o->meters().poll(true);
        require(o->meters().poller->busy, "Close-during-poll test did not start a request");
    }
    // Runs the loop after the window is gone, giving a late answer time to arrive. A completion
    // that still reached into the destroyed window would show up here.
    harness::pump(350);

    // Stage 5: live setting changes.
    auto& q = panel(app);
    // AGC goes off first, because the IF slider was insensitive under it in stage 1. The short
    // pump lets the toggle's effects run before the slider is moved.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(q.agc_check), FALSE);
    harness::pump(50);
    gtk_range_set_value(GTK_RANGE(panel(app).if_scale), -35);
    rf_to_state(app, 1);
    // Setting the card's value and announcing it are two steps here, so the applier is told by
    // hand that the key changed.
    app.pages().area().card_set(serial, "ppm", "1.5");
    app.applier().live_sdr_changed(serial, "ppm");
    wait_while([&] { return !idle(app); });
    // The launch's values are checked, not the card's: they show what was applied, while the card
    // could be showing a mere request.
    require(launch(app).values["lna-state"] == "1" && launch(app).values["agc"] == "off",
            "Live SDR change did not update applied settings");
    // A reading of 33 is put in by hand against the 35 asked for above. The slider must show -33,
    // the gain in effect, while the saved setting stays at 35.
    RadioMeterStatus manual = app.meters().snapshots[serial];
    manual.if_gain.state = "ready";
    manual.if_gain.reduction = 33;
    app.meters().snapshots[serial] = manual;
    app.meters().levels_at[serial] = telemetry_gui::monotonic_us();
    app.meters().refresh("");
    require(std::lround(gtk_range_get_value(GTK_RANGE(panel(app).if_scale))) == -33 &&
                setting(app, "gain-reduction") == "35",
            "Manual telemetry failed to show applied gain independently of the saved request");
    require(rate && !gtk_widget_is_sensitive(rate),
            "Hardware sample rate is editable during capture");
    require(!gtk_widget_get_visible(app.supervisor().status_label()) &&
                !gtk_widget_get_visible(app.supervisor().status_detail()),
            "Unnecessary footer messages are visible");
    rf_to_state(app, 2);
    // This waits for the request alone, not for idle, so the change to state 2 may still be held
    // by the timer or the queue when the stop is flagged.
    wait_while([&] { return !SelfTestPort::live_sdr(app.applier(), serial).request_in_flight; });
    app.supervisor().children().front()->stop_requested = true;
    wait_while([&] { return !idle(app); });
    // State 1 was the last one applied, so both the card and the running plan must be back at it.
    require(setting(app, "lna-state") == "1" && launch(app).values["lna-state"] == "1",
            "Failed hardware change did not restore the control");
    // The rejected change was never saved: the saved session holds what the engine took.
    app.sessions().remember_session();
    // The session is written in the background; reading the file before the writer is done could
    // find the previous contents.
    wait_while([&] { return app.sessions().writer().pending(); });
    std::string saved;
    try {
        for (const auto& rp :
             launcher::load_session(launcher::config_path("session.conf")).receivers)
            if (rp.serial == serial)
                saved = rp.values.count("lna-state") ? rp.values.at("lna-state") : "";
    } catch (const std::exception&) {
    }
    require(saved == "1", "Stop during rejected gain change saved an unapplied gain");
    // The audio scenario goes on with this same child, so the stop request must not outlast this
    // check.
    app.supervisor().children().front()->stop_requested = false;
    app.pages().changed();
}

// A live audio channel added and removed: the session follows, the counters stay.
void live_audio_channel(App& app) {
    // Recognizable values, so that a reset by the add below shows as a difference.
    app.live().spot_total = 123;
    app.live().periods = 456;
    app.live().refresh(g_get_real_time() / 1e6);
    AudioChannel voice;
    voice.id = "gui_voice";
    // PulseAudio's name for whatever output is the default. It must survive as written; turned
    // into a device name, the channel would no longer follow the system's choice.
    voice.sink = "@DEFAULT_SINK@";
    voice.frequency = 14250000;
    voice.modulation = Modulation::USB;
    voice.bandwidth = 3000;
    voice.audio_rate = 48000;
    voice.gain = 10;
    voice.low_cut = 0;
    voice.agc = true;
    voice.enabled = true;
    const std::string spec = audio_channel_specification(voice);
    // A specification adds the channel and a null one, as further down, removes it. The string is
    // passed by address and lives until this function returns, past the wait.
    app.applier().change_audio("gui_voice", &spec, "", nullptr);
    require(app.operation().busy(), "Live ADD was not asynchronous");
    wait_while([&] { return app.operation().busy(); });
    auto values = app.pages().area().settings();
    // Three places must agree: the page's mode, its stored channel under "audio." plus the id, and
    // the running plan's options.
    require(app.pages().area().get("mode") == "hybrid" &&
                app.pages().area().consumer_values.count("audio.gui_voice") &&
                launch(app).options.audio_channels.size() == 1,
            "Live ADD not reflected in session");
    require(app.live().spot_total == 123 && app.live().periods == 456,
            "Live ADD reset activity counters");
    require(parse_audio_channel(app.pages().area().consumer_values["audio.gui_voice"]).sink ==
                "@DEFAULT_SINK@",
            "System audio selection was lost");
    // The page's values and the session built from them are separate, so the output is checked in
    // what would be saved as well.
    auto whole = app.pages().area().session();
    require(whole.values.count("audio.gui_voice") &&
                parse_audio_channel(whole.values["audio.gui_voice"]).sink == "@DEFAULT_SINK@",
            "System audio output is missing from saved session");
    app.applier().change_audio("gui_voice", nullptr, "", nullptr);
    wait_while([&] { return app.operation().busy(); });
    require(!app.pages().area().consumer_values.count("audio.gui_voice") &&
                launch(app).options.audio_channels.empty(),
            "Live REMOVE not reflected in session");
}

// With two receivers covering the frequency the console offers a choice, until one is left.
void receiver_picker() {
    using listening_gui::ReceiverConsole;
    // Shared with the hook, which captures it by value, so a change made here shows in the
    // console's next question and the count lives as long as the hook.
    auto count = std::make_shared<int>(2);
    ReceiverConsole::Hooks hooks;
    hooks.polls = false;
    hooks.receivers = [count] {
        std::vector<listening_gui::ConsoleReceiver> list;
        // Both ranges run from 1 to 30 MHz and so contain 14.074 MHz; otherwise there would be
        // nothing to choose between.
        list.push_back({"AAA", "RSP1", "/run/a", 1000000, 30000000, true});
        if (*count > 1) list.push_back({"BBB", "RSPdx", "/run/b", 1000000, 30000000, true});
        return list;
    };
    ReceiverConsole third(hooks);
    GtkWidget* picker = third.ui().picker;
    auto shows = [&](const char* id) {
        const char* active = gtk_combo_box_get_active_id(GTK_COMBO_BOX(picker));
        return active && std::string(active) == id;
    };
    third.refresh();
    third.tune(14074000);
    require(gtk_widget_get_visible(picker) && shows("AAA"),
            "The picker is hidden, or did not default to the first covering receiver");
    // Changes the combo box as a user's pick would. The refresh that follows must keep BBB and not
    // return to the first receiver in the list.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(picker), "BBB");
    third.refresh();
    require(shows("BBB"),
            "Picking a receiver did not change which one the console listens through");
    *count = 1;
    third.refresh();
    // The picked receiver has just left the list, so the choice must move to the one that remains.
    require(!gtk_widget_get_visible(picker) && shows("AAA"),
            "The picker stayed, or did not fall back, when only one receiver was left");
}

void live_audio_and_console(App& app) {
    using listening_gui::ReceiverConsole;
    // Stage 1: a live audio channel leaves the counters alone.
    live_audio_channel(app);

    // Stage 2: the window's listening console.
    app.show(support_gui::Tab::audio);
    harness::pump(150);
    auto& console = *app.listening().console;
    auto& ui = console.ui();
    // Console actions reach the engine in the background, so each one is followed by this wait
    // before its result is checked.
    auto wait = [&] { wait_while([&] { return console.busy(); }); };
    console.refresh();
    require(!console.on_air() && !console.listening(), "Console is not idle before Listen");
    auto band = [&](const char* b) {
        // The count comes first because operator[] would add a null button for an unknown band.
        return ui.band_buttons.count(b) ? ui.band_buttons[b] : nullptr;
    };
    // The 20 m band lies near 14 MHz, 40 m near 7 MHz and 2 m near 144 MHz; the receiver is
    // expected to cover the first and neither of the others.
    require(band("20") && gtk_widget_is_sensitive(band("20")) && band("40") &&
                !gtk_widget_is_sensitive(band("40")) && band("2") &&
                !gtk_widget_is_sensitive(band("2")),
            "Band buttons do not follow the receivers' coverage");
    require(begins(label_of(ui.coverage), "The receiver covers"), "The coverage note is missing");
    // Tuning while muted may set the frequency but must not open a channel; that waits for
    // set_listening.
    console.tune(14250000);
    wait();
    require(!console.on_air(), "A muted console put a channel on the air");
    console.set_listening(true);
    wait();
    require(console.on_air() && console.owner() == serial,
            "Listen did not put the console's channel on the air");
    bool leaked = false;
    // Session channels are stored under "audio." plus their id, as gui_voice was. A console
    // channel found there would be saved with the session.
    for (auto& [k, v] : app.pages().area().session().values)
        leaked = leaked || (begins(k, "audio.") && k.find("console") != std::string::npos);
    require(!leaked, "The console's channel leaked into the session");
    gtk_button_clicked(GTK_BUTTON(band("20")));
    wait();
    require(console.frequency() == 14074000 && console.mode() == "USB" && console.on_air() &&
                ui.waterfall->span_choice() == "band",
            "The 20 m button did not show the band whole at the FT8 dial");
    auto mode = [&](const char* m) {
        // Checked before the click, since operator[] would insert a null button for a missing
        // mode.
        require(ui.mode_buttons.count(m) > 0, std::string("The console has no ") + m + " button");
        gtk_button_clicked(GTK_BUTTON(ui.mode_buttons[m]));
        wait();
    };
    mode("CW");
    require(console.mode() == "CW" && console.bandwidth() == 500,
            "CW did not take its default width");
    mode("FM-W");
    require(console.mode() == "FM-W" && console.bandwidth() == 25000 &&
                !gtk_widget_is_sensitive(ui.width_slider),
            "FM-W did not fix the width");
    mode("USB");
    // The width was 25000 under FM-W, so 2700 shows that a mode change brings the new mode's
    // default and does not carry the old width along.
    require(console.bandwidth() == 2700 && label_of(ui.width_label) == "2.7 kHz",
            "USB did not take the page's default width");
    // The slider counts places in the list of widths, not hertz: position 10 stands for 5000 Hz.
    gtk_range_set_value(GTK_RANGE(ui.width_slider), 10);
    wait();
    require(console.bandwidth() == 5000,
            "The bandwidth slider does not follow the page's width list");
    gtk_entry_set_text(GTK_ENTRY(ui.entry), "14100k");
    // The activate signal is what Enter in the entry sends. The k suffix multiplies by 1000, so
    // 14100k becomes 14100000 Hz.
    g_signal_emit_by_name(ui.entry, "activate");
    wait();
    require(console.frequency() == 14100000, "Typing a frequency in kHz did not tune");
    require(ui.steps.size() >= 4, "The console has no step buttons");
    // The step buttons are taken by position: index 3 adds 100 Hz, giving 14100100, and index 1
    // takes off 10 Hz, giving 14100090.
    gtk_button_clicked(GTK_BUTTON(ui.steps[3]));
    wait();
    require(console.frequency() == 14100100, "+100 did not step 100 Hz");
    gtk_button_clicked(GTK_BUTTON(ui.steps[1]));
    wait();
    require(console.frequency() == 14100090, "\u221210 did not step 10 Hz");
    require(ui.digits.size() >= 6, "The console has no frequency digits");
    // Counted from a hundreds-of-MHz digit, 14100090 reads 014100090, so index 5 is the kHz place
    // and Up gives 14101090. Index 4 is the 10 kHz place, where typing 7 gives 14171090.
    require(key_to(ui.digits[5], GDK_KEY_Up), "Up on the kHz digit did not add 1 kHz");
    wait();
    require(console.frequency() == 14101090, "Up on the kHz digit did not add 1 kHz");
    key_to(ui.digits[4], GDK_KEY_7);
    wait();
    require(console.frequency() == 14171090, "Typing 7 on the 10 kHz digit did not set it");
    // A digit may be a container around its label or the label itself, so both forms are accepted.
    GtkWidget* ten =
        GTK_IS_BIN(ui.digits[4]) ? gtk_bin_get_child(GTK_BIN(ui.digits[4])) : ui.digits[4];
    // The first digit is the leading zero of 014171090, and the class marks it as such.
    require(GTK_IS_LABEL(ten) && label_of(ten) == "7" && has_class(ui.digits[0], "lead"),
            "The digits do not show the frequency");
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(ui.step_box), "1000");
    GtkWidget* area = ui.waterfall ? ui.waterfall->state()->area : nullptr;
    require(area != nullptr, "Console waterfall has no drawing area");
    require(key_to(area, GDK_KEY_Right), "Right on the waterfall did not tune by the step");
    wait();
    // With a 1000 Hz step, 14171090 goes to 14172000, the next whole multiple, and not to
    // 14172090.
    require(console.frequency() == 14172000, "Right on the waterfall did not tune by the step");
    // These positions are checked again further down in a second console, after a save and a load,
    // so the numbers in both places must match.
    gtk_range_set_value(GTK_RANGE(ui.contrast), 60);
    gtk_range_set_value(GTK_RANGE(ui.speed), 5);
    gtk_range_set_value(GTK_RANGE(ui.resolution), 10);
    gtk_range_set_value(GTK_RANGE(ui.volume_slider), 40);
    wait();
    require(console.volume() == 40 && label_of(ui.volume_label) == "40",
            "The volume readout does not follow the slider");
    // The reading is fed in by hand, so the label does not depend on a signal.
    console.meter_reading(30);
    require(begins(label_of(ui.meter_label), "30 dB"), "The S-meter did not show the reading");
    console.set_net(true, true, 2);
    require(gtk_widget_get_visible(ui.presets) && !ui.preset_buttons.empty(),
            "The presets do not appear while the net is active");
    gtk_button_clicked(GTK_BUTTON(ui.preset_buttons.front()));
    wait();
    // The console stood at 14172000 before the click, so the new frequency can come only from the
    // preset.
    require(console.frequency() == 14325000 && console.mode() == "USB",
            "The HWN 20 m preset did not tune");
    console.set_net(true, false, 0);
    require(!gtk_widget_get_visible(ui.presets), "The presets stay while the net is quiet");

    // The settings pass through a key file in memory, so this compares what save writes with what
    // load reads, without touching the disk.
    GKeyFile* file = g_key_file_new();
    console.save(file);
    {
        // The second console has no receivers and does not poll, so the values it shows come from
        // the file alone. Listening was on when it was saved and must come back on.
        ReceiverConsole::Hooks hooks;
        hooks.polls = false;
        ReceiverConsole second(hooks);
        second.load(file);
        auto& s = second.ui();
        const char* step = gtk_combo_box_get_active_id(GTK_COMBO_BOX(s.step_box));
        require(second.frequency() == 14325000 && second.mode() == "USB" && second.listening() &&
                    second.volume() == 40 &&
                    std::lround(gtk_range_get_value(GTK_RANGE(s.contrast))) == 60 &&
                    std::lround(gtk_range_get_value(GTK_RANGE(s.speed))) == 5 &&
                    std::lround(gtk_range_get_value(GTK_RANGE(s.resolution))) == 10 && step &&
                    std::string(step) == "1000",
                "Console settings were not kept");
    }
    g_key_file_unref(file);

    // Stage 3: the receiver picker.
    receiver_picker();
    // Taken before the mute below, while the console is still listening.
    if (const char* shot = std::getenv("TELLOMAR_GUI_CONSOLE_SCREENSHOT")) {
        app.show(support_gui::Tab::audio);
        pointer_aside(app);
        harness::pump(200);
        require(harness::window_picture(app, shot), "Console screenshot failed");
    }
    console.set_listening(false);
    wait();
    require(!console.on_air(), "Mute did not take the channel off the air");
}

// Stage four: the Live graphs' history comes back from the history database in the
// background, bands no receiver covers included.
void history_restore(App& app) {
    // With no child left, no receiver is running, so restored bands cannot owe their place to one
    // that covers them.
    SelfTestPort::children(app.supervisor()).clear();
    // Rounded down to a whole minute in seconds, for example 125.4 to 120, so the observation
    // written below falls on a minute boundary two minutes back.
    const double now = std::floor(static_cast<double>(g_get_real_time()) / 1e6 / 60) * 60;
    {
        // The block destroys the writer before the read starts. The row names a receiver other
        // than the test's own, and its 50 MHz lies in the 6 m band looked for below.
        HistoryWriter writer(launcher::state_path("history.sqlite3"), 7);
        writer.enqueue({"PREVIOUS_SDR", "FT8", 50000000, now - 120, 27});
    }
    const gint64 started = g_get_monotonic_time();
    const bool before = app.live().history_reads;
    // Switched on for this one call and put back before the check can throw, so a failure leaves
    // the flag as it was.
    app.live().history_reads = true;
    const bool reading = app.live().load_history();
    app.live().history_reads = before;
    require(reading, "History background read not started");
    wait_while([&] { return app.live().history_loading; });
    std::size_t held = 0;
    bool six = false;
    for (const auto& history : app.live().activity) {
        // The total runs over every activity history, while one 6 m band in any of them is enough
        // for the second condition.
        held += history.size();
        for (const auto& band : history.recorded_bands()) six = six || band.name == "6m";
    }
    const char* expected = std::getenv("TELLOMAR_GUI_HISTORY_EXPECTED");
    // The expected total comes from the environment and is compared as text, so it must be written
    // plainly: 012 would not match 12. An unset variable fails the check.
    require(expected && std::to_string(held) == expected && six,
            "Persistent untuned history not restored to GUI");
    std::printf("Restored %zu historical observations in %.3f seconds\n", held,
                static_cast<double>(g_get_monotonic_time() - started) / 1e6);
}

}  // namespace

// The order matters: the first scenario fills in the plan and the child that the second one works
// with, and the last clears the children, so nothing that needs a running receiver can follow it.
void live_audio_self_test(App& app) {
    const char* socket = std::getenv("TELLOMAR_GUI_AUDIO_SOCKET");
    // An empty variable is refused like an unset one, before anything in the window is changed.
    if (!socket || !*socket)
        throw std::runtime_error("TELLOMAR_GUI_AUDIO_SOCKET names no engine control socket");
    telemetry_and_live_settings(app, socket);
    live_audio_and_console(app);
    history_restore(app);
}
