// The receiver configuration's stages of the whole-window validation: broker detection,
// tabs, diagnostic mode, the first-run assistant and the known-frequency costs, then the
// Modes / Frequencies page's plan explanations on a three-receiver session.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "gui/modes_model/known_cost.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/harness.hpp"
#include "gui/shell/window_validation.hpp"

using harness::require;
using validation::contains;
using validation::shown_text;
using validation::tooltip_of;

namespace {

// A call sign every check accepts, typed as a user might.
const char* const typed_callsign = "k1abc";
const char* const stored_callsign = "K1ABC";

bool active(GtkWidget* w) { return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)); }
bool sensitive(GtkWidget* w) { return w && gtk_widget_get_sensitive(w); }
bool visible(GtkWidget* w) { return w && gtk_widget_get_visible(w); }
double now_seconds() { return static_cast<double>(std::time(nullptr)); }

// Stage 1: which receivers the web SDR's broker holds.
void broker_detection(App& app) {
    std::vector<std::pair<std::string, std::vector<std::string>>> seen{
        {"vellix-broker",
         {"/usr/lib/vellix/morlith", "--mode", "receivers", "--backend", "sdrplay", "--serial", "1234ABCD"}},
        {"vellix-broker", {"/usr/lib/vellix/morlith", "--backend", "rx888", "--rx888-coverage", "all"}},
        {"morlith-gui", {"/usr/bin/morlith", "--backend", "sdrplay", "--serial", "OTHER"}},
        {"vellix-broker", {"/usr/lib/vellix/morlith", "--backend", "rtl-sdr"}},
    };
    BrokerHoldings held = vellix_held(seen);
    require(held.serials == std::set<std::string>{"1234ABCD"} && held.rx888 && held.other,
            "Vellix's receivers were not recognised");
    app.discovery.broker = held;
    launcher::ReceiverProfile profile;
    profile.serial = "1234ABCD";
    profile.model = "RSP1";
    profile.enabled = false;
    profile.available = false;
    profile.spot = true;
    profile.share = true;
    std::string note = app.availability_note(profile);
    require(note == " · used by Vellix", "A receiver Vellix holds is not shown as used by Vellix: " + note);
}

// Stage 2: the tabs and the explicit choice of receivers.
void tabs(App& app) {
    GtkNotebook* notebook = GTK_NOTEBOOK(app.shell.notebook);
    require(gtk_notebook_get_n_pages(notebook) == 13, "Missing full-width activity, Live Map, Stats, Logs or Sharing tab");
    require(app.sharing && gtk_notebook_page_num(notebook, app.sharing->widget()) == 4,
            "Sharing is not the tab before Live Map");
    require(!sensitive(app.shell.start_button), "Fresh GUI did not require explicit device selection");
}

// Stage 3: diagnostic mode on for 24 hours and off again.
void diagnostic_mode(App& app) {
    auto& s = app.support;
    require(s.diag_check && s.diag_stream && !active(s.diag_check) && !s.diag_stream->on() && !visible(s.diag_status),
            "Diagnostic mode is not off by default");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.diag_check), TRUE);
    std::string title = gtk_window_get_title(GTK_WINDOW(app.shell.window));
    require(s.diag_stream->on() && visible(s.diag_status) &&
                std::string(gtk_label_get_text(GTK_LABEL(s.diag_status)))
                    .starts_with("Diagnostic mode: sending logs to Quandrel until ") &&
                contains(title, "Diagnostic mode on"),
            "Diagnostic mode does not say it is on");
    double until = s.diag_stream->status().until;
    require(until > now_seconds() + 86040 && until < now_seconds() + 86760, "Diagnostic mode does not end after 24 hours");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.diag_check), FALSE);
    require(!s.diag_stream->on() && std::string(gtk_window_get_title(GTK_WINDOW(app.shell.window))) == "Morlith · Quandrel" &&
                std::string(gtk_label_get_text(GTK_LABEL(s.diag_status))) == "Diagnostic mode off.",
            "Diagnostic mode does not switch off");
}

// The assistant's record between stages 4 and 12.
struct SetupRun {
    setup_gui::Setup* setup = nullptr;
};

void take_setup_pictures(setup_gui::Setup* s) {
    const char* folder = std::getenv("MORLITH_SETUP_SHOTS");
    if (!folder || !*folder) return;
    GtkAssistant* assistant = GTK_ASSISTANT(s->assistant);
    for (int i = 0; i < gtk_assistant_get_n_pages(assistant); ++i) {
        gtk_assistant_set_current_page(assistant, i);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < end) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        GdkWindow* window = gtk_widget_get_window(s->assistant);
        if (!window) continue;
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                        gdk_window_get_height(window));
        if (!picture) continue;
        std::string path = std::string(folder) + "/setup-" + std::to_string(i + 1) + ".png";
        GError* error = nullptr;
        gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
        if (error) g_error_free(error);
        g_object_unref(picture);
    }
}

// Stage 4: the assistant answered as a user answers it.
void answer_setup(App& app, SetupRun& run) {
    run.setup = app.first_run_setup();
    require(run.setup && run.setup->assistant && run.setup->callsign && run.setup->grid,
            "The first-run setup did not open");
    setup_gui::Setup* s = run.setup;
    gtk_entry_set_text(GTK_ENTRY(s->callsign), typed_callsign);
    gtk_entry_set_text(GTK_ENTRY(s->grid), "fn31pr");
    for (auto& [key, box] : s->modes)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), key == "ft8" || key == "WSPR");
    for (auto& [band, box] : s->bands) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), band == "20" || band == "40");
    if (s->wsprnet) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s->wsprnet), FALSE);
    take_setup_pictures(s);
}

const std::vector<std::string> eleven{"160", "80", "60", "40", "30", "20", "17", "15", "12", "10", "6"};

// Stage 5: which known modes fit a PC of a given size.
void known_pick() {
    std::vector<std::string> thirteen = eleven;
    thirteen.push_back("2");
    thirteen.push_back("70cm");
    const std::vector<std::string> all{"rtty", "olivia", "cw", "psk31", "vorq", "sstv", "wefax", "msk144"};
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
    for (const auto& c : cases)
        require(known_cost::pick(c.bands, c.cores) == c.expected,
                "The first-run setup's known-frequency pick does not follow the PC's size");
}

// Stage 6: RTTY's cost follows the widths its scanner sweeps.
void rtty_cost() {
    auto rtty = [](std::vector<std::string> bands) { return known_cost::cores("rtty", bands); };
    auto has = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    const char* message = "The RTTY CPU estimate does not follow the bands' widths";
    require(rtty({"80"}) > rtty({"40"}), message);
    require(rtty({"15"}) > rtty({"30"}), message);
    require(std::abs(rtty({"6"}) - rtty({"10"})) < 0.02, message);
    require(rtty({"6"}) < 2 * rtty({"40"}), message);
    require(std::abs(rtty({"40", "30", "20"}) - 0.216) <= 0.01, message);
    require(rtty({"2"}) == 0.045, message);
    require(known_cost::pick({"40", "20"}, 4).size() == 8, message);
    require(has(known_cost::pick({"10", "6"}, 4), "rtty"), message);
}

// Stage 7: how the estimate writes a number of cores.
void cores_text() {
    require(known_cost::cores_text(0.9) == "0.9" && known_cost::cores_text(12.4) == "12",
            "Known-frequency CPU estimate is written wrongly");
}

// Stage 8: the summary names the known frequencies; the answers are applied.
void summary_and_apply(App& app, SetupRun& run) {
    GtkAssistant* assistant = GTK_ASSISTANT(run.setup->assistant);
    gtk_assistant_set_current_page(assistant, gtk_assistant_get_n_pages(assistant) - 1);
    const char* text = gtk_label_get_text(GTK_LABEL(run.setup->summary));
    require(text && contains(text, "Known frequencies:"),
            "The setup's summary does not say which known-frequency modes it ticks");
    app.apply_setup(run.setup);
}

// Stage 9: the core count is the processor's physical cores.
void core_count() {
    std::string siblings;
    std::ifstream in("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list");
    std::getline(in, siblings);
    bool shared = contains(siblings, ",") || contains(siblings, "-");
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    unsigned cores = App::pc_cores();
    require(cores >= 1 && cores <= threads && (!shared || cores < threads), "The PC's core count is not its physical cores");
}

// Stage 10: the assistant ticked the known modes it picked.
void known_ticks(App& app) {
    auto picked = known_cost::pick({"20", "40"}, App::pc_cores());
    const auto& model = app.mode_table.model;
    for (const auto& [key, title] : known_cost::mode_titles()) {
        bool wanted = std::find(picked.begin(), picked.end(), key) != picked.end();
        bool ticked = false;
        if (key == "wefax") {
            for (const auto& f : model.fax()) ticked = ticked || model.fax_on(f.id);
        } else {
            std::string band = key == "msk144" ? "6" : "20";
            ticked = model.has_cell(key, band) && model.cell_on(key, band);
        }
        require(wanted == ticked, "The first-run setup did not tick the known-frequency modes it picked");
    }
}

// Stage 11: the estimate under the table.
void cpu_estimate(App& app) {
    GtkWidget* line = app.mode_table.cost_line;
    std::string text = line ? gtk_label_get_text(GTK_LABEL(line)) : "";
    require(visible(line) &&
                text.starts_with("CPU on the 2 ticked bands, before any signals: CW ~0.1, PSK31 ~0.1, RTTY ~0.2, "
                                 "Olivia ~0.2 cores. Ticked: about ") &&
                !contains(text, "VORQ"),
            "SDR Config does not show the known-frequency CPU estimate: " + text);
}

// Stage 12: the answers became the settings; the assistant goes.
void answers_applied(App& app, SetupRun& run) {
    const auto& model = app.mode_table.model;
    auto band_active = [&app](const std::string& band) {
        auto it = app.mode_table.band_boxes.find(band);
        return it != app.mode_table.band_boxes.end() && active(it->second);
    };
    bool ok = app.config.get("callsign") == stored_callsign && app.config.get("grid") == "FN31pr" &&
              model.cell_on("FT8", "20") && !model.cell_on("FT4", "20") && model.cell_on("WSPR", "20") &&
              app.config.get("pskreporter") == "true" && app.config.get("wsprnet") == "false" && band_active("20") &&
              band_active("40") && !band_active("15");
    require(ok, "The first-run setup's answers did not become the launcher's settings");
    gtk_widget_destroy(run.setup->assistant);
    delete run.setup;
    run.setup = nullptr;
}

struct Stage {
    int number;
    std::function<void(App&)> run;
};

}  // namespace

bool run_setup_stages(App& app, ValidationOutput& out) {
    SetupRun setup;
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
    };
    // Test runs may go on past a failed stage to list every one that fails.
    bool keep_going = std::getenv("MORLITH_SELF_TEST_KEEP_GOING") != nullptr;
    for (const auto& stage : stages) {
        try {
            stage.run(app);
        } catch (const std::exception& e) {
            out.fail(e.what());
            if (!keep_going) return false;
            std::cerr << "stage " << stage.number << ": " << e.what() << "\n";
        }
    }
    return !out.failed();
}
