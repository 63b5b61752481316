// --self-test-meters: the SDR Config page's RF meters and gain controls against three
// receivers whose engines are outside the program: FAST answers, SLOW never answers, DEAD
// has no socket. Each meter poll is independent, 20 a second while the page shows and one a
// second otherwise; the RF sliders take whole gain states; stopped receivers stay editable;
// their gain settings survive Stop, a settings line that does not read, a restart, autosave and
// exit.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"

namespace {

using harness::require;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double monotonic_seconds() {
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

void iterate_for(double seconds) {
    const double end = monotonic_seconds() + seconds;
    while (monotonic_seconds() < end) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
    }
}

// How often the FAST receiver's reading changed in 1.3 s with `page` shown, counted from
// the first request of that page's schedule. A reading asked for before the switch belongs
// to the other page's schedule: it lands first. The first request of the new schedule may
// wait out the hidden page's second, and a busy machine may take long to send it: the
// window opens once it has left.
int count_meter_refreshes(App& app, support_gui::Tab tab) {
    app.show(tab);
    auto asked = [&] {
        auto it = app.meters().poller->rf_poll.find("FAST");
        return it != app.meters().poller->rf_poll.end() && it->second.in_flight != 0;
    };
    for (const double end = monotonic_seconds() + 30; asked() && monotonic_seconds() < end;
         usleep(1000))
        g_main_context_iteration(nullptr, FALSE);
    for (const double end = monotonic_seconds() + 30; !asked() && monotonic_seconds() < end;
         usleep(1000))
        g_main_context_iteration(nullptr, FALSE);
    auto stamp = [&] {
        auto it = app.meters().levels_at.find("FAST");
        return it == app.meters().levels_at.end() ? std::int64_t(0) : it->second;
    };
    std::int64_t last = stamp();
    int count = 0;
    for (const double end = monotonic_seconds() + 1.3; monotonic_seconds() < end;) {
        g_main_context_iteration(nullptr, FALSE);
        usleep(1000);
        if (stamp() != last) {
            last = stamp();
            ++count;
        }
    }
    return count;
}

GtkWidget* control(App& app, const std::string& serial, const std::string& key) {
    auto card = app.pages().area().receiver_widgets.find(serial);
    if (card == app.pages().area().receiver_widgets.end()) return nullptr;
    auto it = card->second.find(key);
    return it == card->second.end() ? nullptr : it->second;
}

telemetry_gui::LevelPanel* panel(App& app, const std::string& serial) {
    auto it = app.meters().panels.find(serial);
    return it == app.meters().panels.end() ? nullptr : it->second.get();
}

// Moves the RF slider as a pointer would, a third of a step past each state.
void walk_rf_states(App& app, const std::string& serial, const std::string& snapped,
                    const std::string& selected) {
    auto* p = panel(app, serial);
    require(p && p->rf_scale, snapped);
    for (std::size_t i = 0; i < p->rf_states.size(); ++i) {
        gboolean handled = FALSE;
        g_signal_emit_by_name(p->rf_scale, "change-value", GTK_SCROLL_JUMP,
                              static_cast<double>(i) + 0.35, &handled);
        require(gtk_range_get_value(GTK_RANGE(p->rf_scale)) == static_cast<double>(i), snapped);
        GtkWidget* lna = control(app, serial, "lna-state");
        const gchar* id = lna ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(lna)) : nullptr;
        require(id && std::to_string(p->rf_states[i].first) == id, selected);
    }
    // No request leaves: the pending live change and the idle refresh are dropped.
    auto& live = SelfTestPort::live_sdr(app.applier(), serial);
    if (live.defer_timer) g_source_remove(live.defer_timer);
    live.defer_timer = 0;
    live.queued_keys.clear();
    SelfTestPort::drop_pending_refresh(app.pages());
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The saves run on the file writer: a check reads the file once they are on disk.
void settle(App& app) {
    harness::wait_until([&] { return !app.sessions().writer().pending(); },
                        "Settings were not written in time", 20);
}

// Card settings are changed as a restored profile would change them, not as a user would.
void set_quietly(App& app, const std::string& serial,
                 const std::vector<std::pair<std::string, std::string>>& values) {
    app.pages().area().applying = true;
    for (const auto& [key, value] : values) app.pages().area().card_set(serial, key, value);
    app.pages().area().applying = false;
}

std::string card(App& app, const std::string& serial, const std::string& key) {
    try {
        return app.pages().area().card_get(serial, key);
    } catch (const std::out_of_range&) {
        return "";
    }
}

// Another window of this program in self-test mode, restored from the saved session as a
// new start would be.
std::unique_ptr<App> restarted_app() {
    auto other = std::make_unique<App>();
    selftest::seal(*other);
    other->build();
    other->sessions().restore_profile();
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    return other;
}

// Gain settings survive Stop, a settings line that does not read, a restart, autosave and exit;
// telemetry never becomes saved configuration.
void persistence(App& app) {
    set_quietly(app, "FAST", {{"lna-state", "7"}, {"gain-reduction", "35"}, {"agc", "off"}});
    set_quietly(app, "SLOW", {{"lna-state", "3"}, {"gain-reduction", "38"}, {"agc", "on"}});
    // What an AGC receiver reports is its current gain, never a setting.
    app.meters().snapshots["SLOW"].if_gain.state = "ready";
    app.meters().snapshots["SLOW"].if_gain.reduction = 47;

    const std::string conf = launcher::config_path("session.conf");
    launcher::Values expected = launcher::session_values(app.pages().area().session());
    app.supervisor().stop();
    settle(app);
    require(launcher::session_values(launcher::load_session(conf)) == expected,
            "Stop did not save per-device gain settings");

    const std::string saved = read_text(conf);
    {
        std::string damaged = saved;
        if (!damaged.empty() && damaged.back() != '\n') damaged += '\n';
        damaged += "receiver.ZZZ.enabled=maybe\n";
        write_text(conf, damaged);
        damaged = read_text(conf);
        auto other = restarted_app();
        const std::string& notice = other->sessions().startup_warning();
        const std::string copy = conf + ".unreadable";
        // The line that does not read is named with its reason; the rest of the file is in use.
        require(notice.find(" of the configuration file " + conf +
                            ": receiver.ZZZ.enabled = \"maybe\" is refused: Receiver enabled "
                            "must be true or false") != std::string::npos &&
                    !std::filesystem::exists(copy) &&
                    other->pages().area().session().kept ==
                        std::vector<std::string>{"receiver.ZZZ.enabled=maybe"},
                "A settings line that does not read was not named and kept");
        require(read_text(conf) == damaged,
                "Restoring from a settings file with a line that does not read rewrote it");
        write_text(conf, saved);
        std::error_code ec;
        std::filesystem::remove(copy, ec);
    }

    {
        auto other = restarted_app();
        require(card(*other, "FAST", "lna-state") == "7" &&
                    card(*other, "FAST", "gain-reduction") == "35" &&
                    card(*other, "FAST", "agc") == "off",
                "Restart lost manual RF/IF gain settings");
        require(
            card(*other, "SLOW", "agc") == "on" && card(*other, "SLOW", "gain-reduction") == "38",
            "AGC telemetry overwrote saved manual gain");
    }

    selftest::seal(app).autosave = true;
    selftest::seal(app).autosave_ms = 10;
    app.pages().area().card_set("FAST", "ppm", "5");
    harness::wait_for_saved(
        app,
        [&] {
            for (const auto& r : launcher::load_session(conf).receivers)
                if (r.serial == "FAST") return r.values.count("ppm") && r.values.at("ppm") == "5";
            return false;
        },
        "Config change was not autosaved without Stop or exit");
    selftest::seal(app).autosave = false;
    if (SelfTestPort::autosave_timer(app.sessions()))
        g_source_remove(SelfTestPort::autosave_timer(app.sessions()));
    SelfTestPort::autosave_timer(app.sessions()) = 0;

    set_quietly(app, "FAST", {{"lna-state", "6"}});
    app.supervisor().schedule_restart("FAST", "Test receiver", "", std::chrono::nanoseconds(0));
    require(app.supervisor().receiving() && app.supervisor().children().empty(),
            "A waiting restart does not count as receiving");

    // Closing the window quits the loop; the timer only marks that it did not. Closing
    // saves the session, which a busy disk may take seconds to sync: only a failure waits.
    bool timed_out = false;
    struct Mark {
        bool* fired;
        guint source = 0;
    };
    Mark mark{&timed_out};
    mark.source = g_timeout_add_seconds(
        60,
        +[](gpointer d) -> gboolean {
            auto* m = static_cast<Mark*>(d);
            *m->fired = true;
            m->source = 0;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &mark);
    g_timeout_add(
        1,
        +[](gpointer d) -> gboolean {
            auto* a = static_cast<App*>(d);
            gboolean handled = FALSE;
            if (a->window()) g_signal_emit_by_name(a->window(), "delete-event", nullptr, &handled);
            return G_SOURCE_REMOVE;
        },
        &app);
    gtk_main();
    require(!timed_out, "Closing with only an automatic restart waiting did not close the window");
    if (mark.source) g_source_remove(mark.source);

    settle(app);
    std::string lna;
    for (const auto& r : launcher::load_session(conf).receivers)
        if (r.serial == "FAST" && r.values.count("lna-state")) lna = r.values.at("lna-state");
    require(lna == "6", "Normal exit did not save the latest gain setting");
}

}  // namespace

void meters_self_test(App& app) {
    // Stage 1: the fixture.
    const char* folder = std::getenv("TELLOMAR_GUI_METER_SOCKETS");
    require(folder && *folder, "Missing meter fixture directory");
    launcher::Values values = launcher::defaults();
    values["bands"] = "20,10,6";
    launcher::SessionProfile session = launcher::session_profile(values);
    session.receivers.clear();
    for (const auto& [serial, model] :
         {std::pair{"SLOW", "RSP1"}, std::pair{"FAST", "RSP2"}, std::pair{"DEAD", "RSPdx"}}) {
        launcher::ReceiverProfile r;
        r.serial = serial;
        r.model = model;
        r.enabled = r.available = r.spot = r.share = true;
        if (r.serial == "FAST") r.values = {{"antenna", "A"}, {"lna-state", "4"}};
        session.receivers.push_back(r);
    }
    app.pages().apply_session(session);
    auto plan = launcher::plan_receivers(app.pages().area().session());
    for (auto& launch : plan) {
        launch.options.audio_control = std::string(folder) + "/" + launch.serial + ".sock";
        auto child = std::make_unique<Supervisor::Child>();
        child->receiver = launch.serial;
        SelfTestPort::children(app.supervisor()).push_back(std::move(child));
    }
    SelfTestPort::launches(app.supervisor()) = plan;
    app.pages().show_plan(plan);
    app.pages().changed();
    app.show(support_gui::Tab::sdr_config);
    harness::pump(150);

    // Stage 2: discrete gain controls. FAST's card is reached through its own controls
    // only, never through the page's shared ones.
    const auto& cards = app.pages().area().receiver_widgets;
    bool fast_apart = cards.count("FAST") > 0;
    if (fast_apart)
        for (const auto& [key, widget] : cards.at("FAST"))
            for (const auto& [shared_key, shared] : app.pages().area().widgets)
                fast_apart = fast_apart && widget != shared;
    require(fast_apart, "Gain test must leave the RSP2 control binding inactive");
    auto* fast = panel(app, "FAST");
    require(fast && fast->rf_states.size() == 9, "RSP2 configuration box lost RF gain states");
    require(gtk_scale_get_digits(GTK_SCALE(fast->rf_scale)) == 0,
            "RF slider permits fractional states");
    require(gtk_scale_get_digits(GTK_SCALE(fast->if_scale)) == 0,
            "IF slider permits fractional dB");
    walk_rf_states(app, "FAST", "RF pointer movement did not snap to a state",
                   "Inactive control binding blocked a live RF state");
    auto* slow = panel(app, "SLOW");
    require(slow && slow->rf_states.size() == 4, "RSP1 lost nonmonotonic RF states");
    walk_rf_states(app, "SLOW", "RSP1 pointer movement lost its gain state",
                   "RSP1 pointer movement lost its gain state");

    // Stage 3: poll cadence and CPU.
    double seconds = 2;
    if (const char* given = std::getenv("TELLOMAR_GUI_METER_SECONDS")) {
        char* end = nullptr;
        seconds = std::strtod(given, &end);
        require(end != given && *end == '\0' && seconds >= 1 && seconds <= 120,
                "Invalid meter test duration");
    }
    harness::pump(150);
    const double before = cpu_seconds();
    app.meters().start();
    iterate_for(seconds);
    const double after = cpu_seconds();
    std::cout << "Meter GUI CPU: " << after - before << " seconds in " << seconds << " seconds\n";
    std::cout << "Meter foreground end: " << std::setprecision(16) << monotonic_seconds()
              << std::setprecision(6) << std::endl;
    const int hidden = count_meter_refreshes(app, support_gui::Tab::modes);
    require(hidden >= 1 && hidden <= 2, "Hidden meters did not reduce polling to one Hz");
    const int shown = count_meter_refreshes(app, support_gui::Tab::sdr_config);
    require(shown >= 5 && shown <= 28, "Meters did not resume fast polling when visible");
    if (app.meters().timer) g_source_remove(app.meters().timer);
    app.meters().timer = 0;
    auto snapshot = [&](const char* serial) {
        auto it = app.meters().snapshots.find(serial);
        return it == app.meters().snapshots.end() ? telemetry::meter_presets() : it->second;
    };
    require(snapshot("FAST").levels.state == "ready",
            "Healthy meter stalled behind another receiver");
    require(snapshot("SLOW").overload.state == "unknown",
            "Hanging receiver presented valid telemetry");
    require(snapshot("DEAD").overload.state == "unknown",
            "Missing receiver presented valid telemetry");
    require(snapshot("FAST").if_gain.state == "ready" && snapshot("FAST").if_gain.reduction == 41,
            "Fast snapshots lost actual IF gain");

    // Stage 4: running and stopped receivers.
    app.pages().changed();
    GtkWidget* rate = control(app, "FAST", "sample-rate");
    require(rate && GTK_IS_COMBO_BOX(rate) &&
                !g_object_get_data(G_OBJECT(rate), "setting-slider") &&
                !gtk_widget_get_sensitive(rate),
            "Sample rate of a running receiver can be changed");
    SelfTestPort::children(app.supervisor()).clear();
    app.pages().changed();
    app.meters().refresh("");
    fast = panel(app, "FAST");
    require(fast && gtk_widget_get_sensitive(fast->rf_scale),
            "Stopped RF gain cannot be configured");
    if (GtkWidget* agc = control(app, "FAST", "agc"))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(agc), FALSE);
    app.pages().changed();
    fast = panel(app, "FAST");
    require(fast && gtk_widget_get_sensitive(fast->if_scale),
            "Stopped manual IF gain cannot be configured");
    // A request to the silent socket gives up after 200 ms; nothing asks again.
    harness::wait_until(
        [&] {
            if (app.meters().poller)
                for (const auto& [key, state] : app.meters().poller->rf_poll)
                    if (state.in_flight != 0) return false;
            return true;
        },
        "Stopped receiver meter remained active");

    persistence(app);
    gtk_widget_destroy(app.window());
    std::cout << "Independent 20 Hz snapshots, discrete gains, timeout/failure, background cadence "
                 "and Stop/exit "
                 "persistence passed"
              << std::endl;
}
