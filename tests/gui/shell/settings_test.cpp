// The configuration tabs' setting controls as a user meets them: each in its card, in its
// order, with its label, range and help; each set through its control reaches the saved
// session, comes back in a new window, and reaches the engine's profile.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "gui/support/tabs.hpp"
#include "platform/product_folders.hpp"
#include "platform/version.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;

// These tests open the real window, work its configuration controls through GTK calls and compare
// the outcome with fixed tables. The helpers at the top find a control by its key, climb from it
// to its card, or walk down a container for labels and keys. The small setters below act on a
// control as a user would, and Apply and Save is then clicked and waited for, because the session
// file is read from disk afterwards. Each test declares its Station before its App, so the App is
// destroyed first. Where a second App is built, the first has already gone out of scope, and its
// values must come from what was saved.
GtkWidget* control(App& app, const std::string& key) { return app.pages().area().widgets.at(key); }

// The box that holds a field's row: what the page shows or hides with the field.
GtkWidget* box_of(App& app, const std::string& key) { return gtk_widget_get_parent(gtk_widget_get_parent(control(app, key))); }

bool has_class(GtkWidget* w, const char* name) { return gtk_style_context_has_class(gtk_widget_get_style_context(w), name); }

// Only the list cells are freed, because the container keeps ownership of the widgets. A widget
// that is not a container gives an empty vector, which is what ends the recursive walks below at
// the leaves.
std::vector<GtkWidget*> children(GtkWidget* w) {
    std::vector<GtkWidget*> out;
    if (!GTK_IS_CONTAINER(w)) return out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

// Any widget other than a label reads as empty text, so a control whose neighbour is not its label
// fails a comparison instead of raising a GTK type warning.
std::string text_of(GtkWidget* label) { return GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : ""; }

// The card a control sits in, named by its title.
GtkWidget* card_of(GtkWidget* w) {
    while (w && !has_class(w, "card")) w = gtk_widget_get_parent(w);
    // Null when no ancestor carries the card class, which card_title turns into an empty title.
    return w;
}
std::string card_title(GtkWidget* w) {
    // Relies on the title label being the first child packed into a card.
    GtkWidget* card = card_of(w);
    return card ? text_of(children(card).front()) : "";
}

// What the user reads as the control's name: a tick's own text, else the label before it.
std::string name_of(GtkWidget* w) {
    if (GTK_IS_CHECK_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
    // Looks only at the first child of the control's direct parent, so the label has to share the
    // row with its control and come first in it. A control that is itself first gives an empty
    // name.
    auto siblings = children(gtk_widget_get_parent(w));
    return siblings.empty() ? "" : text_of(siblings.front());
}

// Goes depth first and does not ask whether a label is visible, so hidden rows are collected too.
// A tick's inner label is found as well, since a check button is a container.
void labels_in(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (GTK_IS_LABEL(w)) out.push_back(w);
    for (GtkWidget* c : children(w)) labels_in(c, out);
}
// The whole text must match. A note that has gained or lost a word counts as not said.
bool card_says(GtkWidget* card, const std::string& text) {
    std::vector<GtkWidget*> labels;
    labels_in(card, labels);
    for (GtkWidget* l : labels)
        if (text_of(l) == text) return true;
    return false;
}

// The registered keys of a container, in the order a reader meets them.
void keys_in(GtkWidget* w, const std::map<GtkWidget*, std::string>& by_widget, std::vector<std::string>& out) {
    // A registered widget ends the descent, so whatever it is built from inside is never visited
    // and each control gives a single key.
    if (auto it = by_widget.find(w); it != by_widget.end()) {
        out.push_back(it->second);
        return;
    }
    for (GtkWidget* c : children(w)) keys_in(c, by_widget, out);
}

// Each row is written as id=text, so one comparison covers the stored value, the wording and the
// row order, as in "48000=48,000 Hz". A null id is written like an empty one, giving "=Explicit
// selection".
std::vector<std::string> combo_rows(GtkWidget* combo) {
    std::vector<std::string> rows;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter it;
    for (bool ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar* text = nullptr;
        gchar* id = nullptr;
        // Column 0 holds the text and column 1 the id, as GtkComboBoxText lays them out. The model
        // hands out copies, so both strings are freed after each row.
        gtk_tree_model_get(model, &it, 0, &text, 1, &id, -1);
        rows.push_back(std::string(id ? id : "") + "=" + (text ? text : ""));
        g_free(text);
        g_free(id);
    }
    return rows;
}

// A null help means that the test does not look at the help at all, not that the control must have
// none.
struct Expected {
    const char* key;
    const char* card;
    const char* name;
    const char* help;  // shown under the row and as its tooltip; a tick's is its tooltip alone
};

const std::vector<Expected>& expected_controls() {
    // The order of rows within one card is itself checked, so a new control has to be entered
    // where it stands in the window. How rows of different cards are mixed makes no difference.
    static const std::vector<Expected> rows{
        {"mode", "SELECT RECEIVERS", "Reception mode", nullptr},
        {"channel-source", "SELECT RECEIVERS", "Channels", nullptr},
        {"band-centres", "RECEPTION", "Capture centres",
         "Where a band's capture is centred, per band, e.g. 70cm:435.0M. Blank uses the usual places: 70 cm sits on "
         "435.0 MHz, the middle of the band, which still covers its FT8 and WSPR channels; the other bands sit on "
         "their weak-signal channels. Where bands share one receiver, its capture holds them all: the first band of "
         "the table whose centre (this one, else its usual place) holds every one of them decides, and a centre that "
         "would leave one out is passed over. An RX-888 places its capture by its coverage."},
        {"frequencies", "RECEPTION", "Dial frequencies",
         "Comma separated, e.g. FT8:14.074M,FT4:14.080M,JS8:7.078M. An entry without a prefix is FT8."},
        {"frequency", "RECEPTION", "Dial frequency", "Hz, k or M suffix. Most digital signals use USB."},
        {"modulation", "RECEPTION", "Modulation", nullptr},
        {"audio-rate", "RECEPTION", "Audio sample rate", nullptr},
        {"callsign", "STATION & SPOTTING", "Callsign", nullptr},
        {"grid", "STATION & SPOTTING", "Maidenhead grid", nullptr},
        {"pskreporter", "STATION & SPOTTING", "Send spots to PSK Reporter", nullptr},
        {"wsprnet", "STATION & SPOTTING", "Send WSPR spots to WSPRnet",
         "Optional live WSPRnet uploads; independent of PSK Reporter uploads, which also include WSPR."},
        {"known-channels-report", "STATION & SPOTTING",
         "Send PSK, CW, RTTY and Olivia callsigns (known-frequency channels) to PSK Reporter",
         "Off by default. Callsigns read from PSK, CW, RTTY and Olivia are less sure than FT8 ones (a CW callsign can "
         "lose its first letter), so they are shown on the Live Text Modes tab but not sent anywhere unless this is "
         "ticked. VORQ spots are as sure as FT8 ones and go with them whenever \"Send spots to PSK Reporter\" is "
         "ticked. Takes effect when the receivers are next started."},
        {"online-callsign-check", "STATION & SPOTTING",
         "Also check PSK, CW, RTTY and Olivia callsigns against live spots online", nullptr},
        {"all-txt", "OUTPUT FILES", "ALL.TXT", "Decoder spots append in WSJT-X format. Existing files are preserved."},
        {"wav", "OUTPUT FILES", "Audio WAV (optional)", "Virtual audio mode only. Blank leaves recording off."},
        {"sink", "OUTPUT FILES", "Custom audio sink", nullptr},
        {"decoder", "DECODER OPTIONS", "FT8/FT4 decoder program", nullptr},
        {"js8-decoder", "DECODER OPTIONS", "JS8 decoder program", nullptr},
        {"wspr-decoder", "DECODER OPTIONS", "WSPR decoder program", nullptr},
        {"history-db", "DECODER OPTIONS", "History database",
         "Use off to disable recording. Receiver services keep recording while this GUI is closed."},
        {"history-days", "DECODER OPTIONS", "History retention (days)", nullptr},
        {"workers", "DECODER OPTIONS", "Workers (0 = auto)", nullptr},
        {"decode-depth", "DECODER OPTIONS", "Decode depth", nullptr},
        {"decoder-timeout", "DECODER OPTIONS", "Job timeout (seconds)", nullptr},
        {"wspr-timeout", "DECODER OPTIONS", "WSPR timeout (seconds)",
         "WSPR decodes run on a two-minute cycle and can take much longer than the other modes on a busy band."},
        {"stats", "DECODER OPTIONS", "Include periodic receiver and decoder statistics", nullptr},
    };
    return rows;
}

TEST(SettingsControls, EachIsInItsCardInOrderWithItsNameRangeAndHelp) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    std::map<GtkWidget*, std::string> by_widget;
    // The page maps keys to widgets. The walk through a card starts from widgets, so it needs the
    // map the other way round.
    for (auto& [key, w] : app.pages().area().widgets) by_widget[w] = key;
    std::map<std::string, std::vector<std::string>> order_expected, order_shown;
    for (const auto& e : expected_controls()) {
        SCOPED_TRACE(e.key);
        // Stops the test here for a missing key, since the lookup in control would otherwise
        // throw.
        ASSERT_EQ(app.pages().area().widgets.count(e.key), 1u);
        GtkWidget* w = control(app, e.key);
        EXPECT_EQ(card_title(w), e.card);
        EXPECT_EQ(name_of(w), e.name);
        if (e.help) {
            // GTK returns a new string, or null when there is no tooltip. Null is turned into
            // empty text, so a missing tooltip shows up as a failed comparison.
            gchar* tip = gtk_widget_get_tooltip_text(w);
            EXPECT_EQ(tip ? std::string(tip) : "", e.help);
            g_free(tip);
            // Number fields are left out along with ticks, so for wspr-timeout the help is checked
            // in the tooltip alone.
            if (!GTK_IS_CHECK_BUTTON(w) && !GTK_IS_SPIN_BUTTON(w)) { EXPECT_TRUE(card_says(card_of(w), e.help)); }
        }
        order_expected[e.card].push_back(e.key);
    }
    for (auto& [title, keys] : order_expected) {
        // The card is found through the first expected key. A control that had moved to another
        // card would be absent from the keys walked here, and the comparison would fail.
        GtkWidget* card = card_of(control(app, keys.front()));
        std::vector<std::string> shown;
        keys_in(card, by_widget, shown);
        // Registered controls that the table does not name are dropped before comparing, so only
        // the relative order of the named ones counts. A card showing a, x, b still matches an
        // expected a, b.
        std::erase_if(shown, [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) == keys.end(); });
        EXPECT_EQ(shown, keys) << title;
    }
    // The online check's tooltip says what counts, the feeds' login and that it applies live.
    gchar* tip = gtk_widget_get_tooltip_text(control(app, "online-callsign-check"));
    std::string online = tip ? tip : "";
    g_free(tip);
    for (const char* part : {"On by default", "MASTER.SCP", "60 days", "DX cluster", "Reverse Beacon Network",
                             "PSK Reporter", "\"-16\"", "without restarting"})
        EXPECT_NE(online.find(part), std::string::npos) << part;
    // A phrase that is not found has the largest possible position and could pass these order
    // checks by itself, which is why the loop above first requires every phrase to be present.
    EXPECT_LT(online.find("On by default"), online.find("MASTER.SCP"));
    EXPECT_LT(online.find("\"-16\""), online.find("without restarting"));

    struct Range {
        const char* key;
        double min, max, step;
        unsigned digits;
    };
    // The decoder timeout is the one field with a fraction: it runs from 0.1 to 60 in steps of 0.5
    // with one digit shown. The others are whole numbers, and 0 workers is allowed because it
    // means automatic.
    for (const Range& r : {Range{"history-days", 1, 365, 1, 0}, Range{"workers", 0, 32, 1, 0},
                           Range{"decode-depth", 1, 3, 1, 0}, Range{"decoder-timeout", 0.1, 60, 0.5, 1},
                           Range{"wspr-timeout", 1, 110, 1, 0}}) {
        SCOPED_TRACE(r.key);
        GtkSpinButton* spin = GTK_SPIN_BUTTON(control(app, r.key));
        double min = 0, max = 0, step = 0, page = 0;
        gtk_spin_button_get_range(spin, &min, &max);
        // GTK gives the page increment together with the step. Only the step is compared.
        gtk_spin_button_get_increments(spin, &step, &page);
        EXPECT_DOUBLE_EQ(min, r.min);
        EXPECT_DOUBLE_EQ(max, r.max);
        EXPECT_DOUBLE_EQ(step, r.step);
        EXPECT_EQ(gtk_spin_button_get_digits(spin), r.digits);
    }
    // Virtual audio needs a virtual decoder input this system cannot make: not offered.
    EXPECT_EQ(combo_rows(control(app, "mode")),
              (std::vector<std::string>{"decoder=External Decoder", "hybrid=External Decoder + Audio",
                                        "receivers=Audio receivers"}));
    EXPECT_EQ(combo_rows(control(app, "channel-source")),
              (std::vector<std::string>{"bands=Band presets", "custom=Custom frequencies"}));
    EXPECT_EQ(combo_rows(control(app, "modulation")), (std::vector<std::string>{"USB=USB", "LSB=LSB", "AM=AM"}));
    EXPECT_EQ(combo_rows(control(app, "audio-rate")),
              (std::vector<std::string>{"48000=48,000 Hz", "44100=44,100 Hz", "12000=12,000 Hz", "96000=96,000 Hz"}));
    // The serial control is registered but nowhere in the window.
    GtkWidget* serial = control(app, "serial");
    // Without a parent the control still holds rows and a value, so the page can read and set it
    // although no user can reach it.
    EXPECT_EQ(gtk_widget_get_parent(serial), nullptr);
    EXPECT_EQ(combo_rows(serial), (std::vector<std::string>{"=Explicit selection"}));
    EXPECT_EQ(app.pages().area().get("serial"), "");
    // A single-receiver profile's serial lands in it, shown by name.
    launcher::Values one = launcher::defaults();
    one["serial"] = "DX2";
    // Applying a serial that has no row yet must add one and select it: the list held only the
    // empty choice before, and its last row is now DX2.
    app.pages().area().apply(one, false);
    EXPECT_EQ(app.pages().area().get("serial"), "DX2");
    EXPECT_EQ(combo_rows(serial).back(), "DX2=Serial DX2");
    // The serial can be read from the control but is kept out of the values that make up the
    // session.
    EXPECT_EQ(app.pages().area().session().values.count("serial"), 0u);

    // The defaults of a new station: statistics on, the online check on, known channels unsent.
    EXPECT_EQ(app.pages().area().get("online-callsign-check"), "true");
    EXPECT_EQ(app.pages().area().get("known-channels-report"), "false");
    EXPECT_EQ(app.pages().area().get("history-days"), "7");
    EXPECT_EQ(app.pages().area().get("history-db"), launcher::state_path("history.sqlite3"));
    EXPECT_EQ(app.pages().area().get("wspr-timeout"), "60");
    EXPECT_EQ(app.pages().area().get("channel-source"), "bands");
    // Band presets: the dial list is out of sight; the single frequency belongs to virtual audio.
    EXPECT_FALSE(gtk_widget_get_visible(box_of(app, "frequencies")));
    // This reads the box's own visible flag, not whether it is on screen, so the result does not
    // depend on which tab is open.
    EXPECT_FALSE(gtk_widget_get_visible(box_of(app, "frequency")));
    EXPECT_FALSE(gtk_widget_get_sensitive(control(app, "wav")));

    // The third column's cards, in order, and the notes under the files and the decoders.
    GtkWidget* flow_child = gtk_widget_get_parent(gtk_widget_get_parent(card_of(control(app, "stats"))));
    // A GtkFlowBox wraps each child in a widget of its own. The climb therefore goes from the card
    // to its column box, to that wrapper, then to the flow box, and the way down goes through
    // gtk_bin_get_child.
    GtkWidget* flow = gtk_widget_get_parent(flow_child);
    auto columns = children(flow);
    // Must stop the test on failure, because columns[2] is read next.
    ASSERT_EQ(columns.size(), 3u);
    std::vector<std::string> titles;
    for (GtkWidget* c : children(gtk_bin_get_child(GTK_BIN(columns[2])))) titles.push_back(text_of(children(c).front()));
    EXPECT_EQ(titles, (std::vector<std::string>{"UNATTENDED", "PHONE APP", "START WHEN MORLITH OPENS", "DISPLAY", "ABOUT"}));
    GtkWidget* about = children(gtk_bin_get_child(GTK_BIN(columns[2]))).back();
    EXPECT_TRUE(card_says(about, std::string("Morlith ") + platform::version));
    EXPECT_TRUE(card_says(card_of(control(app, "stats")),
                          "Loaded CLI settings without a dedicated control are retained when compatible with the "
                          "selected mode."));
    EXPECT_TRUE(card_says(card_of(control(app, "callsign")),
                          "Reporting uses your receiving station identity. Changes take effect when you start "
                          "reception again."));
    // Every sentence wraps to its column: a tick's own label too.
    std::vector<GtkWidget*> labels;
    labels_in(flow, labels);
    for (GtkWidget* l : labels) {
        // GTK makes a tick's label itself and places it directly inside the button, so the label's
        // parent tells it apart. Other labels may stay on one line, but any label that wraps must
        // have the limit of 50 characters.
        if (GTK_IS_CHECK_BUTTON(gtk_widget_get_parent(l))) { EXPECT_TRUE(gtk_label_get_line_wrap(GTK_LABEL(l))) << text_of(l); }
        if (gtk_label_get_line_wrap(GTK_LABEL(l))) { EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(l)), 50) << text_of(l); }
    }

    // Pictures are made only when the variable names a folder. Nothing is checked in this part, so
    // an ordinary run skips it without losing coverage.
    if (const char* folder = std::getenv("MORLITH_SHOT_DIR")) {
        gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), support_gui::page_of(support_gui::Tab::settings));
        harness::pump(400);
        harness::window_picture(app, std::string(folder) + "/settings.png");
        // Wide enough for the columns side by side, and scrolled to the foot of the page.
        gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(flow)), 1590, 990);
        harness::pump(600);
        harness::window_picture(app, std::string(folder) + "/settings-wide.png");
        GtkWidget* scroller = gtk_widget_get_ancestor(flow, GTK_TYPE_SCROLLED_WINDOW);
        GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        // GTK limits the value to the upper bound less the page size, so asking for the upper
        // bound lands exactly at the foot of the page.
        gtk_adjustment_set_value(down, gtk_adjustment_get_upper(down));
        harness::pump(400);
        harness::window_picture(app, std::string(folder) + "/settings-wide-foot.png");
    }
}

// The engine's per-second statistics lines in a text (the one summary an engine writes as
// it ends has no input counters).
std::size_t statistics_lines(const std::string& text) {
    std::istringstream in(text);
    std::size_t n = 0;
    // Both marks must stand in the same line. A text with "Decoder jobs: 5; input=9" on one line
    // and "Decoder jobs: 5" on the next counts as 1.
    for (std::string line; std::getline(in, line);)
        n += line.find("Decoder jobs: ") != std::string::npos && line.find("; input=") != std::string::npos;
    return n;
}

void tick(App& app, const char* key, bool on) {
    GtkWidget* w = control(app, key);
    // A click flips the tick, so it is sent only when the state differs. Calling this twice with
    // the same value leaves the tick as asked.
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != on) gtk_button_clicked(GTK_BUTTON(w));
}
void type(App& app, const char* key, const std::string& text) { gtk_entry_set_text(GTK_ENTRY(control(app, key)), text.c_str()); }
// GTK clamps the value to the field's range: 400 for history-days would become 365 and fail only
// later, when the values are compared.
void spin(App& app, const char* key, double value) { gtk_spin_button_set_value(GTK_SPIN_BUTTON(control(app, key)), value); }
void choose(App& app, const char* key, const char* id) {
    // Fails when no row has this id. The assertion leaves only this helper, so the calling test
    // goes on with the failure recorded.
    ASSERT_TRUE(gtk_combo_box_set_active_id(GTK_COMBO_BOX(control(app, key)), id)) << key << " " << id;
}

void apply_and_save(App& app) {
    gtk_button_clicked(GTK_BUTTON(app.applier().apply_button()));
    // The click returns before the work is done. Both conditions are needed, since the operation
    // can be over while the session writer still has something to write, and a test reading the
    // file then would see old values.
    harness::wait_until([&] { return !app.operation().busy() && !app.sessions().writer().pending(); },
                        "Apply and Save wrote the session", 20);
}

// Only the expected keys are looked at, and further keys in the values are ignored. Each mismatch
// is reported on its own, so one run shows all of them.
void expect_values(const launcher::Values& values, const launcher::Values& expected, const std::string& where) {
    for (auto& [key, value] : expected) {
        auto it = values.find(key);
        EXPECT_TRUE(it != values.end() && it->second == value)
            << where << ": " << key << " is " << (it == values.end() ? std::string("absent") : "'" + it->second + "'")
            << ", not '" << value << "'";
    }
}

TEST(SettingsControls, DecoderSettingsSetInTheWindowAreSavedRestoredAndReachTheEngine) {
    Station station;
    const std::string history = (station.dir / "history.sqlite3").string();
    launcher::Values expected{{"frequencies", "FT8:14.074M,FT4:14.080M"},
                              {"band-centres", "20m:14.076M"},
                              {"known-channels-report", "true"},
                              {"online-callsign-check", "false"},
                              {"stats", "false"},
                              {"history-db", history},
                              {"history-days", "30"},
                              {"workers", "2"},
                              {"wspr-timeout", "90"}};
    {
        // The inner block ends this App before the second one is made, so the two windows never
        // exist side by side.
        App app;
        open_window(app, station, bin("morlith"));
        choose(app, "channel-source", "custom");
        EXPECT_TRUE(gtk_widget_get_visible(box_of(app, "frequencies")));
        type(app, "frequencies", expected.at("frequencies"));
        type(app, "band-centres", expected.at("band-centres"));
        tick(app, "known-channels-report", true);
        tick(app, "online-callsign-check", false);
        tick(app, "stats", false);
        type(app, "history-db", history);
        spin(app, "history-days", 30);
        spin(app, "workers", 2);
        spin(app, "wspr-timeout", 90);
        apply_and_save(app);
        expect_values(launcher::load_session(app.sessions().profile_path()).values, expected, "the saved session");
        start(app);
        std::string profile = app.supervisor().children().front()->config_path;
        // The path is known as soon as the engine is listed, but the file may not be there yet, so
        // loading waits for it.
        harness::wait_until([&] { return std::filesystem::exists(profile); }, "the engine's profile was written", 10);
        launcher::Values engine = launcher::load(profile);
        expect_values(engine, expected, "the engine's profile");
        EXPECT_EQ(engine.count("bands"), 0u);  // the dial list, not the presets
        app.supervisor().stop();
        // Leaving the block destroys the App, so the engine must be gone from the supervisor
        // first.
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended", 15);
    }
    App again;
    selftest::seal(again);
    start_window(again, {""});
    for (auto& [key, value] : expected) EXPECT_EQ(again.pages().area().get(key), value) << key;
    // Checked apart from the others because it is not in the expected map, which is also compared
    // with the saved session and the engine's profile.
    EXPECT_EQ(again.pages().area().get("channel-source"), "custom");
    // Band presets again: the dial list no longer counts.
    choose(again, "channel-source", "bands");
    // The session is built from the controls as they stand, with no Apply in between, so changing
    // the source is enough to drop the dial list.
    EXPECT_EQ(again.pages().area().session().values.count("frequencies"), 0u);
    EXPECT_FALSE(gtk_widget_get_visible(box_of(again, "frequencies")));
}

TEST(SettingsControls, AProfilesVirtualAudioShowsItsFieldsWhoseValuesAreSavedAndReachTheEngine) {
    Station station;
    // The profile is written before any window opens because virtual audio is not among the modes
    // normally offered, so choose could not select it.
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values = launcher::for_mode(launcher::defaults(), false);
    s.values["api-library"] = MORLITH_FAKE_SDRPLAY;
    // Differs from the 7.074M typed later, so finding 7.074M in the saved session proves that the
    // control's value got there.
    s.values["frequency"] = "14.074M";
    launcher::save_session(station.session_file, s);
    const std::string wav = (station.dir / "out.wav").string();
    launcher::Values expected{{"mode", "audio"},       {"frequency", "7.074M"}, {"modulation", "LSB"},
                              {"audio-rate", "12000"}, {"wav", wav},            {"sink", "null"}};
    {
        App app;
        open_window(app, station, bin("morlith"));
        // The profile's mode is shown as it is, with the fields it needs.
        EXPECT_EQ(app.pages().area().get("mode"), "audio");
        EXPECT_EQ(combo_rows(control(app, "mode")).back(), "audio=Virtual audio (legacy)");
        EXPECT_TRUE(gtk_widget_get_visible(box_of(app, "frequency")));
        // The mode swaps the fields: the single frequency and the WAV path become usable while the
        // reception box is hidden and the workers field is greyed out.
        EXPECT_FALSE(gtk_widget_get_visible(app.pages().area().reception_box));
        EXPECT_TRUE(gtk_widget_get_sensitive(control(app, "wav")));
        EXPECT_FALSE(gtk_widget_get_sensitive(control(app, "workers")));
        type(app, "frequency", "7.074M");
        choose(app, "modulation", "LSB");
        choose(app, "audio-rate", "12000");
        type(app, "wav", wav);
        type(app, "sink", "null");
        // No engine is started in this test. The profile checked is the one the page plans, and
        // there must be exactly one before front is read.
        ASSERT_EQ(app.pages().planned().size(), 1u);
        expect_values(app.pages().planned().front().values, expected, "the engine's profile");
        apply_and_save(app);
        expect_values(launcher::load_session(app.sessions().profile_path()).values, expected, "the saved session");
    }
    App again;
    selftest::seal(again);
    start_window(again, {""});
    for (auto& [key, value] : expected) EXPECT_EQ(again.pages().area().get(key), value) << key;
}


// The engine's per-second statistics reach the window only with their tick: an engine run
// with it on writes them, one with it off writes none in the same time.
TEST(SettingsControls, PeriodicStatisticsReachTheLogsOnlyWithTheirTick) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    // The per-second lines carry the input counters; the one summary an engine writes as it
    // ends does not. Counted as they reach the window (gui.log keeps one a quarter hour).
    std::size_t heard = 0;
    app.logs().heard.connect([&](const std::string& text, const std::string&) { heard += statistics_lines(text); });
    auto lines = [&] { return heard; };
    // The tick is set before the start so that the engine begins with it. Waiting until no child
    // is left keeps a late line of one run from being counted in the next.
    auto run = [&](bool on, const std::function<bool()>& until) {
        tick(app, "stats", on);
        start(app);
        harness::wait_until(until, on ? "statistics lines arrived" : "the engine ran", 60);
        app.supervisor().stop();
        harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended after Stop", 20);
    };
    EXPECT_EQ(app.pages().area().get("stats"), "false");  // the tick starts off
    auto began = std::chrono::steady_clock::now();
    run(true, [&] { return lines() >= 3; });
    // Covers the whole first run, its start and stop included, so it is longer than the three
    // lines alone needed.
    const auto took = std::chrono::steady_clock::now() - began;
    const std::size_t after_on = lines();
    // Off: at least as long as the first run took to write its three lines.
    began = std::chrono::steady_clock::now();
    // The lambda sees the restarted clock because it captures by reference. The run without
    // statistics must outlast both limits: if the first took 4 seconds this one goes past 5, and
    // if it took 12 it goes past 12.
    run(false, [&] {
        const auto ran = std::chrono::steady_clock::now() - began;
        return ran > took && ran > std::chrono::seconds(5);
    });
    // The counter is never reset, so silence means that it still stands where the first run left
    // it, not at zero.
    EXPECT_EQ(lines(), after_on) << buffer_text(app.logs().buffer(3));
}

// With the statistics on, each engine writes a line a second. The Program / errors view keeps
// each engine's latest alone, so an error line stays in view; launcher.log keeps the
// program's messages without them; gui.log, once at its limit, becomes its one predecessor
// gui.log.old and the lines go on in a new gui.log, which takes the statistics once a
// quarter hour.
TEST(SettingsControls, StatisticsLinesBuryNoErrorAndTheLogsStayBounded) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    // Opened before the error line is appended, since that line is looked for in launcher.log at
    // the end.
    app.logs().open_launcher_log();
    std::size_t heard = 0;
    app.logs().heard.connect([&](const std::string& text, const std::string&) { heard += statistics_lines(text); });
    const std::filesystem::path gui_log = launcher::state_path("gui.log");
    std::filesystem::create_directories(gui_log.parent_path());
    // 99 characters and a newline make lines of exactly 100 bytes, the number the loop below adds
    // when it tests the size.
    const std::string filler(99, 'x');
    std::string earlier;
    while (earlier.size() + 100 < Logs::gui_log_limit - 1500) earlier += filler + "\n";
    // The filler stops more than 1500 and at most 1600 bytes short of the limit. With a limit of
    // 10000 it would end at 8400. The log is thus nearly full from the start, and the engine's own
    // output is enough to push it over.
    write_file(gui_log, earlier);
    tick(app, "stats", true);
    // Appended ahead of the statistics, so every line that follows has the chance to push it out
    // of the view.
    app.logs().append("Engine exited with an error (the test's own line)", false, "");
    start(app);
    const std::string old = gui_log.string() + ".old";
    // Waiting for three lines as well as the old file matters: with fewer, finding a single line
    // in the view or the logs would prove nothing about the rest being held back.
    harness::wait_until([&] { return std::filesystem::exists(old) && heard >= 3; },
                        "gui.log became gui.log.old and three statistics lines followed", 90);
    // The two files are added together because the one line that is kept may fall on either side
    // of the changeover.
    EXPECT_EQ(statistics_lines(read_file(gui_log)) + statistics_lines(read_file(old)), 1u);
    const std::string view = buffer_text(app.logs().buffer(3));
    EXPECT_EQ(statistics_lines(view), 1u) << view;
    EXPECT_NE(view.find("Engine exited with an error (the test's own line)"), std::string::npos) << view;
    // The old log must begin with the filler unchanged, so the changeover keeps what was written
    // before it.
    EXPECT_TRUE(read_file(old).starts_with(earlier));
    EXPECT_LT(std::filesystem::file_size(gui_log), Logs::gui_log_limit);
    const std::string launcher_log = read_file(platform::launcher_log_file());
    // This looks for a shorter mark than statistics_lines does, so it would also catch a summary
    // without input counters. The log is read before the engine is stopped, ahead of the summary
    // it writes as it ends.
    EXPECT_EQ(launcher_log.find("Decoder jobs: "), std::string::npos) << launcher_log;
    EXPECT_NE(launcher_log.find("Engine exited with an error (the test's own line)"), std::string::npos);
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended after Stop", 20);
}
}  // namespace
