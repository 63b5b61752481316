// The receiver configuration's stages of the whole-window validation: broker detection,
// tabs, diagnostic mode, the first-run assistant and the known-frequency costs, then the
// Modes / Frequencies page's plan explanations on a three-receiver session.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "engine/history/psk_report_writer.hpp"
#include "gui/modes_model/known_cost.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/window_validation.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"

using harness::require;
using validation::contains;
using validation::shown_text;
using validation::tooltip_of;

namespace {

// A call sign every check accepts, typed as a user might.
const char* const typed_callsign = "k1abc";
// The form the settings are expected to hold after typed_callsign goes in: stage 12 compares
// against it, so a callsign stored as typed would fail there. Stage 42 uses it as an identity that
// is already in stored form.
const char* const stored_callsign = "K1ABC";

// A null widget counts as not ticked. The three helpers here share that rule, so a missing widget
// fails a check that wants it on, but satisfies one that wants it off; where the widget must
// exist, test for it separately.
bool active(GtkWidget* w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}
// Reads the widget's own flag, not that of its parents, so a control inside a greyed container
// still counts as sensitive here.
bool sensitive(GtkWidget* w) {
    return w && gtk_widget_get_sensitive(w);
}
// Reads the widget's own visible flag. It does not tell whether a parent is hidden or the notebook
// page is showing, which lets the stages check labels on pages that are not open.
bool visible(GtkWidget* w) {
    return w && gtk_widget_get_visible(w);
}
// Wall clock in whole seconds, in the same unit as the diagnostic stream's `until`.
double now_seconds() {
    return static_cast<double>(std::time(nullptr));
}

// Stage 1: which receivers the web SDR's broker holds.
void broker_detection(App& app) {
    // Four processes as name and argument list. The first yields a serial and the second an
    // RX-888. The third has a different process name, so its serial OTHER must stay out of the
    // set. The fourth names a backend without a serial.
    std::vector<std::pair<std::string, std::vector<std::string>>> seen{
        {"vellix-broker",
         {"/usr/bin/morlithw", "--mode", "receivers", "--backend", "sdrplay", "--serial",
          "1234ABCD"}},
        {"vellix-broker", {"/usr/bin/morlithw", "--backend", "rx888", "--rx888-coverage", "all"}},
        {"morlith-gui", {"/usr/bin/morlith", "--backend", "sdrplay", "--serial", "OTHER"}},
        {"vellix-broker", {"/usr/bin/morlithw", "--backend", "rtl-sdr"}},
    };
    BrokerHoldings held = vellix_held(seen);
    // The set is compared whole, so one serial too many fails just as one too few does.
    require(held.serials == std::set<std::string>{"1234ABCD"} && held.rx888 && held.other,
            "Vellix's receivers were not recognised");
    // The holdings are put straight into discovery, so the note below can be checked without a
    // broker process running on the PC.
    SelfTestPort::broker_holdings(app.discovery(), held);
    launcher::ReceiverProfile profile;
    profile.serial = "1234ABCD";
    profile.model = "RSP1";
    profile.enabled = false;
    // Not available and not ticked: the note has to explain why a receiver cannot be had, not
    // describe one in use.
    profile.available = false;
    profile.spot = true;
    profile.share = true;
    std::string note = app.discovery().availability_note(profile);
    // Compared exactly, including the leading separator, because the note is meant to be appended
    // to a receiver's text.
    require(note == " · used by Vellix",
            "A receiver Vellix holds is not shown as used by Vellix: " + note);
}

// Stage 2: the tabs and the explicit choice of receivers.
void tabs(App& app) {
    GtkNotebook* notebook = GTK_NOTEBOOK(app.notebook());
    // The number counts every notebook page, so adding or removing a tab means changing it here.
    // The position tested next counts from 0, which makes 4 the fifth tab.
    require(gtk_notebook_get_n_pages(notebook) == 13,
            "Missing full-width activity, Live Map, Stats, Logs or Sharing tab");
    require(app.sharing() && gtk_notebook_page_num(notebook, app.sharing()->widget()) == 4,
            "Sharing is not the tab before Live Map");
    // Needs a window in which no receiver has been ticked yet, so this stage has to come before
    // any stage that applies a session.
    require(!sensitive(app.supervisor().start_button()),
            "Fresh GUI did not require explicit device selection");
}

// Stage 3: diagnostic mode on for 24 hours and off again.
void diagnostic_mode(App& app) {
    auto& s = app.diagnostic_mode();
    // The widgets are tested for existence first, because the later parts of the condition go
    // through their pointers.
    require(s.check_box() && s.stream() && !active(s.check_box()) && !s.stream()->on() &&
                !visible(s.status_label()),
            "Diagnostic mode is not off by default");
    // Setting the box emits "toggled" before the call returns, so the stream, the label and the
    // title can be read straight away.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.check_box()), TRUE);
    std::string title = gtk_window_get_title(GTK_WINDOW(app.window()));
    // The label is matched only up to "until ", since the end time that follows changes from run
    // to run.
    require(s.stream()->on() && visible(s.status_label()) &&
                std::string(gtk_label_get_text(GTK_LABEL(s.status_label())))
                    .starts_with("Diagnostic mode: sending logs to Quandrel until ") &&
                contains(title, "Diagnostic mode on"),
            "Diagnostic mode does not say it is on");
    // 24 hours are 86400 s. The bounds 86040 and 86760 leave 360 s on either side, enough for
    // rounding of the end time and a slow run, yet far too narrow for a wrong number of hours.
    double until = s.stream()->status().until;
    require(until > now_seconds() + 86040 && until < now_seconds() + 86760,
            "Diagnostic mode does not end after 24 hours");
    // Switching off must also put the window title back to its plain text, which is why the title
    // is compared whole here and only searched above.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.check_box()), FALSE);
    require(
        !s.stream()->on() &&
            std::string(gtk_window_get_title(GTK_WINDOW(app.window()))) == "Morlith · Quandrel" &&
            std::string(gtk_label_get_text(GTK_LABEL(s.status_label()))) == "Diagnostic mode off.",
        "Diagnostic mode does not switch off");
}

// The assistant's record between stages 4 and 12.
struct SetupRun {
    // Set in stage 4, used in stage 8, and in stage 12 deleted and set back to null. The stages
    // share it through a reference, so their order must stay as it is.
    FirstRun::Setup* setup = nullptr;
};

// Saves a picture of each assistant page for a person to look at. It does nothing unless
// MORLITH_SETUP_SHOTS names a folder, and no failure in here fails the stage. It leaves the
// assistant on its last page.
void take_setup_pictures(FirstRun::Setup* s) {
    const char* folder = std::getenv("MORLITH_SETUP_SHOTS");
    // An empty variable counts as unset; otherwise the pictures would be written to the root
    // folder as "/setup-1.png".
    if (!folder || !*folder) return;
    GtkAssistant* assistant = GTK_ASSISTANT(s->assistant);
    for (int i = 0; i < gtk_assistant_get_n_pages(assistant); ++i) {
        gtk_assistant_set_current_page(assistant, i);
        // The page is only laid out and drawn by the main loop, so events are handled for 400 ms
        // before the picture is taken. Draining the queue once could catch a page that is still
        // half drawn.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < end) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            // Keeps the wait from using a full core while no events are pending.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        GdkWindow* window = gtk_widget_get_window(s->assistant);
        // A widget has no GDK window until it is realized; such a page is skipped and the next one
        // tried.
        if (!window) continue;
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                        gdk_window_get_height(window));
        if (!picture) continue;
        // File names count from 1 while the pages count from 0, so page 0 becomes setup-1.png.
        std::string path = std::string(folder) + "/setup-" + std::to_string(i + 1) + ".png";
        GError* error = nullptr;
        // GLib wants the error pointer to be null on entry, hence a fresh one for each page. A
        // failed save is dropped on purpose, after freeing the error.
        gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
        if (error) g_error_free(error);
        // The picture taken from the window is a new reference that belongs to this function.
        g_object_unref(picture);
    }
}

// Stage 4: the assistant answered as a user answers it.
void answer_setup(App& app, SetupRun& run) {
    // The record is kept in `run` because stages 8 and 12 go on with the same assistant. The
    // entries are tested here, before anything is typed into them.
    run.setup = app.first_run().open();
    require(run.setup && run.setup->assistant && run.setup->callsign && run.setup->grid,
            "The first-run setup did not open");
    FirstRun::Setup* s = run.setup;
    gtk_entry_set_text(GTK_ENTRY(s->callsign), typed_callsign);
    // Typed in lower case on purpose: stage 12 expects "FN31pr", so the setup has to normalise the
    // letters.
    gtk_entry_set_text(GTK_ENTRY(s->grid), "fn31pr");
    // Every box is set, on or off, so the result does not depend on which modes the assistant
    // ticks by default. The keys are compared exactly as the map holds them, one in lower case and
    // one in capitals.
    for (auto& [key, box] : s->modes)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), key == "ft8" || key == "WSPR");
    // Stages 10, 11 and 12 count on exactly these two bands: the picked modes, the "2 ticked
    // bands" text and the band boxes all follow from them.
    for (auto& [band, box] : s->bands)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), band == "20" || band == "40");
    // Only this reporting service is switched on. The other is left alone, and stage 12 expects it
    // to be off.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s->pskreporter), TRUE);
    // Taken after the answers are in, so the pictures show a filled-in assistant.
    take_setup_pictures(s);
}

// Shared base of the size cases in stage 5, which adds two bands to a copy to make a list of
// thirteen.
const std::vector<std::string> eleven{"160", "80", "60", "40", "30", "20",
                                      "17",  "15", "12", "10", "6"};

// Stage 5: which known modes fit a PC of a given size.
void known_pick() {
    // Runs the pick on fixed band lists and core counts, so the result does not depend on the PC
    // that runs the validation.
    std::vector<std::string> thirteen = eleven;
    thirteen.push_back("2");
    thirteen.push_back("70cm");
    // Every known-mode key, in the order pick() returns them. The lists are compared as vectors,
    // so a change of order fails as much as a missing mode.
    const std::vector<std::string> all{"rtty", "olivia", "cw",    "psk31",
                                       "vorq", "sstv",   "wefax", "msk144"};
    // Together the cases show the order in which modes are given up. Five bands on 8 cores keep
    // all eight; four bands on 2 cores lose rtty and olivia; eleven bands on 4 cores lose psk31 as
    // well; thirteen bands on 2 cores also lose cw. The remaining four stay in every case.
    struct Case {
        std::vector<std::string> bands;
        unsigned cores;
        std::vector<std::string> expected;
    } cases[] = {
        {{"40", "30", "20", "17", "15"}, 8, all},
        {eleven, 4, {"cw", "vorq", "sstv", "wefax", "msk144"}},
        {{"40", "30", "20", "17"}, 2, {"cw", "psk31", "vorq", "sstv", "wefax", "msk144"}},
        {thirteen, 2, {"vorq", "sstv", "wefax", "msk144"}},
    };
    // The cases share one message, so a failure does not tell which of them broke.
    for (const auto& c : cases)
        require(known_cost::pick(c.bands, c.cores) == c.expected,
                "The first-run setup's known-frequency pick does not follow the PC's size");
}

// Stage 6: RTTY's cost follows the widths its scanner sweeps.
void rtty_cost() {
    // Cost in cores of the RTTY scanner for a list of bands; the checks below compare such costs
    // with each other.
    auto rtty = [](std::vector<std::string> bands) { return known_cost::cores("rtty", bands); };
    auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // One text for all the checks of this stage, including the two on pick() that depend on the
    // same costs.
    const char* message = "The RTTY CPU estimate does not follow the bands' widths";
    // The first two lines compare bands with one another, not with fixed figures, so the estimate
    // can be retuned as long as the wider sweep stays the dearer one.
    require(rtty({"80"}) > rtty({"40"}), message);
    require(rtty({"15"}) > rtty({"30"}), message);
    // 6 m and 10 m must cost nearly the same, within 0.02 cores, and 6 m must stay under twice the
    // cost of 40 m. That catches an estimate that follows the whole width of 6 m.
    require(std::abs(rtty({"6"}) - rtty({"10"})) < 0.02, message);
    require(rtty({"6"}) < 2 * rtty({"40"}), message);
    // A sum over several bands, with a tolerance because it is the result of arithmetic.
    require(std::abs(rtty({"40", "30", "20"}) - 0.216) <= 0.01, message);
    // Compared without a tolerance: 2 m is expected to give exactly this figure.
    require(rtty({"2"}) == 0.045, message);
    // Eight is the full list of modes, so on 4 cores two ordinary bands must cost nothing. The
    // next line makes the same point for 10 m and 6 m and RTTY, which eleven bands on 4 cores do
    // lose in stage 5.
    require(known_cost::pick({"40", "20"}, 4).size() == 8, message);
    require(has(known_cost::pick({"10", "6"}, 4), "rtty"), message);
}

// Stage 7: how the estimate writes a number of cores.
void cores_text() {
    // Covers both forms: a small number keeps one decimal, a large one is rounded to whole cores,
    // so 12.4 reads "12".
    require(known_cost::cores_text(0.9) == "0.9" && known_cost::cores_text(12.4) == "12",
            "Known-frequency CPU estimate is written wrongly");
}

// Stage 8: the summary names the known frequencies; the answers are applied.
void summary_and_apply(App& app, SetupRun& run) {
    // Uses the assistant that stage 4 filled in.
    GtkAssistant* assistant = GTK_ASSISTANT(run.setup->assistant);
    // Pages count from 0, so the last one is the count less one. The summary is read with that
    // page open, as a user would read it.
    gtk_assistant_set_current_page(assistant, gtk_assistant_get_n_pages(assistant) - 1);
    const char* text = gtk_label_get_text(GTK_LABEL(run.setup->summary));
    require(text && contains(text, "Known frequencies:"),
            "The setup's summary does not say which known-frequency modes it ticks");
    // Applies the answers directly instead of pressing the assistant's button. The window stays
    // open until stage 12, while stages 10 and 11 already check the effects.
    app.first_run().apply(run.setup);
}

// Stage 9: the core count is the processor's physical cores.
void core_count() {
    // Linux lists here the threads that share the first core: "0" for a core with one thread,
    // "0,4" or "0-1" for one with two. If the file cannot be read the string stays empty, and just
    // the general bounds below are checked.
    std::string siblings;
    std::ifstream in("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
    std::getline(in, siblings);
    bool shared = contains(siblings, ",") || contains(siblings, "-");
    // hardware_concurrency() may return 0 when the number is unknown; 1 keeps the upper bound
    // usable.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned cores = config_gui::pc_cores();
    // With siblings "0,4" and 8 threads, 8 cores would be wrong, since that counts threads; 4
    // passes. Without shared cores the two numbers may be equal.
    require(cores >= 1 && cores <= threads && (!shared || cores < threads),
            "The PC's core count is not its physical cores");
}

// Stage 10: the assistant ticked the known modes it picked.
void known_ticks(App& app) {
    // Works out the pick again from the same bands and this PC's own core count, so the stage
    // holds on a small machine as well as on a large one. The bands must match those ticked in
    // stage 4.
    auto picked = known_cost::pick({"20", "40"}, config_gui::pc_cores());
    const auto& model = app.pages().table().model;
    // Looks at every mode title, not just the picked ones, so that a mode ticked without being
    // picked fails too.
    for (const auto& [key, title] : known_cost::mode_titles()) {
        bool wanted = std::find(picked.begin(), picked.end(), key) != picked.end();
        bool ticked = false;
        if (key == "wefax") {
            // Weather fax is kept as a list of entries, not as cells per band; one ticked entry is
            // enough to count the mode as ticked.
            for (const auto& f : model.fax()) ticked = ticked || model.fax_on(f.id);
        } else {
            // MSK144 is looked up on 6 m although 6 m is not among the ticked bands; the others
            // are looked up on 20 m, which is. A mode without a cell on its band counts as not
            // ticked.
            std::string band = key == "msk144" ? "6" : "20";
            ticked = model.has_cell(key, band) && model.cell_on(key, band);
        }
        // Equality works in both directions: it fails for a picked mode that was not ticked and
        // for a ticked mode that was not picked.
        require(wanted == ticked,
                "The first-run setup did not tick the known-frequency modes it picked");
    }
}

// Stage 11: the estimate under the table.
void cpu_estimate(App& app) {
    // A missing line becomes an empty text, so the check below fails with its own message.
    GtkWidget* line = app.pages().table().cost_line;
    std::string text = line ? gtk_label_get_text(GTK_LABEL(line)) : "";
    // The comparison stops at "Ticked: about " because the total after it depends on which modes
    // were picked, and so on the PC's cores. The figures before it are for the two bands of stage
    // 4, whatever is ticked.
    require(
        visible(line) &&
            text.starts_with(
                "CPU on the 2 ticked bands, before any signals: CW ~0.1, PSK31 ~0.1, RTTY ~0.2, "
                "Olivia ~0.2 cores. Ticked: about ") &&
            !contains(text, "VORQ"),
        "SDR Config does not show the known-frequency CPU estimate: " + text);
}

// Stage 12: the answers became the settings; the assistant goes.
void answers_applied(App& app, SetupRun& run) {
    // Reads the results from the settings page and the table, not from the assistant, since those
    // are what a later launch is built from.
    const auto& model = app.pages().table().model;
    // A band that has no box counts as not ticked, so the check below reports it and nothing is
    // dereferenced.
    auto band_active = [&app](const std::string& band) {
        auto it = app.pages().table().band_boxes.find(band);
        return it != app.pages().table().band_boxes.end() && active(it->second);
    };
    // Both sides of each choice are checked: FT8 on and FT4 off, one reporting service on and the
    // other off, 20 m and 40 m ticked and 15 m not. An assistant that ticked everything would
    // fail.
    bool ok = app.pages().area().get("callsign") == stored_callsign &&
              app.pages().area().get("grid") == "FN31pr" && model.cell_on("FT8", "20") &&
              !model.cell_on("FT4", "20") && model.cell_on("WSPR", "20") &&
              app.pages().area().get("pskreporter") == "true" &&
              app.pages().area().get("wsprnet") == "false" && band_active("20") &&
              band_active("40") && !band_active("15");
    require(ok, "The first-run setup's answers did not become the launcher's settings");
    // The window goes first, then the record that points to its widgets, then the pointer itself,
    // so nothing later can reach either through `run`.
    gtk_widget_destroy(run.setup->assistant);
    delete run.setup;
    run.setup = nullptr;
}

// The three-receiver session the later stages copy.
launcher::SessionProfile three_receivers() {
    // Returns a new session on each call, so a stage may change its copy freely. Here ONE alone is
    // ticked; page_stages declares a function of the same name whose session has all three ticked,
    // and the two must not be swapped.
    launcher::SessionProfile s;
    // Starting from the launcher's defaults keeps earlier settings, such as the audio receivers of
    // another stage, out of the session.
    s.values = launcher::defaults();
    s.values["modes"] = "FT8,FT4";
    s.values["bands"] = "40,30,20";
    // Receivers are added in a fixed order, which stages use as indexes: ONE is 0, TWO is 1 and
    // THREE is 2.
    auto add = [&s](const char* serial, const char* model, bool ticked) {
        launcher::ReceiverProfile r;
        r.serial = serial;
        r.model = model;
        r.enabled = ticked;
        // Marked as attached, so the planner treats the receiver as usable although no such
        // hardware is connected.
        r.available = true;
        s.receivers.push_back(r);
    };
    add("ONE", "RSP2", true);
    // Index 0 is ONE, which was added just above. Stages that turn ONE into another model replace
    // or remove this antenna.
    s.receivers[0].values["antenna"] = "A";
    add("TWO", "RSPdx", false);
    add("THREE", "RSP1A", false);
    return s;
}

// Gives a reference into the session, so callers can edit the receiver in place. Adding to the
// receiver list can invalidate it. A wrong serial throws, which the stage loop reports as a failed
// check.
launcher::ReceiverProfile& receiver(launcher::SessionProfile& s, const std::string& serial) {
    for (auto& r : s.receivers)
        if (r.serial == serial) return r;
    throw std::runtime_error("The validation's session has no receiver " + serial);
}

// Widgets of the Modes / Frequencies page and the receiver list by name.
GtkWidget* band_box(App& app, const std::string& band) {
    // find() instead of operator[]: a missing band gives a message with its name and does not put
    // an empty entry into the page's map.
    auto it = app.pages().table().band_boxes.find(band);
    require(it != app.pages().table().band_boxes.end(),
            "The Modes / Frequencies table has no " + band + "m box");
    return it->second;
}
// Shared lookup for the maps keyed by serial. A missing widget fails with a text that names both
// the receiver and the part, so callers can use the result without testing it.
GtkWidget* from(const std::map<std::string, GtkWidget*>& map, const std::string& serial,
                const std::string& what) {
    auto it = map.find(serial);
    require(it != map.end(), "Receiver " + serial + " has no " + what);
    return it->second;
}
GtkWidget* tick_of(App& app, const std::string& serial) {
    return from(app.pages().area().receiver_ticks, serial, "tick box");
}
GtkWidget* line_of(App& app, const std::string& serial) {
    return from(app.pages().area().receiver_notes, serial, "receiver line");
}
// Two steps, first the receiver's card and then the setting on it; either one missing gives the
// same message.
GtkWidget* control_of(App& app, const std::string& serial, const std::string& key) {
    auto card = app.pages().area().receiver_widgets.find(serial);
    require(card != app.pages().area().receiver_widgets.end() && card->second.count(key),
            "Receiver " + serial + " has no " + key + " control");
    return card->second.at(key);
}
// Acts as a user's click: GTK emits "toggled" only when the state really changes, so setting a box
// to the state it already has runs no handler.
void set_box(GtkWidget* box, bool on) {
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), on);
}

// The label that says why Start cannot be pressed, and the one that explains a limit.
GtkWidget* selection_notice(App& app) {
    // The reason Start is blocked. Mind the names: the page's field plan_warning belongs to this
    // function, while the helper plan_warning() below returns another field.
    return app.pages().area().plan_warning;
}
GtkWidget* selection_fix(App& app) {
    // The button that goes with the Start notice, not with the limit text.
    return app.pages().area().fix_button;
}
GtkWidget* plan_warning(App& app) {
    // The text about a limit that leaves Start usable, held in the page's reception_warning. The
    // stages look at both labels to make sure a mere limit is not shown as a blocked Start, and
    // the reverse.
    return app.pages().area().reception_warning;
}
GtkWidget* plan_fix(App& app) {
    // The button that goes with the limit text.
    return app.pages().area().second_fix_button;
}
// True when both labels and both buttons are hidden, the state expected for a selection that fits.
// Start is not part of it, so stages test that separately.
bool no_plan_notice(App& app) {
    return !visible(plan_warning(app)) && !visible(plan_fix(app)) &&
           !visible(selection_notice(app)) && !visible(selection_fix(app));
}
bool start_sensitive(App& app) {
    return sensitive(app.supervisor().start_button());
}
// The "warning" style class is how the stages tell a flagged receiver line from a plain one,
// without depending on its colour.
bool has_class(GtkWidget* w, const char* name) {
    return w && gtk_style_context_has_class(gtk_widget_get_style_context(w), name);
}

// The receiver as the page would save it now, read anew on each call so it follows the last click.
// An unknown serial gives an empty profile; since its switches then hold defaults, check a value
// that proves the receiver was found.
launcher::ReceiverProfile profile_of(App& app, const std::string& serial) {
    for (const auto& r : app.pages().area().session().receivers)
        if (r.serial == serial) return r;
    return {};
}
// Plans the current session again and picks out one receiver. A receiver that gets no launch gives
// an empty result, so a check that a key is absent should stand beside one that a key is present.
launcher::ReceiverLaunch launch_of(App& app, const std::string& serial) {
    for (auto& l : launcher::plan_receivers(app.pages().area().session()))
        if (l.serial == serial) return l;
    return {};
}
// Makes no difference between a missing key and an empty value, which suits the settings where
// both stand for Automatic. It adds nothing to the map.
std::string value_of(const launcher::Values& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
}

// Stage 13: a window with no receiver ticked.
void fresh_selection(App& app) {
    // Without a receiver there is no capacity to judge against, so no band may be greyed yet.
    for (auto& [band, box] : app.pages().table().band_boxes)
        require(sensitive(box), "Fresh GUI locked bands before receiver selection");
    // The hint belongs in the Start notice and comes without a button.
    require(
        shown_text(selection_notice(app)) == "Tick a receiver to see which bands it can cover." &&
            !visible(selection_fix(app)) && !visible(plan_warning(app)),
        "Fresh GUI does not say that a receiver must be ticked");
}

// Stage 14: reporting follows a valid identity.
void reporting_identity(App& app) {
    // Typed in lower case as a user might, and still has to count as a valid identity.
    app.pages().area().set("callsign", typed_callsign);
    app.pages().area().set("grid", "fn42");
    require(sensitive(app.pages().area().widgets.at("pskreporter")),
            "Valid identity did not enable reporting");
    // Ticks reporting while the identity is valid, so that the next step has something to take
    // away.
    app.pages().area().set("pskreporter", "true");
    // The first two letters of a Maidenhead locator run from A to R, so ZZ99 is no real square.
    app.pages().area().set("grid", "ZZ99");
    // The tick itself has to go. A box that is merely greyed but still ticked would keep reporting
    // on in the saved profile.
    require(!active(app.pages().area().widgets.at("pskreporter")),
            "Invalid grid retained reporting");
}

// Stage 15: the notches each SDRplay model has.
void notches(App& app) {
    // Walks through three models on the same receiver ONE: one notch, then the MW notch, then
    // none.
    app.pages().apply_session(three_receivers());
    require(sensitive(control_of(app, "ONE", "rf-notch")) &&
                !sensitive(control_of(app, "ONE", "mw-notch")),
            "RSP2 notch capabilities wrong");
    // The box is set with "true", but the profile has to hold "on". The check follows the value on
    // into the launch options, so a break at either step shows.
    app.pages().area().card_set("ONE", "rf-notch", "true");
    auto session = app.pages().area().session();
    auto plan = launcher::plan_receivers(session);
    require(value_of(session.receivers.at(0).values, "rf-notch") == "on" && !plan.empty() &&
                plan[0].options.rf_notch,
            "Notch checkbox did not reach saved profile/launch");
    // Applies the page's own session to itself, a round trip that loses whatever is saved but not
    // loaded, or the reverse.
    app.pages().apply_session(app.pages().area().session());
    require(active(control_of(app, "ONE", "rf-notch")), "Notch setting did not restore");
    auto duo = three_receivers();
    receiver(duo, "ONE").model = "RSPduo";
    // Replaces all of ONE's settings, so antenna A of the former model does not stay behind.
    receiver(duo, "ONE").values = {{"antenna", "HiZ"}, {"mw-notch", "on"}};
    app.pages().apply_session(duo);
    require(
        sensitive(control_of(app, "ONE", "mw-notch")) && active(control_of(app, "ONE", "mw-notch")),
        "RSPduo MW notch missing or not restored");
    auto one = three_receivers();
    receiver(one, "ONE").model = "RSP1";
    // Removes the antenna setting that came with the former model, so the Start checks below are
    // about the notch alone.
    receiver(one, "ONE").values.erase("antenna");
    app.pages().apply_session(one);
    require(!sensitive(control_of(app, "ONE", "rf-notch")) &&
                !sensitive(control_of(app, "ONE", "mw-notch")),
            "RSP1 offers nonexistent notch controls");
    // A profile from elsewhere may hold a notch the model lacks. That blocks Start, yet the
    // control has to stay usable, or the user could not switch off the setting that causes it.
    // Compare the check above, where the same control is greyed because nothing is set.
    receiver(one, "ONE").values["rf-notch"] = "on";
    app.pages().apply_session(one);
    require(!start_sensitive(app) && sensitive(control_of(app, "ONE", "rf-notch")),
            "Imported unsupported notch cannot be repaired");
    // Turning the notch off removes the only obstacle, so Start must be available again.
    app.pages().area().card_set("ONE", "rf-notch", "false");
    require(start_sensitive(app), "Turning off unsupported imported notch did not recover Start");
}

// Ticks or clears a whole mode row through the model. The weather fax row has its own setter,
// because it is made of entries and not of band cells.
void set_row(App& app, const std::string& row, bool on) {
    if (row == "wefax")
        app.pages().table().model.set_all_fax(on);
    else
        app.pages().table().model.set_row(row, on);
    // A change made in the model does not reach the widgets or the plan by itself: refresh()
    // updates the table, and the callback tells the page. Without the second step the stages would
    // check a plan from before the change.
    app.pages().table().refresh();
    if (app.pages().table().changed) app.pages().table().changed("");
}

// The channels the plan last handed to the Live pages, and those their cards show.
std::size_t planned_channels(App& app) {
    // The channels the plan hands over; the count of cards below can be smaller, as stage 16 shows
    // with 17 against 5.
    return app.live().activity_channels.size();
}
std::size_t card_channels(App& app) {
    return app.live().shown_channels.size();
}

// Stage 16: 160 m among mixed modes, and its pin.
void mixed_160(App& app) {
    // Three bands with three modes, where FT4 has no cell on 160 m; a mode missing on one band
    // must not drop the band.
    auto s = three_receivers();
    s.values["bands"] = "160,80,40";
    s.values["modes"] = "FT8,FT4,JS8";
    app.pages().apply_session(s);
    require(active(band_box(app, "160")) && planned_channels(app) == 17 && card_channels(app) == 5,
            "GUI lost the 160m mixed-mode selection");
    // The pin is read back from the session, which is what gets saved and launched.
    app.pages().assign_band("160", "ONE");
    require(value_of(app.pages().area().session().assignments, "160") == "ONE",
            "GUI lost the 160m receiver pin");
    // With FT8 and JS8 off, only FT4 is left, and it has no cell on 160 m. The band stays ticked
    // with nothing to decode on it, which must not block Start, while FT4 on 40 m stays on.
    set_row(app, "FT8", false);
    set_row(app, "JS8", false);
    const auto& m = app.pages().table().model;
    require(start_sensitive(app) && !m.has_cell("FT4", "160") && !m.cell_on("FT8", "160") &&
                m.cell_on("FT4", "40"),
            "160m with nothing left to decode blocked Start");
}

// Stage 17: one capture cannot hold 160 m and 30 m.
void single_capture(App& app) {
    // 160 m lies near 1.8 MHz and 30 m near 10.1 MHz, about 8.3 MHz apart. One capture of 7.2 MHz
    // cannot hold both, so ticking one must grey the other.
    auto s = three_receivers();
    s.values["bands"] = "40";
    app.pages().apply_session(s);
    // Repeated three times to show that ticking and unticking leaves nothing behind: the third
    // round must behave like the first.
    for (int i = 0; i < 3; ++i) {
        require(sensitive(band_box(app, "30")), "30m blocked before selecting 160m");
        set_box(band_box(app, "160"), true);
        require(!sensitive(band_box(app, "30")), "Single capture allowed 160m and 30m together");
        set_box(band_box(app, "160"), false);
        require(sensitive(band_box(app, "30")), "Deselecting 160m did not restore 30m");
    }
}

// The audio session of stages 18 and 19.
launcher::SessionProfile audio_session() {
    // With captures of about 7.2 MHz, one receiver is filled by 20 m to 15 m, some 7 MHz. The
    // other has to hold voice1 at 1.84 MHz, and from there to 30 m it is about 8.3 MHz. So 30 m
    // fits on neither, and the audio receiver is the cause.
    auto s = three_receivers();
    s.values["bands"] = "20,17,15";
    s.values["mode"] = "hybrid";
    receiver(s, "TWO").enabled = true;
    s.values["audio.voice1"] = "id=voice1,frequency=1.840M,enabled=true";
    return s;
}

// Called after each way of reaching the same state, so the explanation has to be the same every
// time. The text must name the band, what blocks it with its frequency, and the places where it
// can be changed.
void check_audio_blocker(App& app) {
    require(!sensitive(band_box(app, "30")) && visible(plan_warning(app)),
            "Audio capture blocked 30m without a visible explanation");
    std::string warning = shown_text(plan_warning(app));
    require(contains(warning, "30m") && contains(warning, "voice1 at 1.840000 MHz") &&
                contains(warning, "Audio Receivers") && contains(warning, "External Decoder"),
            "Audio warning omitted the blocker or recovery actions");
    // The tooltip has to carry the reason too, since that is where a user looks first on a greyed
    // box.
    require(contains(tooltip_of(band_box(app, "30")), "voice1"),
            "30m tooltip omitted its audio blocker");
}

// Stage 18: an audio receiver at 1.840 MHz blocks 30 m, and says so after a reload.
void audio_blocks_30(App& app) {
    app.pages().apply_session(audio_session());
    check_audio_blocker(app);
    // 160 m is close to voice1 and fits beside it. Ticking and unticking it forces two new plans,
    // after which the warning must be back in full.
    set_box(band_box(app, "160"), true);
    set_box(band_box(app, "160"), false);
    check_audio_blocker(app);
    // A file round trip: the same warning must come up when the session is loaded from disk
    // instead of being built here.
    std::string folder = harness::make_temp_folder("tellomar-gui-capacity",
                                                   "Cannot create capacity profile directory");
    launcher::save_session(folder + "/session.conf", app.pages().area().session());
    app.pages().apply_session(launcher::load_session(folder + "/session.conf"));
    check_audio_blocker(app);
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the stage.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // Start works here, since just one further band is unavailable. The notice for a blocked Start
    // must therefore stay hidden, and no button may promise a fix.
    require(
        !visible(selection_notice(app)) && !visible(plan_fix(app)),
        "Audio capacity limit was reported as a blocked Start or offered a fix it does not have");
}

// Stage 19: every way out of the audio limit frees 30 m.
void audio_ways_out(App& app) {
    // Carries on with the session stage 18 leaves applied, so it has to run right after it.
    // Without audio the saved voice1 needs no room, and 30 m becomes free.
    app.pages().area().set("mode", "decoder");
    require(sensitive(band_box(app, "30")) && !visible(plan_warning(app)),
            "Digital-only mode retained audio capacity limits");
    require(no_plan_notice(app), "Digital-only mode shows a notice for a selection that fits");
    // Each further way out starts from a fresh copy of the audio session, so no earlier remedy can
    // help it.
    auto s = audio_session();
    receiver(s, "THREE").enabled = true;
    app.pages().apply_session(s);
    require(sensitive(band_box(app, "30")), "Adding an SDR did not restore 30m");
    s = audio_session();
    // The record stays in the profile, switched off; it must not count against the capacity.
    s.values["audio.voice1"] = "id=voice1,frequency=1.840M,enabled=false";
    app.pages().apply_session(s);
    require(sensitive(band_box(app, "30")) && !visible(plan_warning(app)),
            "Disabled audio retained capacity limits");
    require(no_plan_notice(app), "Disabled audio shows a notice for a selection that fits");
    s = audio_session();
    // 10.136 MHz lies in the 30 m band itself, so the receiver that carries voice1 can carry the
    // band as well. The record names no enabled state here.
    s.values["audio.voice1"] = "id=voice1,frequency=10.136M";
    app.pages().apply_session(s);
    require(sensitive(band_box(app, "30")), "Moving audio did not restore 30m");
    s = audio_session();
    // The same frequency, now held by an analysis channel and not an audio receiver. It blocks 30
    // m just the same, and the texts must name it as what it is.
    s.values.erase("audio.voice1");
    s.values["analysis.sig"] = "id=sig,frequency=1840000,bandwidth=1600";
    app.pages().apply_session(s);
    require(!sensitive(band_box(app, "30")) && contains(shown_text(plan_warning(app)), "30m") &&
                contains(shown_text(plan_warning(app)), "analysis channel sig at 1.840000 MHz") &&
                contains(tooltip_of(band_box(app, "30")), "analysis channel sig"),
            "Analysis channel blocked 30m without being named");
    // The step before replaced the audio receiver, so the blocked state is set up again before
    // removing it.
    app.pages().apply_session(audio_session());
    // A null record removes the audio receiver; stage 50 uses the same call with a record to add
    // one.
    app.applier().change_audio("voice1", nullptr, "", {});
    require(sensitive(band_box(app, "30")) && !visible(plan_warning(app)),
            "Removing audio retained capacity limits");
    require(no_plan_notice(app), "Removing audio left a notice behind");
}

// Stage 20: a ticked band names the receiver that carries it.
void band_tooltip(App& app) {
    // "(automatic)" means that the planner chose the receiver; stage 27 checks the wording
    // "(assigned)" for a band with a pin.
    app.pages().apply_session(three_receivers());
    require(no_plan_notice(app) &&
                tooltip_of(band_box(app, "20")) == "20m is on RSP2 · ONE (automatic).",
            "Ticked band does not say which receiver carries it");
}

// Stage 21: the receiver lines and the Spot and Share boxes.
void spot_and_share(App& app) {
    // The line without any note. The steps below expect exactly this text plus an addition, so a
    // change to its format is made in one place.
    const std::string base = "40m 30m 20m · 10 MS/s · 7.2 MHz";
    // TWO is not ticked and must show no line at all, not an empty one.
    require(shown_text(line_of(app, "ONE")) == base && !visible(line_of(app, "TWO")),
            "Ticked receiver does not show its bands and capture, or an unticked one shows a line");
    GtkWidget* spot = from(app.pages().area().spot_ticks, "ONE", "Spot box");
    GtkWidget* share = from(app.pages().area().share_ticks, "ONE", "Share box");
    // Goes through the four combinations in the order spot off, both off, share off, both on,
    // changing one box at a time.
    set_box(spot, false);
    auto p = profile_of(app, "ONE");
    require(!p.spot && p.share &&
                shown_text(line_of(app, "ONE")) == base + " · listening only, no spotting",
            "Spot off is not in the session or on the receiver's line");
    // Only the switched-off setting is passed to the launch: "spot" is "off" and "share" is
    // absent. A key written for both would fail the second half.
    auto l = launch_of(app, "ONE");
    require(value_of(l.values, "spot") == "off" && !l.values.count("share"),
            "Spot off did not reach the launch, or Share did");
    // With neither use left, the receiver would run for nothing, so the line gets a warning and
    // not just a note.
    set_box(share, false);
    require(contains(shown_text(line_of(app, "ONE")), "Neither spotting nor shared") &&
                has_class(line_of(app, "ONE"), "warning"),
            "Both boxes off is not flagged");
    set_box(spot, true);
    p = profile_of(app, "ONE");
    l = launch_of(app, "ONE");
    require(!p.share && shown_text(line_of(app, "ONE")) == base + " · not shared" &&
                value_of(l.values, "share") == "off" && !l.values.count("spot"),
            "Share off is not on the receiver's line or in the launch");
    // Back at the start: the line must again be the base text, with no note from the steps before.
    set_box(share, true);
    p = profile_of(app, "ONE");
    require(p.spot && p.share && shown_text(line_of(app, "ONE")) == base,
            "Both boxes on left a note behind");
}

// x of a widget's origin in another's coordinates; -1 when they cannot be related.
int x_within(GtkWidget* reference, GtkWidget* widget) {
    // GTK cannot relate widgets that share no window or are not realized yet. The -1 then fails
    // the "0 <= tick" test in stage 22, so a layout that never happened cannot pass as a correct
    // one.
    int x = 0, y = 0;
    if (!gtk_widget_translate_coordinates(widget, reference, 0, 0, &x, &y)) return -1;
    return x;
}

// Stage 22: the row's controls in order at its right edge.
void row_layout(App& app) {
    GtkNotebook* notebook = GTK_NOTEBOOK(app.notebook());
    // Remembered because the stage has to open another page, and put back at the end.
    int before = gtk_notebook_get_current_page(notebook);
    app.show(support_gui::Tab::modes);
    // Positions and widths are set during layout, so the page must be open and settled before any
    // of them is read.
    validation::settle();
    GtkWidget* remove = from(app.pages().area().remove_buttons, "ONE", "Remove button");
    // The row is found through the Remove button's parent, so the button has to stay a direct
    // child of the row.
    GtkWidget* row = gtk_widget_get_parent(remove);
    // All positions are taken relative to the row, which makes them comparable with each other and
    // with its width.
    int tick = x_within(row, tick_of(app, "ONE")),
        spot = x_within(row, app.pages().area().spot_ticks.at("ONE")),
        share = x_within(row, app.pages().area().share_ticks.at("ONE")), rm = x_within(row, remove);
    int row_width = gtk_widget_get_allocated_width(row),
        rm_width = gtk_widget_get_allocated_width(remove);
    bool mapped = gtk_widget_get_mapped(row);
    // The order is tested left to right, then that Remove ends at the row's right edge with 2
    // pixels to spare. The message carries every number, since a layout failure is hard to repeat
    // on another desktop.
    require(mapped && 0 <= tick && tick < spot && spot < share && share < rm &&
                rm + rm_width >= row_width - 2,
            "Spot, Share and Remove are not in that order at the right of the row: check " +
                std::to_string(tick) + ", spot " + std::to_string(spot) + ", share " +
                std::to_string(share) + ", remove " + std::to_string(rm) + "+" +
                std::to_string(rm_width) + " in " + std::to_string(row_width) +
                (mapped ? "" : ", unmapped"));
    gtk_notebook_set_current_page(notebook, before);
}

// Gives the least and the natural width as "least/natural", or "-" for a widget that does not
// exist, so the caller can pass pointers without testing them.
std::string widths_of(GtkWidget* w) {
    if (!w) return "-";
    int least = 0, natural = 0;
    gtk_widget_get_preferred_width(w, &least, &natural);
    return std::to_string(least) + "/" + std::to_string(natural);
}

// Stage 23: the widths of the main containers, for layout work, when asked for.
void widths_line(App& app) {
    // Prints figures and checks nothing, so it cannot fail a run.
    if (!std::getenv("MORLITH_WIDTHS")) return;
    GtkNotebook* notebook = GTK_NOTEBOOK(app.notebook());
    std::string line = "Widths (least/natural): window " + widths_of(app.window()) + ", notebook " +
                       widths_of(app.notebook());
    for (int i = 0; i < gtk_notebook_get_n_pages(notebook); ++i)
        line +=
            ", page " + std::to_string(i) + " " + widths_of(gtk_notebook_get_nth_page(notebook, i));
    // Looked up in a way that leaves a null pointer when the widget is missing; widths_of() then
    // prints "-" instead of ending the run.
    GtkWidget* mode =
        app.pages().area().widgets.count("mode") ? app.pages().area().widgets.at("mode") : nullptr;
    auto choice = app.pages().table().choice_buttons.find("20");
    auto header = app.pages().table().band_headers.find("160");
    line +=
        "; Select receivers " + widths_of(app.pages().area().receiver_select_box) + ", row " +
        widths_of(app.pages().area().remove_buttons.count("ONE")
                      ? gtk_widget_get_parent(app.pages().area().remove_buttons.at("ONE"))
                      : nullptr) +
        ", mode field " + widths_of(mode ? gtk_widget_get_parent(mode) : nullptr) + ", channels " +
        widths_of(app.pages().area().plan_preview) + ", table " +
        widths_of(app.pages().table().grid) + ", Auto " +
        widths_of(choice == app.pages().table().choice_buttons.end() ? nullptr : choice->second) +
        ", band cell " +
        widths_of(header == app.pages().table().band_headers.end() ? nullptr : header->second) +
        ", reception card " +
        widths_of(app.pages().area().reception_box
                      ? gtk_widget_get_parent(app.pages().area().reception_box)
                      : nullptr);
    // Goes to the error stream, apart from what the validation itself reports.
    std::cerr << line << "\n";
}

// Middles of a band's column and a receiver's lane in the coverage bars.
double band_x(App& app, const std::string& band) {
    // Aims at the middle of the column, so rounding at its edges cannot send a stroke to the
    // neighbouring band.
    auto [left, right] = app.pages().table().column_extent(modes::TableModel::column_of(band));
    return (left + right) / 2;
}
// The lanes share the height of the bars evenly. With three lanes and 90 pixels, the second one
// has its middle at 90 / 3 * 1.5 = 45. Taking at least one lane avoids a division by zero; a
// receiver without a lane gives 0. The page must be laid out, otherwise the height is not the real
// one.
double row_y(App& app, const std::string& serial) {
    const auto& lanes = app.pages().table().coverage;
    double h =
        app.pages().table().bars ? gtk_widget_get_allocated_height(app.pages().table().bars) : 0;
    std::size_t n = std::max<std::size_t>(1, lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i)
        if (lanes[i].receiver == serial) return h / n * (i + 0.5);
    return 0;
}
// The bands the plan gives a receiver, taken from the strips. Empty when the receiver has no lane
// or an empty one.
std::vector<std::string> bands_on(App& app, const std::string& serial) {
    for (const auto& lane : app.pages().table().coverage)
        if (lane.receiver == serial) return lane.bands;
    return {};
}
// Whether the plan puts the band on the receiver. This is the result; pinned_to() below reads the
// setting, and a band may be carried without being pinned.
bool carries(App& app, const std::string& serial, const std::string& band) {
    auto b = bands_on(app, serial);
    return std::find(b.begin(), b.end(), band) != b.end();
}
// An assignment can name several receivers, separated by commas, so each part is compared whole
// and not searched as text. An empty serial is refused, because it could match the empty text of a
// band without a pin.
bool pinned_to(App& app, const std::string& serial, const std::string& band) {
    if (serial.empty()) return false;
    for (const auto& key : modes::TableModel::split_csv(app.pages().table().model.assignment(band)))
        if (key == serial) return true;
    return false;
}
// The strip under a position: the run of the lane there that covers the column.
std::optional<modes::Run> run_at(App& app, double x, double y) {
    // Turns the position into a column and a lane with the table's own functions, so it tests the
    // same mapping that the mouse handlers rely on. Both ends of a run belong to it.
    int column = app.pages().table().column_at(x);
    std::size_t lane = app.pages().table().lane_at(y);
    for (const auto& run : modes::coverage_runs(app.pages().table().coverage))
        if (run.row == lane && column >= run.first && column <= run.last) return run;
    return std::nullopt;
}

// Stage 24: the strips cover the ticked bands under their columns.
void strips(App& app, int& page_before) {
    // Nine bands on three ticked receivers, with no pins, so the planner spreads them by itself.
    auto s = three_receivers();
    s.values["bands"] = "80,60,40,30,20,17,15,12,10";
    for (auto& r : s.receivers) r.enabled = true;
    app.pages().apply_session(s);
    GtkNotebook* notebook = GTK_NOTEBOOK(app.notebook());
    // Handed to stage 26, which reopens this page. The Modes page stays open in between, because
    // the strokes need the bars at their real size.
    page_before = gtk_notebook_get_current_page(notebook);
    app.show(support_gui::Tab::modes);
    validation::settle();
    // The bands of all lanes added up. A total of nine for nine ticked bands fails when one is
    // left out, or when one is counted twice.
    std::size_t carried =
        bands_on(app, "ONE").size() + bands_on(app, "TWO").size() + bands_on(app, "THREE").size();
    require(app.pages().table().coverage.size() == 3 && carried == 9 && start_sensitive(app),
            "The coverage strips do not cover the nine ticked bands");
    auto one = bands_on(app, "ONE");
    // Tested before front() and back() are used. Two bands are the least for which a first and a
    // last end mean something.
    require(one.size() >= 2, "ONE carries fewer than two bands");
    // Points at both ends of ONE's bar, so a bar that is too short or sits in another lane is
    // noticed. The receiver's number must be the one shown in its place in the list.
    auto first = run_at(app, band_x(app, one.front()), row_y(app, "ONE"));
    auto last = run_at(app, band_x(app, one.back()), row_y(app, "ONE"));
    require(first && last && first->receiver == "ONE" && last->receiver == "ONE" &&
                first->number == "1",
            "ONE's bar is not under its first and last band on its own row");
    // Column -1 is the All bands column; it must have a real width, since stage 26 clicks in its
    // middle.
    auto [left, right] = app.pages().table().column_extent(-1);
    require(
        app.pages().table().column_at(band_x(app, "20")) == modes::TableModel::column_of("20") &&
            right > left,
        "The strips' columns do not line up with the header");
}

// Stage 25: painting strokes on the strips.
void strokes(App& app) {
    // Works on the plan that stage 24 left, with all three receivers ticked and no pins set.
    auto& t = app.pages().table();
    GtkWidget* note = t.bars_message;
    // The three helpers call the table's handlers with computed positions, so no real mouse is
    // needed and the pointer's place on the desktop does not matter.
    auto press = [&](const char* band, const char* serial) {
        t.bar_press(band_x(app, band), row_y(app, serial));
    };
    auto motion = [&](const char* band, const char* serial) {
        t.bar_motion(band_x(app, band), row_y(app, serial));
    };
    auto release = [&](const char* band, const char* serial) {
        t.bar_release(band_x(app, band), row_y(app, serial));
    };
    // A precondition, not a feature: if the planner gave TWO the 20 m band, the first stroke would
    // start on a filled cell and test something else.
    require(!bands_on(app, "TWO").empty() && !carries(app, "TWO", "20"),
            "TWO carries 20m already, or nothing");
    // What a stroke does is decided at the press: on a cell the receiver does not hold it adds, on
    // one it has pinned it removes.
    press("20", "TWO");
    require(
        t.drag.dragging && t.drag.receiver == "TWO" && t.drag.adding && shown_text(note).empty(),
        "Pressing an empty 20m cell on TWO's row did not start an add stroke");
    // Moving within the cell must aim the stroke at that single column, so that a click with a
    // slight shake does not paint a neighbour.
    motion("20", "TWO");
    int column = modes::TableModel::column_of("20");
    require(t.drag.first == column && t.drag.last == column,
            "Dragging did not aim TWO's stroke at 20m");
    // Nothing is pinned until the release. Both the pin and the new plan are checked, since the
    // pin alone would not show that the planner follows it.
    release("20", "TWO");
    require(!t.drag.dragging && pinned_to(app, "TWO", "20") && carries(app, "TWO", "20") &&
                shown_text(note).empty(),
            "Painting TWO onto 20m did not put it there, or left a note behind");
    // Gives 17 m an owner first. Painting TWO onto it must add TWO beside ONE and not replace ONE;
    // the assignment then names both.
    app.pages().assign_band("17", "ONE");
    press("17", "TWO");
    require(t.drag.adding, "17m owned by ONE should give TWO an add stroke");
    release("17", "TWO");
    require(pinned_to(app, "ONE", "17") && pinned_to(app, "TWO", "17"),
            "Painting TWO onto ONE's 17m did not create an overlap: " + t.model.assignment("17"));
    // TWO has 20 m pinned from the first stroke, so the same click now takes it off.
    press("20", "TWO");
    require(!t.drag.adding, "Pressing TWO's pinned 20m did not start a remove stroke");
    release("20", "TWO");
    require(!pinned_to(app, "TWO", "20"), "Clicking TWO's pinned 20m did not take it off");
    // The pointer jumps from 80 m to 40 m without an event over 60 m. The stroke covers every
    // column between its ends, so 60 m must be pinned all the same.
    press("80", "THREE");
    motion("40", "THREE");
    release("40", "THREE");
    for (const char* band : {"80", "60", "40"})
        require(pinned_to(app, "THREE", band),
                std::string("Painting THREE across 80-40m missed ") + band);
    // All assignments are kept and compared afterwards, so a refused stroke is shown to have
    // changed no band, not just to have spared 6 m.
    std::map<std::string, std::string> before;
    for (const auto& band : modes::TableModel::columns()) before[band] = t.model.assignment(band);
    press("6", "TWO");
    release("6", "TWO");
    std::map<std::string, std::string> after;
    for (const auto& band : modes::TableModel::columns()) after[band] = t.model.assignment(band);
    // The refusal has to name the band, because an ignored stroke would look like a fault of the
    // mouse.
    require(before == after && contains(shown_text(note), "6m is not ticked"),
            "A stroke on an unticked band was not refused by name");
}

// Stage 26: a click in the All bands column takes every pin off a receiver.
void all_bands_stroke(App& app, int page_before) {
    // THREE still has the 80 m to 40 m pins from stage 25, so this click has something to take
    // off. Column -1 is the All bands column.
    auto [left, right] = app.pages().table().column_extent(-1);
    double x = (left + right) / 2, y = row_y(app, "THREE");
    app.pages().table().bar_press(x, y);
    app.pages().table().bar_release(x, y);
    // Checks every column and not just the three painted ones, as the click is meant for the whole
    // receiver.
    for (const auto& band : modes::TableModel::columns())
        require(!pinned_to(app, "THREE", band),
                "The All bands stroke did not release THREE's pins");
    // Returns to the page stage 24 found open, then applies a fresh session so that the pins of
    // the strokes do not reach the next stages.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), page_before);
    app.pages().apply_session(three_receivers());
}

// Stage 27: what a band that does not fit says, an assigned band, an idle receiver.
void capacity_explanations(App& app) {
    // 6 m lies near 50 MHz, far from the bands ONE already holds. The tooltip must name those
    // bands and the width of the capture, so the user sees what is in the way.
    std::string six = tooltip_of(band_box(app, "6"));
    require(contains(six, "6m needs another receiver.") &&
                contains(six, "RSP2 · ONE: 40m 30m 20m, one capture up to 7.2 MHz wide"),
            "Greyed band does not explain the capture it does not fit");
    app.pages().assign_band("20", "ONE");
    require(tooltip_of(band_box(app, "20")) == "20m is on RSP2 · ONE (assigned)." &&
                no_plan_notice(app),
            "Assigned band is not reported as assigned");
    // An empty serial returns the band to automatic placement, so the pin does not affect the
    // check that follows.
    app.pages().assign_band("20", "");
    // ONE can hold all three bands alone, so TWO gets nothing to do. That is worth a remark on its
    // line but is no problem, hence no notice.
    set_box(tick_of(app, "TWO"), true);
    require(
        shown_text(line_of(app, "TWO")) == "Not needed for the ticked bands" && no_plan_notice(app),
        "Idle ticked receiver is not reported as not needed");
    // Unticked again to leave the session as it was before.
    set_box(tick_of(app, "TWO"), false);
}

// A child record without a process: the App counts its receiver as running.
void mark_running(App& app, const std::string& serial, bool on) {
    // A reference to the supervisor's own list, so adding or removing here changes what the App
    // sees.
    auto& children = SelfTestPort::children(app.supervisor());
    if (on) {
        // No process is attached, so nothing is started and nothing has to be stopped; the entry
        // merely names the receiver.
        auto child = std::make_unique<Supervisor::Child>();
        child->receiver = serial;
        child->label = serial;
        children.push_back(std::move(child));
    } else {
        // Takes away only entries without a process, so a real child for the same receiver would
        // stay in the list.
        std::erase_if(children, [&](const std::unique_ptr<Supervisor::Child>& c) {
            return !c->process && c->receiver == serial;
        });
    }
    // Changing the list sends no signal, so the page has to be told to judge its widgets again.
    // Without this the fix button would keep its former state.
    app.pages().changed();
}

// Stage 28: a low sample rate narrows the capture; its fix.
void low_sample_rate(App& app) {
    // One band and a rate of 2.048 MS/s, whose capture is 1.38 MHz wide instead of 7.2 MHz. The
    // planner can still start, but nothing else fits beside 20 m.
    auto s = three_receivers();
    s.values["bands"] = "20";
    receiver(s, "ONE").values["sample-rate"] = "2048000";
    app.pages().apply_session(s);
    require(
        value_of(profile_of(app, "ONE").values, "sample-rate") == "2048000" && start_sensitive(app),
        "Low sample rate fixture was not applied");
    // Three things are wanted in the tooltip: which receiver, which setting it has now, and which
    // choice would free the band.
    std::string forty = tooltip_of(band_box(app, "40"));
    require(
        !sensitive(band_box(app, "40")) && contains(forty, "RSP2") && contains(forty, "2.048") &&
            contains(forty, "Automatic"),
        "Band blocked by a low sample rate does not name the receiver, the rate and the remedy");
    // Exactly the bands that would fit beside 20 m at the automatic rate: 40 m and 15 m each lie
    // about 7 MHz away, just inside 7.2 MHz. Bands further off are not named, since the rate is
    // not what keeps them out.
    require(contains(shown_text(plan_warning(app)), "40m, 30m, 17m and 15m cannot be added: ") &&
                contains(shown_text(plan_warning(app)), "Sample rate") &&
                !visible(selection_notice(app)),
            "Low sample rate is not explained under the bands");
    require(
        contains(
            shown_text(line_of(app, "ONE")),
            "20m · 2.048 MS/s captures only 1.38 MHz, one band at a time (Automatic: 7.2 MHz)") &&
            has_class(line_of(app, "ONE"), "warning"),
        "Narrowed capture is not flagged beside its receiver");
    // 160 m is about 12 MHz from 20 m and would not fit at the automatic rate either. The advice
    // is therefore another receiver, with the lowered rate mentioned as well.
    std::string low = tooltip_of(band_box(app, "160"));
    require(
        contains(low, "160m needs another receiver.") && contains(low, "(Sample rate 2.048 MS/s)"),
        "Capacity tooltip omits the narrowed capture");
    // The same button is used through the running, stopped and fixed states below; its label must
    // say what it will do.
    GtkWidget* fix = plan_fix(app);
    require(
        visible(fix) && sensitive(fix) &&
            std::string(gtk_button_get_label(GTK_BUTTON(fix))) == "Set Sample rate to Automatic",
        "Low sample rate has no one-click fix");
    // While the receiver runs its capture setting may not change. The button stays in view,
    // greyed, and its tooltip tells how to proceed.
    mark_running(app, "ONE", true);
    require(visible(fix) && !sensitive(fix) &&
                tooltip_of(fix) == "Stop reception to change this setting.",
            "Fix for a running receiver's capture setting is offered");
    // Emitting the signal reaches the handler even though the button is greyed, so this shows that
    // the handler checks for a running receiver itself.
    g_signal_emit_by_name(fix, "clicked");
    require(value_of(profile_of(app, "ONE").values, "sample-rate") == "2048000",
            "Fix changed the sample rate of a running receiver");
    mark_running(app, "ONE", false);
    // A reference to the timer's id, where 0 means that no save is pending.
    guint& autosave = SelfTestPort::autosave_timer(app.sessions());
    // Autosave is off during the validation and is switched on for this one click. The delay of
    // 600000 ms, ten minutes, makes sure the timer is armed but does not fire while the stage
    // looks at it.
    selftest::seal(app).autosave = true;
    selftest::seal(app).autosave_ms = 600000;
    gtk_button_clicked(GTK_BUTTON(fix));
    // Noted before the timer is removed. The result is judged only after everything is put back,
    // so a failure does not leave autosave on for the stages that follow.
    bool armed = autosave != 0;
    if (autosave) g_source_remove(autosave);
    // Set to 0 by hand, because removing the source does not clear the variable, and a later
    // removal with the old id would concern a timer that is gone.
    autosave = 0;
    selftest::seal(app).autosave = false;
    selftest::seal(app).autosave_ms = 1000;
    require(armed, "Fix button bypassed the change handler that saves the session");
    // An empty sample rate stands for Automatic. With it the 7.2 MHz capture is back and 40 m fits
    // beside 20 m again.
    require(value_of(profile_of(app, "ONE").values, "sample-rate").empty() &&
                sensitive(band_box(app, "40")) && no_plan_notice(app),
            "Sample rate fix did not restore Automatic and the blocked bands");
    require(shown_text(line_of(app, "ONE")) == "20m · 10 MS/s · 7.2 MHz" &&
                !has_class(line_of(app, "ONE"), "warning"),
            "Receiver line kept the narrowed capture after the fix");
}

// Stage 29: a fixed capture centre and its fix.
void fixed_centre(App& app) {
    // A centre of 7.1 MHz with a 7.2 MHz capture reaches from about 3.5 to 10.7 MHz. 80 m to 30 m
    // lie inside; 160 m and 20 m lie outside, though a free centre could hold either of them
    // together with 40 m.
    auto s = three_receivers();
    s.values["bands"] = "40";
    receiver(s, "ONE").values["center-frequency"] = "7.1M";
    app.pages().apply_session(s);
    // Only the bands the fixed centre costs are listed, and the receiver's line shows the setting
    // even though its own band is fine.
    require(
        contains(shown_text(plan_warning(app)),
                 "160m and 20m cannot be added: RSP2 · ONE has Capture center fixed at 7.1M.") &&
            shown_text(line_of(app, "ONE")) == "40m · Capture center fixed at 7.1M",
        "Fixed capture centre is not explained");
    GtkWidget* fix = plan_fix(app);
    // 17 m is about 11 MHz above 40 m, too far even with a free centre, and the tooltip has to say
    // so instead of leaving the box greyed without a reason.
    require(contains(tooltip_of(band_box(app, "17")), "17m is out of reach") &&
                std::string(gtk_button_get_label(GTK_BUTTON(fix))) == "Clear Capture center",
            "Fixed capture centre has no fix or hides why a band is out of reach");
    // Clears the setting through the button, after which 20 m must be available beside 40 m.
    gtk_button_clicked(GTK_BUTTON(fix));
    require(value_of(profile_of(app, "ONE").values, "center-frequency").empty() &&
                sensitive(band_box(app, "20")) && no_plan_notice(app),
            "Clearing the capture centre did not restore the blocked bands");
}

// A button may have no label, or not exist; both give an empty text that can be compared.
std::string button_label(GtkWidget* b) {
    const char* l = b ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
    return l ? l : "";
}

// Stage 30: a setting that makes a receiver unusable.
void unusable_bandwidth(App& app) {
    // 6k is outside the 1000 to 5000 Hz the planner accepts. Unlike a narrow capture, this makes
    // the receiver unusable, so Start must be blocked.
    auto s = three_receivers();
    receiver(s, "ONE").values["bandwidth"] = "6k";
    app.pages().apply_session(s);
    std::string notice = shown_text(selection_notice(app));
    require(!start_sensitive(app) && contains(notice, "RSP2 · ONE cannot be used") &&
                contains(notice, "Channel bandwidth (now 6k)"),
            "Unusable receiver setting is not named");
    // The cause also stands on the receiver's own line. As this is no mere limit on further bands,
    // the other label has to stay hidden.
    require(shown_text(line_of(app, "ONE")) ==
                    "Cannot be used: Decoder channel bandwidth must be 1000..5000 Hz" &&
                !visible(plan_warning(app)),
            "Unusable receiver is not flagged beside it");
    // Here the button beside the Start notice is the one to appear, as it repairs what blocks
    // Start.
    require(visible(selection_fix(app)) &&
                button_label(selection_fix(app)) == "Clear Channel bandwidth",
            "Unusable receiver setting has no fix");
    gtk_button_clicked(GTK_BUTTON(selection_fix(app)));
    require(start_sensitive(app) && no_plan_notice(app),
            "Clearing the channel bandwidth did not restore Start");
}

// Stage 31: a band pinned to a receiver that is not ticked.
void dormant_band(App& app) {
    // ONE is the only ticked receiver, but 20 m is pinned to TWO. The pin is set aside and the
    // planner places the band on ONE, so the session still starts.
    auto s = three_receivers();
    s.assignments["20"] = "TWO";
    app.pages().apply_session(s);
    require(start_sensitive(app) && !visible(selection_notice(app)),
            "Assignment to an unticked receiver blocked Start");
    std::string warning = shown_text(plan_warning(app));
    require(contains(warning, "20m") && contains(warning, "RSPdx · TWO") &&
                contains(warning, "not ticked"),
            "Dormant assignment is not explained");
    // The tooltip must say "automatic", since ONE was chosen by the planner and not by the pin.
    require(tooltip_of(band_box(app, "20")) == "20m is on RSP2 · ONE (automatic).",
            "Dormant assignment is reported as honoured");
    // The choices list unticked receivers too, so the present pin can be seen and changed.
    require(app.pages().table().model.choices("20") ==
                "[Automatic][1 · RSP2 · ONE][2 · RSPdx · TWO][3 · RSP1A · THREE]",
            "Assignment choices do not name the receivers");
    require(visible(plan_fix(app)) && button_label(plan_fix(app)) == "Set 20m to Automatic",
            "Dormant assignment has no fix");
    // The fix has to clear the pin in the table and in the session; a pin left in either would
    // come back with the next save or refresh.
    gtk_button_clicked(GTK_BUTTON(plan_fix(app)));
    require(app.pages().table().model.assignment("20").empty() &&
                value_of(app.pages().area().session().assignments, "20").empty() &&
                no_plan_notice(app),
            "Dormant assignment fix did not return 20m to Automatic");
}

// Stage 32: an audio receiver pinned to a receiver that is not ticked.
void dormant_audio(App& app) {
    // The same case for an audio receiver. Its pin is kept among the band assignments under its id
    // with "@" in front, which keeps it apart from the band names.
    auto s = three_receivers();
    s.values["bands"] = "20";
    s.values["mode"] = "hybrid";
    s.values["audio.voice1"] = "id=voice1,frequency=14.100M,enabled=true";
    s.assignments["@voice1"] = "TWO";
    app.pages().apply_session(s);
    require(start_sensitive(app) &&
                contains(shown_text(plan_warning(app)),
                         "Audio receiver voice1 is assigned to RSPdx · TWO, which is not ticked"),
            "Dormant audio receiver assignment is not explained");
    // 14.100 MHz lies within the capture that ONE uses for 20 m, so ONE takes over voice1 and its
    // line has to list it.
    require(shown_text(line_of(app, "ONE")) == "20m, audio receiver voice1 · 10 MS/s · 7.2 MHz",
            "Receiver line omits the audio receiver it carries");
    require(visible(plan_fix(app)) && button_label(plan_fix(app)) == "Open Audio Receivers",
            "Dormant audio receiver assignment offers no way to its setting");
    // This button changes no setting; it opens the page where the pin is kept. The expected page
    // comes from fix_page(), so the check does not depend on the order of the tabs.
    gtk_button_clicked(GTK_BUTTON(plan_fix(app)));
    GtkNotebook* notebook = GTK_NOTEBOOK(app.notebook());
    require(gtk_notebook_get_current_page(notebook) ==
                receiver_config::fix_page({receiver_config::Fix::open_audio}),
            "Open Audio Receivers did not open the page");
    // The button left another page open, so the Modes page is shown again.
    app.show(support_gui::Tab::modes);
}

// Stage 33: a selection that needs more receivers than are ticked.
void cannot_start(App& app) {
    // One receiver with six bands. 40 m, 30 m and 20 m take about 7 MHz and fit; 17 m, 15 m and 6
    // m lie too far above them, which is why the notice names those three.
    auto s = three_receivers();
    s.values["bands"] = "40,30,20,17,15,6";
    app.pages().apply_session(s);
    std::string notice = shown_text(selection_notice(app));
    require(!start_sensitive(app) && contains(notice, "need more receivers") &&
                contains(notice, "Untick 17m, 15m and 6m"),
            "Selection that cannot start does not say what to untick");
    // Ticked bands must stay usable although they do not fit. If they were greyed, the user could
    // not follow the advice to untick them.
    for (const char* band : {"40", "30", "20", "17", "15", "6"})
        require(active(band_box(app, band)) && sensitive(band_box(app, band)),
                "A ticked band was greyed and cannot be unticked");
    // Nothing can be said about further bands until the present ones fit, so their boxes wait and
    // say so, and the limit text stays hidden.
    require(!sensitive(band_box(app, "10")) &&
                tooltip_of(band_box(app, "10"))
                    .starts_with("Not available until the ticked bands fit. ") &&
                !visible(plan_warning(app)) && !visible(selection_fix(app)),
            "Unticked band does not say it waits for the ticked bands");
    // The tooltip on Start and the notice give one and the same reason. ONE shows no line, since
    // no valid plan gives it any bands.
    require(tooltip_of(app.supervisor().start_button()) == shown_text(selection_notice(app)) &&
                !visible(line_of(app, "ONE")),
            "Start tooltip disagrees with the notice, or a receiver claims bands it cannot hold");
    // Does exactly what the notice advised; that advice has to be enough.
    for (const char* band : {"17", "15", "6"}) set_box(band_box(app, band), false);
    require(start_sensitive(app) && no_plan_notice(app),
            "Unticking the named bands did not restore Start");
}

// The rows that stages 34 and 35 clear and tick again. Weather fax is among them, so set_row() has
// to treat it separately.
const char* const known_rows[] = {"cw",   "psk31", "rtty",  "olivia",
                                  "vorq", "sstv",  "wefax", "msk144"};

// Stage 34: a band with nothing ticked on it only listens.
void plain_listener(App& app) {
    auto s = three_receivers();
    s.values["bands"] = "40";
    app.pages().apply_session(s);
    // Clears the other modes through the box that stands for all of them; the known-frequency rows
    // are then cleared one by one.
    app.pages().table().click(app.pages().table().every_box, false);
    for (const char* row : known_rows) set_row(app, row, false);
    // 30 m must still be judged, as planning goes on when no mode is ticked.
    require(start_sensitive(app) && no_plan_notice(app) && sensitive(band_box(app, "30")),
            "A band with nothing ticked blocked Start, or the bands stopped being judged");
    // The plan must still hold one receiver with its band; only the lists of channels are empty.
    // The size is tested first, because the entries are used right after it.
    auto plan = launcher::plan_receivers(app.pages().area().session());
    require(plan.size() == 1 && plan[0].bands == std::vector<std::string>{"40"} &&
                plan[0].options.decoder_channels.empty() &&
                plan[0].options.analysis_channels.empty(),
            "A band with nothing ticked was not planned as a plain listener");
}

// Stage 35: only known-frequency modes ticked.
void known_only(App& app) {
    // Builds on the empty table that stage 34 leaves, so this is the only tick. With other modes
    // on, an empty decoder list could not be expected below.
    app.pages().table().model.set_cell("rtty", "40", true);
    // The cell was set in the model, so the table, its listener and the page are brought up to
    // date before the plan is looked at.
    app.pages().table().refresh();
    if (app.pages().table().changed) app.pages().table().changed("");
    app.pages().changed();
    require(start_sensitive(app) && no_plan_notice(app),
            "Only known-frequency modes ticked disabled Start");
    auto plan = launcher::plan_receivers(app.pages().area().session());
    require(plan.size() == 1 && plan[0].bands == std::vector<std::string>{"40"} &&
                plan[0].options.decoder_channels.empty() && plan[0].options.known_channels,
            "A known-frequency-only selection was not planned on its band");
    // The decoder list is empty, so the work has to show up as an analysis channel whose id is a
    // known one. One is enough; how many there are is not tested here.
    bool window = std::any_of(
        plan[0].options.analysis_channels.begin(), plan[0].options.analysis_channels.end(),
        [](const AnalysisChannel& c) { return sig::known_channel(c.id) != nullptr; });
    require(window, "A known-frequency-only receiver hosts no known-frequency window");
    // Ticks the known rows and FT8 again, so the table is not left with the single cell of this
    // stage.
    for (const char* row : known_rows) set_row(app, row, true);
    set_row(app, "FT8", true);
    require(no_plan_notice(app), "Ticking a mode left its notice behind");
}

// Stage 36: an old profile asks for a mode on a band without its frequency.
void legacy_profile(App& app) {
    // JS8 has no cell on 60 m but one on 40 m. Such a profile loads without complaint: the missing
    // cell is left out, and the 60 m box stays usable.
    auto s = three_receivers();
    s.values["modes"] = "JS8";
    s.values["bands"] = "60,40";
    app.pages().apply_session(s);
    const auto& m = app.pages().table().model;
    require(start_sensitive(app) && !m.has_cell("JS8", "60") && m.cell_on("JS8", "40") &&
                sensitive(band_box(app, "60")) && !visible(plan_warning(app)),
            "A legacy profile with a mode a band lacks was refused");
}

// Stage 37: a ticked receiver that is not attached.
void missing_receiver(App& app) {
    // 40 m to 20 m fill one capture and 17 m needs a second, so TWO is really needed here and its
    // absence leaves a band without a receiver.
    auto s = three_receivers();
    s.values["bands"] = "40,30,20,17";
    receiver(s, "TWO").enabled = true;
    app.pages().apply_session(s);
    // Changes the availability in the page's own list and lets the page judge again, which stands
    // in for unplugging and plugging in the device.
    auto present = [&app](bool on) {
        for (auto& r : app.pages().area().receivers)
            if (r.serial == "TWO") r.available = on;
        app.pages().changed();
    };
    present(false);
    // The notice names the receiver, the band that waits for it and both remedies. 17m is the only
    // band in it, as ONE still holds the other three.
    require(!start_sensitive(app) && shown_text(selection_notice(app)) ==
                                         "RSPdx · TWO is not attached, or is busy. 17m has no "
                                         "receiver until it is back. Press Refresh "
                                         "receivers, or untick it.",
            "Missing ticked receiver is not named with the bands waiting for it");
    present(true);
    require(no_plan_notice(app), "Returned receiver left its notice behind");
}

// Stage 38: the boot service holds the receivers.
void boot_service(App& app) {
    // Sets the support page's record of the service without touching the real one, then has the
    // page judge again.
    auto running = [&app](bool on) {
        SelfTestPort::service_active(app.support(), on);
        app.pages().changed();
    };
    running(true);
    const std::string notice = config_gui::ReceiverPages::boot_service_notice;
    // Start is blocked here although the selection fits, so the label and the tooltip have to give
    // the service as the reason, in the same words.
    require(!start_sensitive(app) && shown_text(selection_notice(app)) == notice &&
                tooltip_of(app.supervisor().start_button()) == notice,
            "Boot service blocking Start is not explained");
    // Reset before the check, so the stages that follow can use Start whatever this check finds.
    running(false);
    require(no_plan_notice(app) && contains(tooltip_of(app.supervisor().start_button()), "Ready."),
            "Stopped boot service left its notice behind");
}

// A session with one wideband receiver at half rate and four bands. Its serial is repeated in
// rx888_coverage(), which finds the widgets by it, so both must be changed together.
launcher::SessionProfile rx888_session() {
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    s.values["modes"] = "FT8,FT4";
    s.values["bands"] = "160,80,40,20";
    launcher::ReceiverProfile r;
    r.serial = "0009021E0B4E200D";
    r.model = "RX-888 MKII";
    r.enabled = true;
    r.available = true;
    r.values = {{"backend", "rx888"}, {"rx888-rate", "half"}};
    s.receivers.push_back(r);
    return s;
}

// Stages 39 to 41: an RX-888's range, decoding rate and a band on a second receiver.
void rx888_coverage(App& app) {
    // One function does three numbered stages, because they go on editing the same session. That
    // is why the stage list goes from 39 to 42.
    const std::string serial = "0009021E0B4E200D";
    auto s = rx888_session();
    app.pages().apply_session(s);
    // At half rate the converter runs at 64 MS/s, and half of that, 32 MHz, is the upper end of
    // the range. 6 m lies near 50 MHz, so the tooltip has to give the range and the setting behind
    // it.
    std::string six = tooltip_of(band_box(app, "6"));
    require(!sensitive(band_box(app, "6")) && contains(six, "0-32 MHz") && contains(six, "Half"),
            "6m on a half-rate RX-888 does not state its range");
    require(
        shown_text(line_of(app, serial)) == "160m 80m 40m 20m · ADC 64 MS/s, decoding 16 MS/s" &&
            no_plan_notice(app),
        "RX-888 line does not show its bands and planned capture");
    // The second part: ten bands from 160 m to 10 m and an audio receiver, all within 0 to 32 MHz,
    // have to fit on this one receiver.
    s.values["mode"] = "hybrid";
    s.values["bands"] = "160,80,60,40,30,20,17,15,12,10";
    s.values["audio.voice1"] = "id=voice1,frequency=14.250M,enabled=true";
    app.pages().apply_session(s);
    for (const char* band : {"160", "80", "60", "40", "30", "20", "17", "15", "12", "10"})
        require(active(band_box(app, band)) && sensitive(band_box(app, band)),
                "RX-888 lost an HF band beside an audio receiver");
    require(start_sensitive(app) && no_plan_notice(app),
            "Ten HF bands and an audio receiver cannot start on one RX-888");
    // The converter's rate is unchanged, while the decoding rate went from 16 to 32 MS/s for the
    // wider spread of bands.
    require(shown_text(line_of(app, serial)) ==
                "160m 80m 60m 40m 30m 20m 17m 15m 12m 10m, audio receiver voice1 · ADC 64 MS/s, "
                "decoding 32 MS/s",
            "RX-888 line does not list its bands and audio receiver");
    // The third part starts from the same ten bands without audio, now at full rate and with a
    // second receiver beside it.
    s.values.erase("audio.voice1");
    s.values["mode"] = "decoder";
    s.values["modes"] = "FT8,FT4,WSPR";
    s.receivers[0].values["rx888-rate"] = "full";
    launcher::ReceiverProfile two;
    two.serial = "TWO";
    two.model = "RSP2";
    two.enabled = true;
    two.available = true;
    s.receivers.push_back(two);
    // The pin is what makes the second receiver take part; the wideband one could carry all ten
    // bands by itself.
    s.assignments["20"] = "TWO";
    app.pages().apply_session(s);
    auto plan = launcher::plan_receivers(app.pages().area().session());
    // Ten bands less the pinned one leave nine on the first receiver. The number and order of
    // launches are checked before their contents.
    require(plan.size() == 2 && plan[0].serial == serial && plan[0].bands.size() == 9 &&
                plan[1].serial == "TWO" && plan[1].bands == std::vector<std::string>{"20"},
            "20m on a second receiver did not leave the other HF bands on the RX-888");
    require(start_sensitive(app) && no_plan_notice(app),
            "One band on a second receiver beside an RX-888 cannot start or draws a notice");
    require(contains(shown_text(line_of(app, serial)), "160m 80m 60m 40m 30m 17m 15m 12m 10m") &&
                contains(shown_text(line_of(app, "TWO")), "20m"),
            "Receiver lines do not show the split between the two receivers");
    // The receiver pinned to 20 m has no room for 6 m beside it. The tooltip must mention 20m,
    // because that assignment is something the user can undo.
    require(!sensitive(band_box(app, "6")) && contains(tooltip_of(band_box(app, "6")), "20m"),
            "6m does not say that the 20m assignment holds it back");
}

// Stage 42: the reporting switch from profile to launch.
void reporting_switch(App& app) {
    // The identity has to be valid and present, since stage 14 shows that reporting loses its tick
    // without one.
    auto s = three_receivers();
    s.values["callsign"] = stored_callsign;
    s.values["grid"] = "FN42";
    s.values["pskreporter"] = "true";
    app.pages().apply_session(s);
    // Follows one switch through its four places: the box, the session to be saved, the launch
    // options and the text about the station. Each has its own message, so a failure tells where
    // it got lost.
    require(active(app.pages().area().widgets.at("pskreporter")),
            "Enabled PSK Reporter profile loaded as unchecked");
    require(value_of(app.pages().area().session().values, "pskreporter") == "true",
            "PSK Reporter control disagrees with serialized profile");
    auto plan = launcher::plan_receivers(app.pages().area().session());
    require(!plan.empty() && plan[0].options.pskreporter,
            "Checked PSK Reporter control did not reach receiver launch");
    require(contains(gtk_label_get_text(GTK_LABEL(app.pages().area().station_note)),
                     "PSK Reporter: enabled"),
            "Enabled reporting label is misleading");
}

// Stage 43: the App's own style draws the check mark.
void check_mark(App& app) {
    // Draws the ticked box into memory and counts its bright pixels, so it tests what a user sees
    // and not a property. Stage 42 leaves this box ticked.
    GtkWidget* box = app.pages().area().widgets.at("pskreporter");
    GtkCssProvider* provider = gtk_css_provider_new();
    // Plays a desktop theme that supplies no picture for the check mark.
    gtk_css_provider_load_from_data(
        provider, "checkbutton check:checked { -gtk-icon-source: none; }", -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(box);
    // GTK gives application styles priority 600. At 599 this rule overrides the theme but stays
    // below a style installed at that level, so the mark can only come from the App's own style.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), 599);
    // The box needs a size before it can be drawn, so its page is opened and pending layout work
    // is done.
    app.show(support_gui::Tab::settings);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    int w = gtk_widget_get_allocated_width(box), h = gtk_widget_get_allocated_height(box);
    int count = 0;
    // Without a size nothing is drawn and the count stays 0, which fails the check below.
    if (w > 0 && h > 0) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(box, cr);
        cairo_destroy(cr);
        // Cairo asks for this before the pixels are read directly; otherwise drawing that is still
        // pending might be missed.
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        // Only the 24 columns at the left are looked at, where the indicator is, so bright label
        // text further right does not count.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < std::min(24, w); ++x) {
                // This format stores each pixel as one 32-bit number in the machine's own byte
                // order with alpha on top. Reading it as a whole number makes the shifts below
                // right on any machine. Rows are `stride` bytes apart, which can be more than the
                // width needs.
                std::uint32_t p =
                    *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
                unsigned a = p >> 24, r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
                // Counts pixels that are nearly opaque and nearly white, the look expected of the
                // mark.
                if (a > 200 && r > 200 && g > 200 && b > 200) ++count;
            }
        cairo_surface_destroy(surface);
    }
    // Taken off before the result is judged, so a failure does not leave the box with the test's
    // style.
    gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
    app.show(support_gui::Tab::modes);
    // More than a few stray pixels are wanted, so a bright corner or edge does not pass as a mark.
    require(count > 8,
            "Checked checkbox has no visible checkmark when the desktop theme supplies no icon");
}

// Stage 44: the switch survives a save and a start-up restore.
void saved_switch(App& app) {
    // Both saving and restoring go through the user's configuration folder, so that folder is
    // moved to a temporary place for the stage and the real session file is not touched.
    std::string folder = harness::make_temp_folder(
        "tellomar-gui-reporting", "Cannot create reporting profile test directory");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string, because the pointer from getenv() may become invalid once the variable
    // is changed.
    std::optional<std::string> remembered = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // Asked for after the variable is set; before that it would give the path in the real folder.
    std::string file = launcher::config_path("session.conf");
    // Both values are tried, since a restore that always ticked or always cleared the box would
    // pass with one of them.
    for (const char* value : {"true", "false"}) {
        app.pages().area().set("pskreporter", value);
        launcher::save_session(file, app.pages().area().session());
        // Applies another session between saving and restoring, so the value found afterwards has
        // to come from the file and not from the page.
        app.pages().apply_session(three_receivers());
        app.sessions().restore_profile();
        require(app.pages().area().get("pskreporter") == value &&
                    value_of(app.pages().area().session().values, "pskreporter") == value,
                "Startup changed the saved PSK Reporter checkbox");
        // Goes one step further than the box: the restored value must also reach the options of
        // the launch.
        auto plan = launcher::plan_receivers(app.pages().area().session());
        require(!plan.empty() && plan[0].options.pskreporter == (std::string(value) == "true"),
                "Restored checkbox disagrees with receiver reporting option");
    }
    ::setenv("XDG_CONFIG_HOME", remembered ? remembered->c_str() : "", 1);
    // Clean-up problems are ignored here, as they say nothing about the switch.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Runs the main loop until the background query has delivered its result, for at most 5 seconds.
// The flag is cleared through the main loop, so merely sleeping would not end the wait.
void wait_pskr_query(App& app) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop below blocks until an event comes. This timer wakes it every 50 ms, so the deadline
    // is noticed even when nothing else happens.
    guint wake = g_timeout_add(
        50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (app.live().pskr_polling && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    // The timer would go on for ever, so it is removed before the check, which may throw.
    g_source_remove(wake);
    require(!app.live().pskr_polling, "PSKR background query timed out");
}

// Stage 45: the PSKR24 counter of the top bar.
void pskr24(App& app) {
    // The reports go into a database of the stage's own, so the user's counts neither affect the
    // result nor get changed.
    std::string folder =
        harness::make_temp_folder("tellomar-gui-pskr", "Cannot create PSKR fixture");
    // A read the window's own tick started must not stand in for the stage's first one.
    wait_pskr_query(app);
    app.live().psk_reports_path = folder + "/psk-reports.sqlite3";
    // One moment is used for all entries and queries, so the border cases do not shift while the
    // stage runs.
    std::int64_t now = std::time(nullptr);
    {
        // Two writers on one file, as with two receivers at work; the total has to take in both.
        // The block ends them before the first query.
        PskReportWriter first(app.live().psk_reports_path);
        PskReportWriter second(app.live().psk_reports_path);
        // Entries on both sides of each border. 100 is exactly 24 hours old and no longer counts,
        // 12 is one second younger and does, 8 is from now and counts, 99 lies in the future and
        // does not. So the total must be 12 + 8 = 20.
        first.enqueue(100, now - 86400);
        first.enqueue(12, now - 86399);
        second.enqueue(8, now);
        second.enqueue(99, now + 100);
    }
    auto label = [&app] {
        return std::string(gtk_label_get_text(GTK_LABEL(app.live().metric_label)));
    };
    app.live().poll_pskr(static_cast<double>(now));
    // The call has to return with the query still under way, so that a slow disk does not hold up
    // the window.
    require(app.live().pskr_polling, "PSKR query is not asynchronous");
    wait_pskr_query(app);
    // The query only sets the number; the label is written by the refresh.
    app.live().refresh(static_cast<double>(now));
    require(
        app.live().pskr24 == std::optional<std::uint64_t>(20) && contains(label(), "PSKR24: 20"),
        "PSKR24 missing from tab-bar totals");
    // The count covers 24 hours and not one reception, so it must outlast a reset of the
    // receivers.
    app.live().reset();
    require(app.live().pskr24 == std::optional<std::uint64_t>(20),
            "Receiver/session reset cleared 24h PSK count");
    // One day later the border is at the present `now`: the 8 written then is exactly 24 hours old
    // and drops out, while the 99, 100 seconds younger, has come into the window.
    app.live().poll_pskr(static_cast<double>(now + 86400));
    wait_pskr_query(app);
    require(app.live().pskr24 == std::optional<std::uint64_t>(99),
            "24h report count did not expire");
    app.live().psk_reports_path = folder + "/invalid";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the query opens the file.
    std::ofstream(app.live().psk_reports_path) << "not SQLite";
    app.live().poll_pskr(static_cast<double>(now));
    wait_pskr_query(app);
    app.live().refresh(static_cast<double>(now));
    // A failed read has to clear the number and show a dash. Keeping the 99 or showing 0 would
    // both look like a real count.
    require(!app.live().pskr24 && contains(label(), "PSKR24: —"),
            "Failed PSKR query claimed a numeric total");
    {
        // This area is destroyed right after it starts its query, as happens when the window
        // closes. Nothing is asserted; a late result must simply not reach the destroyed object.
        telemetry_gui::LiveArea other;
        other.psk_reports_path = folder + "/psk-reports.sqlite3";
        other.poll_pskr(static_cast<double>(now));
    }
    // Handles the main loop for 100 ms, to give a late result the chance to arrive within this
    // stage and not in a later one.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Leaves a plain count and no path, so the folder about to be removed is not asked for again.
    app.live().pskr24 = 0;
    app.live().psk_reports_path.clear();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Stages 46 to 57: audio modes, guardrails, assignments and the receiver cards.
void virtual_audio(App& app) {
    // All values are replaced, so the bands and modes of three_receivers() go too and a single
    // frequency takes their place.
    auto s = three_receivers();
    s.values = launcher::for_mode(launcher::defaults(), false);
    s.values["frequency"] = "14.074M";
    app.pages().apply_session(s);
    require(contains(gtk_label_get_text(GTK_LABEL(app.pages().area().plan_preview)),
                     "tellomar_rx_input"),
            "Audio preview lost its decoder input");
    // Virtual audio has one output and can serve one receiver, so a second tick has to block
    // Start.
    set_box(tick_of(app, "TWO"), true);
    require(!start_sensitive(app), "Audio mode permits multiple receivers");
    // The part about bands is hidden in this mode, so the reason must be in the Start notice.
    require(!visible(app.pages().area().reception_box) &&
                contains(shown_text(selection_notice(app)),
                         "Virtual audio uses one receiver. Tick exactly one."),
            "Audio mode does not say why Start is blocked");
}

void saved_audio(App& app) {
    // Two audio receivers are saved in the profile, but the default mode only decodes. If they
    // counted, they would occupy the second receiver from 7 to 14 MHz, and bands such as 6 m would
    // be greyed.
    auto s = three_receivers();
    receiver(s, "TWO").enabled = true;
    s.values["bands"] = "10";
    s.values["audio.low"] = "id=low,frequency=7.074M";
    s.values["audio.mid"] = "id=mid,frequency=14.074M";
    app.pages().apply_session(s);
    for (const char* band : {"6", "17", "60", "80"})
        require(sensitive(band_box(app, band)), "Saved inactive audio consumed the second SDR");
    // 10 m with FT8 and FT4 makes two channels; the audio receivers add none, yet stay in the
    // session for later use.
    require(planned_channels(app) == 2 && app.pages().area().session().values.count("audio.low"),
            "Decoder-only mode lost saved audio or included it in reception");
    // 15 m to 10 m take about 7 MHz on one receiver, so 17 m is possible on the other as long as
    // the saved audio is inactive.
    s.values["bands"] = "15,12,10";
    app.pages().apply_session(s);
    require(sensitive(band_box(app, "17")), "Upper HF selection did not permit 17m on another SDR");
    // Now the two audio frequencies need the second receiver. 17 m at 18.1 MHz is about 11 MHz
    // above the lower one and about 10 MHz below 10 m, so it fits on neither.
    app.pages().area().set("mode", "hybrid");
    require(!sensitive(band_box(app, "17")), "Active audio no longer consumes RF capacity");
}

void band_guardrails(App& app) {
    app.pages().apply_session(three_receivers());
    // Three bands with FT8 and FT4 each give 3 * 2 = 6 channels.
    require(planned_channels(app) == 6, "Missing single receiver channels");
    require(!sensitive(band_box(app, "6")), "Out-of-span band selectable with one receiver");
    // A second receiver can take 6 m on its own, so the box has to become available at once, and
    // ticking it raises the count to 4 * 2 = 8.
    set_box(tick_of(app, "TWO"), true);
    require(sensitive(band_box(app, "6")), "Second receiver did not expand band guardrails");
    set_box(band_box(app, "6"), true);
    require(planned_channels(app) == 8, "Multi-receiver channel preview failed");
}

void impossible_assignment(App& app) {
    // Two receivers are enough for these bands, but the pins put 40 m and 6 m on the same one,
    // some 43 MHz apart. So the pins and not the number of receivers are at fault.
    auto s = three_receivers();
    receiver(s, "TWO").enabled = true;
    s.values["bands"] = "40,30,20,6";
    app.pages().apply_session(s);
    app.pages().assign_band("40", "ONE");
    app.pages().assign_band("6", "ONE");
    require(!start_sensitive(app), "Impossible manual assignment can start");
    std::string notice = shown_text(selection_notice(app));
    // Either of the two pins may be named, since releasing one of them solves the conflict. The
    // wanted remedy is the return to Automatic.
    require((contains(notice, "6m is assigned to RSP2 · ONE") ||
             contains(notice, "40m is assigned to RSP2 · ONE")) &&
                contains(notice, "Automatic"),
            "Impossible manual assignment is not named");
    require(
        visible(selection_fix(app)) &&
            contains(button_label(selection_fix(app)), "m to Automatic") &&
            contains(tooltip_of(band_box(app, "10")), "Not available until the ticked bands fit."),
        "Impossible manual assignment has no fix or does not explain the waiting bands");
    // Taking off one pin is enough: 40 m stays on ONE and the planner puts 6 m on the other
    // receiver.
    app.pages().assign_band("6", "");
    require(start_sensitive(app), "Automatic placement did not recover");
    require(!visible(selection_notice(app)) && !visible(selection_fix(app)),
            "Cleared assignment left its notice behind");
    // Sets up the conflict once more, this time to solve it with the button.
    app.pages().assign_band("6", "ONE");
    require(!start_sensitive(app) && visible(selection_fix(app)),
            "Impossible manual assignment did not block Start again");
    gtk_button_clicked(GTK_BUTTON(selection_fix(app)));
    require(start_sensitive(app) && !visible(selection_notice(app)) && !visible(selection_fix(app)),
            "Assignment fix did not restore Start");
    // The button may have released either band, so both are set here, to give the stages that
    // follow the same state in each case.
    app.pages().assign_band("40", "ONE");
    app.pages().assign_band("6", "");
}

void stopped_audio(App& app) {
    // A complete record in the form in which the session stores audio receivers, passed on whole.
    std::string record =
        "id=gui_voice,frequency=14100000,modulation=usb,bandwidth=3000,audio-rate=48000,audio-gain="
        "10,"
        "low-cut=0,agc=on,enabled=true";
    // A pointer to a record adds the receiver, a null pointer removes it further down. No
    // reception runs, so only the session changes.
    app.applier().change_audio("gui_voice", &record, "", {});
    auto values = app.pages().area().session().values;
    // Adding an audio receiver must also switch the mode, because the decoder-only mode would
    // leave it idle, as stage 47 shows.
    require(values.count("audio.gui_voice") && app.pages().area().get("mode") == "hybrid",
            "Audio receiver could not be added to stopped session");
    // Turned into its saved form and back in memory, which catches a key that the saved form
    // drops.
    auto saved = launcher::session_profile(launcher::session_values(app.pages().area().session()));
    require(saved.values.count("audio.gui_voice"), "Audio receiver missing from saved session");
    app.applier().change_audio("gui_voice", nullptr, "", {});
    require(!app.pages().area().session().values.count("audio.gui_voice"),
            "Audio receiver could not be removed");
}

// Gives the box around a control, which is what gets hidden together with its label. A missing
// card or control gives null, which visible() treats as hidden.
GtkWidget* parent_of(App& app, const std::string& serial, const std::string& key) {
    auto card = app.pages().area().receiver_widgets.find(serial);
    if (card == app.pages().area().receiver_widgets.end() || !card->second.count(key))
        return nullptr;
    return gtk_widget_get_parent(card->second.at(key));
}

// Throws when the receiver has no panel, so callers may use the reference at once. It is valid
// only as long as the panel stays in the map.
telemetry_gui::LevelPanel& levels_of(App& app, const std::string& serial) {
    auto it = app.meters().panels.find(serial);
    require(it != app.meters().panels.end() && it->second,
            "Receiver " + serial + " has no level meter");
    return *it->second;
}

// Stage 51: the level meters sit on the SDR Config cards, with the gains beside them.
void card_controls(App& app) {
    // An empty map would let the loop below pass without checking anything.
    require(!app.meters().panels.empty(), "Meters are outside SDR Config");
    for (const auto& [serial, panel] : app.meters().panels) {
        // Each meter must be inside the receiver cards and must not also sit among the Live
        // channels, if that grid exists.
        require(panel && panel->container &&
                    gtk_widget_is_ancestor(panel->container, app.pages().area().receiver_flow) &&
                    !(app.live().channel_grid &&
                      gtk_widget_is_ancestor(panel->meter, app.live().channel_grid)),
                "Meters are outside SDR Config");
        GtkWidget* agc = parent_of(app, serial, "agc");
        GtkWidget* reduction = parent_of(app, serial, "gain-reduction");
        // The level panel has gain controls of its own, so the plain settings for the same thing
        // stay hidden. One that is absent counts as hidden.
        require(!visible(agc) && !visible(reduction), "Duplicate native gain controls are visible");
        GtkWidget* lna = parent_of(app, serial, "lna-state");
        // The plain RF state list is a fallback: it is shown exactly when the panel has no table
        // of states for the model, and hidden when it has one.
        require(lna && visible(lna) == panel->rf_states.empty(),
                "Raw RF state fallback does not follow mapping availability");
    }
}

// Selects the entry with that id and gives the shown text.
std::string choice_text(GtkWidget* combo, const std::string& id) {
    // Changes the setting as a side effect, since the choice is really made; the caller has to put
    // the former one back. The text comes from the entry if the list has one, otherwise from the
    // first column of the selected row.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), id.c_str());
    GtkWidget* entry = gtk_bin_get_child(GTK_BIN(combo));
    if (entry && GTK_IS_ENTRY(entry)) return gtk_entry_get_text(GTK_ENTRY(entry));
    GtkTreeIter iter;
    if (!gtk_combo_box_get_active_iter(GTK_COMBO_BOX(combo), &iter)) return "";
    // GTK hands out a copy of the text that the caller has to free, which is why it goes into a
    // string first.
    gchar* text = nullptr;
    gtk_tree_model_get(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), &iter, 0, &text, -1);
    std::string shown = text ? text : "";
    g_free(text);
    return shown;
}

// Stage 52: the sample rate is a drop-down that the keyboard cannot step.
void sample_rate_list(App& app) {
    GtkWidget* rate = control_of(app, "ONE", "sample-rate");
    // Typed in short form, and expected back in plain hertz as 2500000.
    app.pages().area().card_set("ONE", "sample-rate", "2.5M");
    // Other numeric settings attach a slider to their control under this name; the sample rate
    // must have none.
    require(GTK_IS_COMBO_BOX(rate) && gtk_widget_get_visible(rate) &&
                !g_object_get_data(G_OBJECT(rate), "setting-slider"),
            "Sample rate is not a plain drop-down");
    require(app.pages().area().card_get("ONE", "sample-rate") == "2500000",
            "Custom sample rate was lost");
    // Also through the saved form and back, since a rate that is not among the usual choices could
    // get lost there.
    auto saved = launcher::session_profile(launcher::session_values(app.pages().area().session()));
    require(
        !saved.receivers.empty() && value_of(saved.receivers[0].values, "sample-rate") == "2500000",
        "Custom sample rate was lost on profile serialization");
    // Sends the signals that the arrow, Home, End and Page keys cause on a closed list. A key
    // pressed by accident must not change the rate.
    for (GtkScrollType step : {GTK_SCROLL_STEP_DOWN, GTK_SCROLL_STEP_UP, GTK_SCROLL_START,
                               GTK_SCROLL_END, GTK_SCROLL_PAGE_UP})
        g_signal_emit_by_name(rate, "move-active", step);
    require(app.pages().area().card_get("ONE", "sample-rate") == "2500000",
            "Arrow keys on the closed sample rate list changed the rate");
    // A counter-check with a list that has no such protection. If the signal did not move this one
    // either, the check above would pass without proving anything.
    GtkWidget* usb = control_of(app, "ONE", "usb-mode");
    g_signal_emit_by_name(usb, "move-active", GTK_SCROLL_STEP_DOWN);
    const char* stepped = gtk_combo_box_get_active_id(GTK_COMBO_BOX(usb));
    require(stepped && std::string(stepped) == "bulk",
            "Unguarded drop-downs no longer step from the keyboard; the sample rate key test "
            "proves nothing");
    // Puts back the setting that the counter-check has changed.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(usb), "");
    // Each choice has to state the width it gives, so the user sees the price of a low rate before
    // choosing it.
    require(choice_text(rate, "2048000") == "2.048 MS/s \u00b7 1.38 MHz, one band" &&
                choice_text(rate, "") == "Automatic (10 MS/s decoding \u00b7 7.2 MHz)",
            "Sample rate choices do not state the capture they give");
    // Back to Automatic, so the full capture is there for the following stages.
    app.pages().area().card_set("ONE", "sample-rate", "");
}

// A text that is no number gives a value far away from any expected one, so the comparison fails
// with the stage's message instead of an exception about the conversion.
double number_of(const std::string& text) {
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1e9;
    }
}

// Stage 53: the audio gain slider works in dB, the setting in linear terms.
void audio_gain(App& app) {
    GtkWidget* gain = control_of(app, "ONE", "audio-gain");
    // The slider is attached to the entry as data under this name; the result is null when there
    // is none.
    auto* slider = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(gain), "setting-slider"));
    require(slider != nullptr, "Audio gain dB slider does not update the linear setting");
    // 6 dB are a linear factor of 10^(6/20), about 1.99526, and that is what the setting must
    // hold.
    gtk_range_set_value(GTK_RANGE(slider), 6);
    require(std::abs(number_of(app.pages().area().card_get("ONE", "audio-gain")) -
                     1.9952623149688795) <= 0.00001,
            "Audio gain dB slider does not update the linear setting");
    // The way back: a factor of 3.25 is 20 * log10(3.25), about 10.2377 dB. The tolerance is wider
    // here because the slider may round to its steps.
    app.pages().area().card_set("ONE", "audio-gain", "3.25");
    require(std::abs(gtk_range_get_value(GTK_RANGE(slider)) - 10.237667219577487) <= 0.01,
            "Precise audio gain entry did not update the slider");
}

// Stage 54: a refresh of the activity views keeps the card controls.
void activity_refresh(App& app) {
    // Compares the widget's address before and after. A rebuilt meter would look the same, but
    // would lose what the user is doing with it at the moment.
    GtkWidget* meter = levels_of(app, "ONE").meter;
    // The three calls that rebuild or reset the activity views; none of them may touch the cards.
    app.live().reset();
    app.meters().reset_counts();
    app.pages().changed();
    require(levels_of(app, "ONE").meter == meter,
            "Activity rebuild recreated the configuration controls");
}

// Stage 55: a saved RF state the model lacks can be repaired.
void unavailable_rf_state(App& app) {
    // 255 stands for a state saved in a profile that this model does not offer. The panel's own
    // scale cannot show it, so the plain list has to appear, although it is otherwise hidden.
    app.pages().area().card_set("ONE", "lna-state", "255");
    app.pages().changed();
    require(visible(parent_of(app, "ONE", "lna-state")),
            "Unavailable saved RF state hides the recovery selector");
    // Chosen in the list itself, as a user would do it, to show that the way out really works.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(control_of(app, "ONE", "lna-state")), "0");
    app.pages().changed();
    // After the repair the panel's scale must be usable again.
    require(app.pages().area().card_get("ONE", "lna-state") == "0" &&
                sensitive(levels_of(app, "ONE").rf_scale),
            "RF selector could not repair an unavailable saved state");
}

// Stage 56: a receiver with one input offers one antenna.
void single_antenna(App& app) {
    GtkWidget* antenna = control_of(app, "THREE", "antenna");
    // With no parent given, this counts the top rows of the list, so one entry means there is
    // nothing to choose.
    require(gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(antenna)),
                                           nullptr) == 1,
            "Fixed-input receiver offers selectable antennas");
}

// Stage 57: every receiver has its own box of controls and its own correction.
void per_device(App& app) {
    // Nine bands with FT8 and FT4 each give 18 channels, spread over the three receivers.
    auto s = three_receivers();
    s.values["bands"] = "80,60,40,30,20,17,15,12,10";
    receiver(s, "TWO").enabled = true;
    receiver(s, "THREE").enabled = true;
    app.pages().apply_session(s);
    require(planned_channels(app) == 18, "18 channel preview failed");
    require(app.pages().area().receiver_widgets.size() == 3, "Missing per-device SDR boxes");
    app.pages().area().card_set("TWO", "ppm", "2.5");
    // Reads from the session by position, in the order in which three_receivers() adds them: 0 is
    // ONE and 1 is TWO. Past the end it gives an empty text, which fails the comparison.
    auto ppm = [&app](std::size_t i) {
        auto session = app.pages().area().session();
        return i < session.receivers.size() ? value_of(session.receivers[i].values, "ppm")
                                            : std::string();
    };
    // ONE is looked at as well, because a control bound to all cards would pass a check on TWO
    // alone.
    require(ppm(1) == "2.5" && ppm(0) == "0", "Per-device controls share settings");
    auto* slider = static_cast<GtkWidget*>(
        g_object_get_data(G_OBJECT(control_of(app, "TWO", "ppm")), "setting-slider"));
    // Compared without a tolerance, as 2.5 can be held exactly in binary.
    require(slider && gtk_range_get_value(GTK_RANGE(slider)) == 2.5,
            "Precise correction entry did not update the slider");
    // The opposite direction, from the slider to the setting of the same receiver.
    gtk_range_set_value(GTK_RANGE(slider), 3.5);
    require(ppm(1) == "3.5", "Correction slider lost its device binding");
    // Puts the correction back to the value entered before the slider moved.
    app.pages().area().card_set("TWO", "ppm", "2.5");
}

// The number is used to name a stage in the output; the order of running comes from the place in
// the list.
struct Stage {
    int number;
    std::function<void(App&)> run;
};

}  // namespace

bool run_setup_stages(App& app, ValidationOutput& out) {
    // Shared by stages 4, 8 and 12 through references. It has to live outside the list, since each
    // stage is a separate call.
    SetupRun setup;
    int page = 0;  // the notebook page before the strips were shown
    // The order is part of the test. Stages 8 to 12 need the assistant of stage 4, 19 goes on from
    // 18, 25 and 26 from 24, 35 from 34, 43 and 44 from 42, and 53 to 56 use the cards as the
    // stages before leave them. A stage put in between must leave their state alone.
    std::vector<Stage> stages{
        {1, broker_detection},
        {2, tabs},
        {3, diagnostic_mode},
        {4, [&setup](App& a) { answer_setup(a, setup); }},
        {5, [](App&) { known_pick(); }},
        {6, [](App&) { rtty_cost(); }},
        {7, [](App&) { cores_text(); }},
        {8, [&setup](App& a) { summary_and_apply(a, setup); }},
        {9, [](App&) { core_count(); }},
        {10, known_ticks},
        {11, cpu_estimate},
        {12, [&setup](App& a) { answers_applied(a, setup); }},
        {13, fresh_selection},
        {14, reporting_identity},
        {15, notches},
        {16, mixed_160},
        {17, single_capture},
        {18, audio_blocks_30},
        {19, audio_ways_out},
        {20, band_tooltip},
        {21, spot_and_share},
        {22, row_layout},
        {23, widths_line},
        {24, [&page](App& a) { strips(a, page); }},
        {25, strokes},
        {26, [&page](App& a) { all_bands_stroke(a, page); }},
        {27, capacity_explanations},
        {28, low_sample_rate},
        {29, fixed_centre},
        {30, unusable_bandwidth},
        {31, dormant_band},
        {32, dormant_audio},
        {33, cannot_start},
        {34, plain_listener},
        {35, known_only},
        {36, legacy_profile},
        {37, missing_receiver},
        {38, boot_service},
        {39, rx888_coverage},
        {42, reporting_switch},
        {43, check_mark},
        {44, saved_switch},
        {45, pskr24},
        {46, virtual_audio},
        {47, saved_audio},
        {48, band_guardrails},
        {49, impossible_assignment},
        {50, stopped_audio},
        {51, card_controls},
        {52, sample_rate_list},
        {53, audio_gain},
        {54, activity_refresh},
        {55, unavailable_rf_state},
        {56, single_antenna},
        {57, per_device},
    };
    // Test runs may go on past a failed stage to list every one that fails.
    bool keep_going = std::getenv("MORLITH_SELF_TEST_KEEP_GOING") != nullptr;
    for (const auto& stage : stages) {
        try {
            // A stage reports a failure by throwing, so the rest of it is skipped and any state it
            // would have restored at its end stays changed.
            stage.run(app);
        } catch (const std::exception& e) {
            // The first failure ends the run unless the variable is set. Going on is useful for a
            // list, but a stage that depends on a failed one may then fail for that reason alone.
            out.fail(e.what());
            if (!keep_going) return false;
            std::cerr << "stage " << stage.number << ": " << e.what() << "\n";
        }
    }
    // After going on past failures the loop still reaches this point, so the result has to come
    // from what was recorded and not from having got here.
    return !out.failed();
}
