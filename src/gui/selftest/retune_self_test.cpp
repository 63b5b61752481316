// --self-test-retune: Apply and Save over one running receiver. Band and known-frequency
// changes retune it in place (same process, same counters, retired channels stay retired),
// changes that cannot be retuned are explained and restart it, and live audio and gain
// changes reach the engine's restart profile without marking the settings unapplied.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "engine/core/modes.hpp"
#include "engine/live/control_client.hpp"
#include "gui/planner/plan.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"
#include "gui/support/process.hpp"

namespace {

using harness::require;

// Shared by wait_for() and the cleanup after a failed run.
const char* const timed_out = "Retune GUI operation timed out";

// The button's "primary" style class is what the checks take as "there are unapplied changes".
bool apply_is_orange(App& app) {
    return gtk_style_context_has_class(gtk_widget_get_style_context(app.applier().apply_button()),
                                       "primary");
}

void run_pending() {
    // Bounded: an idle source that keeps itself alive must not hold the scenario here.
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i)
        g_main_context_iteration(nullptr, FALSE);
}

// Gives up after 15 s. The condition is tested before the clock, so one that already holds never
// times out, and an exception thrown by the condition itself ends the wait at once.
void wait_for(const std::function<bool()>& done) {
    const std::int64_t start = g_get_monotonic_time();
    while (!done()) {
        if (g_get_monotonic_time() - start > 15'000'000) throw std::runtime_error(timed_out);
        run_pending();
        usleep(10000);
    }
}

// Tells only that the operation has ended; callers check separately whether it did what was asked.
void wait_operation(App& app) {
    wait_for([&] { return !app.operation().busy(); });
}

// Returns a reference into the supervisor's own list, so a write through it changes what the
// program believes is running. Callers ask again after each operation instead of keeping the
// reference.
launcher::ReceiverLaunch& first_launch(App& app) {
    for (auto& l : SelfTestPort::launches(app.supervisor()))
        if (app.supervisor().owned(l.serial)) return l;
    throw std::runtime_error("The retune test has no running receiver");
}

// Followers are skipped, and the result is null when no engine of its own is left.
Supervisor::Child* first_engine(App& app) {
    for (auto& c : app.supervisor().children())
        if (!c->follower) return c.get();
    return nullptr;
}

// Held by the scenario, so a later process can never take the remembered one's place.
ProcessPtr engine_process(App& app) {
    Supervisor::Child* c = first_engine(app);
    return c ? c->process : nullptr;
}

// Loads the file again on each call, so it shows what the profile holds now rather than what the
// engine was started with. Throws when there is no engine or no profile path.
launcher::Values engine_profile(App& app) {
    Supervisor::Child* c = first_engine(app);
    require(c && !c->config_path.empty(), "The running receiver has no profile file");
    return launcher::load(c->config_path);
}

// A receiver can count as receiving before its control socket answers. A failed request therefore
// means "not yet" and is tried again until wait_for() gives up.
void wait_answer(App& app) {
    wait_for([&] {
        try {
            return audio_request(first_launch(app).options.audio_control, "RADIO STATUS", 200)
                       .rfind("OK", 0) == 0;
        } catch (const std::exception&) {
            return false;
        }
    });
}

// Has to equal the label the running receiver's log lines carry, because the counters are looked
// up by it. Without a model the serial stands on both sides of the dot.
std::string label_of(const launcher::ReceiverLaunch& l) {
    return (l.model.empty() ? l.serial : l.model) + " \u00b7 " + l.serial;
}

// Used for both units: a dial of 7047500 Hz divided by 1e6 gives "7.047500" as in a log line,
// while a centre of 21200000 Hz gives "21200000.000000" as searched for in the engine's status.
std::string six_decimals(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", x);
    return text;
}

// Goes through the table's own click handling. Callers run changed() afterwards, once all the
// ticks of a step are made, before they look at the button or the notice.
void tick(App& app, const std::string& band, bool on) {
    auto box = app.pages().table().band_boxes.find(band);
    require(box != app.pages().table().band_boxes.end(),
            "The retune test has no " + band + " m band box");
    app.pages().table().click(box->second, on);
}

// A band without a box counts as not ticked.
bool ticked(App& app, const std::string& band) {
    auto box = app.pages().table().band_boxes.find(band);
    return box != app.pages().table().band_boxes.end() &&
           gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box->second));
}

// A hidden notice reads as empty whatever text its label still holds, so an empty result means the
// user sees none.
std::string notice_text(App& app) {
    GtkWidget* notice = app.pages().area().plan_warning;
    return notice && gtk_widget_get_visible(notice) ? gtk_label_get_text(GTK_LABEL(notice)) : "";
}

// These are the totals retunes() plants. The match is exact, so a reset fails it and so does
// anything added to them.
bool counters_kept(App& app) {
    return app.live().spot_total == 123 && app.live().periods == 456;
}

// The click handler runs before this returns, which lets callers test busy() on the very next
// line.
void click_apply(App& app) {
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
}

std::string status_reply(App& app) {
    return audio_request(first_launch(app).options.audio_control, "STATUS", 5000);
}

// The keys of the two channels whose log lines retunes() plants, at 7.047500 and 10.140000 MHz.
// Neither band is in the selection after the retune.
const telemetry::ChannelKey ft4_40 = telemetry::make_channel_key("FT4", 7047500);
const telemetry::ChannelKey ft4_30 = telemetry::make_channel_key("FT4", 10140000);

bool active(App& app, const telemetry::ChannelKey& key) {
    const auto& list = app.live().activity_channels;
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Start, then what Apply and Save counts as pending: a live setting, and a band change on a
// receiver that can only restart.
void pending_changes(App& app, bool hybrid) {
    app.supervisor().start();
    try {
        // A timeout is swallowed here so that the check below reports the start failure in its own
        // words.
        wait_for([&] { return app.supervisor().receiving() && !app.operation().busy(); });
    } catch (const std::exception&) {
    }
    require(app.supervisor().receiving(), "Retune test failed to start receiver");
    require(!apply_is_orange(app), "Apply and Save is orange right after Start");

    // A copy, so flipping its values leaves the running plan as it is.
    std::vector<launcher::ReceiverLaunch> flipped = app.supervisor().running_launches();
    for (auto& l : flipped)
        l.values["pskreporter"] = l.values["pskreporter"] == "true" ? "false" : "true";
    receiver_config::Pending live = app.applier().pending_change(flipped);
    // The change must be purely live: no receiver listed for restart and no flag covering them
    // all. The loop below then wants the flipped key listed under each running serial.
    bool all_live =
        live.kind == receiver_config::Pending::live_only && live.restart.empty() && !live.all;
    for (auto& l : flipped)
        all_live =
            all_live && live.live.count(l.serial) && live.live[l.serial].count("pskreporter");
    require(all_live, "A PSK Reporter change on a running receiver was not a live RADIO SETTING");

    // A receiver that cannot be retuned: a band change can only restart it. Only the engine's
    // own options say so; the saved settings stay equal, so nothing is pending yet.
    const std::string backend = first_launch(app).options.backend;
    first_launch(app).options.backend = "rtl-sdr";
    app.pages().changed();
    require(!apply_is_orange(app),
            "Apply and Save is orange with an RTL-SDR running and nothing changed");
    require(
        app.applier().pending_change(launcher::plan_receivers(app.pages().area().session())).kind ==
            receiver_config::Pending::nothing,
        "An unchanged selection counts as pending with an RTL-SDR running");
    // The box's state is remembered because the profile decides it. A hybrid run keeps 20 m while
    // 15 m is added; other modes give it up first.
    const bool had_20 = ticked(app, "20");
    if (!hybrid) tick(app, "20", false);
    tick(app, "15", true);
    app.pages().changed();
    require(apply_is_orange(app) &&
                app.applier()
                        .pending_change(launcher::plan_receivers(app.pages().area().session()))
                        .kind == receiver_config::Pending::restarting,
            "A band change with an RTL-SDR running was not a pending restart");
    tick(app, "15", false);
    tick(app, "20", had_20);
    // Put back before changed() runs, so the button is judged against the real backend again and
    // the retunes that follow are possible.
    first_launch(app).options.backend = backend;
    app.pages().changed();
    require(!apply_is_orange(app), "Apply and Save stayed orange after the band change was undone");
}

// Band retunes and known-frequency rows.
void retunes(App& app, bool hybrid, double& c0, ProcessPtr& p0, std::string& label) {
    // This also starts the receiver, so it has to come first.
    pending_changes(app, hybrid);

    wait_answer(app);
    // The baseline for later checks: the capture centre a repeated retune must return to, the
    // process that must survive, and the label the counters are kept under.
    c0 = first_launch(app).options.frequency;
    p0 = engine_process(app);
    label = label_of(first_launch(app));
    // These two lines give the running receiver a history on 40 m and 30 m, which the retune then
    // has to retire without deleting.
    app.logs().append("FT4 261010_120000 7.047500 MHz: 3 spots; callsigns=N0CALL", true, label);
    app.logs().append("FT4 261010_120000 10.140000 MHz: 2 spots; callsigns=N0CALL", true, label);
    // Set after the log lines above, so whatever those add to the totals is overwritten.
    app.live().spot_total = 123;
    app.live().periods = 456;

    // A band change retunes in place.
    if (!hybrid) tick(app, "20", false);
    tick(app, "15", true);
    app.pages().changed();
    require(gtk_widget_get_sensitive(app.applier().apply_button()) && apply_is_orange(app),
            "A band change did not turn Apply and Save orange");
    click_apply(app);
    // The operation has to be under way straight after the click; otherwise the wait below would
    // pass without anything having been done.
    require(app.operation().busy(), "Apply and Save did not retune a band change");
    wait_operation(app);
    require(!apply_is_orange(app), "Apply and Save stayed orange after the retune");
    require(app.supervisor().receiving() && engine_process(app) == p0,
            "Retune replaced the receiver process");
    // The hybrid plan holds 17 m as well, between the kept 20 m and the new 15 m; otherwise 15 m
    // is alone.
    const std::vector<std::string> bands =
        hybrid ? std::vector<std::string>{"20", "17", "15"} : std::vector<std::string>{"15"};
    require(first_launch(app).bands == bands && first_launch(app).options.frequency != c0,
            "Retune did not update the applied plan");
    require(counters_kept(app), "Retune reset activity counters");
    // A retired channel leaves the active list and loses its counter label, but its counts stay
    // stored under the receiver's label.
    for (const auto& key : {ft4_40, ft4_30}) {
        require(!active(app, key), "Retune retained historical FT4 rows from removed 40m/30m");
        require(
            !app.live().counter_labels.count({label, key}) && app.live().counts.count({label, key}),
            "Retune deleted history or displayed a retired row");
    }
    // The new centre is looked for in the engine's own answer, since the plan in the window could
    // change without the request arriving. The answer is kept for the hybrid audio check below.
    const double c1 = first_launch(app).options.frequency;
    const std::string reply = status_reply(app);
    require(reply.find(six_decimals(c1)) != std::string::npos,
            "GUI retune did not reach running capture");

    // A known-frequency row retunes in place too.
    auto row = app.pages().table().cells.find("cw");
    GtkWidget* cw = row == app.pages().table().cells.end() || !row->second.count("15")
                        ? nullptr
                        : row->second.at("15");
    // If the cell were already off, the click below would change nothing and the retune check
    // would prove nothing.
    require(cw && app.pages().table().model.cell_on("cw", "15"),
            "The retune test's 15 m CW cell is not ticked");
    app.pages().table().click(cw, false);
    app.pages().changed();
    require(apply_is_orange(app),
            "A known-frequency row change did not turn Apply and Save orange");
    click_apply(app);
    require(app.operation().busy(), "Apply and Save did not retune a known-frequency row change");
    wait_operation(app);
    // With CW off, the applied settings must still name the band's other modes; "15:psk31" shows
    // that only the one cell was dropped.
    const auto& known = first_launch(app).values;
    require(!apply_is_orange(app) && engine_process(app) == p0 && known.count("known-band-modes") &&
                known.at("known-band-modes").find("15:psk31") != std::string::npos,
            "A known-frequency row change restarted the receiver or was not applied");

    if (hybrid) {
        require(reply.find("id=voice") != std::string::npos, "Hybrid retune lost running audio");
        // Stays false if the profile cannot be read or does not validate, so those failures are
        // reported as a stale centre too. A restart would use this file, so its centre must equal
        // the retuned one exactly.
        bool centre = false;
        try {
            launcher::Values profile = engine_profile(app);
            Options options = launcher::validate(profile);
            centre = options.frequency == c1;
        } catch (const std::exception&) {
        }
        require(centre, "Hybrid retune saved a stale capture center");
        // Removing 15 m brings back the first selection, and the planner must then give exactly
        // the first centre, not one that depends on where the capture was in between.
        tick(app, "15", false);
        app.pages().changed();
        click_apply(app);
        wait_operation(app);
        require(first_launch(app).options.frequency == c0,
                "Repeated hybrid retune kept an old center");
        require(engine_process(app) == p0 && counters_kept(app),
                "Repeated hybrid retune replaced reception or counters");
    }

    require(gtk_widget_get_visible(app.supervisor().status_label()) &&
                std::string(gtk_label_get_text(GTK_LABEL(app.supervisor().status_label())))
                        .find("Retuned to selected bands") != std::string::npos,
            "Retune completion is hidden from the user");

    // Late results of an old receiver bring nothing back.
    app.logs().append("FT4 261010_120007 7.047500 MHz: 1 spots; callsigns=N0CALL", true,
                      "Old receiver");
    app.logs().append("FT4 261010_120007 10.140000 MHz: 1 spots; callsigns=N0CALL", true,
                      "Old receiver");
    // Next comes a channel that is active now, where a late line with the same mode and frequency
    // could be mistaken for a fresh result.
    const auto& channels = first_launch(app).options.decoder_channels;
    require(!channels.empty(), "The retuned receiver has no decoder channel");
    const std::string mode = digital_mode_name(channels.front().mode);
    const double dial = channels.front().dial;
    const telemetry::ChannelKey k = telemetry::make_channel_key(mode, dial);
    // No entry is returned as nullopt, so the comparison also fails if the late line creates
    // counters where there were none.
    auto counters =
        [&]() -> std::optional<std::tuple<std::uint64_t, std::uint64_t, std::set<std::string>>> {
        auto it = app.live().counts.find({label, k});
        if (it == app.live().counts.end()) return std::nullopt;
        return std::tuple{it->second.spot_count, it->second.decode_count, it->second.callsigns};
    };
    const auto before = counters();
    // Same mode and dial as the active channel; only the source label differs. With 0 spots and no
    // callsigns, a line credited wrongly could show up only in the decode count, which is why that
    // is compared as well.
    app.logs().append(
        mode + " 261010_120007 " + six_decimals(dial / 1e6) + " MHz: 0 spots; callsigns=", true,
        "Old receiver");
    require(counters() == before,
            "A late result from an old receiver changed the active channel's own counters");
    app.pages().changed();
    for (const auto& key : {ft4_40, ft4_30}) {
        // Looks through the labels of all receivers, because the late lines came in under another
        // name and could have made a row there.
        bool row_shown = active(app, key);
        for (const auto& [count_key, labels] : app.live().counter_labels)
            row_shown = row_shown || count_key.second == key;
        require(!row_shown, "Late decode resurrected a retired FT4 channel");
    }

    if (!hybrid) {
        const std::string serial = first_launch(app).serial;
        auto card = app.pages().area().receiver_widgets.find(serial);
        GtkWidget* entry = card == app.pages().area().receiver_widgets.end() ||
                                   !card->second.count("center-frequency")
                               ? nullptr
                               : card->second.at("center-frequency");
        require(entry && gtk_widget_get_sensitive(entry),
                "The running receiver's capture centre is locked");
        // "21.2M" has to be read as 21200000 Hz. The "activate" signal is what Enter sends in a
        // GTK entry, so no click on Apply and Save is involved.
        gtk_entry_set_text(GTK_ENTRY(entry), "21.2M");
        g_signal_emit_by_name(entry, "activate");
        require(app.operation().busy(), "Enter in the capture centre did not retune");
        wait_operation(app);
        require(engine_process(app) == p0 && first_launch(app).options.frequency == 21200000,
                "The capture centre did not move while running");
        // Matches the start of the number, so an answer with decimals, such as 21200000.000000,
        // passes too.
        require(status_reply(app).find("capture=21200000") != std::string::npos,
                "The receiver did not move to the new centre");
        // Fetched again from the card, so the test does not rely on the retune having left the
        // earlier widget in place.
        entry = app.pages().area().receiver_widgets.at(serial).at("center-frequency");
        gtk_entry_set_text(GTK_ENTRY(entry), "");
        g_signal_emit_by_name(entry, "activate");
        wait_operation(app);
        // An empty entry means the centre follows the bands. Both the flag and the frequency are
        // checked, since the flag alone would not show that the capture moved.
        require(
            first_launch(app).automatic_center && first_launch(app).options.frequency != 21200000,
            "Clearing the capture centre did not give it back to the bands");
    }
}

// Notices, a blocked retune, a restart setting, live audio and gain, and Stop.
void restarts(App& app, const ProcessPtr& p0) {
    require(notice_text(app).empty(), "Running receivers with nothing to retune show a notice");
    // Kept so the original mode can be put back; the notice must vanish with it.
    const std::string mode = setting(app, "mode");
    set_setting(app, "mode", "receivers");
    app.pages().changed();
    bool added = false;
    bool any_audio = false;
    // Whether the profile brings an audio receiver decides which notice is due: without one, the
    // missing receiver is explained first, and one is then added to reach the restart notice.
    for (const auto& [key, value] : app.pages().area().consumer_values)
        any_audio = any_audio || key.starts_with("audio");
    if (!any_audio) {
        require(notice_text(app).starts_with("No audio receiver is switched on."),
                "Audio receivers mode with no audio receiver is not explained");
        AudioChannel voice;
        voice.id = "voice1";
        voice.frequency = 21200000;
        voice.bandwidth = 3000;
        voice.audio_rate = 48000;
        voice.gain = 10;
        voice.enabled = true;
        app.pages().area().consumer_values["audio.voice1"] = audio_channel_specification(voice);
        added = true;
        app.pages().changed();
    }
    require(notice_text(app).find("Apply and Save restarts the receivers") != std::string::npos,
            "A selection that needs a restart is not explained");
    // Only the entry added here is erased; audio receivers from the profile stay.
    if (added) app.pages().area().consumer_values.erase("audio.voice1");
    set_setting(app, "mode", mode);
    app.pages().changed();
    require(notice_text(app).empty(), "Restored selection left the Retune notice behind");

    // A band the running capture cannot take: explained, and a retune refuses before any request.
    tick(app, "6", true);
    app.pages().changed();
    require(gtk_widget_get_sensitive(app.applier().apply_button()),
            "Invalid band selection silently disabled Apply and Save");
    require(!notice_text(app).empty(),
            "Selection that cannot be received is not explained while receiving");
    bool refused = false;
    try {
        // Called directly rather than through the button, so it is retune() itself that must
        // throw. Afterwards no operation may be open and the process must still be the first one.
        app.applier().retune();
    } catch (const std::exception&) {
        refused = true;
    }
    require(refused && !app.operation().busy() && engine_process(app) == p0,
            "Blocked retune failed to explain the constraint before changing hardware");
    tick(app, "6", false);
    app.pages().changed();
    require(notice_text(app).empty(), "Unticking the blocked band left its notice behind");

    // A restart setting gives a new process on a new profile.
    const std::string workers = setting(app, "workers") == "2" ? "3" : "2";
    set_setting(app, "workers", workers);
    app.pages().changed();
    require(apply_is_orange(app), "A workers change did not turn Apply and Save orange");
    click_apply(app);
    // Between the old engine's end and the new one's start several of these hold by themselves.
    // Only together, with a process other than p0 and both restart flags cleared, do they mean the
    // restart is complete.
    wait_for([&] {
        return app.supervisor().receiving() && first_engine(app) && engine_process(app) &&
               engine_process(app) != p0 && !SelfTestPort::start_when_stopped(app.supervisor()) &&
               !app.supervisor().restarting_for_settings();
    });
    launcher::Values profile = engine_profile(app);
    require(profile.count("workers") && profile.at("workers") == workers && !apply_is_orange(app),
            "Apply and Save did not restart the receiver on the new setting");
    // The new process has to answer on its control socket before live changes can be sent to it.
    wait_answer(app);
    const std::string serial = first_launch(app).serial;

    // Live audio and gain changes reach the restart profile, never the pending settings.
    AudioChannel probe;
    probe.id = "applyprobe";
    // Placed 100 kHz above whatever centre the plan now has, so a centre of 21200000 gives
    // 21300000.
    probe.frequency = first_launch(app).options.frequency + 100000;
    probe.bandwidth = 3000;
    probe.audio_rate = 48000;
    probe.gain = 10;
    probe.enabled = true;
    const std::string specification = audio_channel_specification(probe);
    // A pointer to a specification adds the channel; the same call with a null pointer, further
    // down, removes it.
    app.applier().change_audio("applyprobe", &specification, serial, nullptr);
    wait_operation(app);
    require(engine_profile(app).count("audio.applyprobe"),
            "A live audio receiver did not reach the restart snapshot");
    require(!apply_is_orange(app), "A live audio receiver turned Apply and Save orange");

    GtkWidget* gain = app.pages().area().receiver_widgets.at(serial).at("gain-reduction");
    // The value must really change, because a spin button set to the number it already shows sends
    // no signal: 40 becomes 41, anything else becomes 40.
    const double g = gtk_spin_button_get_value(GTK_SPIN_BUTTON(gain)) == 40 ? 41 : 40;
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(gain), g);
    const std::string wanted = std::to_string(static_cast<long>(g));
    // Waits for the profile to hold the new gain and for the request to be finished, so that the
    // button is not judged halfway. A profile without the key throws here instead of waiting.
    wait_for([&] {
        return engine_profile(app).at("gain-reduction") == wanted &&
               !SelfTestPort::live_sdr(app.applier(), serial).request_in_flight;
    });
    require(!apply_is_orange(app), "A live gain change turned Apply and Save orange");

    app.applier().change_audio("applyprobe", nullptr, serial, nullptr);
    wait_operation(app);
    require(!engine_profile(app).count("audio.applyprobe") && !apply_is_orange(app),
            "A removed live audio receiver stayed in the restart snapshot");

    app.supervisor().stop();
    // Two separate facts are waited for: a receiver waiting for an automatic restart counts as
    // receiving with no children, so neither condition stands for the other.
    wait_for([&] { return !app.supervisor().receiving(); });
    wait_for([&] { return app.supervisor().children().empty(); });
}

}  // namespace

void retune_self_test(App& app) {
    // Read once before the start, since restarts() switches the mode for a while.
    const bool hybrid = setting(app, "mode") == "hybrid";
    double c0 = 0;
    // Declared outside the stages so that the first process object stays alive through both, and
    // comparing pointers with it remains meaningful.
    ProcessPtr p0;
    std::string label;
    try {
        retunes(app, hybrid, c0, p0, label);
        restarts(app, p0);
    } catch (...) {
        // No engine of a failed run outlives the window.
        if (app.supervisor().receiving()) {
            // A failure while stopping is dropped, so the error that ended the scenario is the one
            // thrown on.
            try {
                app.supervisor().stop();
                harness::wait_until([&] { return app.supervisor().children().empty(); }, timed_out,
                                    15);
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    gtk_widget_destroy(app.window());
    std::cout
        << "Retune button applied live bands without replacing the process or resetting counters"
        << std::endl;
}
