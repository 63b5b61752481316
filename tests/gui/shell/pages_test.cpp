// The Modes / Frequencies grid and the SDR Config cards as a user sees them, with no engine
// running: each backend's controls, listing texts as plain text, the table's boxes over its
// model, and the one-click fix of a fixed sample rate.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "gui/shell/self_test_port.hpp"
#include "station.hpp"

namespace {

using namespace gui_test;

std::set<std::string> keys_of(const std::map<std::string, GtkWidget*>& controls) {
    std::set<std::string> keys;
    for (auto& [key, control] : controls) keys.insert(key);
    return keys;
}

// Pictures for a person to look at, when MORLITH_SHOT_DIR names a folder.
void picture(App& app, int page, const std::string& name) {
    const char* folder = std::getenv("MORLITH_SHOT_DIR");
    if (!folder) return;
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.notebook()), page);
    harness::pump(300);
    harness::window_picture(app, std::string(folder) + "/" + name + ".png");
}

struct ThreeBackends {
    Station station;
    App app;
    ThreeBackends() {
        launcher::SessionProfile s = launcher::load_session(station.session_file);
        s.receivers[0].model = "<b>RSPdx</b>";
        launcher::ReceiverProfile rtl;
        rtl.serial = "RTL1";
        rtl.model = "RTL2832U";
        rtl.values = {{"backend", "rtl-sdr"}};
        launcher::ReceiverProfile rx;
        rx.serial = "RX1";
        rx.model = "RX-888 MkII";
        rx.values = {{"backend", "rx888"}, {"rx888-attenuation", "10.5"}};
        s.receivers.push_back(rtl);
        s.receivers.push_back(rx);
        launcher::save_session(station.session_file, s);
        open_window(app, station, bin("morlith"));
    }
};

TEST(ReceiverCards, EachBackendHasItsOwnControlsAndListingTextsStayPlain) {
    ThreeBackends t;
    auto& cards = t.app.pages().area().receiver_widgets;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(keys_of(cards.at("DX1")),
              (std::set<std::string>{"agc", "antenna", "audio-gain", "bandwidth", "center-frequency", "gain-reduction",
                                     "lna-state", "mw-notch", "ppm", "rf-notch", "sample-rate", "usb-mode"}));
    EXPECT_EQ(keys_of(cards.at("RTL1")),
              (std::set<std::string>{"agc", "audio-gain", "bandwidth", "center-frequency", "direct-sampling", "ppm",
                                     "rtl-bias-t", "rtl-gain", "sample-rate"}));
    EXPECT_EQ(keys_of(cards.at("RX1")),
              (std::set<std::string>{"audio-gain", "bandwidth", "center-frequency", "ppm", "rx888-attenuation",
                                     "rx888-bias-t", "rx888-coverage", "rx888-gain", "rx888-rate", "rx888-reference"}));
    // Filled from the receiver's values over the backend's defaults.
    EXPECT_EQ(t.app.pages().area().card_get("RTL1", "rtl-gain"), "25");
    EXPECT_EQ(t.app.pages().area().card_get("RX1", "rx888-attenuation"), "10.5");
    EXPECT_EQ(t.app.pages().area().card_get("DX1", "sample-rate"), "2000000");
    // An RTL-SDR card has no frequency calibration button; the others have one.
    EXPECT_EQ(t.app.pages().area().calibrate_buttons.count("RTL1"), 0u);
    EXPECT_EQ(t.app.pages().area().calibrate_buttons.count("RX1"), 1u);
    // Nothing runs: every control may be touched, except the tuner gain while Tuner AGC (the default) sets it.
    for (auto& [serial, controls] : cards)
        for (auto& [key, control] : controls)
            if (key != "rf-notch" && key != "mw-notch")
                EXPECT_EQ(gtk_widget_get_sensitive(control), key != "rtl-gain") << serial << key;
    // A model from a listing is shown as it is, never read as markup.
    GtkWidget* row = gtk_bin_get_child(GTK_BIN(t.app.pages().area().receiver_ticks.at("DX1")));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(row)), std::string("1 \u00b7 <b>RSPdx</b> \u00b7 DX1"));
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(row)));
    // The session the planner gets carries the cards' values.
    auto session = t.app.pages().area().session();
    EXPECT_EQ(session.receivers[2].values.at("rx888-attenuation"), "10.5");
    picture(t.app, 1, "sdr-config-cards");
    // The defaults card holds the SDRplay set, for receivers listed later.
    EXPECT_EQ(keys_of(t.app.pages().area().default_widgets), keys_of(cards.at("DX1")));
    GtkWidget* defaults = gtk_widget_get_ancestor(t.app.pages().area().default_widgets.at("ppm"), GTK_TYPE_EXPANDER);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(defaults)), std::string("Defaults for new receivers"));
    if (std::getenv("MORLITH_SHOT_DIR")) {
        gtk_expander_set_expanded(GTK_EXPANDER(defaults), TRUE);
        GtkWidget* scroller = gtk_widget_get_ancestor(defaults, GTK_TYPE_SCROLLED_WINDOW);
        harness::pump(300);
        GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
        gtk_adjustment_set_value(down, gtk_adjustment_get_upper(down));
        harness::pump(300);
        picture(t.app, 1, "sdr-config-defaults");
    }
}

TEST(ReceiverCards, ADongleWithoutItsOwnAgcTakesTheDefaultsCardsNotTheDongleDefault) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["agc"] = "off";  // the defaults for new receivers travel in the shared values
    launcher::ReceiverProfile rtl;
    rtl.serial = "RTL1";
    rtl.model = "RTL2832U";
    rtl.values = {{"backend", "rtl-sdr"}};
    s.receivers.push_back(rtl);
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    EXPECT_EQ(app.pages().area().default_values().at("agc"), "off");
    EXPECT_EQ(app.pages().area().card_get("RTL1", "agc"), "off");
    EXPECT_EQ(app.pages().area().card_get("RTL1", "rtl-gain"), "25");
}

TEST(ReceiverCards, AFixedSampleRateThatCannotHoldTheBandsOffersItsOneClickFix) {
    ThreeBackends t;
    t.app.pages().area().card_set("DX1", "center-frequency", "");
    // 20 m and 15 m pinned to the one SDRplay receiver at 2 MS/s: too wide for its capture.
    t.app.pages().assign_band("15", "DX1");
    t.app.pages().assign_band("20", "DX1");
    t.app.pages().table().click(t.app.pages().table().band_boxes.at("15"), true);
    t.app.pages().table().click(t.app.pages().table().cells.at("FT8").at("15"), true);
    GtkWidget* fix = t.app.pages().area().fix_button;
    ASSERT_TRUE(gtk_widget_get_visible(fix)) << gtk_label_get_text(GTK_LABEL(t.app.pages().area().plan_warning));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(fix)), std::string("Set Sample rate to Automatic"));
    EXPECT_TRUE(gtk_widget_get_sensitive(fix));
    picture(t.app, 0, "modes-frequencies");
    gtk_button_clicked(GTK_BUTTON(fix));
    EXPECT_EQ(t.app.pages().area().card_get("DX1", "sample-rate"), "");
    EXPECT_FALSE(gtk_widget_get_visible(fix));
}

TEST(ModesGrid, TheBoxesShowTheModelAndClicksGoThroughIt) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(app.pages().area().plan_preview)),
              std::string("RSPdx \u00b7 DX1: 14.0760 MHz \u00b7 2.0000 MS/s \u00b7 usable span 1.3824 MHz"));
    // The session ticks FT8 on 20 m only.
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20"))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.band_boxes.at("20"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.band_boxes.at("40"))));
    EXPECT_FALSE(gtk_widget_get_sensitive(table.cells.at("FT8").at("40")));
    EXPECT_EQ(gtk_widget_get_tooltip_text(table.cells.at("FT8").at("20")), std::string("FT8 dial 14074 kHz"));
    // A row box ticks the row on covered bands only; the session follows.
    table.click(table.row_boxes.at("FT4"), true);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT4").at("20"))));
    EXPECT_FALSE(table.model.cell_on("FT4", "40"));
    EXPECT_EQ(app.pages().area().session().values.at("band-modes"), "20:FT8+FT4");
    EXPECT_TRUE(gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(table.every_box)));
    // Weather fax: one station of three frequencies unticked.
    table.click(table.fax_every_box, true);
    std::string three;
    for (auto& station_name : table.model.stations()) {
        int n = 0;
        for (auto& f : table.model.fax()) n += f.station == station_name;
        if (n == 3) three = station_name;
    }
    ASSERT_FALSE(three.empty());
    table.click(table.station_boxes.at(three), false);
    EXPECT_EQ(gtk_expander_get_label(GTK_EXPANDER(table.fax_expander)),
              std::string("Weather fax: 51 of 54 frequencies ticked"));
    // Pinning a band to a receiver through its menu.
    app.pages().assign_band("20", "DX1");
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(table.choice_buttons.at("20"))))), std::string("1"));
    EXPECT_EQ(app.pages().area().session().assignments.at("20"), "DX1");
    gtk_expander_set_expanded(GTK_EXPANDER(table.fax_expander), FALSE);
    picture(app, 0, "modes-table");
}

std::string tip_of(GtkWidget* w) {
    gchar* t = gtk_widget_get_tooltip_text(w);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

TEST(ModesGrid, WhileTheOwnerLoadsAClickPropagatesNothing) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    int told = 0;
    auto hook = table.changed;
    table.changed = [&](const std::string& band) { ++told, hook(band); };
    app.pages().area().applying = true;
    // A summary box falls back to what it stands for; no cell changes.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT4")), TRUE);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT4"))));
    EXPECT_FALSE(table.model.cell_on("FT4", "20"));
    table.click(table.every_box, true);
    EXPECT_FALSE(table.model.cell_on("FT4", "20"));
    // A cell keeps its new state and only the summaries follow.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20")), FALSE);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.cells.at("FT8").at("20"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(table.row_boxes.at("FT8"))));
    EXPECT_EQ(told, 0);
    app.pages().area().applying = false;
    table.click(table.row_boxes.at("FT4"), true);
    EXPECT_TRUE(table.model.cell_on("FT4", "20"));
    EXPECT_EQ(told, 1);
}

TEST(ModesGrid, ModesWhoseDecoderIsNotOnThePathAreGreyedWithTheReason) {
    Station station;
    std::filesystem::create_directories(station.dir / "bin");
    auto program = [&](const char* name) {
        auto path = station.dir / "bin" / name;
        write_file(path, "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    program("jt9");
    ScopedEnv path("PATH", (station.dir / "bin").string());
    App app;
    open_window(app, station, bin("morlith"));
    auto& table = app.pages().table();
    app.pages().area().set("decoder", "jt9");
    app.pages().area().set("wspr-decoder", "wsprd");
    app.pages().area().set("js8-decoder", "/bin/sh");
    app.discovery().check_helpers();
    const std::string reason = "WSPR needs wsprd from WSJT-X, which is not installed. Install WSJT-X (the wsjtx "
                               "package), then press Refresh receivers.";
    GtkWidget* wspr20 = table.cells.at("WSPR").at("20");
    EXPECT_FALSE(gtk_widget_get_sensitive(table.row_boxes.at("WSPR")));
    EXPECT_FALSE(gtk_widget_get_sensitive(wspr20));
    EXPECT_EQ(tip_of(wspr20), reason);
    EXPECT_EQ(tip_of(table.row_labels.at("WSPR")), reason);
    EXPECT_EQ(tip_of(table.row_boxes.at("WSPR")), reason);
    EXPECT_TRUE(gtk_widget_get_sensitive(table.cells.at("FT8").at("20")));
    EXPECT_TRUE(gtk_widget_get_sensitive(table.row_boxes.at("FT8")));
    picture(app, 0, "modes-wspr-greyed");
    // The program turns up on the path: the row has its own tooltips again.
    program("wsprd");
    app.discovery().check_helpers();
    EXPECT_TRUE(gtk_widget_get_sensitive(wspr20));
    EXPECT_EQ(tip_of(wspr20), "WSPR dial 14095.6 kHz");
    EXPECT_EQ(tip_of(table.row_labels.at("WSPR")), "");
    EXPECT_EQ(tip_of(table.row_boxes.at("WSPR")), "All covered bands with WSPR, or none");
}

TEST(ModesGrid, BandTicksSayWhereTheBandIsPlacedOrWhyItCannotBe) {
    Station station;
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    launcher::ReceiverProfile second = s.receivers[0];
    second.serial = "DX2";
    second.model = "RSPdxR2";
    second.enabled = false;
    s.receivers.push_back(second);
    launcher::save_session(station.session_file, s);
    App app;
    open_window(app, station, bin("morlith"));
    auto& ticks = app.pages().table().band_boxes;
    EXPECT_EQ(tip_of(ticks.at("20")), "20m is on RSPdx \u00b7 DX1 (automatic).");
    app.pages().assign_band("20", "DX1");
    EXPECT_EQ(tip_of(ticks.at("20")), "20m is on RSPdx \u00b7 DX1 (assigned).");
    // DX1's capture is fixed at 2 MS/s around 14.076 MHz: 40 m cannot be added.
    EXPECT_FALSE(gtk_widget_get_sensitive(ticks.at("40")));
    EXPECT_NE(tip_of(ticks.at("40")).find("Capture center"), std::string::npos) << tip_of(ticks.at("40"));
    // A second receiver on 20 m: both decode it.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.pages().area().receiver_ticks.at("DX2")), TRUE);
    app.pages().assign_band("20", "DX1,DX2");
    EXPECT_EQ(tip_of(ticks.at("20")),
              "20m is decoded on RSPdx \u00b7 DX1, RSPdxR2 \u00b7 DX2 (overlap; their spots are reported as a union).");
    EXPECT_TRUE(gtk_widget_get_sensitive(app.pages().table().choice_buttons.at("40")));
}

TEST(CommitApplied, OnlyAnEngineWithSomethingToRunHasItsProfileRewritten) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    const std::string file = (station.dir / "restart.conf").string();
    struct Case {
        const char* name;
        std::function<void(launcher::ReceiverLaunch&)> shape;
        bool rewritten;
    };
    // The planned launch of the station's receiver, stripped to what each case runs.
    const launcher::ReceiverLaunch planned = launcher::plan_receivers(app.pages().area().session()).at(0);
    ASSERT_FALSE(planned.options.decoder_channels.empty());
    auto bare = [](launcher::ReceiverLaunch& l) { l.options.decoder_channels.clear(); };
    const std::vector<Case> cases = {
        {"nothing to run", bare, false},
        {"decoder channels", [](launcher::ReceiverLaunch&) {}, true},
        {"receivers mode", [&](launcher::ReceiverLaunch& l) { bare(l), l.options.receivers_mode = true; }, true},
        {"audio receivers", [&](launcher::ReceiverLaunch& l) { bare(l), l.options.audio_channels.push_back({}); }, true},
    };
    for (const auto& c : cases) {
        launcher::ReceiverLaunch launch = planned;
        c.shape(launch);
        SelfTestPort::launches(app.supervisor()) = {launch};
        SelfTestPort::restarts(app.supervisor())["DX1"].config_path = file;
        write_file(file, "before\n");
        app.supervisor().commit("DX1", [](launcher::ReceiverLaunch& l) { l.values["ppm"] = "1.5"; });
        EXPECT_EQ(app.supervisor().launches()[0].values.at("ppm"), "1.5") << c.name;
        std::string text = read_file(file);
        EXPECT_EQ(text != "before\n", c.rewritten) << c.name << ": " << text;
        if (c.rewritten) EXPECT_NE(text.find("ppm = '1.5'"), std::string::npos) << c.name << ": " << text;
    }
    SelfTestPort::restarts(app.supervisor()).clear();
}

}  // namespace
