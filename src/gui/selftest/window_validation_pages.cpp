/*
 * Drives the real window through a fixed run of page stages and compares what its widgets,
 * counters and logs then show with expected values. The entry at the end makes one Scenario and
 * hands it to each stage that needs it: its working session is edited and applied from stage to
 * stage, and its map spots pass from the map stage to the picture stage. Stages act through the
 * window's own parts (pages, supervisor, logs, live area, map probe), let the main context run,
 * then read the result back. Order matters, because most stages start from the session, page and
 * window size that the one before left behind. A check that does not hold ends the run by an
 * exception with its message.
 */
#include "gui/selftest/window_validation_pages.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/core/modes.hpp"
#include "engine/history/activity_history.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "gui/config_model/config_model.hpp"
#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/window_validation.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/self_test_port.hpp"
#include "gui/shell/wheel_guard.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
using harness::require;

namespace page_stages {

namespace {

// Positions of the tabs in the notebook, counted from 0. They have to follow the tab order of the
// window: map_tab checks the map's number and live_pages the FT8 and JS8 titles, while a wrong
// number elsewhere shows up only as a stage reading the wrong page.
constexpr int modes_page = 0, sdr_page = 1, map_page = 5, ft8_page = 6, js8_page = 7, wspr_page = 8,
              logs_page = 12;

// A fixed short wait for layout and queued handlers. Where the result may come later on a busy
// machine, the stages add harness::wait_until with a limit instead of making this longer.
void settle() {
    harness::pump(150);
}

// A nested main loop for 350 ms: timers, redraws and the adjustments' own handlers run.
void long_pause_loop() {
    // The null context means the default one, the same that GTK's own events and redraws use, so
    // the window keeps working while this function waits.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(
        350,
        +[](gpointer d) -> gboolean {
            // Quitting and removing the source in one step makes the timer fire once. The loop
            // pointer it holds stays valid, since the reference is dropped only after
            // g_main_loop_run has returned.
            g_main_loop_quit(static_cast<GMainLoop*>(d));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
}

// The switch handlers run inside this call, but the new page gets its size and first drawing only
// when the main context runs, so callers that measure or click wait afterwards.
void show_page(App& app, int page) {
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), page);
}
int current_page(App& app) {
    return gtk_notebook_get_current_page(GTK_NOTEBOOK(app.notebook()));
}

// Null and hidden labels both read as "", so a check for a text also checks that the label is
// shown. Visible means the label's own flag, not that of its parents: a label on another tab still
// gives its text.
std::string shown_text(GtkWidget* label) {
    return label && gtk_widget_get_visible(label) ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The point (2, 2) of a widget in the reference widget's coordinates.
std::optional<std::pair<int, int>> corner_in(GtkWidget* widget, GtkWidget* reference) {
    // The translation fails when either widget is not realized or they share no ancestor, and null
    // widgets are caught first. Callers therefore get no value instead of a false (0, 0), which
    // could pass for a real place in the table.
    int x = 0, y = 0;
    if (!widget || !reference || !gtk_widget_translate_coordinates(widget, reference, 2, 2, &x, &y))
        return std::nullopt;
    return std::pair{x, y};
}

// The session values the window would save: the settings with the table's keys.
launcher::Values settings_of(App& app) {
    // Hands out a copy, so a stage may use operator[] on the result without adding keys to the
    // window's session.
    return app.pages().area().session().values;
}

// A key that is absent and a key with an empty value both give "". Stages that must tell them
// apart, such as known_modes with "known-modes", take settings_of and use count.
std::string setting(App& app, const std::string& key) {
    auto values = settings_of(app);
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The pointer leads into s.receivers and dies when that vector grows or the profile is assigned
// anew, as rf_gain does with the working profile; the stages use it within one statement. An
// unknown serial throws, so the result is never null and can be dereferenced directly.
launcher::ReceiverProfile* receiver(launcher::SessionProfile& s, const std::string& serial) {
    for (auto& r : s.receivers)
        if (r.serial == serial) return &r;
    throw std::runtime_error("The scenario's session has no receiver " + serial);
}

// Loads the profile into the pages, then announces the change, the same call the stages make by
// hand after set_defaults or after a reset of the live area. What a stage reads next, such as the
// plan or the Start button, is read after both.
void apply(App& app, const launcher::SessionProfile& profile) {
    app.pages().apply_session(profile);
    app.pages().changed();
}

// Reads the widget's own flag, not the state it inherits: a sensitive box inside a greyed parent
// still counts as sensitive. Null counts as insensitive.
bool sensitive(GtkWidget* w) {
    return w && gtk_widget_get_sensitive(w);
}
bool active(GtkWidget* w) {
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}
// Looks the band up with find, so a band without a box is reported by name and no empty entry is
// added to the table's map.
GtkWidget* band_box(App& app, const std::string& band) {
    auto it = app.pages().table().band_boxes.find(band);
    require(it != app.pages().table().band_boxes.end(),
            "The Modes / Frequencies table has no " + band + " m band box");
    return it->second;
}

// The tab's child has to be the scrolled window itself, not a box around one. The adjustment
// returned still belongs to that window and must not be released by the caller.
GtkAdjustment* page_adjustment(App& app, int page) {
    GtkWidget* w = gtk_notebook_get_nth_page(GTK_NOTEBOOK(app.notebook()), page);
    require(w && GTK_IS_SCROLLED_WINDOW(w),
            "Configuration page " + std::to_string(page) + " is not a scrolled page");
    return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(w));
}

bool save_picture(App& app, const std::string& path) {
    return harness::window_picture(app, path);
}

// Sorts a mode into one of the three live families. Everything not named here falls to FT8, so FT4
// gives "FT8" and JS8_TURBO gives "JS8"; a mode added to the engine would count as FT8 until it
// gets a case. The strings must equal the names in channel_list.
std::string family_of(DigitalMode mode) {
    switch (mode) {
        case DigitalMode::JS8:
        case DigitalMode::JS8_FAST:
        case DigitalMode::JS8_TURBO:
        case DigitalMode::JS8_SLOW:
            return "JS8";
        case DigitalMode::WSPR:
            return "WSPR";
        default:
            return "FT8";
    }
}

}  // namespace

// Takes what the window would save now and makes it editable through "modes" and "bands" alone.
// Stages change those two values in the copy and hand it back to apply.
launcher::SessionProfile working_profile(App& app) {
    launcher::SessionProfile s = app.pages().area().session();
    // The per-band lists the table writes stand for "modes" and "bands": left in, they
    // would outvote every later change of those two.
    for (const char* key : {"band-modes", "known-band-modes", "known-modes", "fax-channels"})
        s.values.erase(key);
    return s;
}

// The session that the channel counts in later stages are built on: two modes on nine bands make 2
// x 9 = 18 channels, the number session_round_trip and startup_files expect. Only ONE has a value
// of its own, its antenna; the other two live from the shared values.
launcher::SessionProfile three_receivers() {
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    s.values["modes"] = "FT8,FT4";
    s.values["bands"] = "80,60,40,30,20,17,15,12,10";
    auto add = [&](const char* serial, const char* model, launcher::Values values) {
        launcher::ReceiverProfile r;
        r.serial = serial;
        r.model = model;
        r.values = std::move(values);
        r.enabled = true;
        s.receivers.push_back(r);
    };
    add("ONE", "RSP2", {{"antenna", "A"}});
    add("TWO", "RSPdx", {});
    add("THREE", "RSP1A", {});
    return s;
}

// Lists channels as "mode frequency" texts, for one family or, with a negative number, for all. 0
// is FT8, 1 is JS8 and 2 is WSPR; a larger number would read past the names. The text begins with
// the mode, which live_pages uses to tell JS8 rows from others.
std::vector<std::string> channel_list(App& app, int family) {
    // Launches that exist win over the plan, so during a run the list shows what runs and not what
    // the edited settings would start. A stage that plants launches has to clear them again, or
    // later counts come from them.
    const auto& launches = app.supervisor().receiving() || !app.supervisor().launches().empty()
                               ? app.supervisor().launches()
                               : app.pages().planned();
    static const char* const names[] = {"FT8", "JS8", "WSPR"};
    std::vector<std::string> out;
    for (const auto& launch : launches)
        for (const auto& c : launch.options.decoder_channels)
            if (family < 0 || family_of(c.mode) == names[family])
                out.push_back(std::string(digital_mode_name(c.mode)) + " " +
                              platform::mhz_text(c.dial));
    return out;
}

// Configuration pages, table geometry and pointer rows.
void configuration_pages(App& app, Scenario&) {
    auto& table = app.pages().table();
    // Pictures are taken only when this variable names a file; without it the checks run alone.
    const char* modes_shot = std::getenv("MORLITH_MODES_SHOT");
    // The tour's size: wide enough for three receiver cards on a line, which the SDR Config
    // page needs to show the three-receiver session without scrolling.
    GtkWindow* window = GTK_WINDOW(app.window());
    int width = 0, height = 0;
    // Only the width is changed for the stage; the height is passed back as it was.
    gtk_window_get_size(window, &width, &height);
    gtk_window_resize(window, 1280, height);
    // Puts the size back when the stage ends, also when a check throws, because the destructor
    // runs in both cases. The wait in it lets the resize take effect before the next stage
    // measures anything.
    struct Restore {
        GtkWindow* window;
        int width, height;
        ~Restore() {
            gtk_window_resize(window, width, height);
            settle();
        }
    } restore{window, width, height};
    for (int page : {modes_page, sdr_page}) {
        show_page(app, page);
        settle();
        GtkAdjustment* adjustment = page_adjustment(app, page);
        if (page == sdr_page)
            if (const char* shot = std::getenv("TELLOMAR_GUI_CONFIG_SCREENSHOT"))
                require(save_picture(app, shot), "SDR Config screenshot failed");
        // The two count calls come first because operator[] on the table's own maps would add an
        // empty row or cell, and the loops over all cells below would then meet a null box.
        GtkWidget* ft8_20 = table.cells.count("FT8") && table.cells["FT8"].count("20")
                                ? table.cells["FT8"]["20"]
                                : nullptr;
        if (page == modes_page) {
            if (modes_shot) {
                // Lights the FT8 row, so the picture shows the table as it looks under the
                // pointer.
                if (auto at = corner_in(ft8_20, table.grid)) table.hover(at->first, at->second);
                settle();
                require(save_picture(app, modes_shot), "Modes / Frequencies screenshot failed");
            }
            // Gathers the distinct heights of all cells. One entry means they agree; an empty
            // table gives none and fails too.
            std::set<int> heights;
            for (auto& [row, bands] : table.cells)
                for (auto& [band, box] : bands)
                    heights.insert(gtk_widget_get_allocated_height(box));
            require(heights.size() == 1, "The table's cells are not all one height");

            // The chips and station rows have to be open and laid out before their positions mean
            // anything, hence the wait after opening.
            gtk_expander_set_expanded(GTK_EXPANDER(table.fax_expander), TRUE);
            settle();
            GtkWidget* boston = table.station_boxes.count("NMF Boston")
                                    ? table.station_boxes["NMF Boston"]
                                    : nullptr;
            if (modes_shot) {
                if (auto at = corner_in(boston, table.grid)) table.hover(at->first, at->second);
                settle();
                save_picture(app, std::string(modes_shot) + ".fax.png");
            }
            // Maps each grid column to the distinct x positions of its chips. Column 0 at {12} and
            // column 1 at {140} line up, while {140, 143} in one column does not. At least two
            // columns are asked for, as a single one would say nothing about alignment between
            // rows.
            std::map<int, std::set<int>> columns;
            for (auto& [id, chip] : table.fax_boxes) {
                int left = 0;
                // "left-attach" is a property the parent grid keeps for its child, so it is asked
                // of the chip's parent and not of the chip.
                gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(chip)), chip,
                                        "left-attach", &left, nullptr);
                GtkAllocation a;
                gtk_widget_get_allocation(chip, &a);
                columns[left].insert(a.x);
            }
            bool lined_up = columns.size() >= 2;
            for (auto& [left, xs] : columns) lined_up = lined_up && xs.size() == 1;
            require(lined_up, "The weather fax chips do not line up in columns");
            // Closed again for two later checks: the station row must not be named while it is
            // shut, and the page's height is measured without the fax list.
            gtk_expander_set_expanded(GTK_EXPANDER(table.fax_expander), FALSE);
            settle();

            auto ft8 = corner_in(ft8_20, table.grid);
            require(ft8.has_value(), "FT8 cell has no place in the table");
            // hover does what pointer motion would and leaves the lit row in hover_row. The checks
            // after it use row_at, which answers for a point without lighting anything.
            table.hover(ft8->first, ft8->second);
            require(table.hover_row == "FT8",
                    "Pointer in an FT8 cell did not light the FT8 row: " + table.hover_row);
            GtkWidget* rtty_40 = table.cells.count("rtty") && table.cells["rtty"].count("40")
                                     ? table.cells["rtty"]["40"]
                                     : nullptr;
            auto rtty = corner_in(rtty_40, table.grid);
            require(rtty && table.row_at(rtty->first, rtty->second) == std::string("rtty"),
                    "Pointer in an RTTY cell did not name the RTTY row");
            // An empty name is the answer for a point that belongs to no row, such as the band
            // header, while "*" stands for the All modes row. Each corner is tested for a value
            // first, so a box without a place fails the check instead of being read.
            auto header = corner_in(
                table.band_headers.count("20") ? table.band_headers["20"] : nullptr, table.grid);
            require(header && table.row_at(header->first, header->second) == std::string(""),
                    "Pointer in the band header named a row");
            auto every = corner_in(table.every_box, table.grid);
            require(every && table.row_at(every->first, every->second) == std::string("*"),
                    "Pointer in the All modes row did not name it");
            // The station's box can still have a position although its row is shut, so row_at has
            // to take the closed list into account and not only the coordinates.
            auto closed = corner_in(boston, table.grid);
            require(closed && table.row_at(closed->first, closed->second) == std::string(""),
                    "A closed fax station row was named");
            // (-1, -1) lies outside the table and stands for the pointer leaving it.
            table.hover(-1, -1);
            require(table.hover_row.empty(), "Leaving the table left a row lit");
        }
        // The upper bound is the height of the content and the page size the height in view. One
        // pixel of difference is allowed for rounding: 900.8 against 900 passes, 901.5 against 900
        // counts as scrolling.
        const double upper = gtk_adjustment_get_upper(adjustment),
                     size = gtk_adjustment_get_page_size(adjustment);
        if (upper > size + 1) {
            char numbers[96];
            std::snprintf(numbers, sizeof numbers, "%f / %f", upper, size);
            // The message carries the window width, table height and cell height, because whether
            // a page fits depends on the fonts and sizes of the machine it runs on.
            throw std::runtime_error(
                "Configuration page " + std::to_string(page) + " scrolls: " + numbers + "; width=" +
                std::to_string(gtk_widget_get_allocated_width(app.window())) + "; table " +
                std::to_string(gtk_widget_get_allocated_height(table.grid)) + " px, a cell " +
                std::to_string(ft8_20 ? gtk_widget_get_allocated_height(ft8_20) : 0) + " px");
        }
    }
}

// A multi-receiver session through a session file.
void session_round_trip(App& app, Scenario&) {
    std::string folder;
    try {
        folder = harness::make_temp_folder("tellomar-gui-profile");
    } catch (const std::exception&) {
        // Any failure to make the folder is reported under this one message, whatever the harness
        // said.
        throw std::runtime_error("Cannot create profile test directory");
    }
    const std::string file = folder + "/session.conf";
    launcher::save_session(file, app.pages().area().session());
    apply(app, launcher::load_session(file));
    // The nine bands with FT8 and FT4 have to come back from the file as 18 channels.
    require(channel_list(app, 0).size() == 18, "Saved multi-receiver session did not restore");
    // With an error code, remove_all reports a failure by value, so a folder that cannot be
    // removed does not end the stage.
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The defaults for new receivers are the shared controls: they travel in the session's
    // shared values, apart from each receiver's own values, an empty one included.
    require(app.pages().area().default_widgets.count("audio-gain") &&
                app.pages().area().default_widgets.count("antenna"),
            "The SDR Config page has no Defaults for new receivers card");
    // ONE's own antenna goes to the API default (empty), the value that must not take the
    // shared default.
    if (app.pages().area().receiver_widgets.count("ONE"))
        app.pages().area().card_set("ONE", "antenna", "");
    // Set after ONE's antenna was emptied, so the shared "A" is there to be taken wrongly. The
    // gain of 3.25 marks the shared values, so their return from the file can be seen.
    app.pages().area().set_defaults({{"audio-gain", "3.25"}, {"antenna", "A"}});
    app.pages().changed();
    // Keeps three cases apart: no receiver or no "antenna" key gives no value, a key with an empty
    // text gives "". The comparisons with optional("") pass only for a key that is present and
    // empty, which is the explicit choice of the API default.
    auto first_antenna = [](const launcher::SessionProfile& session) -> std::optional<std::string> {
        if (session.receivers.empty()) return std::nullopt;
        auto it = session.receivers[0].values.find("antenna");
        if (it == session.receivers[0].values.end()) return std::nullopt;
        return it->second;
    };
    auto session = app.pages().area().session();
    require(setting(app, "audio-gain") == "3.25" &&
                first_antenna(session) == std::optional<std::string>(""),
            "Defaults or explicit API-default override were not represented in session");
    // The folder was removed after the first round, so it has to be made again before the second
    // save.
    fs::create_directories(folder, ec);
    launcher::save_session(file, session);
    apply(app, launcher::load_session(file));
    fs::remove_all(folder, ec);
    // Read from the default controls themselves this time, so the values must have reached the
    // widgets and not only the session.
    auto defaults = app.pages().area().default_values();
    require(defaults["audio-gain"] == "3.25" &&
                first_antenna(app.pages().area().session()) == std::optional<std::string>(""),
            "Default controls or empty per-device override lost on restore");
}

// Start-up picks the session file, falls back to the older file, then to the built-in selection.
void startup_files(App& app, Scenario&) {
    // The temporary home is set up before the two paths are asked for, and that order must stay:
    // the stage overwrites and spoils the files at those paths.
    harness::TemporaryHome home("tellomar-gui-startup");
    const std::string session_file = launcher::config_path("session.conf");
    const std::string legacy_file = launcher::config_path("gui.conf");
    std::error_code ec;
    fs::create_directories(fs::path(session_file).parent_path(), ec);
    launcher::save_session(session_file, app.pages().area().session());
    launcher::Values legacy = launcher::defaults();
    // The band 30 marks this file. The session file gives 18 channels and the built-in selection
    // gives "20", so each check can tell which of the three sources won.
    legacy["bands"] = "30";
    launcher::save(legacy_file, legacy);

    // With both files readable the session file is taken, and loading it must not start reception.
    app.sessions().restore_profile();
    require(channel_list(app, 0).size() == 18 && app.sessions().profile_path() == session_file &&
                !app.supervisor().receiving(),
            "Startup did not restore multi-device session without reception");

    // Truncates the file and leaves a single key that the loader has to refuse. The stream is a
    // temporary, closed at the end of the statement, so the text is on disk before the next
    // restore reads it.
    auto spoil = [](const std::string& path) {
        std::ofstream(path, std::ios::trunc) << "bad-key=1\n";
    };
    spoil(session_file);
    app.sessions().restore_profile();
    // The older file knows no receivers, so the list has to be empty; receivers from the restore
    // before must not stay behind.
    require(app.sessions().profile_path() == legacy_file && setting(app, "bands") == "30" &&
                app.pages().area().session().receivers.empty(),
            "Legacy fallback retained previous receiver selections");

    spoil(legacy_file);
    app.sessions().restore_profile();
    // With both files refused, no receiver is selected and Start has to be greyed. The receivers
    // return in the next stage, which applies the working profile taken before any of this.
    require(setting(app, "bands") == "20" && !sensitive(app.supervisor().start_button()),
            "Invalid startup files did not restore safe explicit-selection defaults");
}

// Checks the planned channels for a smaller selection: six bands with FT8 and FT4 are 12 channels.
// It then leaves band 20 with ONE as the only enabled receiver, the state in which rf_gain reads
// its first gain.
void channel_preview(App& app, Scenario& s) {
    s.working.values["bands"] = "40,30,20,17,15,12";
    receiver(s.working, "THREE")->enabled = false;
    apply(app, s.working);
    require(channel_list(app, 0).size() == 12, "12 channel preview failed");
    s.working.values["bands"] = "20";
    receiver(s.working, "TWO")->enabled = false;
    apply(app, s.working);
}

// The RF gain drop-down of ONE's card (an RSP2) maps gain states per band and input.
void rf_gain(App& app, Scenario& s) {
    auto card = app.pages().area().receiver_widgets.find("ONE");
    require(card != app.pages().area().receiver_widgets.end() && card->second.count("lna-state"),
            "ONE has no RF Gain control on SDR Config");
    GtkWidget* lna = card->second.at("lna-state");
    // The combo hands over a newly allocated text, or null when no row is active, so it is copied
    // and freed here; g_free accepts null.
    auto text = [lna] {
        gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(lna));
        std::string out = t ? t : "";
        g_free(t);
        return out;
    };
    // Changes one value on ONE's card and waits, so the drop-down's text and the Start button are
    // read after the window has reacted.
    auto set = [&](const std::string& key, const std::string& value) {
        app.pages().area().card_set("ONE", key, value);
        settle();
    };
    set("lna-state", "8");
    // The expected texts use the minus sign U+2212, not a hyphen. The stage walks state 8 on
    // antenna A (-64 dB), state 8 on HiZ (unavailable), state 3 on HiZ (-18 dB) and state 3 on A
    // (-21 dB), so the same state has to give a different value for each input.
    require(text() == "\u221264 dB" && sensitive(app.supervisor().start_button()),
            "Per-model HF RF Gain mapping failed");
    set("antenna", "HiZ");
    // A state that the new input does not offer has to stay selected and be shown as unavailable,
    // with Start blocked, instead of changing to a neighbour without a word.
    require(!sensitive(app.supervisor().start_button()) && contains(text(), "unavailable"),
            "Invalid per-device gain state was silently replaced");
    // Kept because the button pressed below moves to another tab; the page is put back once that
    // move was seen.
    const int remembered = current_page(app);
    show_page(app, modes_page);
    settle();
    const std::string warning = shown_text(app.pages().area().plan_warning);
    // The text has to name the receiver, the refused state and the control that mends it. A hidden
    // warning reads as "" and fails here too.
    require(contains(warning, "RSP2 \u00b7 ONE cannot be used: RF gain state 8 is not available") &&
                contains(warning, "Change RF Gain (now 8) in SDR Config."),
            "Unavailable RF gain state is not named where Start is blocked");
    require(gtk_widget_get_visible(app.pages().area().fix_button) &&
                std::string(gtk_button_get_label(GTK_BUTTON(app.pages().area().fix_button))) ==
                    "Open SDR Config",
            "Unavailable RF gain state offers no way to its setting");
    // Emits the button's clicked signal, so the same handler runs as for a real press.
    gtk_button_clicked(GTK_BUTTON(app.pages().area().fix_button));
    settle();
    // On a busy machine the window may get there a little later.
    harness::wait_until([&] { return current_page(app) == sdr_page; },
                        "Open SDR Config did not open the page", 5);
    show_page(app, remembered);
    set("lna-state", "3");
    require(text() == "\u221218 dB" && sensitive(app.supervisor().start_button()),
            "Per-device input gain mapping did not recover");
    set("antenna", "A");
    require(text() == "\u221221 dB", "Per-device antenna did not update gain mapping");
    // Taken anew from the window, so the working profile carries the gain state and antenna set
    // above. With ONE alone on three bands, the next stage starts from six channels: FT8 and FT4
    // on 40, 30 and 20.
    s.working = working_profile(app);
    s.working.values["bands"] = "40,30,20";
    receiver(s.working, "TWO")->enabled = false;
    receiver(s.working, "THREE")->enabled = false;
    apply(app, s.working);
}

// Feeds decoder log lines and follows them into the counters, the labels and the five-minute
// rates, then into a reset and into results that no plan names. Several expected numbers build on
// lines fed earlier, so lines cannot be moved or added without recounting.
void decode_counts(App& app, Scenario& s) {
    apply(app, s.working);
    show_page(app, ft8_page);
    settle();
    // Passes a line on as if it had just been decoded. The fixed stamps are moved to the present
    // with their distances kept: 261003_120000 becomes one minute ago and 261003_120015 becomes 45
    // seconds ago. Lines without a readable stamp, such as the "jobs" line, go through unchanged.
    auto feed = [&](std::string line, bool current, const std::string& label) {
        const auto space = line.find(' ');
        // The stamp is the 13 characters after the first space, so the line must reach at least 14
        // past it before substr and replace use that range.
        if (space != std::string::npos && line.size() >= space + 14) {
            if (auto stamp = launcher::decode_timestamp(line.substr(space + 1, 13))) {
                const double base = *launcher::decode_timestamp("261003_120000");
                const std::time_t moved =
                    static_cast<std::time_t>(std::time(nullptr) - 60 + (*stamp - base));
                std::tm t{};
                gmtime_r(&moved, &t);
                // yymmdd_HHMMSS takes 13 characters and the closing zero, which fits in 16.
                char text[16];
                std::strftime(text, sizeof text, "%y%m%d_%H%M%S", &t);
                line.replace(space + 1, 13, text);
            }
        }
        // Flushing right after the append brings the counts into the labels now, so the checks
        // need not wait for a timer.
        app.logs().append(line, current, label);
        app.live().flush_counts();
    };
    const std::string one = "RSP2 \u00b7 ONE";
    // The lines that count are 12 + 3 + 4 + 0 + 2 = 21 spots in five decodes. The "jobs" line
    // repeats that total and must not be added, and the 99 spots are fed as not current and must
    // stay out.
    feed("FT8 261003_120000 14.074000 MHz: 12 spots; callsigns=XQ1AB,XQ2CD,XQ1AB", true, one);
    feed("FT8 261003_120015 14.074000 MHz: 3 spots; callsigns=xq1ab,XQ3EF", true, one);
    feed("FT4 261003_120000 14.080000 MHz: 4 spots; callsigns=XQ1AB", true, one);
    feed("FT4 261003_120007 14.080000 MHz: 0 spots; callsigns=", true, one);
    feed("FT8 261003_120000 7.074000 MHz: 2 spots; callsigns=XQ2CD", true, one);
    feed("FT8 jobs: completed=5, spots=21", true, one);
    feed("FT8 261003_120030 14.074000 MHz: 99 spots; callsigns=XQ4GH", false, one);
    require(app.live().spot_total == 21 && app.live().periods == 5,
            "Aggregate activity counts failed");

    using Key = telemetry_gui::LiveArea::CountKey;
    // A counter is found by the receiver's label together with mode and frequency, so the label
    // must match the fed one to the character, middle dot included.
    const Key ch1{one, telemetry::make_channel_key("FT8", 14074000)};
    const Key ch2{one, telemetry::make_channel_key("FT4", 14080000)};
    const Key ch3{one, telemetry::make_channel_key("FT8", 7074000)};
    // Stands in for a channel without counts, so the lambda can return a reference without adding
    // an entry. It is static because the reference outlives the call.
    static const telemetry::Counts none;
    auto counts = [&app](const Key& key) -> const telemetry::Counts& {
        auto it = app.live().counts.find(key);
        return it == app.live().counts.end() ? none : it->second;
    };
    // "(no row)" equals no expected text, so a row that does not exist shows up in the check. The
    // order of the labels in the array has to match the enum below.
    auto text = [&app](const Key& key, int which) -> std::string {
        auto it = app.live().counter_labels.find(key);
        if (it == app.live().counter_labels.end()) return "(no row)";
        GtkWidget* labels[] = {it->second.spots, it->second.decodes, it->second.unique,
                               it->second.average};
        return gtk_label_get_text(GTK_LABEL(labels[which]));
    };
    enum { spots_label, decodes_label, unique_label, average_label };
    // 12 + 3 spots in two decodes for 20 m FT8. The FT4 decode with 0 spots still counts as a
    // decode, so that channel has 4 spots in two.
    require(counts(ch1).spot_count == 15 && counts(ch1).decode_count == 2,
            "Repeated channel results did not accumulate");
    require(
        counts(ch2).spot_count == 4 && counts(ch2).decode_count == 2 && counts(ch3).spot_count == 2,
        "Mode, band or zero-spot decode counts were combined incorrectly");
    app.live().flush_counts();
    require(text(ch1, spots_label) == "15" && text(ch2, decodes_label) == "2",
            "Channel labels did not refresh");
    // XQ1AB appears three times on the first channel, once in lower case, and counts as one
    // sender; with XQ2CD and XQ3EF that makes three. The same call on FT4 counts there again, as
    // each channel keeps its own set.
    require(counts(ch1).callsigns.size() == 3 && counts(ch2).callsigns.size() == 1 &&
                counts(ch3).callsigns.size() == 1,
            "Unique senders combined modes/bands or counted repeats");
    // The average is spots per decode: 15 / 2 = 7.50 and 4 / 2 = 2.00.
    require(text(ch1, unique_label) == "3" && text(ch1, average_label) == "7.50" &&
                text(ch2, average_label) == "2.00",
            "Unique/average labels failed");

    // The five-minute window, on plain seconds.
    auto& first = app.live().counts[ch1];
    // Each entry maps a second to its spots and decodes. At 1300 the entry of 1000 is exactly 300
    // s old and out, 1001 and 1299 are in, and 1301 lies ahead and is ignored. The average is (12
    // + 0) / 2 = 6.00. With the 3 spots of 7 MHz there are 15 in five minutes, so 15 x 12 = 180 an
    // hour.
    first.yields.clear();
    first.yields[1000] = {100, 1};
    first.yields[1001] = {12, 1};
    first.yields[1299] = {0, 1};
    first.yields[1301] = {999, 1};
    app.live().counts[ch3].yields[1250] = {3, 1};
    auto metric = [&app] {
        return std::string(gtk_label_get_text(GTK_LABEL(app.live().metric_label)));
    };
    // The time is handed in, so the window's edges can be checked to the second. The entries of
    // the lines fed above carry present-day times and lie far ahead of 1300, so they are ignored
    // as well.
    app.live().refresh(1300);
    require(contains(metric(), " /  180 spots/hr"),
            "Combined five-minute rate omitted another band or included stale/future results");
    require(text(ch1, average_label) == "6.00",
            "Five-minute average boundary, zero-job or future filtering failed");
    // The rates are worked out from the yields alone; the totals since the start must not move
    // with them.
    require(counts(ch1).spot_count == 15 && counts(ch1).decode_count == 2,
            "Rolling average changed lifetime counters");
    // At 1601 the newest planted entry, 1301, is exactly 300 s old and drops out like 1000 did
    // before.
    app.live().refresh(1601);
    require(contains(metric(), " /  0 spots/hr"),
            "Combined spot rate did not expire without new results");
    // Without a decode in the window there is nothing to divide by, so a dash is shown and not
    // 0.00.
    require(text(ch1, average_label) == "\u2014",
            "Rolling average did not expire without new results");

    // Editing the settings while receivers run leaves the running channels shown.
    SelfTestPort::launches(app.supervisor()) =
        launcher::plan_receivers(app.pages().area().session());
    // A child that is only marked as a follower, together with the planned launches, stands for
    // running receivers without any program being started.
    auto follower = std::make_unique<Supervisor::Child>();
    follower->follower = true;
    SelfTestPort::children(app.supervisor()).push_back(std::move(follower));
    app.pages().changed();
    // A copy, so it keeps the list from before the edits and can be compared after each of them.
    const auto running = app.live().activity_channels;
    // Setting the state emits the toggled signal, so the table reacts as it does to a click.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(band_box(app, "40")), FALSE);
    require(app.live().activity_channels == running,
            "Editing settings changed running channel list");
    // Switching off both modes leaves a selection that decodes nothing. Going through the model
    // skips the table's click handling, so the refresh and the change callback are called by hand;
    // the callback may be unset.
    for (const char* row : {"FT8", "FT4"}) {
        app.pages().table().model.set_row(row, false);
        app.pages().table().refresh();
        if (app.pages().table().changed) app.pages().table().changed("");
    }
    require(app.live().activity_channels == running, "Invalid edits hid running channels");
    // The planted children and launches have to go before the settings are applied again, since
    // existing launches are preferred to the plan and would hide it from later stages.
    SelfTestPort::children(app.supervisor()).clear();
    SelfTestPort::launches(app.supervisor()).clear();
    apply(app, s.working);
    // Clears the live area and the meters, then lets the pages build the rows again, because the
    // checks below read labels of rows that must exist. The reference `first` points into the
    // counts and must not be used from here on.
    app.live().reset();
    app.meters().reset_counts();
    app.pages().changed();
    require(app.live().spot_total == 0 && app.live().periods == 0 && app.live().counts.empty(),
            "Session counts did not reset");

    // Zero results, and results of channels that no plan names.
    require(text(ch1, spots_label) == "0", "Channel labels did not reset");
    // Before any decode the spots read 0, while average and unique senders show a dash for "not
    // known yet". One decode with no spots turns them into 0.00 and 0, as the next lines check.
    require(text(ch1, average_label) == "\u2014" && text(ch1, unique_label) == "\u2014",
            "New channel counters did not reset");
    feed("FT8 261003_120000 14.074000 MHz: 0 spots; callsigns=", true, one);
    require(text(ch1, unique_label) == "0" && text(ch1, average_label) == "0.00",
            "Zero-result decode counters failed");
    launcher::ReceiverLaunch legacy;
    legacy.serial = "legacy";
    legacy.model = "Receiver";
    // A plan whose only launch has no channels, so that the results fed next belong to no planned
    // row and have to get one of their own.
    app.pages().show_plan({legacy});
    const Key unplanned{"", telemetry::make_channel_key("FT4", 18104000)};
    feed("FT4 261003_120000 18.104000 MHz: 7 spots", true, "");
    require(app.live().counter_labels.count(unplanned),
            "Unconfigured service channel result was hidden");
    // The line has spots but no callsigns field, so the number of senders is unknown and a dash is
    // right, not 0.
    require(text(unplanned, unique_label) == "\u2014", "Legacy log invented unique callsigns");
    feed("FT4 261003_120007 18.104000 MHz: 1 spots; callsigns=XQ1AB", true, "");
    // One sender is now known by name, but the seven earlier spots had no names, so the count can
    // only be a lower limit.
    require(text(unplanned, unique_label) == "\u22651",
            "Partial legacy history treated as complete");
}

// The decoder check needs both programs of WSJT-X: a missing one fails the stage by its
// name, whatever else the path holds and whatever the reception mode.
void decoders_found(App& app) {
    // Looks for the programs first, then reads the list, which holds the modes whose program was
    // not found.
    app.discovery().check_helpers();
    const auto& missing = app.discovery().helper_checks();
    // Names the program the settings ask for, or the usual one when the setting is empty, so the
    // message names what was really looked for.
    auto name = [&](const std::string& key, const std::string& fallback) {
        const std::string value = setting(app, key);
        return value.empty() ? fallback : value;
    };
    // Built so that one missing program reads "jt9 is" and two read "jt9 and wsprd are"; the verb
    // below is chosen by looking for " and ".
    std::string names;
    if (missing.count("FT8")) names = name("decoder", "jt9");
    if (missing.count("WSPR"))
        names += (names.empty() ? "" : " and ") + name("wspr-decoder", "wsprd");
    require(names.empty(), names + (names.find(" and ") == std::string::npos ? " is" : " are") +
                               " not installed; the decoder check needs jt9 and wsprd from "
                               "WSJT-X (the wsjtx package)");
}

void known_modes(App& app, Scenario& s) {
    auto& table = app.pages().table();
    auto values = settings_of(app);
    // The two keys have three states: all modes on writes known-channels=true and no list, some on
    // adds known-modes with those left, none on writes known-channels=false and again no list. The
    // stage passes through all three.
    require(values["known-channels"] == "true" && !values.count("known-modes"),
            "Known-frequency modes are not all on by default");
    // Goes through the table's own click handling with the state wanted, so the model and the
    // session follow as for the user.
    auto untick = [&](const std::string& row) {
        auto it = table.row_boxes.find(row);
        require(it != table.row_boxes.end(),
                "The Modes / Frequencies table has no " + row + " row");
        table.click(it->second, false);
    };
    untick("rtty");
    untick("sstv");
    require(setting(app, "known-modes") == "cw,psk31,olivia,vorq,wefax,msk144",
            "Unticked known-frequency modes were not left out");
    // rtty and sstv are off already, so a click with false has to set the box and not flip it.
    for (const char* row : {"cw", "psk31", "rtty", "olivia", "vorq", "sstv", "wefax", "msk144"})
        untick(row);
    values = settings_of(app);
    require(values["known-channels"] == "false" && !values.count("known-modes"),
            "Known frequencies still decode with every mode unticked");
    apply(app, s.working);
    // The working profile holds no known-modes key, since working_profile removed it, and an
    // absent key has to mean every mode.
    require(active(table.row_boxes["rtty"]) && active(table.row_boxes["wefax"]),
            "A profile without known-modes did not tick every mode");

    // Kept so that the setting can be put back exactly at the end of the stage.
    const std::string decoder = app.pages().area().get("decoder");
    // Looked up now: a window that never looked has no list to come back to.
    app.discovery().check_helpers();
    // A copy on purpose: the list is looked up again twice below, and the last result is compared
    // with this one.
    const auto before = app.discovery().helper_checks();
    app.pages().area().set("decoder", "/nonexistent/jt9-for-the-test");
    app.discovery().check_helpers();
    const auto& missing = app.discovery().helper_checks();
    // FT8 and FT4 are decoded by the program whose path was spoiled, while WSPR has its own and
    // must not be touched.
    require(missing.count("FT8") && missing.count("FT4") && !missing.count("WSPR"),
            "A missing jt9 did not grey FT8 and FT4 alone");
    require(!sensitive(table.row_boxes["FT8"]), "The FT8 row box stayed sensitive without jt9");
    for (auto& [band, box] : table.cells["FT8"]) {
        // Bands that no enabled receiver setting covers are greyed for another reason, so they say
        // nothing about the decoder.
        if (!table.model.covered(band)) continue;
        // The tooltip is a newly allocated copy, or null when there is none. The text is examined
        // before the copy is freed, and only the result is used afterwards.
        const gchar* tip = gtk_widget_get_tooltip_text(box);
        const bool reason = tip && contains(tip, "not installed");
        g_free(const_cast<gchar*>(tip));
        require(!sensitive(box) && reason, "FT8 boxes were not greyed with the reason without jt9");
    }
    // The path is put back and the lookup repeated, as the list describes the last lookup and not
    // the present setting.
    app.pages().area().set("decoder", decoder);
    app.discovery().check_helpers();
    require(app.discovery().helper_checks() == before,
            "The greyed modes did not come back with jt9");
    for (auto& [band, box] : table.cells["FT8"])
        if (table.model.covered(band))
            require(sensitive(box), "FT8 boxes stayed greyed after jt9 came back");
}

// The Logs tab's program log: bounded, and Follow latest keeps the newest line in view.
void program_log(App& app, Scenario&) {
    show_page(app, logs_page);
    settle();
    // Buffers 0, 1 and 2 are the FT8, JS8 and WSPR decode logs; 3 is the program log.
    GtkTextBuffer* buffer = app.logs().buffer(3);
    // Fifty lines more than the limit of 1500, so old lines have to be trimmed while the view
    // follows.
    for (int i = 0; i < 1550; ++i) app.logs().append("Receive statistics", true, "");
    require(gtk_text_buffer_get_line_count(buffer) <= 1500, "Program log is unbounded");
    GtkAdjustment* a = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.logs().program_view()));
    // The largest value an adjustment can take is its upper bound less the page size. Less than a
    // pixel away counts as the bottom.
    auto at_bottom = [a] {
        return std::abs(gtk_adjustment_get_value(a) -
                        (gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a))) < 1;
    };
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] { return gtk_adjustment_get_upper(a) > gtk_adjustment_get_page_size(a); },
        "Log scrolling test has no overflow", 5);
    // What the view must reach it may reach a little later on a busy display.
    harness::wait_until(
        at_bottom, "Follow latest did not reach the bottom after a burst and history trimming", 5);

    GtkToggleButton* follow = GTK_TOGGLE_BUTTON(app.logs().follow_latest());
    gtk_toggle_button_set_active(follow, FALSE);
    // Moves the view away from the end while following is off. The value is read back after the
    // loop, because the adjustment may limit what was asked for.
    gtk_adjustment_set_value(a, 200);
    long_pause_loop();
    const double v = gtk_adjustment_get_value(a);
    app.logs().append("New result while follow is paused", true, "");
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until([&] { return gtk_adjustment_get_value(a) <= v + 1 && !at_bottom(); },
                        "Paused follow jumped to the latest entry", 5);
    // No line is added here: switching the box on has to bring the view to the output that is
    // already there.
    gtk_toggle_button_set_active(follow, TRUE);
    long_pause_loop();
    harness::wait_until(at_bottom,
                        "Re-enabling Follow latest did not jump to existing latest output", 5);

    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_line(buffer, &from, 100);
    to = from;
    gtk_text_iter_forward_chars(&to, 7);
    gtk_text_buffer_select_range(buffer, &from, &to);
    // A single line of 1500 wide letters wraps over several rows, so the bottom moves by more than
    // one row for one entry.
    app.logs().append(std::string(1500, 'W'), true, "");
    long_pause_loop();
    harness::wait_until(at_bottom, "Follow latest missed the bottom of a wrapped result", 5);
    GtkTextIter s0, s1;
    // Compares the length and not the offsets, since trimming old lines at the start shifts every
    // offset after them.
    require(gtk_text_buffer_get_selection_bounds(buffer, &s0, &s1) &&
                gtk_text_iter_get_offset(&s1) - gtk_text_iter_get_offset(&s0) == 7,
            "Following output changed selected log text");
    // Another width wraps the text anew and changes the height of the content without any new
    // line, and the view has to stay at the end. The size is not put back, so the next stages
    // start with it.
    gtk_window_resize(GTK_WINDOW(app.window()), 1120, 900);
    long_pause_loop();
    // A busy display settles the resize (and the view's new wrapping) a little later.
    harness::wait_until(at_bottom, "Follow latest lost the bottom after resizing", 5);
    // An emptied buffer leaves nothing to scroll; following has to pick up again once 100 new
    // lines overflow the view.
    gtk_text_buffer_set_text(buffer, "", -1);
    long_pause_loop();
    for (int i = 0; i < 100; ++i) app.logs().append("Output after clearing the log", true, "");
    long_pause_loop();
    harness::wait_until(at_bottom, "Follow latest stopped working after clearing the log", 5);
}

namespace {

// The decode log selector: the family's choice above the decode view.
void select_decodes(App& app, int family) {
    // Searches the widget tree for the radio button that carries the family's number as object
    // data, so it depends neither on the button's text nor on its place. It is a std::function
    // because a plain lambda cannot call itself by name.
    std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
        if (GTK_IS_RADIO_BUTTON(w) &&
            g_object_get_data(G_OBJECT(w), "decode-family") == GINT_TO_POINTER(family))
            return w;
        if (!GTK_IS_CONTAINER(w)) return nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(w));
        GtkWidget* found = nullptr;
        for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data));
        // The list belongs to the caller and is freed here; the widgets in it stay with their
        // container.
        g_list_free(children);
        return found;
    };
    GtkWidget* choice = find(app.logs().page());
    require(choice != nullptr, "The decode log has no choice for that family");
    // Activating the button emits its signal, and the log page then swaps the buffer of the decode
    // view, which callers wait for.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(choice), TRUE);
}

}  // namespace

namespace {

// A log line's time stamp.
std::string stamp(std::time_t t) {
    // Broken down in UTC, whatever the machine's time zone, in the same yymmdd_HHMMSS form that
    // decode_counts feeds. The 13 characters and the closing zero fit in 16.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d_%H%M%S", &tm);
    return std::string(text);
}

// The spot count a Live card shows for one receiver's channel.
std::string spots_label(App& app, const std::string& label, const std::string& mode, double hz) {
    // Uses find so that asking for a channel adds no row, and gives "" when there is none, which
    // equals no count.
    auto it = app.live().counter_labels.find({label, telemetry::make_channel_key(mode, hz)});
    return it == app.live().counter_labels.end() ? std::string()
                                                 : gtk_label_get_text(GTK_LABEL(it->second.spots));
}

// The WSPR family beside FT8 and JS8: its own tab, log, counters and smoothing.
void live_wspr_pages(App& app, Scenario& s) {
    GtkTextBuffer* ft8_log = app.logs().buffer(0);
    // A copy: the WSPR settings go to the window only, and the scenario's working profile keeps
    // the JS8 ones.
    auto wspr = s.working;
    wspr.values["modes"] = "FT8,FT4,JS8,WSPR";
    wspr.values["bands"] = "20,60";
    receiver(wspr, "TWO")->enabled = true;
    // The space in the path is deliberate, as the value has to come back whole.
    wspr.values["wspr-decoder"] = "/tmp/wspr decoder";
    wspr.values["callsign"] = "K1ABC";
    wspr.values["grid"] = "EM84";
    wspr.values["wsprnet"] = "true";
    app.live().reset();
    app.meters().reset_counts();
    apply(app, wspr);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            return app.pages().table().model.row_any("WSPR") &&
                   app.pages().area().get("wsprnet") == "true" &&
                   setting(app, "wspr-decoder") == "/tmp/wspr decoder";
        },
        "WSPR settings did not round-trip", 5);
    // The FT8 tab shows FT8 and FT4 on 20 and 60 m, four channels, although JS8 and WSPR are
    // selected as well.
    require(sensitive(band_box(app, "60")) && app.live().activity_channels.size() == 9 &&
                app.live().shown_channels.size() == 4,
            "WSPR disabled shared 60m or mixed into FT8 tab");
    GtkTextBuffer* js8_log = app.logs().buffer(1);
    const int ft8_before = gtk_text_buffer_get_line_count(ft8_log),
              js8_before = gtk_text_buffer_get_line_count(js8_log);
    // The start of the last WSPR slot that is over. Slots are two minutes long and begin on even
    // minutes: at second 1000 the division gives 960, and one slot earlier is 840, which ended at
    // 960.
    const std::time_t t = std::time(nullptr) / 120 * 120 - 120;
    std::string label;
    // The planner decides which receiver gets WSPR on 20 m, so its label is looked up instead of
    // assumed. The frequency is rounded to whole hertz before it is compared, because it is stored
    // as a floating-point number.
    for (const auto& l : app.pages().planned())
        for (const auto& c : l.options.decoder_channels)
            if (c.mode == DigitalMode::WSPR && std::llround(c.dial) == 14095600)
                label = l.model + " \u00b7 " + l.serial;
    require(!label.empty(), "No planned receiver decodes WSPR on 20m");
    app.logs().append("WSPR " + stamp(t) + " 14.095600 MHz: 4 spots; callsigns=XQ1AB", true, label);
    show_page(app, wspr_page);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            // Family 2 is WSPR. Exactly one channel has to remain, its 20 m one.
            return app.live().family == 2 && app.live().shown_channels.size() == 1 &&
                   app.live().shown_channels[0].first == "WSPR";
        },
        "Live WSPR channels not isolated", 5);
    activity_look::check_graph_columns(app);
    select_decodes(app, 2);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            return gtk_text_view_get_buffer(GTK_TEXT_VIEW(app.logs().decodes_view())) ==
                   app.logs().buffer(2);
        },
        "Decode selector did not switch to the WSPR log", 5);
    // The line fed above may reach only the WSPR log and the WSPR history; the line counts of the
    // other two logs were taken before it.
    require(gtk_text_buffer_get_line_count(ft8_log) == ft8_before &&
                gtk_text_buffer_get_line_count(js8_log) == js8_before &&
                app.live().activity[2].size() == 1,
            "WSPR changed other activity logs/history");
    require(spots_label(app, label, "WSPR", 14095600) == "4", "WSPR spot count missing");
    // Tries an entry and puts the earlier one back, so the smoothing stays as it was. Setting an
    // id that no row has returns false. The old id is copied first, as the pointer belongs to the
    // combo.
    auto accepts = [](GtkWidget* combo, const char* id) {
        const char* was = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
        const std::string before = was ? was : "";
        const bool ok = gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), id);
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), before.c_str());
        return ok;
    };
    GtkWidget* wspr_smoothing = app.live().family_gear[2].smoothing;
    GtkWidget* ft8_smoothing = app.live().family_gear[0].smoothing;
    // 40 minutes is offered for WSPR only and 5 for FT8 only, so each family must have a list of
    // its own.
    require(wspr_smoothing && ft8_smoothing && accepts(wspr_smoothing, "40") &&
                !accepts(wspr_smoothing, "5") && accepts(ft8_smoothing, "5") &&
                !accepts(ft8_smoothing, "40"),
            "Per-family smoothing options wrong");
    // Four spots in a slot of two minutes are 4 x 30 = 120 an hour. Reckoned with FT8's 15 seconds
    // the same four would give 960.
    auto rate = app.live().activity[2].rate("20m", static_cast<double>(t + 120), 1);
    require(rate && *rate == 120, "WSPR graph does not respect two-minute duration");
    show_page(app, ft8_page);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] { return app.live().family == 0 && app.live().shown_channels.size() == 4; },
        "WSPR switch did not restore FT8 tab", 5);
    activity_look::check_graph_columns(app);
    auto wspr_only = wspr;
    // With WSPR alone, 60 m has no channel to offer and has to be greyed, while 30 m has to stay
    // open although it is not selected.
    wspr_only.values["modes"] = "WSPR";
    wspr_only.values["bands"] = "20";
    apply(app, wspr_only);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] { return !sensitive(band_box(app, "60")) && sensitive(band_box(app, "30")); },
        "WSPR missing 60m preset damaged supported bands", 5);
    // The first two letters of a locator run from A to R, so ZZ99 is no grid square, and the
    // upload switch has to go off with it.
    app.pages().area().set("grid", "ZZ99");
    require(!active(app.pages().area().widgets.at("wsprnet")),
            "Invalid identity retained WSPRnet uploads");
}

}  // namespace

// Runs the three families side by side and checks that none leaks into another's tab, log,
// counters or history. The JS8 settings written to the working profile stay there and form the
// base for the WSPR part at the end.
void live_pages(App& app, Scenario& s) {
    s.working.values["modes"] = "FT8,FT4,JS8,JS8-FAST,JS8-TURBO,JS8-SLOW";
    s.working.values["bands"] = "40";
    apply(app, s.working);
    app.live().reset();
    app.pages().changed();
    require(sensitive(band_box(app, "60")), "JS8 selection disabled the 60m FT8/FT4 band");
    // On 40 m all six modes have a channel, on 60 m only FT8 and FT4. Together that is 6 + 2 = 8,
    // and the FT8 family has 2 on each band, so 4.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(band_box(app, "60")), TRUE);
    settle();
    show_page(app, ft8_page);
    require(channel_list(app, -1).size() == 8 && channel_list(app, 0).size() == 4,
            "Adding 60m with JS8 lost channels");
    require(sensitive(app.supervisor().start_button()), "Adding 60m with JS8 blocked Start");
    // A copy without FT8 and FT4, so the 60 m box is left with no mode that could use it. The
    // working profile keeps all six modes for the steps below.
    auto js8_only = s.working;
    js8_only.values["modes"] = "JS8,JS8-FAST,JS8-TURBO,JS8-SLOW";
    apply(app, js8_only);
    require(!sensitive(band_box(app, "60")),
            "JS8-only selection offered a 60m band with no preset");

    s.working.values["bands"] = "20";
    s.working.values["js8-decoder"] = "/tmp/js8 decoder";
    s.working.values["decoder"] = "jt9";
    apply(app, s.working);
    app.live().reset();
    app.pages().changed();
    auto now = settings_of(app);
    require(now["modes"] == s.working.values["modes"] && now["js8-decoder"] == "/tmp/js8 decoder" &&
                now["decoder"] == "jt9",
            "JS8/decoder settings did not survive GUI profile round-trip");
    // On 20 m alone there are six channels, two of the FT8 family and four of JS8.
    require(channel_list(app, -1).size() == 6 && channel_list(app, 0).size() == 2,
            "Live FT8 contains JS8 channels");
    auto tab_text = [&](int page) {
        GtkWidget* label = gtk_notebook_get_tab_label(
            GTK_NOTEBOOK(app.notebook()),
            gtk_notebook_get_nth_page(GTK_NOTEBOOK(app.notebook()), page));
        // A tab may hold its text directly or inside a box; for a box the first child is taken.
        // Anything that is not a label in the end gives "", which fails the title checks.
        if (label && GTK_IS_CONTAINER(label)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(label));
            label = children ? GTK_WIDGET(children->data) : nullptr;
            g_list_free(children);
        }
        return label && GTK_IS_LABEL(label) ? std::string(gtk_label_get_text(GTK_LABEL(label)))
                                            : std::string();
    };
    require(tab_text(js8_page) == "Live JS8", "JS8 activity tab name changed");
    require(tab_text(ft8_page) == "Live FT8", "FT8 activity tab name changed");
    GtkTextBuffer* ft8_log = app.logs().buffer(0);
    // Line count and last FT8 observation are taken before the JS8 lines are fed, to show
    // afterwards that neither moved.
    const int ft8_lines = gtk_text_buffer_get_line_count(ft8_log);
    const double ft8_20 = app.live().activity[0].last_observation("20m");
    const std::string one = "RSP2 \u00b7 ONE";
    // The start of the last full minute, which is a period start both for normal JS8 (15 s) and
    // for turbo (6 s), so both lines can carry the same stamp.
    const std::string period = stamp(std::time(nullptr) / 60 * 60 - 60);
    app.logs().append("JS8 " + period + " 14.078000 MHz: 3 spots; callsigns=XQ1AB", true, one);
    app.logs().append("JS8-TURBO " + period + " 14.078000 MHz: 1 spots; callsigns=XQ5IJ", true,
                      one);
    require(
        gtk_text_buffer_get_line_count(ft8_log) == ft8_lines && channel_list(app, -1).size() == 6,
        "JS8 output changed the FT8 log or lost other channels");
    show_page(app, js8_page);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] { return app.live().family == 1 && channel_list(app, app.live().family).size() == 4; },
        "Live JS8 did not select its channels", 5);
    activity_look::check_graph_columns(app);
    select_decodes(app, 1);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            return gtk_text_view_get_buffer(GTK_TEXT_VIEW(app.logs().decodes_view())) ==
                   app.logs().buffer(1);
        },
        "Decode selector did not switch to the JS8 log", 5);
    for (const auto& channel : channel_list(app, app.live().family))
        require(channel.starts_with("JS8"), "Live JS8 displays an FT8/FT4 row");
    // Two JS8 modes on one frequency make one recorded band in the JS8 history, and the FT8
    // history keeps its last observation.
    require(app.live().activity[1].recorded_bands().size() == 1 &&
                app.live().activity[0].last_observation("20m") == ft8_20,
            "Activity histories mixed JS8 and FT8");
    // 3 and not 4: the turbo result has the same frequency but another mode, so it has a counter
    // of its own.
    require(spots_label(app, one, "JS8", 14078000) == "3", "JS8 channel counters failed");
    show_page(app, ft8_page);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] { return app.live().family == 0 && app.live().shown_channels.size() == 2; },
        "Live FT8 did not restore its channels", 5);
    activity_look::check_graph_columns(app);
    select_decodes(app, 0);
    long_pause_loop();
    // On a busy machine the window may get there a little later.
    harness::wait_until(
        [&] {
            return gtk_text_view_get_buffer(GTK_TEXT_VIEW(app.logs().decodes_view())) ==
                   app.logs().buffer(0);
        },
        "Decode selector did not restore the FT8 log", 5);

    // Last, because it leaves the window with a WSPR-only session.
    live_wspr_pages(app, s);
}

// Wheel events over drop-downs scroll the page instead of changing the value.
void wheel_guard(App& app, Scenario&) {
    // Looks at all direct children before going deeper, so the nearest button wins.
    std::function<GtkWidget*(GtkWidget*)> find_button = [&](GtkWidget* w) -> GtkWidget* {
        if (!GTK_IS_CONTAINER(w)) return nullptr;
        std::vector<GtkWidget*> children;
        // forall also visits internal children, and a combo box's button is one; the plain
        // children list would leave it out.
        gtk_container_forall(
            GTK_CONTAINER(w),
            +[](GtkWidget* c, gpointer d) {
                static_cast<std::vector<GtkWidget*>*>(d)->push_back(c);
            },
            &children);
        for (GtkWidget* c : children)
            if (GTK_IS_BUTTON(c)) return c;
        for (GtkWidget* c : children)
            if (GtkWidget* b = find_button(c)) return b;
        return nullptr;
    };
    // A button takes its events in a GDK window of its own, which is not the one
    // gtk_widget_get_window gives. The walk goes down from the top-level window until it meets one
    // whose user data is the control.
    auto event_window_of = [](GtkWidget* control) -> GdkWindow* {
        std::function<GdkWindow*(GdkWindow*)> walk = [&](GdkWindow* w) -> GdkWindow* {
            gpointer owner = nullptr;
            gdk_window_get_user_data(w, &owner);
            if (owner == control) return w;
            GList* children = gdk_window_get_children(w);
            GdkWindow* found = nullptr;
            for (GList* c = children; c && !found; c = c->next) found = walk(GDK_WINDOW(c->data));
            g_list_free(children);
            return found;
        };
        GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(control));
        return top ? walk(top) : nullptr;
    };
    // Builds one downward wheel step over a control and sends it either through route_event, the
    // way with the guard, or straight to GTK. Comparing the two shows that it is the guard that
    // stops the change.
    auto wheel_over = [&](GtkWidget* control, bool guarded) {
        GdkWindow* window = event_window_of(control);
        require(window != nullptr, "No event window found for a wheel test control");
        GdkEvent* e = gdk_event_new(GDK_SCROLL);
        // The event owns a reference to its window and gdk_event_free drops it, so one has to be
        // added here.
        e->scroll.window = GDK_WINDOW(g_object_ref(window));
        e->scroll.send_event = TRUE;
        e->scroll.direction = GDK_SCROLL_DOWN;
        e->scroll.time = GDK_CURRENT_TIME;
        int x = 0, y = 0;
        // The event carries the point (4, 4) twice, within the window and on the screen, and both
        // must mean the same place.
        gdk_window_get_origin(window, &x, &y);
        e->scroll.x = 4;
        e->scroll.y = 4;
        e->scroll.x_root = x + 4;
        e->scroll.y_root = y + 4;
        // A real wheel event names the pointer it came from, so the seat's pointer is set. Without
        // a seat the event goes out without a device.
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default()))
            gdk_event_set_device(e, gdk_seat_get_pointer(seat));
        if (guarded)
            route_event(e, nullptr);
        else
            gtk_main_do_event(e);
        gdk_event_free(e);
        long_pause_loop();
    };

    show_page(app, modes_page);
    long_pause_loop();
    GtkWidget* mode =
        app.pages().area().widgets.count("mode") ? app.pages().area().widgets.at("mode") : nullptr;
    GtkWidget* button = mode ? find_button(mode) : nullptr;
    require(button != nullptr, "Reception mode drop-down has no button");
    // The pointer is over the button inside the drop-down, so the guard has to lead from there to
    // the drop-down itself.
    require(wheel_guarded_control(button) == mode,
            "A drop-down was not recognised as wheel-guarded");
    GtkWidget* scrolled = gtk_widget_get_ancestor(mode, GTK_TYPE_SCROLLED_WINDOW);
    require(scrolled != nullptr, "The reception mode is not on a scrolled page");
    // Null means "not guarded": over the scrollbar the wheel has to keep its normal effect.
    require(wheel_guarded_control(
                gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scrolled))) == nullptr,
            "Scrollbars lost their wheel handling");
    const std::string before = config_gui::combo_value(mode);
    wheel_over(button, true);
    wheel_over(button, true);
    require(config_gui::combo_value(mode) == before, "The mouse wheel changed the reception mode");
    // The counter-check: the same event without the guard must change the value. If it did not,
    // the events would not reach the control and the checks above would pass for nothing.
    wheel_over(button, false);
    require(config_gui::combo_value(mode) != before,
            "Unguarded wheel no longer changes a drop-down; the wheel test proves nothing");
    // The unguarded step really changed the reception mode, so it is put back before the stage
    // goes on.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(mode), before.c_str());
    long_pause_loop();
    show_page(app, sdr_page);
    long_pause_loop();

    // Stays null when ONE has no card or no such control, and the check below then fails with its
    // message.
    GtkWidget* rate = nullptr;
    if (auto card = app.pages().area().receiver_widgets.find("ONE");
        card != app.pages().area().receiver_widgets.end())
        if (auto it = card->second.find("sample-rate"); it != card->second.end()) rate = it->second;
    GtkWidget* rate_button = rate ? find_button(rate) : nullptr;
    require(rate_button && wheel_guarded_control(rate_button) == rate,
            "The sample rate drop-down is not wheel-guarded");
    const std::string rate_before = config_gui::combo_value(rate);
    wheel_over(rate_button, true);
    require(config_gui::combo_value(rate) == rate_before,
            "The mouse wheel changed the sample rate");
    show_page(app, modes_page);

    // The picture needs a session of its own, with two receivers ticked and one not. It replaces
    // the window's session, so it comes after the wheel checks.
    if (const char* shot = std::getenv("TELLOMAR_GUI_PICKER_SCREENSHOT")) {
        launcher::SessionProfile picker;
        picker.values = launcher::defaults();
        picker.values["modes"] = "FT8,FT4";
        picker.values["bands"] = "20";
        auto add = [&](const char* serial, const char* model, bool ticked,
                       launcher::Values values) {
            launcher::ReceiverProfile r;
            r.serial = serial;
            r.model = model;
            r.enabled = ticked;
            r.values = std::move(values);
            picker.receivers.push_back(r);
        };
        add("ONE", "RSP2", true, {{"antenna", "A"}, {"sample-rate", "2048000"}});
        add("TWO", "RSPdx", true, {{"bandwidth", "6k"}});
        add("THREE", "RSP1A", false, {});
        apply(app, picker);
        show_page(app, modes_page);
        long_pause_loop();
        require(save_picture(app, shot), "Band picker screenshot failed");
    }
}

namespace {

// Adds one spot that is `age` seconds older than `now`. `station` is a position in set.calls, and
// the band is stored as a position in set.bands, so that list has to be filled first; a name not
// in it would get the list's size, which is no band's position.
void add_map_spot(stats::MapSpots& set, double now, double age, double lat, double lon,
                  std::uint32_t station, int snr, const std::string& band) {
    stats::MapSpot spot;
    spot.time = now - age;
    spot.lat = static_cast<float>(lat);
    spot.lon = static_cast<float>(lon);
    spot.call = station;
    spot.snr = static_cast<std::int16_t>(snr);
    std::size_t index = set.bands.size();
    for (std::size_t i = 0; i < set.bands.size(); ++i)
        if (set.bands[i].name == band) {
            index = i;
            break;
        }
    spot.band = static_cast<std::uint8_t>(index);
    set.spots.push_back(spot);
}

// Each round handles what is pending and then sleeps, so draw_for(20, 10) lasts at least 200 ms.
// Without a limit a round goes on until nothing is pending; the limit is for moments when an
// animation keeps asking for the next frame.
void draw_for(int rounds, int sleep_ms, int limit = -1) {
    for (int i = 0; i < rounds; ++i) {
        for (int n = 0; (limit < 0 || n < limit) && g_main_context_iteration(nullptr, FALSE); ++n) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
}

// What the target prompt answers in the launch game. The callback reads it at the time of the
// prompt, so it is set before the word is typed; no value means a cancelled prompt.
std::optional<std::string> prompt_answer;

}  // namespace

// The timeline's end at `from` dragged to the time `to`, as the owner drags it.
void drag_timeline(live_map_gui::MapProbe& probe, double from, double to) {
    // axis_x gives unscaled pixels, so both coordinates are multiplied by the interface scale. The
    // press must land on the handle, so `from` has to be the present edge of the window; it is
    // passed by value and stays put while the drag moves that edge.
    const double f = ui_scale::factor();
    const auto& view = probe.view();
    probe.press(probe.timeline(), view.axis_x(from) * f, 50 * f);
    probe.motion(probe.timeline(), view.axis_x(to) * f, 50 * f);
    probe.release(probe.timeline(), view.axis_x(to) * f, 50 * f);
}

// The map's pills, timeline, wheel and drag as the owner uses them.
void map_pointer(live_map_gui::MapProbe& probe, double now) {
    // The view is a reference, so each check sees the state after the step before it. The steps
    // follow on from one another, and the last two drags restore the two-hour window that map_tab
    // set up.
    const auto& view = probe.view();
    // Every dot in the last two hours is on 20 m, as the 40 m spots are five hours old; with 20 m
    // off the map is empty.
    require(probe.click_pill("20m") && !view.band_on("20m") && view.dots.empty(),
            "Switching 20m off kept its dots");
    require(probe.click_pill("ALL") && view.band_on("20m") && view.band_on("40m") &&
                view.dots.size() == 13,
            "ALL did not switch every band on");
    // ALL switches everything on while a band is off, and everything off once all are on. The
    // third press below switches the bands on again for the rest of the stage.
    require(probe.click_pill("ALL") && !view.band_on("20m") && view.dots.empty(),
            "ALL did not switch every band off");
    probe.click_pill("ALL");
    draw_for(2, 10);
    // Moves the window to six to four hours ago, where the three spots at 18000 to 18120 s lie.
    // The start goes first, because the end could not be dragged to a time before it. The three
    // share one place and make one dot.
    drag_timeline(probe, view.window_start, now - 21600);
    drag_timeline(probe, view.window_end, now - 14400);
    probe.wait_for_layers(60);  // the window's openings are worked out off the main loop
    require(!view.live && view.dots.size() == 1 && view.dots[0].spots == 3 && view.openings.empty(),
            "The window did not move to the Japanese spots (" + std::to_string(view.dots.size()) +
                " dots, " + std::to_string(view.openings.size()) + " openings, " +
                live_map::span_text(view.window_end - view.window_start) + " ending " +
                std::to_string(std::lround((now - view.window_end) / 60)) + " min ago)");
    // On the way back the end goes first, for the same reason, and a window that ends now has to
    // be live again.
    drag_timeline(probe, view.window_end, now);
    drag_timeline(probe, view.window_start, now - 14400);
    require(view.live, "A window ending now is not live");

    const double f = ui_scale::factor();
    const double scale = view.zoom;
    probe.wheel(400 * f, 300 * f, 2);
    require(view.zoom > scale * 1.5, "The wheel did not zoom the map");
    probe.press(probe.map(), 400 * f, 300 * f);
    probe.motion(probe.map(), 450 * f, 330 * f);
    probe.release(probe.map(), 450 * f, 330 * f);
    probe.motion(probe.map(), 401 * f, 301 * f);
    draw_for(5, 10);

    const double w = gtk_widget_get_allocated_width(probe.timeline()) / f;
    // The axis has a margin of 10 at each side and covers 24 hours, so a twelfth of it is two
    // hours. At a width of 1220 that is 1220 - 10 - 100 = 1110, and the end dropped there must lie
    // 7200 s back, give or take ten minutes.
    const double left = w - 10 - (w - 20) / 12;
    probe.press(probe.timeline(), view.axis_x(view.window_end) * f, 50 * f);
    probe.motion(probe.timeline(), left * f, 50 * f);
    probe.release(probe.timeline(), left * f, 50 * f);
    require(!view.live && std::abs(view.window_end - (now - 7200)) <= 600,
            "Dragging the right handle did not move the window's end");
    // Drags the end to the left edge of the axis, far past the start. It has to stop 600 s after
    // the start, and the start must stay where it was.
    probe.press(probe.timeline(), left * f, 50 * f);
    probe.motion(probe.timeline(), 10 * f, 50 * f);
    probe.release(probe.timeline(), 10 * f, 50 * f);
    require(std::abs(view.window_end - (view.window_start + 600)) <= 60 &&
                std::abs(view.window_start - (now - 14400)) <= 60,
            "The window's end crossed its start");
    drag_timeline(probe, view.window_end, now);
    drag_timeline(probe, view.window_start, now - 7200);
}

// Shows a known set of spots, checks what the map makes of them, then works the pointer and the
// launch game. The set is kept in the scenario, and map_look takes its time, bands and home from
// there.
void map_tab(App& app, Scenario& s) {
    auto& tab = app.map();
    live_map_gui::MapProbe probe(tab);
    const auto& view = probe.view();
    // The fixture's spots stay on the map: a self-test reads no spot history.
    tab.on_refresh(nullptr);
    app.stats().on_map_spots = nullptr;
    require(gtk_notebook_page_num(GTK_NOTEBOOK(app.notebook()), tab.page()) == map_page,
            "Live Map is not the tab before Live FT8");
    stats::MapSpots& set = s.map_spots;
    set = {};
    set.now = static_cast<double>(g_get_real_time()) / 1e6;
    set.bands = launcher::activity_bands();
    // The extra band stands behind the ham bands in the list; the view's own list has to leave it
    // out and still count 11, from 160m to 6m.
    set.bands.push_back({"Other", "#63b6ee", 0, 0});
    set.calls = {"XQ1USA", "XQ2GER", "XQ3JPN", "XQ4ENG"};
    set.home = std::pair{35.5, -79.0};
    const double now = set.now;
    // i % 3 and i % 4 repeat together only after 12 steps, so the twelve spots lie in twelve
    // different places and give twelve dots. Their ages run from 300 to 960 s, well inside the
    // two-hour window.
    for (int i = 0; i < 12; ++i)
        add_map_spot(set, now, 300 + 60 * i, 50.5 + i % 3, 8.5 + i % 4, i % 2 ? 1 : 3, i - 10,
                     "20m");
    // Five hours old and all in one place: outside the first window, and one dot once map_pointer
    // moves the window there.
    for (double age : {18000.0, 18060.0, 18120.0})
        add_map_spot(set, now, age, 35.5, 139.0, 2, -20, "40m");
    // The thirteenth spot in the window, from a third station. The status line has to say 13 spots
    // and 3 stations; the one in Japan is not counted.
    add_map_spot(set, now, 120, 42.5, -71.0, 0, -5, "20m");

    tab.show(set);
    const auto bands = view.bands();
    require(bands.size() == 11 && bands.front() == "160m" && bands.back() == "6m",
            "Live Map does not list the ham bands");
    require(view.live && view.window_end == now && view.window_start == now - 7200,
            "Live Map's window does not end now");
    require(view.dots.size() == 13 && !view.openings.empty() &&
                view.openings[0].band == view.band_index("20m") && view.openings[0].level == 0 &&
                view.openings[0].spots == 12,
            "Live Map does not find the European opening");
    const std::string status = view.status();
    require(status.starts_with("13 spots \u00b7 3 stations \u00b7 ") &&
                contains(status, " UTC (2 h) \u00b7 live"),
            "Live Map's status line is wrong: " + status);

    show_page(app, map_page);
    gtk_window_resize(GTK_WINDOW(app.window()), 1280, 800);
    // The map gets its scale when it is drawn, and the pointer steps need that scale, so the page
    // is shown and drawn before them.
    draw_for(20, 10);
    require(view.zoom > 0, "The map has no scale after drawing");
    map_pointer(probe, now);

    // The launch game.
    tab.on_ask_targets([] { return prompt_answer; });
    // Types the letters one after the other and tells what the last key gave: true when it
    // completed a word or cleared something. The tab remembers earlier keys, so a word may be
    // spread over several calls.
    auto type = [&](const char* letters) {
        bool last = false;
        for (const char* c = letters; *c; ++c)
            last = tab.typed(gdk_unicode_to_keyval(static_cast<guint32>(*c)));
        return last;
    };
    const auto& missiles = probe.missiles();
    // One name in capitals and one in small letters, separated by a comma and a space; both have
    // to be found and shown in capitals.
    prompt_answer = "JO62, pm95";
    bool early = false;
    // type(c) stands before the ||, so each letter is typed even when an earlier one already gave
    // true.
    for (const char* c : {"x", "n", "u", "k"}) early = type(c) || early;
    require(!early && type("e"), "Typing nuke did not complete the word");
    require(missiles.nukes.size() == 2 && missiles.nukes[0].name == "JO62" &&
                missiles.nukes[1].name == "PM95" && missiles.nukes[0].distance_km > 6500 &&
                missiles.nukes[0].distance_km < 7500 && missiles.nukes[0].track.size() > 100 &&
                missiles.message == "2 nukes away.",
            "Two nukes were not launched");
    const auto& first = missiles.nukes[0].track;
    // The ends are the home and the middle of JO62: O gives 50 degrees, 2 adds two and the half
    // degree leads to the centre, 52.5. Halfway between 35.5 and 52.5 would be 44, but the great
    // circle rises above 50.
    require(std::abs(first.front().first - 35.5) < 0.01 &&
                std::abs(first.back().first - 52.5) < 0.01 && first[first.size() / 2].first > 50,
            "The track is not the great circle (it should pass well north of the straight line)");
    // The track to Japan crosses the date line westward. Its longitudes have to run on below -180
    // instead of jumping to +180, so no step may reach ten degrees.
    const auto& second = missiles.nukes[1].track;
    double step = 0;
    for (std::size_t i = 1; i < second.size(); ++i)
        step = std::max(step, std::abs(second[i].second - second[i - 1].second));
    const double last = second.back().second;
    if (step >= 10 || last >= -180) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "The track across the date line is not continuous (end %f, largest step %f)",
                      last, step);
        throw std::runtime_error(text);
    }
    // Brings the last longitude back to the usual range: -221 gives (720 - 221) mod 360 = 139, the
    // middle of PM95.
    require(std::abs(std::fmod(720 + last, 360) - 139) <= 1.5,
            "The PM95 track does not end on PM95");
    // Copies, because animate changes the entries and later clears them, while the launch and
    // flight times are still needed.
    const auto n0 = missiles.nukes[0], n1 = missiles.nukes[1];
    // animate is given the time, so the flights need not be waited for. A tenth of a second after
    // the first arrival the second, with the longer way, has to be still under way.
    tab.animate(n0.launched + n0.flight + 0.1);
    require(missiles.nukes[0].impact > 0 && missiles.nukes[1].impact == 0 &&
                missiles.message == "JO62 has been nuked!",
            "JO62 was not nuked on time");
    tab.animate(n1.launched + n1.flight + 0.1);
    require(missiles.nukes[1].impact > 0 && missiles.message == "PM95 has been nuked!",
            "PM95 was not nuked");
    // One second past ten minutes after the later impact, so both tracks are due to go.
    tab.animate(missiles.nukes[1].impact + 601);
    require(missiles.nukes.empty() && missiles.message.empty(),
            "Tracks did not fade after ten minutes");
    // X lies beyond R, the last letter of a locator, so no target may come of it.
    prompt_answer = "XX99";
    type("nuke");
    require(missiles.nukes.empty() && missiles.message == "XX99 is not a grid square.",
            "A bad grid was accepted");
    prompt_answer.reset();
    type("NUKE");
    require(missiles.nukes.empty(), "A cancelled prompt launched");
    // Six seconds ahead of the clock, because the message on show, the one about XX99, was set at
    // the real present and lasts five seconds.
    tab.animate(static_cast<double>(g_get_real_time()) / 1e6 + 6);
    require(missiles.message.empty(), "The toast did not clear after five seconds");
    prompt_answer = "BP51";
    type("nuke");
    require(missiles.nukes.size() == 1, "The Alaska nuke was not launched");
    // c is a command only while there is something to clear; with an empty map it has to count as
    // an ordinary key.
    require(type("c") && missiles.nukes.empty() && missiles.message.empty(),
            "c did not clear the nukes");
    require(!type("c"), "c with nothing to clear counted as a word");
    // Takes the canned answers away again. map_look does not need them, as it launches without the
    // prompt.
    tab.on_ask_targets(nullptr);
}

// Runs only when the variable names a picture file. It fills the map with a day of made-up spots,
// photographs it, then photographs the launch game in flight and just after an impact.
void map_look(App& app, Scenario& s, ValidationOutput& out) {
    const char* shot = std::getenv("MORLITH_MAP_SHOT");
    if (!shot || !*shot) return;
    const std::string path = shot;
    auto& tab = app.map();
    live_map_gui::MapProbe probe(tab);
    // A new set with the time, bands and home of the one map_tab showed; calls and spots start
    // empty.
    stats::MapSpots set;
    set.now = s.map_spots.now;
    set.bands = s.map_spots.bands;
    set.home = s.map_spots.home;
    const double now = set.now;
    // A box on the globe, a band, a share of the 900 attempts and the UTC hour around which its
    // spots gather. A weight of 0.6 means 540 attempts.
    struct Region {
        double lat0, lat1, lon0, lon1;
        const char* band;
        double weight;
        int peak;
    };
    static const Region regions[] = {
        {36, 60, -10, 30, "20m", 1.0, 14},    {36, 60, -10, 30, "40m", 0.6, 20},
        {25, 50, -125, -67, "20m", 0.9, 16},  {25, 50, -125, -67, "40m", 0.9, 3},
        {25, 50, -125, -67, "80m", 0.5, 5},   {30, 45, 128, 146, "15m", 0.5, 22},
        {-35, -10, -70, -40, "10m", 0.3, 18}, {-40, -30, 140, 178, "20m", 0.2, 10},
        {20, 50, -125, -67, "30m", 0.4, 13},  {36, 60, -10, 30, "17m", 0.4, 13},
        {25, 50, -125, -67, "160m", 0.15, 6},
    };
    // The fixed seed gives the same draws in every run with the same library. The ages still
    // depend on the present time of day.
    std::minstd_rand generator(7);
    auto uniform = [&] { return std::generate_canonical<double, 53>(generator); };
    std::normal_distribution<double> normal(0, 3.5);
    std::map<std::string, std::uint32_t> stations;
    for (const auto& r : regions) {
        for (int attempt = 0; attempt < 900 * r.weight; ++attempt) {
            // Adding 24 before fmod brings hours below zero round to the evening before: a draw of
            // -5 around peak 3 gives 22.
            const double hour = std::fmod(normal(generator) + r.peak + 24, 24);
            // The time since that hour last came round: at 10:00 a spot of hour 14 is (10 - 14 +
            // 24) mod 24 = 20 hours old, which is 72000 s.
            const double age = std::fmod(std::fmod(now, 86400) / 3600 - hour + 24, 24) * 3600;
            if (age > 86400 || age < 0) continue;
            // Puts the spot in the middle of a grid square, one degree high and two wide. A
            // longitude of -77.3 gives floor(-38.65) = -39, so -78 + 1 = -77.
            const double lat = std::floor(uniform() * (r.lat1 - r.lat0) + r.lat0) + 0.5;
            const double lon = 2 * std::floor((uniform() * (r.lon1 - r.lon0) + r.lon0) / 2) + 1;
            // Each character is drawn in a statement of its own, which fixes the order of the
            // draws. The generator stays below 1, so the factors 26, 10 and 9 never reach past the
            // last letter, digit or prefix.
            char a = static_cast<char>('A' + static_cast<int>(uniform() * 26));
            char b = static_cast<char>('A' + static_cast<int>(uniform() * 26));
            char c = static_cast<char>('A' + static_cast<int>(uniform() * 26));
            char d = static_cast<char>('0' + static_cast<int>(uniform() * 10));
            char p = "WKDGJLPVZ"[static_cast<int>(uniform() * 9)];
            const std::string call{p, d, c, b, a};
            // The number offered is the place the call would get at the end of set.calls. It is
            // stored only for a new call, which is then appended, so number and place stay the
            // same; a call drawn twice keeps its first number.
            auto [it, added] = stations.emplace(call, static_cast<std::uint32_t>(set.calls.size()));
            if (added) set.calls.push_back(call);
            const int snr = static_cast<int>(uniform() * 30 - 22);
            add_map_spot(set, now, age, lat, lon, it->second, snr, r.band);
        }
    }
    // The regions were filled one after the other, so the spots are put in order of time, oldest
    // first.
    std::sort(set.spots.begin(), set.spots.end(),
              [](const auto& x, const auto& y) { return x.time < y.time; });
    // Counted before the set is moved into the tab, after which it must not be read.
    const std::size_t spots = set.spots.size();
    tab.show(std::move(set));
    if (const char* size = std::getenv("MORLITH_MAP_SHOT_SIZE")) {
        int w = 0, h = 0;
        // Both numbers have to be read, as in 1600x900, or the window keeps its size.
        if (std::sscanf(size, "%dx%d", &w, &h) == 2)
            gtk_window_resize(GTK_WINDOW(app.window()), w, h);
    }
    draw_for(40, 25);
    // Three hours, fitted to their dots, as the owner would choose them.
    drag_timeline(probe, probe.view().window_end, now);
    // 10800 s are the three hours. The end was dragged to the present just before, so the start
    // cannot meet it on the way.
    drag_timeline(probe, probe.view().window_start, now - 10800);
    probe.click_pill("Fit");
    draw_for(10, 25);
    const double f = ui_scale::factor();
    if (const char* zoom = std::getenv("MORLITH_MAP_SHOT_ZOOM"))
        probe.wheel(700 * f, 400 * f, std::atof(zoom));
    draw_for(10, 25);
    // Rests the pointer on the map, so the picture is taken with the pointer over it.
    probe.motion(probe.map(), 640 * f, 420 * f);
    draw_for(10, 25);
    save_picture(app, path);
    out.line("Live Map look: " + std::to_string(spots) + " spots, " +
             std::to_string(probe.view().dots.size()) + " dots, " +
             std::to_string(probe.view().openings.size()) + " openings in the window; " + path);
    // Launched directly, without typing the word or asking for targets.
    tab.launch("JO62, PM95, GG66, QF56");
    require(probe.missiles().nukes.size() == 4, "The look's four nukes did not launch");
    const auto first = probe.missiles().nukes[0];
    // The limit of 200 keeps each round finite while the flight animation keeps the main context
    // busy.
    auto window_shot = [&](const std::string& file) {
        draw_for(6, 20, 200);
        save_picture(app, file);
    };
    // The first picture is timed at six tenths of the first flight, the second at 0.9 s after its
    // impact; both times come from the copy taken above.
    tab.animate(first.launched + 0.6 * first.flight);
    window_shot(path + "-nuke.png");
    tab.animate(first.launched + first.flight + 0.9);
    window_shot(path + "-boom.png");
}

}  // namespace page_stages

bool run_page_stages(App& app, ValidationOutput& out) {
    using namespace page_stages;
    // Lives for the whole run, so what one stage writes into it is what the next one finds.
    Scenario s;
    bool fixture = false;
    for (const auto& r : app.pages().area().session().receivers)
        fixture = fixture || r.serial == "ONE";
    // Run on their own, the stages start from the session the earlier stages leave.
    if (!fixture) apply(app, three_receivers());
    // Taken once the receivers are in place and before the first stage, so later changes to the
    // window's defaults and files do not reach it until rf_gain takes it anew.
    s.working = working_profile(app);
    configuration_pages(app, s);
    session_round_trip(app, s);
    startup_files(app, s);
    channel_preview(app, s);
    rf_gain(app, s);
    decode_counts(app, s);
    // Which modes the table offers hangs on the decoders being found; only a decoding
    // reception mode has the FT8/FT4 boxes to grey.
    decoders_found(app);
    if (app.pages().area().decoder()) known_modes(app, s);
    program_log(app, s);
    live_pages(app, s);
    wheel_guard(app, s);
    map_tab(app, s);
    // Comes after map_tab, whose spot set supplies the time, bands and home that this stage reads.
    map_look(app, s, out);
    // True only when no failure was recorded in `out`. A check that throws does not get here; its
    // exception goes on to the caller.
    return !out.failed();
}
