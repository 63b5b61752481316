// --self-test-discovery, second and third groups: eight receiver listings of the engine
// named by --tuner on the main window, then the RTL-SDR dongles of the last one.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/core/backend_type.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/shell/app.hpp"

namespace {

using harness::require;

// The text is copied into a std::string so that the buffer GTK allocated can be freed here.
// Passing FALSE leaves out characters hidden by a tag.
std::string text_of(GtkTextBuffer* buffer) {
    GtkTextIter from, to;
    gtk_text_buffer_get_bounds(buffer, &from, &to);
    gchar* t = gtk_text_buffer_get_text(buffer, &from, &to, FALSE);
    std::string s = t;
    g_free(t);
    return s;
}

// Returns the whole text of one log buffer as it stands now. The checks search it for messages, so
// a phrase written by an earlier listing is still found later.
std::string logs(App& app) {
    return text_of(app.logs().buffer(3));
}

// A setting as the user sets it: a receiver key on the defaults card, else its control,
// else the saved values no control shows.
void set(App& app, const std::string& key, const std::string& value) {
    // The defaults card is asked first, so a key that is on both the card and a control, such as a
    // receiver setting, changes what new receivers get.
    if (app.pages().area().default_widgets.count(key))
        app.pages().area().set_defaults({{key, value}});
    else if (app.pages().area().widgets.count(key))
        app.pages().area().set(key, value);
    else
        app.pages().area().consumer_values[key] = value;
}

// A missing widget counts as not ticked, so a check for a ticked box fails with its own message
// instead of a GTK warning.
bool ticked(GtkWidget* w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}
// The widget must exist. GTK sends the toggled signal only when the state really changes, so
// ticking a box that is already ticked runs no handler.
void tick(GtkWidget* w, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on);
}
// Reads the widget's own flag and not that of its parents. A missing widget counts as insensitive.
bool sensitive(GtkWidget* w) {
    return w && gtk_widget_get_sensitive(w);
}

// The pointer leads into the receivers of s, so it is valid only while s lives and its list is not
// resized. Null means that the serial is not in the session.
const launcher::ReceiverProfile* find(const launcher::SessionProfile& s,
                                      const std::string& serial) {
    for (auto& r : s.receivers)
        if (r.serial == serial) return &r;
    return nullptr;
}
// The same search for a session the test wants to edit: a change made through the pointer lands in
// s, and reaches the page only once s is applied.
launcher::ReceiverProfile* find(launcher::SessionProfile& s, const std::string& serial) {
    for (auto& r : s.receivers)
        if (r.serial == serial) return &r;
    return nullptr;
}

// A missing receiver, a missing key and an empty value all give an empty string. Checks that must
// tell an absent key from an empty one look at values.count instead.
std::string value(const launcher::ReceiverProfile* r, const std::string& key) {
    if (!r) return "";
    auto it = r->values.find(key);
    return it == r->values.end() ? "" : it->second;
}

// Looks up the receiver's card first and the setting on it second, and gives null if either is
// absent. The checks use this both ways, to prove that a card has a setting and that it lacks one.
GtkWidget* control(App& app, const std::string& serial, const std::string& key) {
    auto card = app.pages().area().receiver_widgets.find(serial);
    if (card == app.pages().area().receiver_widgets.end()) return nullptr;
    auto it = card->second.find(key);
    return it == card->second.end() ? nullptr : it->second;
}

void run_discovery(App& app) {
    app.discovery().refresh_devices(500);
    // The listing's own limit is 500 ms; ending it and reading what it left can take a busy
    // machine seconds more. The hung listing sleeps 60 s, so waiting it out would still fail.
    std::int64_t began = g_get_monotonic_time();
    // The monotonic clock counts microseconds, so the limit is 20 seconds: well above the 500 ms
    // of the listing and well below the 60 seconds of the hung one.
    while (app.operation().busy() && g_get_monotonic_time() - began < 20'000'000)
        g_main_context_iteration(nullptr, TRUE);
    require(!app.operation().busy(), "Discovery did not finish within its timeout");
}

// Compares the settings together with the flags, so a receiver that was merely unticked or marked
// unavailable also counts as changed.
bool same_receiver(const launcher::ReceiverProfile& a, const launcher::ReceiverProfile& b) {
    return a.serial == b.serial && a.model == b.model && a.values == b.values &&
           a.enabled == b.enabled && a.available == b.available && a.spot == b.spot &&
           a.share == b.share;
}

// A listing that fails says nothing about which radios are attached, so devices, profiles and
// settings must all stay as they were. Only starting is blocked until a listing succeeds again.
void check_failed_discovery(App& app, const launcher::SessionProfile& saved) {
    require(app.discovery().failed() && app.discovery().devices().size() == 2,
            "Failed discovery discarded known devices");
    auto now = app.pages().area().session();
    require(now.values == saved.values, "Failed discovery changed common settings");
    require(now.receivers.size() == saved.receivers.size(), "Failed discovery removed profiles");
    // The receivers are compared by position, so a changed order fails as well. The size check
    // above makes the index valid for both lists.
    for (std::size_t i = 0; i < now.receivers.size(); ++i)
        if (!same_receiver(now.receivers[i], saved.receivers[i]))
            throw std::runtime_error("Failed discovery changed receiver settings");
    require(!sensitive(app.supervisor().start_button()),
            "Failed discovery allowed a new receiver start");
}

// A receiver on the page has a tick box stored under its serial, so this tells whether it is
// listed, not whether it is ticked.
bool has_tick(App& app, const std::string& serial) {
    return app.pages().area().receiver_ticks.count(serial) > 0;
}

// An identified RX-888 is listed as a native RX-888 receiver with its own settings and live gains.
void rx888_listing(App& app) {
    const auto& d = app.discovery();
    const std::string rx888 = "0009021E0B4E200D";
    run_discovery(app);
    require(!d.failed() && d.problem_devices().empty() && has_tick(app, rx888),
            "Identified RX-888 was not listed as a receiver");
    {
        // The profile is read from a fresh session taken from the page, so what is checked is what
        // the page would hand on, not what the listing returned.
        auto s = app.pages().area().session();
        auto* r = find(s, rx888);
        require(r && r->model == "RX-888 MKII" &&
                    names_backend(value(r, "backend"), BackendType::rx888),
                "New RX-888 is not a native RX-888 receiver");
        // These keys have to be absent altogether, since an empty value would still be carried
        // along in the profile.
        for (const char* key : {"antenna", "lna-state", "sample-rate", "usb-mode", "agc",
                                "gain-reduction", "rf-notch", "mw-notch"})
            require(!r->values.count(key), "New RX-888 kept an SDRplay setting from the defaults");
        // These two keys have to be present but empty: the receiver has the settings, while the
        // 14.1M and 4k typed as defaults must not come with them.
        require(r->values.count("center-frequency") && r->values.at("center-frequency").empty() &&
                    r->values.count("bandwidth") && r->values.at("bandwidth").empty(),
                "New RX-888 inherited a capture setting from the defaults");
        // The expected rate is worked out from the number of processor threads, so the check holds
        // on a slow host and on a fast one.
        require(value(r, "rx888-rate") ==
                    launcher::rx888_default_rate(std::thread::hardware_concurrency()),
                "New RX-888 did not start at the rate this host can run");
    }
    // The number field keeps its slider as attached object data. The second argument of
    // live_setting is true for an RX-888, and both gains must be live with it and not live without
    // it.
    for (const char* key : {"rx888-gain", "rx888-attenuation"}) {
        GtkWidget* c = control(app, rx888, key);
        auto* slider = c ? g_object_get_data(G_OBJECT(c), "setting-slider") : nullptr;
        require(slider && GTK_IS_RANGE(slider) && receiver_config::live_setting(key, true, false) &&
                    !receiver_config::live_setting(key, false, false),
                "RX-888 gain is not a live slider");
    }
    // The reverse case: ppm can change live on other receivers, but on an RX-888 it needs a
    // restart.
    require(!receiver_config::live_setting("ppm", true, false) &&
                receiver_config::live_setting("ppm", false, false),
            "A restart-only RX-888 setting is offered live");
    {
        GtkWidget* spin = control(app, rx888, "rx888-attenuation");
        auto* slider = GTK_WIDGET(g_object_get_data(G_OBJECT(spin), "setting-slider"));
        // The applying flag stays up while the slider is moved by the test and has to come down
        // afterwards, as the next check group requires it to be off.
        app.pages().area().applying = true;
        gboolean handled = FALSE;
        // Setting the value from code does not emit change-value, so the signal is sent by hand to
        // act as a user's drag. 12.3 dB is 24.6 half steps, which rounds to 25 and gives 12.5 in
        // the number field.
        g_signal_emit_by_name(slider, "change-value", GTK_SCROLL_JUMP, 12.3, &handled);
        double now = gtk_spin_button_get_value(GTK_SPIN_BUTTON(spin));
        require(now == 12.5, "RX-888 attenuator slider did not snap to a half-dB step");
        gtk_range_set_value(GTK_RANGE(slider), 10);
        app.pages().area().applying = false;
    }
}

// A saved sample rate the receiver cannot take is reset to Automatic, and said so.
void invalid_saved_rate(App& app) {
    // By now TWO has been forgotten and the RX-888 added, so the two receivers are ONE and the
    // RX-888. ONE must come first, because the next step edits it by index.
    auto s = app.pages().area().session();
    require(s.receivers.size() == 2 && s.receivers[0].serial == "ONE",
            "Invalid-rate fixture lost its receivers");
    // The rate goes straight into the session and around the control, the way a saved file would
    // bring it in.
    s.receivers[0].values["sample-rate"] = "1000000";
    app.pages().apply_session(s);
    auto& c = app.pages().area();
    // Cards, tick boxes and remove buttons are counted separately, because giving up halfway
    // through building the cards would leave some of them short. The applying flag must be down
    // again as well.
    require(!c.applying && c.receiver_widgets.size() == 2 && c.receiver_ticks.size() == 2 &&
                c.remove_buttons.size() == 2,
            "Invalid saved sample rate abandoned the receiver cards");
    // The reset has to reach both the card and the session taken from it. Otherwise the bad rate
    // would be saved again and come back at the next start.
    auto now = c.session();
    require(
        c.card_get("ONE", "sample-rate").empty() && value(find(now, "ONE"), "sample-rate").empty(),
        "Invalid saved sample rate was not reset to Automatic");
    require(logs(app).find("RSP1 · ONE: saved sample rate '1000000' is not valid and was reset "
                           "to Automatic.") != std::string::npos,
            "Reset of an invalid saved sample rate was not logged");
}

// A fresh window finds the receivers' settings, and the journal tells their story.
void settings_kept_across_restart() {
    // A second App stands for a restart and reads the receivers from the saved state. This works
    // only after the first window's writer has nothing pending, which the caller waits for.
    auto fresh = std::make_unique<App>();
    selftest::seal(*fresh);
    fresh->sessions().load_known_receivers();
    // Stays false when TWO is missing from the known receivers, so a lost receiver and a lost gain
    // fail the same check.
    bool kept = false;
    for (auto& r : fresh->sessions().known())
        if (r.serial == "TWO") kept = value(&r, "gain-reduction") == "33";
    require(kept, "Receiver settings were not kept across a restart");
    std::ifstream in(launcher::state_path("settings.log"), std::ios::binary);
    std::stringstream journal;
    journal << in.rdbuf();
    const std::string text = journal.str();
    bool told = true;
    // Each phrase is searched in the whole journal, so all of them must be there but their order
    // is not tested. They cover TWO's life so far: created, removed, restored with its gain.
    for (const char* line :
         {"TWO: removed from the session by the user",
          "RSP2 · TWO: listed without a session profile; restored", "gain-reduction=33",
          "RSP2 · TWO: listed for the first time; created with the defaults"})
        told = told && text.find(line) != std::string::npos;
    require(told,
            "The settings journal does not show a receiver being created, removed and restored");
}

// Goes through eight listings in a fixed order: two receivers, two failures, a recovery, one
// device fewer, the RX-888, TWO coming back, and then the dongles, which the next group asks for.
// The state is carried along from step to step, so a step cannot be moved or run by itself.
void listings(App& app) {
    const auto& d = app.discovery();
    auto pskreporter = [&] { return ticked(app.pages().area().widgets.at("pskreporter")); };
    // The sample rate, frequency, bandwidth and USB mode are set as defaults on purpose: the
    // checks below show that new receivers do not take them over.
    for (auto [key, v] :
         std::initializer_list<std::pair<const char*, const char*>>{{"callsign", "N0CALL"},
                                                                    {"grid", "FN42"},
                                                                    {"pskreporter", "true"},
                                                                    {"sample-rate", "2048000"},
                                                                    {"center-frequency", "14.1M"},
                                                                    {"bandwidth", "4k"},
                                                                    {"usb-mode", "bulk"}})
        set(app, key, v);
    {
        auto shared = app.pages().area().session().values;
        require(shared["sample-rate"] == "2048000" && shared["center-frequency"] == "14.1M",
                "Defaults for new receivers were not set");
    }

    run_discovery(app);
    require(!d.failed() && d.devices().size() == 2, "Two-receiver discovery failed");
    require(pskreporter(), "Initial discovery cleared PSK Reporter");
    {
        // The antenna default does reach the RSP2, whose model has a choice of antennas, while the
        // four capture settings may be absent or empty but not filled.
        auto s = app.pages().area().session();
        auto* two = find(s, "TWO");
        require(two && two->model == "RSP2" && value(two, "antenna") == "A",
                "New RSP2 lost the antenna default");
        for (const char* key : {"sample-rate", "center-frequency", "bandwidth", "usb-mode"})
            require(!two->values.count(key) || two->values.at(key).empty(),
                    "New receiver inherited a capture setting from the defaults");
    }
    require(app.pages().area().card_get("TWO", "sample-rate").empty(),
            "New receiver does not start on the Automatic sample rate");
    require(has_tick(app, "ONE") && has_tick(app, "TWO"), "Two-receiver discovery failed");
    // Only ONE is ticked in this step, so the session shows what an RSP1 gets by itself. Its
    // antenna must be empty, although the same defaults gave TWO antenna A.
    tick(app.pages().area().receiver_ticks.at("ONE"), true);
    {
        auto s = app.pages().area().session();
        require(!s.receivers.empty() && s.receivers[0].serial == "ONE" &&
                    value(&s.receivers[0], "antenna").empty(),
                "RSP1 inherited a selectable antenna from defaults");
    }
    tick(app.pages().area().receiver_ticks.at("TWO"), true);
    // Each box must be sensitive before it is ticked, because setting it from code would work on a
    // greyed box too and hide the fault.
    for (const char* band : {"40", "30", "20", "17", "15"}) {
        auto it = app.pages().table().band_boxes.find(band);
        require(it != app.pages().table().band_boxes.end() && sensitive(it->second),
                "RSP1 did not expand selectable band coverage");
        tick(it->second, true);
    }
    // One band is pinned to each receiver, so the plan needs both of them. The pin of 15 m to TWO
    // is used again when TWO is forgotten.
    app.pages().assign_band("40", "ONE");
    app.pages().assign_band("15", "TWO");
    app.pages().changed();
    {
        // One decode channel per ticked band and mode: the defaults decode FT8 alone.
        auto s = app.pages().area().session();
        // The modes are a list with commas, so their number is the commas plus one. With FT8 alone
        // that makes 5 channels for the five bands, and FT8,FT4 would make 10.
        std::size_t modes = 1 + std::count(s.values["modes"].begin(), s.values["modes"].end(), ',');
        require(launcher::plan_receivers(s).size() == 2 &&
                    app.live().activity_channels.size() == 5 * modes,
                "RSP1/RSP2 plan lost bands or modes");
    }

    set(app, "ppm", "7");
    // The snapshot is taken after ppm was changed, so it includes an edit made just before the
    // failures. Both failing listings are compared with this same snapshot, and damage adding up
    // over two failures would show.
    auto saved = app.pages().area().session();
    run_discovery(app);
    check_failed_discovery(app, saved);
    run_discovery(app);
    check_failed_discovery(app, saved);
    {
        // The log is read after both failures and must name each cause, the API error and the
        // timeout. Saying that no receivers were found would be wrong, as neither listing got far
        // enough to know.
        auto text = logs(app);
        require(text.find("simulated API failure") != std::string::npos,
                "API discovery error was hidden");
        require(text.find("timed out") != std::string::npos, "Discovery timeout was hidden");
        require(text.find("No receivers found") == std::string::npos,
                "Discovery failure was reported as empty inventory");
    }

    run_discovery(app);
    require(!d.failed() && d.devices().size() == 2, "Discovery did not recover");
    require(sensitive(app.supervisor().start_button()),
            "Recovered discovery did not restore Start");
    // The tick box and the session value are checked separately, since one could be cleared while
    // the other still looks right.
    require(pskreporter() && app.pages().area().session().values["pskreporter"] == "true",
            "Discovery recovery cleared PSK Reporter");
    // A device that does not answer is reported in a visible warning but gets no card, so it can
    // neither be ticked nor end up in the saved receivers.
    require(d.problem_devices().size() == 1 && !has_tick(app, "usb-4-3") &&
                app.pages().area().receiver_warning &&
                gtk_widget_get_visible(app.pages().area().receiver_warning),
            "Unresponsive RX-888 was saved as a receiver or not reported");
    require(std::string(gtk_label_get_text(GTK_LABEL(app.pages().area().devices_label)))
                    .rfind("Checked ", 0) == 0,
            "Refresh left no visible confirmation");

    // Only one device is listed now, yet TWO keeps its card. A receiver leaves the page when the
    // user removes it, not because it is unplugged.
    run_discovery(app);
    require(!d.failed() && d.devices().size() == 1 && has_tick(app, "TWO"),
            "Missing receiver was dropped without being asked");
    {
        auto& remove = app.pages().area().remove_buttons;
        require(remove.count("ONE") && remove.count("TWO") && sensitive(remove.at("ONE")) &&
                    sensitive(remove.at("TWO")),
                "An idle receiver cannot be removed");
    }
    {
        auto s = app.pages().area().session();
        // The gain of 33 is a value no default supplies, so finding it after the receiver returns
        // proves that the old settings were restored. It has to be applied before TWO is
        // forgotten.
        if (auto* two = find(s, "TWO")) two->values["gain-reduction"] = "33";
        app.pages().apply_session(s);
        app.pages().forget_receiver("TWO");
        // The pin may be gone or left empty, and both mean that band 15 is free again. A pin still
        // naming TWO would point to a receiver the page no longer has.
        auto pin = app.pages().area().band_assignments.find("15");
        require(!has_tick(app, "TWO") &&
                    (pin == app.pages().area().band_assignments.end() || pin->second.empty()),
                "Forgetting a missing receiver left it or its band pin behind");
    }

    rx888_listing(app);

    invalid_saved_rate(app);

    run_discovery(app);
    // TWO comes back with its card but unticked, so a receiver the user removed does not start
    // working again by itself.
    require(
        !d.failed() && has_tick(app, "TWO") && !ticked(app.pages().area().receiver_ticks.at("TWO")),
        "A removed receiver did not return unticked when it was listed again");
    {
        auto s = app.pages().area().session();
        auto* two = find(s, "TWO");
        require(value(two, "gain-reduction") == "33" && value(two, "antenna") == "A",
                "A removed receiver came back with default settings");
    }
    // Settings are written in the background, so the files are read only once nothing is pending.
    // Without the wait the fresh window might load an older state.
    harness::wait_until([&] { return !app.sessions().writer().pending(); },
                        "The receiver settings were not saved", 20);
    settings_kept_across_restart();
}

// The note must be shown as well as contain the phrase, because a hidden label can keep the text
// of an earlier state. A missing label counts as not saying it.
bool note_says(GtkWidget* label, const std::string& fragment) {
    return label && gtk_widget_get_visible(label) &&
           std::string(gtk_label_get_text(GTK_LABEL(label))).find(fragment) != std::string::npos;
}

// Chooses by the stored id and not by the text shown, so a reworded entry does not matter. An id
// that is not in the list leaves the choice as it was.
void set_combo(GtkWidget* combo, const char* id) {
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), id);
}

// The one launch of a plan, or why there is none.
std::vector<launcher::ReceiverLaunch> plan(const launcher::SessionProfile& s, std::string& error) {
    // Cleared first, so that a message from an earlier plan cannot satisfy a later check. A
    // refused plan gives an empty list with the reason in error.
    error.clear();
    try {
        return launcher::plan_receivers(s);
    } catch (const std::exception& e) {
        error = e.what();
        return {};
    }
}

// First checks the cards and how their controls depend on each other, then plans launches on a
// private copy of the session. It follows listings() and takes the last listing.
void dongles(App& app) {
    // One dongle is known by its own serial. The other is held by another program and is listed
    // under a name made from its USB position.
    const std::string v4 = "00000777", busy = "rtl-usb-1-4";
    run_discovery(app);
    require(!app.discovery().failed() && has_tick(app, v4) && has_tick(app, busy),
            "RTL-SDR dongles were not listed as receivers");
    {
        auto s = app.pages().area().session();
        auto* r = find(s, v4);
        require(r && r->model == "RTL-SDR Blog V4" &&
                    names_backend(value(r, "backend"), BackendType::rtl_sdr) && r->available,
                "New RTL-SDR is not an rtl-sdr receiver");
        for (const char* key :
             {"lna-state", "antenna", "gain-reduction", "usb-mode", "mw-notch", "rf-notch"})
            require(!r->values.count(key), "New RTL-SDR kept an SDRplay setting from the defaults");
    }
    for (const char* key :
         {"rtl-gain", "direct-sampling", "rtl-bias-t", "agc", "ppm", "sample-rate"})
        require(control(app, v4, key), "RTL-SDR card lacks a setting");
    using receiver_config::live_setting;
    // The third argument of live_setting is true for an RTL-SDR. AGC, ppm and gain can change
    // while it runs, whereas direct sampling and the bias tee cannot.
    require(!control(app, v4, "antenna") && !control(app, v4, "rx888-rate") &&
                live_setting("agc", false, true) && live_setting("ppm", false, true) &&
                live_setting("rtl-gain", false, true) &&
                !live_setting("direct-sampling", false, true) &&
                !live_setting("rtl-bias-t", false, true),
            "RTL-SDR card offers SDRplay settings or the wrong live changes");
    GtkWidget* gain = control(app, v4, "rtl-gain");
    GtkWidget* direct = control(app, v4, "direct-sampling");
    GtkWidget* agc = control(app, v4, "agc");
    {
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(direct));
        require(id && std::string(id) == "auto" &&
                    value(find(app.pages().area().session(), v4), "rtl-gain") == "25",
                "RTL-SDR card defaults are wrong");
    }
    // The note is attached to the gain control as object data and explains why the gain is greyed.
    // It is null if the card was built without one, which note_says and the check below allow for.
    auto* note = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(gain), "gain-note"));
    app.pages().changed();
    // Tuner AGC is on by default, so the manual gain is greyed and the note tells the user which
    // box to untick.
    require(!sensitive(gain) && note_says(note, "Untick it"),
            "Tuner gain was offered with Tuner AGC on");
    tick(agc, false);
    set_combo(direct, "off");
    // The page's update is run before the controls are read, so the check sees them after the gain
    // rule has been applied to the new choices.
    app.pages().changed();
    require(sensitive(gain) && note && !gtk_widget_get_visible(note),
            "Tuner gain was not offered with Tuner AGC off");
    set_combo(direct, "q");
    app.pages().changed();
    // Direct sampling goes around the tuner, so neither the gain nor the AGC has an effect. Both
    // are greyed, and the note gives this reason and not the one about AGC.
    require(!sensitive(gain) && !sensitive(agc) && note_says(note, "no gain to set"),
            "Direct sampling offered a tuner gain");
    require(app.pages().rtl_overload_advice(v4).find("no gain to lower") != std::string::npos,
            "The overload advice with direct sampling names a gain");
    // The two controls go back to their defaults, since the session copied further down is read
    // from them and the first plans expect Automatic.
    set_combo(direct, "auto");
    tick(agc, true);
    app.pages().changed();
    {
        auto s = app.pages().area().session();
        auto* r = find(s, busy);
        require(r && !r->available, "An RTL-SDR another program holds was listed as available");
    }
    const std::string held =
        "The RTL-SDR rtl-usb-1-4 is in use by another program. Close other SDR programs and press "
        "Refresh receivers.";
    auto& shown = app.discovery().explanations();
    // The whole sentence is compared, so changing the wording in the program means changing it
    // here too.
    require(std::find(shown.begin(), shown.end(), held) != shown.end(),
            "The RTL-SDR in-use note was not shown");

    auto s = app.pages().area().session();
    // Only the one dongle stays enabled, so a plan has one launch or is refused. s is a copy, and
    // nothing done to it from here on reaches the page.
    for (auto& r : s.receivers) r.enabled = r.serial == v4;
    // Points into s, so later changes of model and direct sampling are seen by the next plan. The
    // receiver list must not be resized while it is in use.
    auto* dongle = find(s, v4);
    std::string error;
    // Sets the bands afresh on each call and plans with FT8 alone. Other changes to s, such as the
    // dongle's model, stay in force from one call to the next.
    auto planned = [&](const char* bands) {
        s.values["bands"] = bands;
        s.values["modes"] = "FT8";
        return plan(s, error);
    };
    // The result points into the vector passed in, so the plan has to be kept in a variable for as
    // long as the launch is read. Null stands for no launch or more than one.
    auto one = [&](const std::vector<launcher::ReceiverLaunch>& p) {
        return p.size() == 1 ? &p[0] : nullptr;
    };
    {
        auto p = planned("2");
        auto* l = one(p);
        require(l && names_backend(l->options.backend, BackendType::rtl_sdr) && l->serial == v4 &&
                    l->options.sample_rate == 2400000,
                "2 m was not planned on the RTL-SDR");
    }
    // The Blog V4 takes 20 m as it is, so this plan comes before the model is changed to a plain
    // dongle, which needs direct sampling for HF.
    require(planned("20").size() == 1, "A Blog V4 was refused HF");
    dongle->model = "RTL-SDR";
    {
        auto p = planned("20");
        auto* l = one(p);
        // The value 2 is the Q input, the same one the setting q gives below. On a plain dongle it
        // is not known whether that input is connected, so the HF check has to go with it.
        require(
            l && l->options.direct_sampling == 2 && l->options.direct_sampling_check,
            "20 m on a plain RTL-SDR (Automatic) did not try direct sampling with the HF check");
    }
    dongle->values["direct-sampling"] = "off";
    // The plan runs first and fills error, and && makes sure that the text is searched only after
    // that. The message must name the setting the user can change.
    require(planned("20").empty() &&
                error.find("needs direct sampling; set Direct sampling to Automatic") !=
                    std::string::npos,
            "HF on a plain RTL-SDR with Direct sampling off was not refused in plain words");
    dongle->model = "NooElec NESDR SMArt v5";
    dongle->values["direct-sampling"] = "auto";
    {
        auto p = planned("40");
        auto* l = one(p);
        // This model is planned with the Q input as well, but without the HF check that the plain
        // dongle gets.
        require(l && l->options.direct_sampling == 2 && !l->options.direct_sampling_check,
                "40 m on a SMArt v5 (Automatic) was not planned with direct sampling Q");
    }
    {
        auto p = planned("2");
        auto* l = one(p);
        // Automatic depends on the band: the same dongle that used direct sampling on 40 m goes
        // back to its tuner for 2 m.
        require(l && l->options.direct_sampling == 0,
                "2 m on a SMArt v5 (Automatic) was planned with direct sampling");
    }
    dongle->model = "RTL-SDR";
    // With q fixed by the user there is no falling back to the tuner. HF is planned, and 2 m below
    // has to be refused with a reason.
    dongle->values["direct-sampling"] = "q";
    {
        auto p = planned("20");
        auto* l = one(p);
        require(l && l->options.direct_sampling == 2, "HF with direct sampling Q was not planned");
    }
    require(
        planned("2").empty() && error.find("direct sampling covers HF only") != std::string::npos,
        "VHF with direct sampling was not refused");
}

}  // namespace

// The order matters: the dongles are in the last listing, which is reached only after listings()
// has used up the seven before it.
void discovery_listings_self_test(App& app) {
    listings(app);
    dongles(app);
}
